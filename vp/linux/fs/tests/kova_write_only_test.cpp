// Write-only opens on a mounted pool of two tmpfs members: their writes
// bypass the kernel's page cache, so what other opens of the file hold
// (cached pages, a shared mapping, dirty mapped pages, sizes and times) must
// still come out as on a local file system, and so must appends, truncating
// opens and the set-ID bits a write by another user clears.
#include <fcntl.h>
#include <sys/mman.h>

#include "child_program.h"
#include "kova_fixture.h"
#include "plain_user.h"

namespace talvek::kova::test {
namespace {

constexpr std::size_t kPage = 4096;
constexpr uid_t kUser = 4243;

using talvek::testing::read_whole_file;

// The byte each page of `bytes` is filled with, '?' for a page of mixed bytes
// or a part page.
std::string page_fills(const std::string& bytes)
{
    std::string fills;
    for (std::size_t at = 0; at < bytes.size(); at += kPage) {
        const std::string page = bytes.substr(at, kPage);
        const bool one = page.size() == kPage && page.find_first_not_of(page[0]) == std::string::npos;
        fills += one ? page[0] : '?';
    }
    return fills;
}

// On both roads: through kova (write-only opens skip the page cache) and,
// where the kernel has it, passthrough.
class WriteOnlyOpens : public KovaProcess, public ::testing::WithParamInterface<bool> {
  protected:
    bool passthrough() const override { return GetParam(); }
    void SetUp() override
    {
        KovaProcess::SetUp();
        a = &member(16);
        b = &member(16);
        std::ofstream(a->at("file.bin"), std::ios::binary) << std::string(3 * kPage, 'a');
        point = mount_point_for_all_users();
        ASSERT_EQ(send(outline({a, b}), point), 0u);
    }
    std::string at(const std::string& name) const { return point + "/" + name; }

    Member* a = nullptr;
    Member* b = nullptr;
    std::string point;
};

TEST_P(WriteOnlyOpens, OtherOpensSeeTheWritesInTheirCachedPagesAndMappings)
{
    const std::string file = at("file.bin");
    const int reader = open(file.c_str(), O_RDONLY);
    const int mapped = open(file.c_str(), O_RDWR);
    ASSERT_GE(reader, 0) << errno;
    ASSERT_GE(mapped, 0) << errno;
    ASSERT_EQ(read_at(reader, 3 * kPage, 0), std::string(3 * kPage, 'a')); // now in the page cache
    auto* map = static_cast<char*>(mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0));
    ASSERT_NE(map, MAP_FAILED) << errno;
    ASSERT_EQ(std::string(map, 3 * kPage), std::string(3 * kPage, 'a'));
    struct stat before {};
    ASSERT_EQ(fstat(reader, &before), 0);
    // Dirty mapped bytes: a page the writes below do not touch, and bytes of
    // the page they do.
    std::memcpy(map, "dirty", 5);
    std::memcpy(map + kPage, "near", 4);

