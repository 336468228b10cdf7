// list, poolinfo, create, delete, import and export run as the built
// program against the
// real service: kova, kovabd and talvekd started by the run script in a
// private root and port offset, stopped by it at the end. (deleteall
// dismounts first; it is tried against chosen bodies in
// mount_commands_test.cpp.)
#include <filesystem>
#include <fstream>
#include <set>

#include "cli_fixture.h"

namespace talvek::cli::test {
namespace {

class PoolCommands : public CliTest {
  protected:
    void SetUp() override
    {
        CliTest::SetUp();
        start_service();
    }
    void TearDown() override
    {
        stop_service();
        CliTest::TearDown();
    }
    // The definition files in the store.
    int definitions() const
    {
        int n = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(root_.join("var/lib/talvek/Pool Definitions")))
            n += entry.path().extension() == ".vpd" ? 1 : 0;
        return n;
    }
    std::string volumes(const std::string& name) const { return root_.join("Volumes/" + name); }
};

// One line of list: name and status padded to 38 and 20 characters.
std::string list_line(std::string name, std::string status)
{
    name.resize(std::max<std::size_t>(name.size(), 38), ' ');
    status.resize(std::max<std::size_t>(status.size(), 20), ' ');
    return name + "  " + status + "\n";
}
std::string list_of(const std::vector<std::string>& lines)
{
    std::string out = "\n" + list_line("Pool name:", "Status:") + "\n";
    for (const std::string& line : lines)
        out += line;
    return out + "\n";
}

TEST_F(PoolCommands, CreateListInspectAndDelete)
{
    ProgramRun r = run({"/list"});
    EXPECT_EQ(r.out, list_of({}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = run({"/create", "Media"});
    EXPECT_EQ(r.out, "Pool Media created successfully.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The mount location is the service's own choice: a warning names it.
    r = run({"-create", "Backup", "/mnt/elsewhere"});
    EXPECT_EQ(r.out, "Pool Backup created successfully.\n");
    EXPECT_EQ(r.err,
              "Warning: mount path argument is ignored, '" + volumes("Backup") + "' will be used instead\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(definitions(), 2);

    // A taken name: the half-made pool is removed again.
    r = run({"/create", "Media"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Cannot create pool Media\n- Another pool has the same name\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(definitions(), 2);
    // "." and ".." would name the mount folder or its parent.
    for (const std::string name : {".", ".."}) {
        r = run({"/create", name});
        EXPECT_EQ(r.err, "Cannot create pool " + name + "\n- Invalid mount path: " + volumes(name) + "\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(definitions(), 2);

    r = run({"/list"});
    EXPECT_EQ(r.out, list_of({list_line("Media", "Not mounted"), list_line("Backup", "Not mounted")}));
    EXPECT_EQ(r.status, 0);

    r = run({"/poolinfo", "Media"});
    // Not mounted: no current mount location.
    EXPECT_EQ(r.out, "\nName:                     Media\n"
                     "Status:                   dismounted\n"
                     "Preferred mount location: " +
                         volumes("Media") +
                         "\n"
                         "Current mount location:   <not set>\n"
                         "\n"
                         "Members:\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = run({"/poolinfo", "media"});
    EXPECT_EQ(r.err, "Cannot display information about pool media\n- No pool with such name exists\n");
    EXPECT_EQ(r.status, 1);

    r = run({"/delete", "Media"});
    EXPECT_EQ(r.out, "Pool Media deleted successfully.\n");
    EXPECT_EQ(r.status, 0);
    r = run({"/delete", "Media"});
    EXPECT_EQ(r.err, "Cannot delete pool Media\n- No pool with such name exists\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(definitions(), 1);
}

// Words that are not UTF-8 are refused by their position, never taken as
// the empty text; a name that could forge a row of the list is refused.
TEST_F(PoolCommands, ArgumentsThatAreNotTextAndNamesThatWouldForgeALine)
{
    const struct {
        std::vector<std::string> args;
        int position;
    } refused[] = {
        {{"/create", "\xff\xfe", "x"}, 2},
        {{"\xff"}, 1},
        {{"/delete", "Med\xe9"}, 2},
        {{"/volumepriority", "Media", "1", "\xc0\xaf"}, 4},
        {{"/help", "\xfe"}, 2},
        {{"/create", "\xed\xa0\x80", "x"}, 2}, // an encoded surrogate
        {{"/delete", "\xf4\x90\x80\x80"}, 2},  // past U+10FFFF
    };
    for (const auto& c : refused) {
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.out, "") << c.position;
        EXPECT_EQ(r.err,
                  "Syntax error: argument " + std::to_string(c.position) + " is not valid UTF-8 text.\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(definitions(), 0);

    ProgramRun r = run({"/create", "Media\nForged  Mounted"});
    EXPECT_EQ(r.err,
              "Cannot create pool Media\\x0AForged  Mounted\n- A pool name cannot hold control characters\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(definitions(), 0);
    ASSERT_EQ(run({"/create", "Media"}).status, 0);
    EXPECT_EQ(run({"/list"}).out, list_of({list_line("Media", "Not mounted")}));
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

TEST_F(PoolCommands, ExportAndImport)
{
    ASSERT_EQ(run({"/create", "Media"}).status, 0);
    const std::string target = root_.join("media.pool"), backup = root_.join("media_backup.pool");

    ProgramRun r = run({"/export", "Media", target});
    EXPECT_EQ(r.out, "Pool Media exported successfully to " + target + ".\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string definition = talvek::testing::read_whole_file(target);
    EXPECT_NE(definition.find("Media"), std::string::npos) << definition;
    EXPECT_FALSE(std::filesystem::exists(backup));

    // Over an existing file: the old content is kept as the backup.
    write_file(target, "older export");
    r = run({"/export", "Media", target});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(talvek::testing::read_whole_file(backup), "older export");
    EXPECT_EQ(talvek::testing::read_whole_file(target), definition);

    // Onto a folder: refused, the folder untouched.
    std::filesystem::create_directory(root_.join("folder"));
    r = run({"/export", "Media", root_.join("folder")});
    EXPECT_EQ(r.err, "Cannot export pool Media to " + root_.join("folder") +
                         "\n- Specified destination is a directory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::filesystem::is_empty(root_.join("folder")));
    r = run({"/export", "Nowhere", target});
    EXPECT_EQ(r.err, "Cannot export pool Nowhere\n- No pool with such name exists\n");
    EXPECT_EQ(r.status, 1);

    // The pool is still loaded: its name and GUID clash, the name is reported.
    r = run({"/import", target});
    EXPECT_EQ(r.err, "Cannot import pool " + target + "\n- Another pool with the same name already exists\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(definitions(), 1);
    r = run({"/import", root_.join("missing.pool")});
    EXPECT_EQ(r.err,
              "Cannot import pool " + root_.join("missing.pool") + "\n- Specified file does not exist\n");
    EXPECT_EQ(r.status, 1);

    ASSERT_EQ(run({"/delete", "Media"}).status, 0);
    EXPECT_EQ(definitions(), 0);
    r = run({"/import", target});
    EXPECT_EQ(r.out, "Pool definition " + target + " imported successfully.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(definitions(), 1);
    EXPECT_EQ(run({"/list"}).out, list_of({list_line("Media", "Not mounted")}));
}

// A path is bytes: a folder and file name that are not UTF-8 are written
// and read where the user named them, and shown with those bytes escaped.
TEST_F(PoolCommands, ExportAndImportThroughAPathThatIsNotUtf8)
{
    ASSERT_EQ(run({"/create", "Media"}).status, 0);
    const std::string folder = root_.join("d\xe9"), target = folder + "/e\xe9.vpd";
    const std::string seen = root_.join("d\\xE9") + "/e\\xE9.vpd";
    std::filesystem::create_directory(folder);
    const auto names = [&] {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            found.insert(entry.path().filename().string());
        return found;
    };

    ProgramRun r = run({"/export", "Media", target});
    EXPECT_EQ(r.out, "Pool Media exported successfully to " + seen + ".\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names(), std::set<std::string>{"e\xe9.vpd"});
    EXPECT_NE(talvek::testing::read_whole_file(target).find("Media"), std::string::npos);
    r = run({"/export", "Media", target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names(), (std::set<std::string>{"e\xe9.vpd", "e\xe9_backup.vpd"}));

    ASSERT_EQ(run({"/delete", "Media"}).status, 0);
    r = run({"/import", root_.join("d\xe9/missing\xff.vpd")});
    EXPECT_EQ(r.err, "Cannot import pool " + root_.join("d\\xE9/missing\\xFF.vpd") +
                         "\n- Specified file does not exist\n");
    EXPECT_EQ(r.status, 1);
    // Relative to a working folder that is not UTF-8 either.
    r = talvek::testing::run_program(
        {"/usr/bin/env", "-C", folder, TALVEKCLI_PROGRAM, "/import", "e\xe9.vpd"}, root_.path());
    EXPECT_EQ(r.out, "Pool definition e\\xE9.vpd imported successfully.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(definitions(), 1);
    EXPECT_EQ(run({"/list"}).out, list_of({list_line("Media", "Not mounted")}));
}

TEST_F(PoolCommands, ANonDefinitionIsNotImported)
{
    const std::string bogus = root_.join("bogus.pool"), folder = root_.join("folder.pool");
    write_file(bogus, "not a pool definition");
    std::filesystem::create_directory(folder);
    const struct {
        std::string path, reason;
    } refused[] = {
        {bogus, "The file is not a valid pool definition"},
        {root_.join("missing.pool"), "Specified file does not exist"},
        {"/dev/zero", "Specified path is not a regular file"},
        {folder, "Specified path is not a regular file"},
    };
    for (const auto& c : refused) {
        const ProgramRun r = run({"/import", c.path});
        EXPECT_EQ(r.err, "Cannot import pool " + c.path + "\n- " + c.reason + "\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(definitions(), 0);
}

// A name its mount folder cannot hold (a folder name's 255 bytes), or one
// that would show as an empty row, is refused before anything is made, by
// create and by import alike; 255 bytes are a name.
TEST_F(PoolCommands, NamesAPoolCannotHaveAreRefusedBeforeAnythingChanges)
{
    const std::string too_long =
        "A pool name cannot be longer than 255 bytes, the longest name its mount folder can have";
    const struct {
        std::string name, reason, printed; // as the message shows the name, when it differs
    } refused[] = {
        {std::string(256, 'a'), too_long},
        {std::string(5000, 'b'), too_long},
        {std::string(128, 'c') + "\xc3\xa9" + std::string(126, 'c'), too_long}, // 256 bytes, 255 characters
        {"   ", "A pool name cannot be blank"},
        {"", "A pool name cannot be blank"},
        {"Tab\there", "A pool name cannot hold control characters", "Tab\\x09here"},
    };
    for (const auto& c : refused) {
        const ProgramRun r = run({"/create", c.name});
        EXPECT_EQ(r.err,
                  "Cannot create pool " + (c.printed.empty() ? c.name : c.printed) + "\n- " + c.reason + "\n")
            << c.name.size();
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(definitions(), 0);
    const std::string longest(255, 'd');
    ASSERT_EQ(run({"/create", longest}).status, 0);
    EXPECT_EQ(run({"/list"}).out, list_of({list_line(longest, "Not mounted")}));

    // A definition whose name is one byte too long, as an older version
    // saved it: not imported, and the store keeps what it had.
    const std::string exported = root_.join("longest.pool"), longer = root_.join("longer.pool");
    ASSERT_EQ(run({"/export", longest, exported}).status, 0);
    std::string text = talvek::testing::read_whole_file(exported);
    const auto at = text.find(longest);
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "d");
    ASSERT_EQ(run({"/delete", longest}).status, 0);
    write_file(longer, text);
    const ProgramRun r = run({"/import", longer});
    EXPECT_EQ(r.err, "Cannot import pool " + longer + "\n- " + too_long + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(definitions(), 0);
}

} // namespace
} // namespace talvek::cli::test
