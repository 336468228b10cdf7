// Kill -9 of a process moving items between two tmpfs volumes, at each step
// of the verified move and at moments nobody chose: every item stays whole on
// at least one volume, and recovery leaves it on exactly one, with no hidden
// names and no records left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../move_intent.h"
#include "child_process.h"
#include "scratch_volumes.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_move_recovery.h"
#include "vplib_files_testing/move_step_hook.h"

namespace {

using namespace vpfiles_test;
using VP::files_testing::MoveStep;
namespace fs = std::filesystem;

constexpr char kSourceVar[] = "TALVEK_MOVE_KILL_SOURCE";
constexpr char kDestinationVar[] = "TALVEK_MOVE_KILL_DESTINATION";
constexpr char kStepVar[] = "TALVEK_MOVE_KILL_STEP";
constexpr char kNthVar[] = "TALVEK_MOVE_KILL_NTH";
constexpr char kFolder[] = "/d";

// The mover, run by the tests below as a child: every item of the source
// volume's folder to the destination volume, in name order, as the optimizer
// moves them.
TEST(MoveKillChild, MovesEveryItem)
{
    const char* source = std::getenv(kSourceVar);
    const char* destination = std::getenv(kDestinationVar);
    if (source == nullptr || destination == nullptr)
        GTEST_SKIP() << "run by MoveKillTest";
    if (const char* step = std::getenv(kStepVar))
        VP::files_testing::KillAtMoveStep(std::atoi(step), std::atoi(std::getenv(kNthVar)));
    const std::string from = std::string(source) + kFolder, to = std::string(destination) + kFolder;
    for (const std::string& name : Names(from)) {
        qx_result r = VP::MoveFilePreservingPathAttributes(
            wxString::FromUTF8(from + "/" + name), wxString::FromUTF8(to + "/" + name),
            wxString::FromUTF8(from), VP::COPY_FILE_KEEP_ATTRIBUTES, nullptr, nullptr);
        EXPECT_EQ(r, qx_success()) << name;
    }
}

std::string Pattern(std::size_t size, std::size_t seed)
{
    std::string text(size, 0);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : text) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return text;
}

// A checksum of a file's bytes, with their count.
std::string Checksum(const std::string& path)
{
    VP::FileDescriptor fd(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(1u << 20);
    std::size_t sum = 0, total = 0;
    for (ssize_t n; fd.IsOk() && (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        sum = sum * 31 +
              std::hash<std::string_view>()(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        total += static_cast<std::size_t>(n);
    }
    return std::to_string(total) + "/" + std::to_string(sum);
}

// What an item is, whole: its kind and a checksum of every byte under it
// ("" when absent).
std::string Fingerprint(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return "";
    if (S_ISLNK(st.st_mode))
        return "link:" + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode))
        return "file:" + Checksum(path);
    std::string all = "folder:";
    for (const std::string& name : Names(path))
        all += name + "{" + Fingerprint(path + "/" + name) + "}";
    return all;
}

// Every hidden copy name below `root`.
std::vector<std::string> HiddenNames(const std::string& root)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
         it.increment(error))
        if (VP::IsTemporaryCopyName(it->path().filename().string()))
            found.push_back(it->path().string());
    return found;
}

