// volumeadd, volumeremove and volumepriority run as the built program
// against the real service (started by the run script) in a private mount
// namespace whose tmpfs mounts are the volumes.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "cli_fixture.h"
#include "private_mounts.h"

namespace talvek::cli::test {
namespace {

// Runs each member command as a separate process and checks its exact text, its exit status and
// the state it leaves behind. SetUp builds the world in a fixed order: namespace, five small tmpfs
// volumes, service, then the empty pool Media that the tests start from; TearDown takes it down in
// reverse. Results are read back by two routes: members() parses what poolinfo prints, and
// definition_of_media() reads the stored definition file for what members() does not return.
class MemberCommands : public CliTest {
  protected:
    void SetUp() override
    {
        // The mounts stay in this test's own namespace, and so do the
        // service's processes.
        ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
        // Nothing may be mounted or started before the namespace is entered: a process started
        // afterwards inherits it and so sees the tmpfs mounts.
        CliTest::SetUp();
        for (const char* name : {"A", "B", "C", "D"})
            mount_tmpfs(volumes(name));
        // E lies outside the Volumes folder, so the tests name it by its full path, while A to D
        // can be given by bare name.
        mount_tmpfs(root_.join("mnt/E"));
        // A plain folder inside a volume, which exists but is no mount point. It is made after B
        // is mounted, as the mount would hide one made earlier.
        std::filesystem::create_directories(volumes("B") + "/folder");
        start_service();
        ASSERT_EQ(run({"/create", "Media"}).status, 0);
    }
    void TearDown() override
    {
        // The service goes first so that it no longer uses the volumes. MNT_DETACH then detaches a
        // mount even if something still holds it open.
        stop_service();
        for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at)
            umount2(at->c_str(), MNT_DETACH);
        CliTest::TearDown();
    }
    void mount_tmpfs(const std::string& path)
    {
        std::filesystem::create_directories(path);
        ASSERT_EQ(mount("talvek-test", path.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
        // Reached only when the mount succeeded, so TearDown unmounts just what was really
        // mounted.
        mounted_.push_back(path);
    }
    std::string volumes(const std::string& name) const { return root_.join("Volumes/" + name); }
    // (priority, mount location) of every member, as poolinfo prints them.
    std::vector<std::pair<int, std::string>> members(const std::string& pool)
    {
        const ProgramRun r = run({"/poolinfo", pool});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::pair<int, std::string>> out;
        // The two lines must follow each other directly, as the pattern spans the line break
        // between them. The location runs to the end of its line, so it may hold spaces.
        const std::regex member("Priority:        ([0-9]+)\nMount location:  ([^\n]*)\n");
        for (std::sregex_iterator at(r.out.begin(), r.out.end(), member), end; at != end; ++at)
            out.emplace_back(std::stoi((*at)[1]), (*at)[2]);
        // Pairs sort by priority first, so the expected lists do not depend on the order in which
        // poolinfo prints the members.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string definition_of_media() const
    {
        for (const auto& entry :
             std::filesystem::directory_iterator(root_.join("var/lib/talvek/Pool Definitions")))
            if (entry.path().extension() == ".vpd") {
                // Any file that holds the word Media counts, and the first one found is returned
                // whole. Without a match the result is the empty text.
                const std::string text = talvek::testing::read_whole_file(entry.path());
                if (text.find("Media") != std::string::npos)
                    return text;
            }
        return {};
    }

    std::vector<std::string> mounted_;
};

TEST_F(MemberCommands, AddByNameOrPathAndRefuseWhatIsNoVolume)
{
    ProgramRun r = run({"/volumeadd", "Media", "A"});
    EXPECT_EQ(r.out, "Volume A added successfully to pool Media.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The message repeats the path as typed, with its slash, but the member is listed without it.
    const std::string e = root_.join("mnt/E");
    r = run({"/volumeadd", "Media", e + "/"});
    EXPECT_EQ(r.out, "Volume " + e + "/ added successfully to pool Media.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(members("Media"), (std::vector<std::pair<int, std::string>>{{1, volumes("A")}, {2, e}}));

    // The first two are existing folders that are not mount points. The next three fail on the
    // form of the path: B/../C would lead to the mounted volume C, yet is refused for its "..".
    // The last is a volume the pool already holds.
    const struct {
        std::string path, reason;
    } refused[] = {
        {volumes("B") + "/folder", "Volume does not exist or is not eligible for a pool member"},
        {root_.join("mnt"), "Volume does not exist or is not eligible for a pool member"},
        {"B/folder", "Volume path is not valid, only mount points of volumes are supported"},
        {volumes("B") + "/../C", "Volume path is not valid, only mount points of volumes are supported"},
        {"..", "Volume path is not valid, only mount points of volumes are supported"},
        {"A", "Volume is already a member of pool Media"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        r = run({"/volumeadd", "Media", c.path});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Cannot add volume " + c.path + " to pool Media\n- " + c.reason + "\n");
        EXPECT_EQ(r.status, 1);
    }
    // Another pool names the pool that holds the volume.
    ASSERT_EQ(run({"/create", "Backup"}).status, 0);
    r = run({"/volumeadd", "Backup", e});
    EXPECT_EQ(r.err,
              "Cannot add volume " + e + " to pool Backup\n- Volume is already a member of pool Media\n");
    // None of the refusals above added or dropped a member.
    EXPECT_EQ(members("Media").size(), 2u);
}

// A definition file is UTF-8: a volume whose mount path is not is refused
// before anything changes, and the user sees why and the path's bytes.
TEST_F(MemberCommands, AVolumeAtAPathThatIsNotUtf8IsRefusedBeforeAnyChange)
{
    // The byte E9 opens a longer UTF-8 sequence and nothing follows it, so the path is not valid
    // text. The second string holds a real backslash, as the user sees it.
    const std::string path = root_.join("mnt/caf\xe9"), seen = root_.join("mnt/caf\\xE9");
    mount_tmpfs(path);
    const std::string before = definition_of_media();
    const ProgramRun r = run({"/volumeadd", "Media", path});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Cannot add volume " + seen + " to pool Media\n- The volume's mount path " + seen +
                         " is not UTF-8 text, which a pool definition cannot hold\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(definition_of_media(), before);
    EXPECT_TRUE(members("Media").empty());
    // Not even the volume's own identity was written.
    EXPECT_FALSE(std::filesystem::exists(path + "/.VolumeGUID.vpg"));
}

TEST_F(MemberCommands, RemoveRenumbersAndANewMemberTakesTheFirstFreeColour)
{
    for (const char* name : {"A", "B", "C"})
        ASSERT_EQ(run({"/volumeadd", "Media", name}).status, 0) << name;
    // Members are 1 A, 2 B, 3 C. Taking out 2 moves C from 3 to 2, so the priorities stay without
    // a gap.
    ProgramRun r = run({"/volumeremove", "Media", "2"});
    EXPECT_EQ(r.out, "Volume 2 removed from pool Media\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(members("Media"),
              (std::vector<std::pair<int, std::string>>{{1, volumes("A")}, {2, volumes("C")}}));
    // B's colour, the second default one, is free again: D takes it, not the
    // fourth one.
    EXPECT_EQ(definition_of_media().find("FF7F00"), std::string::npos);
    ASSERT_EQ(run({"/volumeadd", "Media", "D"}).status, 0);
    const std::string after = definition_of_media();
    EXPECT_NE(after.find("FF7F00"), std::string::npos) << after;
    EXPECT_EQ(after.find("B88F00"), std::string::npos) << after;
    EXPECT_EQ(members("Media"), (std::vector<std::pair<int, std::string>>{
                                    {1, volumes("A")}, {2, volumes("C")}, {3, volumes("D")}}));

    // 7 is a number but no member has it, while "two" is not a number at all; each gets its own
    // reason.
    r = run({"/volumeremove", "Media", "7"});
    EXPECT_EQ(r.err,
              "Cannot remove volume 7 from pool Media\n- There is no pool member with such priority\n");
    EXPECT_EQ(r.status, 1);
    r = run({"/volumeremove", "Media", "two"});
    EXPECT_EQ(r.err,
              "Cannot remove volume two from pool Media\n- The specified priority is not a valid number\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(MemberCommands, PriorityMovesKeepTheOthersInOrder)
{
    for (const char* name : {"A", "B", "C", "D"})
        ASSERT_EQ(run({"/volumeadd", "Media", name}).status, 0) << name;
    // D leaves place 4 and goes in at the front, so A, B and C each move down one: A B C D becomes
    // D A B C.
    ProgramRun r = run({"/volumepriority", "Media", "4", "1"});
    EXPECT_EQ(r.out, "Priority of volume 4 changed to 1.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(members("Media"),
              (std::vector<std::pair<int, std::string>>{
                  {1, volumes("D")}, {2, volumes("A")}, {3, volumes("B")}, {4, volumes("C")}}));
    // D goes from 1 to 3: A and B move up to 1 and 2, and C, behind the target place, keeps 4.
    r = run({"/volumepriority", "Media", "1", "3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(members("Media"),
              (std::vector<std::pair<int, std::string>>{
                  {1, volumes("A")}, {2, volumes("B")}, {3, volumes("D")}, {4, volumes("C")}}));

    // The upper limit is the number of members, here 4, so 5 is the first value past it.
    r = run({"/volumepriority", "Media", "2", "5"});
    EXPECT_EQ(r.err,
              "Cannot change priority of volume 2 in pool Media to 5\n- Incorrect new priority 5 (must be in "
              "range 1 - 4)\n");
    EXPECT_EQ(r.status, 1);
    r = run({"/volumepriority", "Media", "x", "1"});
    EXPECT_EQ(r.err,
              "Cannot change priority of volume x in pool Media to 1\n- Current volume priority is not a "
              "number\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
} // namespace talvek::cli::test
