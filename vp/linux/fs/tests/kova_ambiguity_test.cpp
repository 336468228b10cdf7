// A name on two members of a mounted pool: once a remount changes which
// copy the pool shows (its ambiguity rule, or its members), a read gives the
// copy shown now, whole, even of a name read and held by the kernel before.
#include <fcntl.h>

#include <sstream>

#include "change_time.h"
#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// The first member holds the older, longer copy; the second the one changed last.
class AmbiguousName : public KovaProcess {
  protected:
    static constexpr const char* kFirst = "the first member's copy, the older and the longer one\n";
    static constexpr const char* kLatest = "the latest copy\n";

    void SetUp() override
    {
        KovaProcess::SetUp();
        first = &member(8);
        second = &member(8);
        write_file(first->at("both.txt"), kFirst);
        ASSERT_TRUE(talvek::testing::wait_past_change_time(first->at("both.txt")));
        write_file(second->at("both.txt"), kLatest);
        point = mount_point();
    }
    vpcore_pool_outline showing(std::uint32_t rule, const std::vector<Member*>& members,
                                std::uint8_t first_id = 1)
    {
        vpcore_pool_outline o = outline(members, first_id);
        o.settings.ambiguity_resolution = rule;
        return o;
    }
    // The pool's copy read through the mount, and the size stat gives.
    void expect_shown(const std::string& contents)
    {
        EXPECT_EQ(read_file(at()), contents);
        struct stat st {};
        ASSERT_EQ(stat(at().c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), contents.size());
    }
    std::string at() const { return point + "/both.txt"; }
    // Whether kova still has `path` open. The kernel sends a close's RELEASE
    // without waiting, and an open that reaches kova before it is one made
    // while the file was open: over passthrough it keeps that open's member
    // file (the kernel wants one backing file for all of a file's opens).
    bool kova_holds(const std::string& path) const
    {
        std::error_code ignored;
        for (const auto& fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ignored))
            if (std::filesystem::read_symlink(fd.path(), ignored) == path)
                return true;
        return false;
    }

    Member* first = nullptr;
    Member* second = nullptr;
    std::string point;
};

// The road through kova: the kernel keeps every open of a file with a
// passthrough open on that open's member file, so new opens of a file held
// open there show the new copy only once it is closed.
class AmbiguousNameThroughKova : public AmbiguousName {
  protected:
    bool passthrough() const override { return false; }
};

TEST_F(AmbiguousNameThroughKova, ARuleChangedByARemountShowsTheNewCopyAtOnce)
{
    ASSERT_EQ(send(showing(VPCORE_AMBIGUITY_SHOW_LATEST, {first, second}), point), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_shown(kLatest));
    // Held open across the change, so the kernel keeps the file's node: it
    // follows the rule all the same.
    const int held = open(at().c_str(), O_RDONLY);
    ASSERT_GE(held, 0) << errno;
    EXPECT_TRUE(kova_holds(second->at("both.txt")));

    ASSERT_EQ(
        send(showing(VPCORE_AMBIGUITY_SHOW_FIRST, {first, second}), point, KOVA_MOUNT_OPERATION_REMOUNT), 0u);
    expect_shown(kFirst);
    ASSERT_EQ(
        send(showing(VPCORE_AMBIGUITY_SHOW_LATEST, {first, second}), point, KOVA_MOUNT_OPERATION_REMOUNT),
        0u);
    expect_shown(kLatest);
    close(held);
}

// A member put in front of the one that held the shown copy wins under
// "show first" from the remount on.
TEST_F(AmbiguousName, AMemberTableChangedByARemountShowsTheNewCopyAtOnce)
{
    ASSERT_EQ(send(showing(VPCORE_AMBIGUITY_SHOW_FIRST, {second}, 2), point), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_shown(kLatest));
    ASSERT_TRUE(eventually([&] { return !kova_holds(second->at("both.txt")); }));
    ASSERT_EQ(
        send(showing(VPCORE_AMBIGUITY_SHOW_FIRST, {first, second}), point, KOVA_MOUNT_OPERATION_REMOUNT), 0u);
    expect_shown(kFirst);
}

} // namespace
} // namespace talvek::kova::test
