// Kill -9 of a client moving files between the members of a pool talvekd
// mounted itself, at each step of a move: every file stays whole on at
// least one member; once the next pool image is read (which recovers the
// interrupted move first) it is on exactly one, with no hidden names, and
// the pool reads it whole, both before that recovery and after it.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <unistd.h>

#include <wx/init.h>

#include "pool_mount_fixture.h"
#include "vplib/vp_client.h"
#include "vplib/vp_copy.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_items.h"
#include "vplib_files_testing/move_step_hook.h"
#include "vpopt/vpopt_pool_image.h"

namespace talvek::testing::pool_mount {
namespace {

namespace fs = std::filesystem;
using VP::files_testing::MoveStep;

constexpr char kPoolVar[] = "TALVEK_KILLED_MOVER_POOL"; // "<pool> <from> <to> <pool folder>"
constexpr char kStepVar[] = "TALVEK_KILLED_MOVER_STEP"; // "<step> <nth>"

// The mover of the test below: this program again, for this test alone,
// moving every file of the pool folder from one member to the other through
// the service, and dying at the step it was given.
TEST(MountedPoolKilledMover, MovesEveryFile)
{
    const char* pool_line = getenv(kPoolVar);
    const char* step_line = getenv(kStepVar);
    if (pool_line == nullptr || step_line == nullptr)
        GTEST_SKIP() << "run by MountedPoolMoveKill";
    unsigned long long pool = 0, from = 0, to = 0;
    char folder[4096] = {};
    ASSERT_EQ(std::sscanf(pool_line, "%llx %llx %llx %4095s", &pool, &from, &to, folder), 4);
    int step = 0, nth = 0;
    ASSERT_EQ(std::sscanf(step_line, "%d %d", &step, &nth), 2);
    talvek::testing::RpcRuntime runtime("TALVEK_TEST_LOG");
    wxInitializer wx;
    ASSERT_TRUE(runtime.started());
    ASSERT_TRUE(qx_succeeded(qx_rpc_enable_mport(VP_RPC_MPORT)));
    ASSERT_TRUE(qx_succeeded(RpcCreateContext(0x7F000001u, talvek::port_of(talvek::kServicePort),
                                              VP_SERVICE_RPC_TIMEOUT_MS, &VP::g_hServiceRpcContext)));
    VP::g_hServiceFastRpcContext = VP::g_hServiceRpcContext;
    if (step != 0)
        VP::files_testing::KillAtMoveStep(step, nth);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        unsigned result = 0;
        EXPECT_TRUE(VP::svc_MoveFileToAnotherVolumeInPool(
            VP::PathFromBytes(std::string(folder) + "/" + name), reinterpret_cast<void*>(pool),
            reinterpret_cast<void*>(from), reinterpret_cast<void*>(to), VP::COPY_FILE_KEEP_ATTRIBUTES, result,
            nullptr, nullptr))
            << name << " " << std::hex << result;
    }
    RpcCloseContext(VP::g_hServiceRpcContext);
    VP::g_hServiceRpcContext = nullptr;
    VP::g_hServiceFastRpcContext = nullptr;
    qx_rpc_disable_mport(VP_RPC_MPORT);
}

class NeverStopped : public VP_OPT::OptimizationThreadBase {
  public:
    bool TestDestroy() override { return false; }
    void NotifyDialogAboutCurrentObject(const wxString&) override {}
};

class MountedPoolMoveKill : public PoolMountFixture {
  protected:
    void SetUp() override
    {
        PoolMountFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(use_client_api("48m", 2));
        service_ = VP_OPT::MakeServiceOverRpc(ctx_);
        pool_ = make_pool("Pool", 2);
        ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool_, 0))) << user_log();
    }
    std::string in_pool(const std::string& relative) const { return volumes("Pool") + "/" + relative; }

    // Files on member 0 in folder "k": one larger than a copy chunk, then
    // `small` small ones, some with names that are not UTF-8 or hold control
    // characters (after the number, so the mover's order stays f100 first).
    void make_files(int small)
    {
        for (const std::string& member : {members_[0], members_[1]})
            fs::remove_all(member + "/k");
        expected_.clear();
        fs::create_directories(members_[0] + "/k");
        for (int i = 0; i <= small; ++i) {
            const std::size_t size = i == 0 ? (9u << 20) + 5 : 3000u * static_cast<std::size_t>(i);
            std::string text(size, 0);
            for (std::size_t j = 0; j < size; ++j)
                text[j] = static_cast<char>('a' + (i + j + j / 4093) % 26);
            static const char* const kTails[] = {"",         "\x80",        "\nE line", "\xC3\xA9\xFF",
                                                 "\xE2\x82", "\xED\xB2\x80"};
            const std::string relative =
                "k/f" + std::to_string(100 + i) + kTails[(i + 1) % std::size(kTails)];
            std::ofstream(members_[0] + "/" + relative, std::ios::binary) << text;
            expected_[relative] = text;
        }
    }

    // The image gives the members' handles (and finds nothing to recover).
    void read_handles()
    {
        VP_OPT::PoolImage image(pool_, volumes("Pool"), &thread_, *service_);
        for (const VP_OPT::PoolMember& m : image.Members)
            (m.MountPath == members_[0] ? from_ : to_) = m.MemberHandle;
        ASSERT_NE(from_, nullptr);
        ASSERT_NE(to_, nullptr);
    }

    // The mover moving every file of "k" to member 1; step 0: no stop.
    std::unique_ptr<Process> start_mover(int step, int nth)
    {
        char pool_line[4200];
        std::snprintf(pool_line, sizeof pool_line, "%llx %llx %llx %s",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pool_)),
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(from_)),
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(to_)),
                      in_pool("k").c_str());
        setenv(kPoolVar, pool_line, 1);
        setenv(kStepVar, (std::to_string(step) + " " + std::to_string(nth)).c_str(), 1);
        auto mover =
            std::make_unique<Process>("/proc/self/exe", mover_log_,
                                      std::vector<std::string>{"--gtest_filter=MountedPoolKilledMover.*"});
        unsetenv(kPoolVar);
        unsetenv(kStepVar);
        return mover;
    }

    // Right after the kill, before anything recovers the move, a fresh open
    // through the pool gives the whole file, whichever member holds it. Until
    // the service has dropped (and revalidated) the dead mover's locks, the
    // states a reader also meets during a live move are allowed: the open
    // held back (EAGAIN), or the item not found (ENOENT) when its move made
    // its folder on the destination member and kova has not looked again.
    void check_pool_reads_before_recovery(const std::string& what)
    {
        for (const auto& [relative, text] : expected_) {
            int error = 0;
            std::string seen;
            eventually([&] {
                const int fd = ::open(in_pool(relative).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    return (error = errno) != EAGAIN && error != ENOENT;
                error = 0;
                seen.clear();
                char chunk[1 << 16];
                ssize_t n = 0;
                while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
                    seen.append(chunk, static_cast<std::size_t>(n));
                if (n < 0)
                    error = errno;
                ::close(fd);
                return true;
            });
            EXPECT_TRUE(error == 0 && seen == text)
                << what << ": " << relative << " before recovery: errno " << error << ", " << seen.size()
                << " of " << text.size() << " bytes read through the pool; on the members "
                << read_text(members_[0] + "/" + relative).size() << " and "
                << read_text(members_[1] + "/" + relative).size() << " bytes";
        }
    }

    // Whole on a member right after the kill, and through the pool; once the
    // next image recovered the move, on exactly one, read whole through the
    // pool, nothing hidden.
    void check_after_kill(const std::string& what)
    {
        for (const auto& [relative, text] : expected_)
            EXPECT_TRUE(read_text(members_[0] + "/" + relative) == text ||
                        read_text(members_[1] + "/" + relative) == text)
                << what << ": " << relative << " lost";
        check_pool_reads_before_recovery(what);
        try {
            VP_OPT::PoolImage image(pool_, volumes("Pool"), &thread_, *service_);
        } catch (const VP_OPT::ConstructionError& error) {
            ADD_FAILURE() << what << ": image " << error.GetCode();
        }
        for (const auto& [relative, text] : expected_) {
            const bool on_first = fs::exists(members_[0] + "/" + relative);
            const bool on_second = fs::exists(members_[1] + "/" + relative);
            EXPECT_NE(on_first, on_second) << what << ": " << relative;
            EXPECT_EQ(read_text(members_[on_first ? 0 : 1] + "/" + relative), text)
                << what << ": " << relative;
            // The dead mover's lock goes once the service sees its connection ended.
            std::string seen;
            EXPECT_TRUE(eventually([&] { return (seen = read_text(in_pool(relative))) == text; }))
                << what << ": " << relative << " reads " << seen.size() << " bytes through the pool";
        }
        for (const std::string& member : {members_[0], members_[1]})
            for (const auto& item : fs::recursive_directory_iterator(member))
                EXPECT_FALSE(VP::IsTemporaryCopyName(item.path().filename().string()))
                    << what << ": " << item.path();
    }

    std::map<std::string, std::string> expected_;
    VP_POOL_HANDLE pool_ = nullptr;
    VP_MEMBER_HANDLE from_ = nullptr, to_ = nullptr;
    wxInitializer wx_;
    NeverStopped thread_;
    std::unique_ptr<VP_OPT::PoolService> service_;
    std::string mover_log_ = root_.join("var/log/mover.log");
};

