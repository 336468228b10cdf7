// The built talvekcli against no service: what each command line prints on
// standard output and standard error, byte for byte, and its exit status.
#include <unistd.h>

#include "cli_fixture.h"

namespace talvek::cli::test {
namespace {

// Expected for a run with no arguments as well as for --help without a topic, so both must go on
// printing the same text. A command added to or dropped from the listing has to be changed here
// too, while host_optimizations must stay out of it.
const char* const kGeneralHelp =
    "Talvek command-line interface\n"
    "\n"
    "Executes basic operations on pools, like mounting and optimizing\n"
    "List of commands:\n"
    "\n"
    "  /?              - Displays this help message\n"
    "  /version        - Prints Talvek's version\n"
    "  /list           - Lists all pool definitions on this computer\n"
    "  /poolinfo       - Displays thorough information about a pool and its members\n"
    "  /create         - Creates an empty pool\n"
    "  /delete         - Deletes the specified pool\n"
    "  /deleteall      - Dismounts and deletes all pools\n"
    "  /volumeadd      - Adds a volume to an existing pool.\n"
    "  /volumeremove   - Removes a volume from a pool\n"
    "  /volumepriority - Changes the priority of a pool member\n"
    "  /mount          - Mounts the specified pool\n"
    "  /mountall       - Mounts all eligible pools\n"
    "  /dismount       - Dismounts the specified pool\n"
    "  /dismountall    - Dismounts all pools\n"
    "  /import         - Imports a pool definition\n"
    "  /export         - Exports a pool definition\n"
    "\n"
    "Type /help <command name> for extended help on the available commands.\n";

// Three cases share this text: /help, -? and --help, each with mount as the topic. The line feeds
// are compared like any other character, so a change in how help is wrapped fails here even when
// the words stay the same.
const char* const kMountHelp =
    "\n"
    "Usage: mount <pool name>\n"
    "\n"
    "The mount command mounts a pool, thus hiding the pool members and making all\n"
    "their data available on a single virtual volume. The pool must not have missing\n"
    "members or it will not be mounted.\n";

// The second usage line is indented by seven spaces, the length of "Usage: ", so that both forms
// line up.
const char* const kHelpHelp =
    "\n"
    "Usage: help\n"
    "       help <command name>\n"
    "\n"
    "The help command with no arguments displays a general help message that lists\n"
    "all available commands. The help command can take one of the available commands\n"
    "as an argument, displaying an extended help message for that particular\n"
    "command.\n";

const char* const kCreateHelp =
    "\n"
    "Usage: create <pool name> <mount location>\n"
    "\n"
    "The create command creates a pool with the specified pool name and mount\n"
    "location, and with no members. The mount location is ignored, as the pool is\n"
    "always mounted in /Volumes/<pool name>.\n";

// One command line and all that it must produce.
struct GoldenCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    // Without the program itself, which run() puts in front; an empty list is therefore a bare
    // talvekcli.
    std::vector<std::string> args;
    // Both are compared in full, so an empty string demands that nothing at all is written to that
    // stream.
    std::string out, err;
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoldenCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one CliTest already has.
class Golden : public CliTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(Golden, PrintsAndExitsExactly)
{
    const GoldenCase& c = GetParam();
    const ProgramRun r = run(c.args);
    // EXPECT rather than ASSERT, so one failing run reports both streams and the status together.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

// The output ends with an empty line, hence two line feeds. The dash and slash spellings both
// expect it.
const std::string kVersion = "Talvek version 1.6.1.24\n\n";

// Refused command lines write only to standard error and exit with 1, but an unknown help topic is
// an answer on standard output with status 0: {"/?", "/mount"} prints "/mount is not a valid
// command name", its slash kept. The closing lambda names each test after its case, as in
// CommandLines/Golden.PrintsAndExitsExactly/NoArguments.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Golden,
    ::testing::Values(
        GoldenCase{"NoArguments", {}, kGeneralHelp, "", 0},
        GoldenCase{"MissingPrefix", {"list"}, "", "Syntax error: no command prefix in \"list\".\n", 1},
        GoldenCase{"EmptyWord", {""}, "", "Syntax error: no command prefix in \"\".\n", 1},
        GoldenCase{"DashVersion", {"-version"}, kVersion, "", 0},
        GoldenCase{"SlashVersion", {"/version"}, kVersion, "", 0},
        GoldenCase{"WordsAreCaseSensitive",
                   {"/List"},
                   "",
                   "Syntax error: argument \"/List\" is not a recognized command.\n",
                   1},
        GoldenCase{"UnknownWord",
                   {"-frobnicate", "x"},
                   "",
                   "Syntax error: argument \"-frobnicate\" is not a recognized command.\n",
                   1},
        GoldenCase{"TooFewArguments",
                   {"/mount"},
                   "",
                   "Too few arguments supplied to mount command, at least 1 expected.\n",
                   1},
        GoldenCase{"TooManyArguments",
                   {"/version", "now"},
                   "",
                   "Too many arguments supplied to version command, at most 0 expected.\n",
                   1},
        GoldenCase{"HelpOfMount", {"/help", "mount"}, kMountHelp, "", 0},
        GoldenCase{"QuestionMarkHelpOfMount", {"-?", "mount"}, kMountHelp, "", 0},
        GoldenCase{"HelpOfHelp", {"/help", "help"}, kHelpHelp, "", 0},
        GoldenCase{"HelpOfCreate", {"/?", "create"}, kCreateHelp, "", 0},
        GoldenCase{"LinuxHelpWord", {"--help"}, kGeneralHelp, "", 0},
        GoldenCase{"LinuxHelpWordWithTopic", {"--help", "mount"}, kMountHelp, "", 0},
        GoldenCase{"HelpTopicIsNotParsed", {"/?", "/mount"}, "/mount is not a valid command name\n", "", 0},
        GoldenCase{"HelpTakesOneTopic",
                   {"/help", "mount", "dismount"},
                   "",
                   "Too many arguments supplied to help command, at most 1 expected.\n",
                   1},
        // The hidden host mode is reached only by the exact line the tool
        // starts its host with; help does not know it.
        GoldenCase{"HostWordTakesNoArguments",
                   {"/host_optimizations", "Media"},
                   "",
                   "Syntax error: argument \"/host_optimizations\" is not a recognized command.\n",
                   1},
        GoldenCase{"HostWordOnlyWithTheSlash",
                   {"-host_optimizations"},
                   "",
                   "Syntax error: argument \"-host_optimizations\" is not a recognized command.\n",
                   1},
        // Without a service a command that needs one fails at once.
        GoldenCase{"MountWithoutService",
                   {"/mount", "Media"},
                   "",
                   "Error: The Talvek service (talvekd) is not running.\n",
                   1},
        GoldenCase{
            "ListWithoutService", {"/list"}, "", "Error: The Talvek service (talvekd) is not running.\n", 1},
        GoldenCase{"HelpDoesNotKnowTheHostWord",
                   {"/help", "host_optimizations"},
                   "host_optimizations is not a valid command name\n",
                   "",
                   0}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// The fixture, and with it the root, is new for each test, so a log found here can only come from
// this run.
TEST_F(CliTest, HelpWritesItsLogInTheRoot)
{
    EXPECT_EQ(run({"/version"}).status, 0);
    EXPECT_EQ(access(log_path().c_str(), F_OK), 0);
}

// setpriv must be able to change the user, so the test itself has to run with that privilege;
// otherwise setpriv's own error would appear in place of the expected line.
TEST_F(CliTest, OnlyAnAdministratorMayRunIt)
{
    // For an administrator these would end in two different ways: help with status 0, or the
    // missing service's error. The same refusal for all three shows that rights are checked before
    // the arguments matter.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/help"}, {"/mount", "Media"}, {}}) {
        const ProgramRun r = run(args, true);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error - Talvekcommand line utility must be started as an administrator.\n");
    }
    // Checked once after the loop, since the three runs share one root and none may leave a log.
    EXPECT_NE(access(log_path().c_str(), F_OK), 0);
    // Stricter than the check of the file: start-up must not even have created the log's
    // directory.
    EXPECT_NE(access(root_.join("var/log").c_str(), F_OK), 0);
}

} // namespace
} // namespace talvek::cli::test