    const int writer = open(file.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << errno;
    ASSERT_TRUE(write_at(writer, std::string(100, 'b'), kPage + 10)) << errno;
    EXPECT_EQ(read_at(reader, 120, kPage),
              "near" + std::string(6, 'a') + std::string(100, 'b') + std::string(10, 'a'))
        << "the reader's cached pages hold the write, without a reopen";
    EXPECT_EQ(std::string(map + kPage, 120),
              "near" + std::string(6, 'a') + std::string(100, 'b') + std::string(10, 'a'))
        << "so does the shared mapping of another open";
    // Past the end: a hole, the size and the modification time.
    ASSERT_TRUE(write_at(writer, "tail", 5 * kPage)) << errno;
    struct stat after {};
    ASSERT_EQ(fstat(reader, &after), 0);
    EXPECT_EQ(after.st_size, static_cast<off_t>(5 * kPage + 4));
    EXPECT_GT(after.st_mtim.tv_sec * 1'000'000'000L + after.st_mtim.tv_nsec,
              before.st_mtim.tv_sec * 1'000'000'000L + before.st_mtim.tv_nsec);
    EXPECT_EQ(read_at(reader, 2 * kPage + 4, 3 * kPage), std::string(2 * kPage, '\0') + "tail");
    ASSERT_EQ(close(writer), 0);

    ASSERT_EQ(munmap(map, 3 * kPage), 0);
    EXPECT_EQ(close(mapped), 0);
    EXPECT_EQ(close(reader), 0);
    const std::string held = read_whole_file(a->at("file.bin"));
    ASSERT_EQ(held.size(), 5 * kPage + 4);
    EXPECT_EQ(held.substr(0, 6), "dirtya") << "the mapped pages were written back, not lost";
    EXPECT_EQ(held.substr(kPage, 120),
              "near" + std::string(6, 'a') + std::string(100, 'b') + std::string(10, 'a'))
        << "and the write was not overwritten by its page written back after it";
    EXPECT_EQ(held.substr(5 * kPage), "tail");
}

// Another open's dirty mapped page of the range must reach the member before
// the direct write does, not over it afterwards. kova leaves that write-back
// to kernels whose INIT offers FUSE_DIRECT_IO_ALLOW_MMAP (it never takes the
// flag): this shows that such a kernel does it all the same.
TEST_P(WriteOnlyOpens, ADirectWriteOverAnotherOpensDirtyMappedRangeIsWhatTheFileKeeps)
{
    const std::string file = at("file.bin");
    const int mapped = open(file.c_str(), O_RDWR);
    ASSERT_GE(mapped, 0) << errno;
    auto* map = static_cast<char*>(mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0));
    ASSERT_NE(map, MAP_FAILED) << errno;
    std::memset(map + kPage, 'm', kPage);

    const int writer = open(file.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << errno;
    ASSERT_TRUE(write_at(writer, std::string(kPage, 'w'), kPage)) << errno;
    ASSERT_EQ(close(writer), 0);
    // Whatever the mapping still holds dirty goes to the member now.
    ASSERT_EQ(msync(map, 3 * kPage, MS_SYNC), 0) << errno;
    ASSERT_EQ(munmap(map, 3 * kPage), 0);
    ASSERT_EQ(close(mapped), 0);

    EXPECT_EQ(page_fills(read_whole_file(a->at("file.bin"))), "awa") << "on the member";
    const int reader = open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << errno;
    EXPECT_EQ(page_fills(read_at(reader, 3 * kPage, 0)), "awa") << "through the pool";
    EXPECT_EQ(close(reader), 0);
}

TEST_P(WriteOnlyOpens, AppendsLandAtTheEndAndATruncatingOpenEmptiesTheFile)
{
    const std::string file = at("file.bin");
    const int other = open(file.c_str(), O_RDWR);
    const int appender = open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0) << errno;
    ASSERT_GE(appender, 0) << errno;
    ASSERT_EQ(read_at(other, 3 * kPage, 0).size(), 3 * kPage);
    ASSERT_TRUE(write_at(other, "grown", 3 * kPage)) << errno; // the end moved through another open
    ASSERT_EQ(write(appender, "one", 3), 3) << errno;
    ASSERT_EQ(write(appender, "two", 3), 3) << errno;
    EXPECT_EQ(read_at(other, 64, 3 * kPage), "grownonetwo");
    ASSERT_EQ(close(appender), 0);

    const int truncating = open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(truncating, 0) << errno;
    ASSERT_EQ(write(truncating, "new", 3), 3) << errno;
    EXPECT_EQ(read_at(other, 64, 0), "new") << "the other open's cached pages went with the truncation";
    EXPECT_EQ(close(truncating), 0);
    EXPECT_EQ(close(other), 0);
    EXPECT_EQ(read_whole_file(a->at("file.bin")), "new");
}

// Written or truncated by another user, a file loses its set-user-ID bit,
// and its set-group-ID bit when the group may execute it; root's changes
// keep both. A truncating open is the open's own (atomic O_TRUNC), so the
// kernel leaves the clearing to kova there too.
TEST_P(WriteOnlyOpens, AChangeByAnotherUserClearsTheSetIdBits)
{
    struct Case {
        mode_t mode;
        uid_t writer;
        mode_t after;
    };
    const Case cases[] = {
        {04777, kUser, 0777}, {02777, kUser, 0777},
        {06777, kUser, 0777}, {02767, kUser, 02767}, // no group execute: the bit marks something else
        {06777, 0, 06777},    {0777, kUser, 0777},
    };
    const struct {
        const char* what;
        int flags;
        bool writes;
    } changes[] = {
        {"a write", O_WRONLY, true},
        {"a truncating open", O_WRONLY | O_TRUNC, false},
        {"a create that truncates", O_WRONLY | O_CREAT | O_TRUNC, false},
    };
    for (const auto& change : changes)
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << change.what << " of " << std::oct << c.mode << " by " << std::dec << c.writer);
            const std::string file = at("file.bin");
            ASSERT_EQ(chmod(file.c_str(), c.mode), 0) << errno;
            const int status =
                talvek::testing::run_as_user({.uid = c.writer, .gid = c.writer, .groups = {}}, [&] {
                    const int fd = open(file.c_str(), change.flags, 0644);
                    return fd >= 0 && (!change.writes || write(fd, "w", 1) == 1) && close(fd) == 0 ? 0
                                                                                                   : errno;
                });
            ASSERT_EQ(status, 0);
            struct stat st {};
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.after);
            ASSERT_EQ(stat(a->at("file.bin").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.after) << "on the member";
        }
}

TEST_P(WriteOnlyOpens, SetIdBitsGivenAfterTheOpenAreClearedByTheNextWrite)
{
    const std::string file = at("file.bin");
    ASSERT_EQ(chmod(file.c_str(), 0777), 0) << errno;
    int opened[2], go[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = talvek::testing::start_as_user({.uid = kUser, .gid = kUser, .groups = {}}, [&] {
        const int fd = open(file.c_str(), O_WRONLY);
        char c = 0;
        if (fd < 0 || write(opened[1], "o", 1) != 1 || read(go[0], &c, 1) != 1)
            return 1;
        return write(fd, "w", 1) == 1 && close(fd) == 0 ? 0 : 2;
    });
    char c = 0;
    ASSERT_EQ(read(opened[0], &c, 1), 1);
    ASSERT_EQ(chmod(file.c_str(), 06777), 0) << errno;
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(talvek::testing::plain_user_exit_status(child), 0);
    for (int fd : {opened[0], opened[1], go[0], go[1]})
        close(fd);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ASSERT_EQ(stat(a->at("file.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u) << "on the member";
}

INSTANTIATE_TEST_SUITE_P(Roads, WriteOnlyOpens, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passthrough" : "ThroughKova"; });

} // namespace
} // namespace talvek::kova::test