// The source is a tmpfs; the destination a tmpfs or a small ext4 on a
// loop device (real syncs, a journal).
class MoveKillTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override
    {
        src_ = volumes_.Tmpfs("Src");
        dst_ = std::string(GetParam()) == "ext4" ? volumes_.Ext4("Dst", 64) : volumes_.Tmpfs("Dst");
        if (dst_.empty())
            GTEST_SKIP() << "no loop devices or mkfs.ext4";
    }

    // Items in name order: a package with a file larger than one copy
    // chunk, a large file, small files, a link.
    void MakeItems()
    {
        static const std::string large = Pattern((9u << 20) + 7, 1);
        const std::string folder = src_ + kFolder;
        ASSERT_TRUE(fs::create_directories(folder + "/Doc.rtfd/Contents"));
        WriteFile(folder + "/Doc.rtfd/Contents/big.bin", large.substr(3));
        WriteFile(folder + "/Doc.rtfd/Contents/small.txt", Pattern(300, 2));
        WriteFile(folder + "/Doc.rtfd/TXT.rtf", Pattern(5000, 3));
        WriteFile(folder + "/big.bin", large);
        for (int i = 0; i < 12; ++i)
            WriteFile(folder + "/f" + std::to_string(10 + i),
                      Pattern(static_cast<std::size_t>(i) * 7919, 10 + i));
        ASSERT_EQ(::symlink("f10", (folder + "/link").c_str()), 0);
        expected_.clear();
        for (const std::string& name : Names(folder))
            expected_[name] = Fingerprint(folder + "/" + name);
    }

    std::unique_ptr<talvek::testing::ChildProcess> StartMover(int step, int nth)
    {
        setenv(kSourceVar, src_.c_str(), 1);
        setenv(kDestinationVar, dst_.c_str(), 1);
        if (step != 0) {
            setenv(kStepVar, std::to_string(step).c_str(), 1);
            setenv(kNthVar, std::to_string(nth).c_str(), 1);
        }
        auto child = std::make_unique<talvek::testing::ChildProcess>(
            "/proc/self/exe", volumes_.Root().join("mover.log"),
            std::vector<std::string>{"--gtest_filter=MoveKillChild.MovesEveryItem"});
        for (const char* name : {kSourceVar, kDestinationVar, kStepVar, kNthVar})
            unsetenv(name);
        return child;
    }

    // Whole on at least one volume right after the kill; after recovery on
    // exactly one, with nothing hidden or recorded left.
    void CheckKilledAndRecovered(const std::string& what)
    {
        for (const auto& [name, print] : expected_) {
            const std::string on_src = Fingerprint(src_ + kFolder + "/" + name);
            const std::string on_dst = Fingerprint(dst_ + kFolder + "/" + name);
            EXPECT_TRUE(on_src == print || on_dst == print) << what << ": " << name << " lost";
        }
        std::vector<VP::InterruptedMove> handled;
        EXPECT_EQ(VP::RecoverInterruptedMoves(&handled), qx_success()) << what;
        EXPECT_LE(handled.size(), 1u) << what;
        for (const auto& [name, print] : expected_) {
            const std::string on_src = Fingerprint(src_ + kFolder + "/" + name);
            const std::string on_dst = Fingerprint(dst_ + kFolder + "/" + name);
            EXPECT_TRUE((on_src == print && on_dst.empty()) || (on_dst == print && on_src.empty()))
                << what << ": " << name << (on_src.empty() ? "" : " on the source")
                << (on_dst.empty() ? "" : " on the destination");
        }
        for (const std::string& root : {src_, dst_})
            for (const std::string& hidden : HiddenNames(root))
                ADD_FAILURE() << what << ": left " << hidden;
        EXPECT_TRUE(Names(VP::files_internal::MoveIntentFolder()).empty()) << what;
    }

    void Reset()
    {
        for (const std::string& root : {src_, dst_}) {
            std::error_code ignored;
            fs::remove_all(root + kFolder, ignored);
        }
    }

    ScratchVolumes volumes_;
    std::string src_, dst_;
    std::map<std::string, std::string> expected_; // item name -> fingerprint
};

INSTANTIATE_TEST_SUITE_P(Destinations, MoveKillTest, ::testing::Values("tmpfs", "ext4"));

TEST_P(MoveKillTest, KilledAtEachStepOfAMoveNothingIsLost)
{
    struct Case {
        MoveStep step;
        int nth; // 1: the package, 2: the large file, 3: the first small file, 15: the link
    };
    const Case cases[] = {
        {MoveStep::CopyOpened, 1},          {MoveStep::CopyOpened, 2},
        {MoveStep::CopyPartlyWritten, 1},   {MoveStep::CopyPartlyWritten, 2},
        {MoveStep::CopySynced, 1},          {MoveStep::CopySynced, 2},
        {MoveStep::CopySynced, 15},         {MoveStep::IntentRecorded, 1},
        {MoveStep::IntentRecorded, 2},      {MoveStep::IntentRecorded, 15},
        {MoveStep::Committed, 1},           {MoveStep::Committed, 2},
        {MoveStep::Committed, 15},          {MoveStep::BeforeSourceRemoval, 1},
        {MoveStep::BeforeSourceRemoval, 3}, {MoveStep::BeforeSourceRemoval, 15},
        {MoveStep::SourceSetAside, 1},      {MoveStep::AfterSourceRemoval, 1},
        {MoveStep::AfterSourceRemoval, 3},
    };
    for (const Case& c : cases) {
        const std::string what =
            "step " + std::to_string(static_cast<int>(c.step)) + " reached " + std::to_string(c.nth) + "x";
        Reset();
        MakeItems();
        auto mover = StartMover(static_cast<int>(c.step), c.nth);
        ASSERT_TRUE(mover->started());
        EXPECT_EQ(mover->wait(std::chrono::seconds(120)), -1) << what << ": the mover was not stopped there\n"
                                                              << ReadFile(volumes_.Root().join("mover.log"));
        CheckKilledAndRecovered(what);
    }
}

TEST_P(MoveKillTest, KilledAtRandomMomentsNothingIsLost)
{
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 10; ++round) {
        Reset();
        MakeItems();
        // Killed once some of the items reached the destination, whatever it
        // is doing then.
        const std::size_t arrived =
            std::uniform_int_distribution<std::size_t>(0, expected_.size() - 1)(random);
        auto mover = StartMover(0, 0);
        ASSERT_TRUE(mover->started());
        talvek::testing::eventually(
            [&] { return !mover->running() || Names(dst_ + kFolder).size() > arrived; },
            std::chrono::seconds(120));
        for (int spin = std::uniform_int_distribution<int>(0, 20000)(random); spin > 0; --spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        mover->send(SIGKILL);
        mover->wait(std::chrono::seconds(120));
        CheckKilledAndRecovered("round " + std::to_string(round) + " after " + std::to_string(arrived));
    }
}

} // namespace