TEST_F(MountedPoolMoveKill, KilledAtEachStepEveryFileStaysWholeAndReadable)
{
    ASSERT_NO_FATAL_FAILURE(read_handles());
    struct Case {
        MoveStep step;
        int nth; // 1: the large file (whose move makes "k" on member 1), 2: the first small one
    };
    const Case cases[] = {
        {MoveStep::CopyPartlyWritten, 1},  {MoveStep::CopySynced, 2},
        {MoveStep::IntentRecorded, 1},     {MoveStep::Committed, 1},
        {MoveStep::Committed, 2},          {MoveStep::BeforeSourceRemoval, 1},
        {MoveStep::AfterSourceRemoval, 1}, {MoveStep::AfterSourceRemoval, 2},
    };
    for (const Case& c : cases) {
        const std::string what =
            "step " + std::to_string(static_cast<int>(c.step)) + " reached " + std::to_string(c.nth) + "x";
        make_files(5);
        const int status = start_mover(static_cast<int>(c.step), c.nth)->wait(std::chrono::seconds(120));
        EXPECT_EQ(status, -1) << what << ": the mover was not stopped there\n" << read_text(mover_log_);
        check_after_kill(what);
    }
}

TEST_F(MountedPoolMoveKill, KilledAtRandomMomentsEveryFileStaysWholeAndReadable)
{
    ASSERT_NO_FATAL_FAILURE(read_handles());
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 5; ++round) {
        make_files(24);
        // Killed once some files reached member 1, whatever it is doing then.
        const std::size_t arrived =
            std::uniform_int_distribution<std::size_t>(0, expected_.size() - 1)(random);
        auto mover = start_mover(0, 0);
        eventually([&] {
            std::error_code missing;
            auto there = fs::directory_iterator(members_[1] + "/k", missing);
            return !mover->running() ||
                   static_cast<std::size_t>(std::distance(there, fs::directory_iterator())) > arrived;
        });
        for (int spin = std::uniform_int_distribution<int>(0, 20000)(random); spin > 0; --spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        mover->send(SIGKILL);
        mover->wait(std::chrono::seconds(120));
        check_after_kill("round " + std::to_string(round) + " after " + std::to_string(arrived));
    }
}

} // namespace
} // namespace talvek::testing::pool_mount
