// A name on two members of a mounted pool: once a remount changes which
// copy the pool shows (its ambiguity rule, or its members), a read gives the
// copy shown now, whole, even of a name read and held by the kernel before.
#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <sstream>
#include <thread>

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

// A file held open across a change of the rule: stat, a new open's read and
// the listing describe the copy shown now, while each holder keeps reading
// the copy it opened. The kernel keeps one backing file (passthrough), one
// page cache and one set of attributes for all of a node's opens, so a name
// shown on another copy gets a node of its own.
class AHeldName : public AmbiguousName, public ::testing::WithParamInterface<const char*> {
  protected:
    bool passthrough() const override { return std::string(GetParam()) == "Passthrough"; }
    // What the name shows now: its contents read through a new open, the
    // size stat gives, and the one inode stat, that open and the listing
    // entry name.
    void expect_agreeing(const std::string& contents)
    {
        struct stat by_name {};
        ASSERT_EQ(stat(at().c_str(), &by_name), 0) << errno;
        EXPECT_EQ(static_cast<std::size_t>(by_name.st_size), contents.size());
        const int fd = open(at().c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << errno;
        EXPECT_EQ(read_at(fd, 4096, 0), contents);
        struct stat opened {};
        EXPECT_EQ(fstat(fd, &opened), 0);
        EXPECT_EQ(opened.st_ino, by_name.st_ino);
        EXPECT_EQ(opened.st_size, by_name.st_size);
        close(fd);
        const std::pair<ino_t, unsigned char> listed = listed_as("both.txt");
        EXPECT_EQ(listed.first, by_name.st_ino);
        EXPECT_EQ(listed.second, DT_REG);
    }
    // The inode and type of `name`'s entry in the pool's root listing.
    std::pair<ino_t, unsigned char> listed_as(const std::string& name) const
    {
        std::pair<ino_t, unsigned char> out{0, DT_UNKNOWN};
        DIR* d = opendir(point.c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr)
            if (name == e->d_name)
                out = {e->d_ino, e->d_type};
        if (d != nullptr)
            closedir(d);
        return out;
    }
};

TEST_P(AHeldName, StatReadAndListingDescribeTheCopyShownNow)
{
    const std::uint32_t rules[] = {VPCORE_AMBIGUITY_SHOW_LATEST, VPCORE_AMBIGUITY_SHOW_FIRST,
                                   VPCORE_AMBIGUITY_SHOW_LATEST};
    ASSERT_EQ(send(showing(rules[0], {first, second}), point), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_agreeing(kLatest));
    struct Holder {
        int fd;
        std::string contents;
    };
    std::vector<Holder> holders;
    std::string shown = kLatest;
    for (std::size_t i = 1; i < std::size(rules); ++i) {
        // Held open on the copy shown until now, across the change.
        holders.push_back({open(at().c_str(), O_RDONLY), shown});
        ASSERT_GE(holders.back().fd, 0) << errno;
        ASSERT_EQ(read_at(holders.back().fd, 4096, 0), shown);
        ASSERT_EQ(send(showing(rules[i], {first, second}), point, KOVA_MOUNT_OPERATION_REMOUNT), 0u);
        shown = rules[i] == VPCORE_AMBIGUITY_SHOW_FIRST ? kFirst : kLatest;
        SCOPED_TRACE("shown now: " + shown);
        expect_agreeing(shown);
        for (const Holder& h : holders) {
            EXPECT_EQ(read_at(h.fd, 4096, 0), h.contents) << "a holder reads the copy it opened";
            struct stat st {};
            EXPECT_EQ(fstat(h.fd, &st), 0);
            EXPECT_EQ(static_cast<std::size_t>(st.st_size), h.contents.size());
        }
    }
    for (const Holder& h : holders)
        close(h.fd);
    expect_agreeing(kLatest);
}

// Opens, reads and stats of the name from other threads while remounts
// change the rule back and forth: each open reads one copy whole, with the
// size its fstat gives; nothing fails, and kova keeps serving.
TEST_P(AHeldName, OpensDuringRuleChangesReadOneCopyWhole)
{
    ASSERT_EQ(send(showing(VPCORE_AMBIGUITY_SHOW_LATEST, {first, second}), point), 0u);
    const int held = open(at().c_str(), O_RDONLY);
    ASSERT_GE(held, 0) << errno;
    std::atomic<bool> ending{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!ending) {
                const int fd = open(at().c_str(), O_RDONLY);
                struct stat st {};
                if (fd < 0 || fstat(fd, &st) != 0) {
                    ADD_FAILURE() << "open or fstat: " << std::strerror(errno);
                    if (fd >= 0)
                        close(fd);
                    continue;
                }
                const std::string data = read_at(fd, 4096, 0);
                if ((data != kFirst && data != kLatest) ||
                    static_cast<std::size_t>(st.st_size) != data.size())
                    ADD_FAILURE() << "read \"" << data << "\" with fstat's size " << st.st_size;
                close(fd);
                ++reads;
            }
        });
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(send(showing(i % 2 == 0 ? VPCORE_AMBIGUITY_SHOW_FIRST : VPCORE_AMBIGUITY_SHOW_LATEST,
                               {first, second}),
                       point, KOVA_MOUNT_OPERATION_REMOUNT),
                  0u);
    ending = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(read_at(held, 4096, 0), kLatest);
    close(held);
    expect_agreeing(kLatest);
}

INSTANTIATE_TEST_SUITE_P(Roads, AHeldName, ::testing::Values("Passthrough", "ThroughKova"),
                         [](const auto& info) { return std::string(info.param); });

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
