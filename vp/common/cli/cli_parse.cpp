// Parsing talvekcli's command line against the command table.
#include "cli_parse.h"

#include "cli_optimizations.h"
#include "cli_output.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_strings.h"

namespace VP_CLI {

namespace {

// "--help", the Linux convention, asks for the help command.
constexpr std::string_view kLinuxHelpWord = "--help";

} // namespace

// `index` counts from the first argument after the command word, so index 0 is argv[2]. A path may
// hold bytes that are not UTF-8, since Linux file names can, and so WordArgumentsAreText lets
// these positions through.
bool IsPathArgument(CommandType type, std::size_t index)
{
    switch (type) {
    case CommandType::Create: // the mount location, which is ignored
    case CommandType::VolumeAdd:
    case CommandType::Export:
        return index == 1;
    case CommandType::Import:
        return index == 0;
    default:
        return false;
    }
}

bool ArgumentIsText(const char* argument)
{
    // wx's decoder lets encoded surrogates and code points past U+10FFFF
    // through; the files' own check does not.
    return VP::BytesAreValidUtf8(argument);
}

// Checked apart from the other arguments, because which of those are paths is known only once the
// command word has been parsed. A line with no command word passes; ParseCommand turns it into
// help.
bool CommandWordIsText(int argc, char** argv)
{
    if (argc < 2 || ArgumentIsText(argv[1]))
        return true;
    Print(stderr, "Syntax error: argument %d is not valid UTF-8 text.\n", 1);
    return false;
}

bool WordArgumentsAreText(int argc, char** argv, const Command& command)
{
    // Starts after the program name and the command word. The number in the message is the argv
    // index, so the first argument after the command word is reported as 2.
    for (int i = 2; i < argc; ++i)
        if (!IsPathArgument(command.type, static_cast<std::size_t>(i - 2)) && !ArgumentIsText(argv[i])) {
            Print(stderr, "Syntax error: argument %d is not valid UTF-8 text.\n", i);
            return false;
        }
    return true;
}

bool ConvertArguments(int argc, char** argv, wxArrayString& out)
{
    // Adds one entry for each argv element, so indexes in `out` match argv as long as `out` came
    // in empty.
    for (int i = 0; i < argc; ++i) {
        wxString arg;
        VP::ConvertStringFrom_qx_char_To_wxString(argv[i], arg);
        out.Add(arg);
    }
    return true;
}

// On false the reason has already been printed to stderr. `command` may by then hold the type
// without its arguments, so use it only after true.
bool ParseCommand(const wxArrayString& args, Command& command)
{
    const wxString executable = args.empty() ? wxString() : args[0];
    if (args.size() < 2) {
        command = Command(CommandType::Help, executable);
        return true;
    }
    const std::string word = utf8(args[1]);
    // The host mode has no table row: only this exact line reaches it.
    if (args.size() == 2 && word.size() == g_HostOptimizationsCommandName.size() + 1 && word.front() == '/' &&
        std::string_view(word).substr(1) == g_HostOptimizationsCommandName) {
        command = Command();
        command.type = CommandType::HostOptimizations;
        return true;
    }
    // The empty test has to come first, as front() may not be called on an empty string.
    if (word.empty() || g_CommandPrefixes.find(word.front()) == std::string_view::npos) {
        Print(stderr, "Syntax error: no command prefix in \"%s\".\n", word.c_str());
        return false;
    }
    // Dropping one character from "--help" would leave "-help", so that word is mapped whole.
    const std::string name = word == kLinuxHelpWord ? std::string("help") : word.substr(1);
    const CommandDescription* row = FindCommand(name);
    if (row == nullptr) {
        Print(stderr, "Syntax error: argument \"%s\" is not a recognized command.\n", word.c_str());
        return false;
    }
    command = Command();
    command.type = row->type;
    // Help carries the program name as its first argument, ahead of anything the user typed; for
    // other commands entry 0 is the first typed argument.
    if (row->type == CommandType::Help)
        command.arguments.Add(executable);
    // Leaves out the program name and the command word: four entries in `args` give 2. At least
    // two entries are certain here, so this cannot go below zero.
    const int given = static_cast<int>(args.size()) - 2;
    if (given < row->minimum) {
        Print(stderr, "Too few arguments supplied to %s command, at least %d expected.\n", name.c_str(),
              row->minimum);
        return false;
    }
    if (given > row->maximum) {
        Print(stderr, "Too many arguments supplied to %s command, at most %d expected.\n", name.c_str(),
              row->maximum);
        return false;
    }
    for (std::size_t i = 2; i < args.size(); ++i)
        command.arguments.Add(args[i]);
    return true;
}

} // namespace VP_CLI
