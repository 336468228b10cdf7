/*
 * Runs the volume speed test against small tmpfs mounts, so that running out of room or inodes
 * really happens. BenchmarkVolume is checked for its result, for its untouched outputs on failure
 * and for removing its temporary folder; folder creation, file creation and the progress callback
 * are then tried directly. SpeedBenchmark comes last, with averages over rows that fail or cannot
 * be read. Exact averages are expected only where assumed figures are used, while measured ones
 * get a lower bound.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.h"
#include "vpopt/vpopt_speed_test.h"

namespace {

using namespace vpopt_test;
namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// literal list. Only the folder's own level is read.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Budget small enough for a test; the phases still run in full.
constexpr int kBudgetMs = 300;

TEST(SpeedTest, VolumeOutcomesByRoom)
{
    struct Case {
        const char* options;
        std::size_t prefill; // bytes written before the test
        bool ok;
    } cases[] = {
        {"size=256m", 0, true},
        // 8 x 768 KiB fit, but a fast volume is measured again with 12 MiB files.
        {"size=8m", 0, false},
        // Not even one 1024-byte file can be written.
        {"size=4k", 4096, false},
        // No inode for the temporary folder.
        {"nr_inodes=2", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Members members;
        std::string mount = members.Tmpfs(members.Root().join("v"), c.options);
        if (c.prefill > 0)
            WriteData(mount + "/fill", c.prefill);
        int creation = -7;
        int cost = -7;
        EXPECT_EQ(VP_OPT::BenchmarkVolume(mount, kBudgetMs, creation, cost, nullptr, nullptr), c.ok);
        if (c.ok) {
            EXPECT_GE(creation, 0);
        } else {
            EXPECT_EQ(creation, -7); // untouched on failure
            EXPECT_EQ(cost, -7);
        }
        std::vector<std::string> expected;
        if (c.prefill > 0)
            expected.push_back("fill");
        // The temporary folder must be gone after success and failure alike; only the test's own
        // fill file may remain.
        EXPECT_EQ(Entries(mount), expected);
    }
}

TEST(SpeedTest, CancelLeavesNothingAndLeftoverFolderIsSkipped)
{
    Members members;
    std::string mount = members.Tmpfs(members.Root().join("v"));
    // Number 0 is taken, as if by an earlier run that never cleaned up. The benchmark must neither
    // use this folder nor delete it with its own.
    fs::create_directory(mount + "/~talvekspeedtest0");
    WriteFile(mount + "/~talvekspeedtest0/keep", 10);

    ThreadDouble thread;
    thread.stop_after = 5;
    int creation = -1;
    int cost = -1;
    EXPECT_FALSE(
        VP_OPT::BenchmarkVolume(mount, kBudgetMs, creation, cost, VP_OPT::BenchmarkVolumeCallback, &thread));
    // Five polls pass and the sixth asks to stop; a higher count would mean that work went on
    // after the refusal.
    EXPECT_EQ(thread.stop_tests, 6);
    EXPECT_EQ(Entries(mount), std::vector<std::string>{"~talvekspeedtest0"});
    EXPECT_EQ(Entries(mount + "/~talvekspeedtest0"), std::vector<std::string>{"keep"});

    EXPECT_EQ(VP_OPT::CreateTempFolder(mount), mount + "/~talvekspeedtest1");
}

TEST(SpeedTest, FullVolumeEndsTheBatchAndTheNextStartsAfterDeletion)
{
    Members members;
    // 16 pages: about 16 one-KiB files fit at a time.
    std::string mount = members.Tmpfs(members.Root().join("v"), "size=64k");
    std::string folder = VP_OPT::CreateTempFolder(mount);
    ASSERT_FALSE(folder.empty());
    // At about 16 files a filling, 40 files need at least three rounds (16 + 16 + 8) with
    // deletions between them. Getting 40 back shows that a full volume did not end the count
    // early.
    int count = 40;
    int average = -1;
    EXPECT_TRUE(VP_OPT::BenchmarkFileCreation(folder, 5000, 1024, count, average, nullptr, nullptr));
    EXPECT_EQ(count, 40);
    EXPECT_GE(average, 0);
    EXPECT_TRUE(Entries(folder).empty());

    // A file that cannot be written whole leaves nothing behind.
    EXPECT_FALSE(VP_OPT::CreateTempFile(folder, 0, 1 << 20));
    EXPECT_TRUE(Entries(folder).empty());
    fs::remove(folder);
}

TEST(SpeedTest, CallbackStopsAndShowsDotsOncePerSecond)
{
    ThreadDouble thread;
    // The counter goes from 0 to 3 and the text ends in one dot more than its value: 2 advances to
    // 3 and shows four dots, then 3 wraps to 0 and shows one.
    thread.ProgressCounter = 2;
    EXPECT_TRUE(VP_OPT::BenchmarkVolumeCallback(&thread));
    EXPECT_EQ(thread.last_item, "Finalizing analysis...."); // advanced to 3
    EXPECT_TRUE(VP_OPT::BenchmarkVolumeCallback(&thread));
    EXPECT_EQ(thread.last_item, "Finalizing analysis...."); // same second
    thread.ProgressLastSecond = 0;
    EXPECT_TRUE(VP_OPT::BenchmarkVolumeCallback(&thread));
    EXPECT_EQ(thread.last_item, "Finalizing analysis.");
    thread.stop_after = 0;
    thread.stop_tests = 0;
    long shown = thread.items;
    EXPECT_FALSE(VP_OPT::BenchmarkVolumeCallback(&thread));
    EXPECT_EQ(thread.items, shown);
}

TEST(SpeedTest, WholeTestAveragesOverEveryRow)
{
    Members members;
    FakeService service;
    members.Add(service, 1, "size=4k");
    // The fill uses up the whole 4 KiB, so this member's benchmark fails and the assumed figures
    // stand in for it.
    WriteData(service.members[0].mount + "/fill", 4096);

    auto row = [](VP_MEMBER_HANDLE handle) {
        VP_OPT::OptimizedVolumesInfo info;
        info.MemberHandle = handle;
        return info;
    };
    VP_MEMBER_HANDLE full = FakeService::HandleOf(0);
    VP_MEMBER_HANDLE unknown = FakeService::HandleOf(5); // its mount point cannot be read
    struct Case {
        std::vector<VP_MEMBER_HANDLE> rows;
        int rate;
        int creation;
    } cases[] = {
        {{}, 30000, 2000},              // nothing measured: the assumed figures
        {{unknown}, 30000, 0},          // an average of 0 takes the assumed cost
        {{full}, 30000, 2000},          // 1024000000 / 34133
        {{full, unknown}, 60002, 1000}, // the unreadable row still counts in the divisions
    };
    // For {full, unknown} the failed row adds 34133 and 2000 and the unreadable one adds nothing.
    // Divided by two rows that is 17066 and 1000, and 1024000000 / 17066 gives 60002.
    for (const Case& c : cases) {
        std::vector<VP_OPT::OptimizedVolumesInfo> rows;
        for (VP_MEMBER_HANDLE h : c.rows)
            rows.push_back(row(h));
        ThreadDouble thread;
        int rate = -1;
        int creation = -1;
        VP_OPT::SpeedBenchmark(thread, service, rows, rate, creation, kBudgetMs);
        EXPECT_EQ(rate, c.rate) << c.rows.size();
        EXPECT_EQ(creation, c.creation) << c.rows.size();
    }
    EXPECT_EQ(Entries(service.members[0].mount), std::vector<std::string>{"fill"});
}

TEST(SpeedTest, WholeTestOnHealthyMembersGivesAPositiveRate)
{
    Members members;
    FakeService service;
    members.Add(service, 2, "size=256m");
    std::vector<VP_OPT::OptimizedVolumesInfo> rows(2);
    rows[0].MemberHandle = FakeService::HandleOf(0);
    rows[1].MemberHandle = FakeService::HandleOf(1);
    ThreadDouble thread;
    int rate = 0;
    int creation = -1;
    VP_OPT::SpeedBenchmark(thread, service, rows, rate, creation, kBudgetMs);
    EXPECT_GT(rate, 0);
    // The average is a whole number and may come out as 0 on a memory-backed volume, so only the
    // rate must be positive.
    EXPECT_GE(creation, 0);
    EXPECT_GT(thread.items, 0);
    for (const auto& m : service.members)
        EXPECT_TRUE(Entries(m.mount).empty());
}

} // namespace
