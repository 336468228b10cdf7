// The member release worker in a console event loop (no display, also under
// ThreadSanitizer) on a pool of three tmpfs members mounted by the real
// talvekd and kova, the confirmation answered by the test; and a headless
// child killed (-9) at each step of a move, after which recovery leaves
// every file whole under its own name.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "qx/qx_result.h"
#include "temp_root.h"
#include "vplib/vp_client.h"
#include "vplib/vp_move_recovery.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_service_contract.h"
#include "vplib_client_testing/other_busy_mark.h"
#include "vplib_files_testing/move_step_hook.h"
#include "vpui/progress/operation_receiver.h"
#include "vpui/progress/progress_events.h"
#include "vpui/release/release_thread.h"
#include "vpui/shell/app_events.h"
#include "vpui_testing/console_loop.h"
#include "vpui_testing/private_namespace.h"
#include "vpui_testing/real_pool.h"
#include "vpui_testing/real_service.h"

namespace VP_UI {
wxString ReleaseTemporaryPath(const wxString& poolPath);

namespace {

namespace fs = std::filesystem;
using testing::PumpEventsUntil;
using VP::files_testing::MoveStep;

// wx frees a mutex of its detached-thread bookkeeping after a hand-over
// ThreadSanitizer cannot see (wx is not instrumented).
extern "C" const char* __tsan_default_suppressions()
{
    return "race_top:pthread_mutex_destroy\n";
}

const auto* const g_wx = ::testing::AddGlobalTestEnvironment(new testing::WxConsoleEnvironment);

constexpr char kChildVar[] = "VPUI_RELEASE_KILL"; // pool, member, step, nth
constexpr char kOffsetVar[] = "VPUI_RELEASE_KILL_PORT_OFFSET";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The progress dialog's stand-in: keeps the report of a confirmation until
// the test answers it.
class Receiver : public wxEvtHandler, public OperationReceiver {
  public:
    Receiver() : OperationReceiver(static_cast<wxEvtHandler&>(*this))
    {
        Bind(DoReleaseConfirmationDialogEvent, [this](wxCommandEvent& e) {
            report = *static_cast<ReleaseReportData*>(e.GetClientData());
            ++confirmations;
            waiting = true;
        });
        Bind(OperationCompleteEvent, [this](wxThreadEvent& e) { completion = e.GetInt(); });
        Bind(OperationChangeEvent,
             [this](wxThreadEvent& e) { phases.emplace_back(e.GetString(), e.GetInt()); });
        Bind(ProgressUpdateEvent,
             [this](wxThreadEvent& e) { mostProgress = std::max(mostProgress, e.GetInt()); });
        Bind(RefreshUIEvent, [this](wxCommandEvent&) { ++refreshes; });
    }
    ~Receiver() override { StopOperationThread(); }

    bool Start(ReleaseThread* worker)
    {
        m_worker = worker;
        return worker->Create() == wxTHREAD_NO_ERROR && StartOperationThread(worker);
    }
    void Answer(int answer)
    {
        waiting = false;
        m_worker->AnswerReleaseConfirmation(answer);
    }
    bool WaitForConfirmation()
    {
        return PumpEventsUntil([&] { return waiting || completion != -1; }, kLimit);
    }
    // The end; a confirmation nobody expected fails the test, with its rows.
    int WaitForEnd()
    {
        EXPECT_TRUE(PumpEventsUntil([&] { return completion != -1 || waiting; }, kLimit));
        if (waiting) {
            for (const ReleaseReportData::Item& row : report.items)
                ADD_FAILURE() << "unexpected row: " << row.folder << " | " << row.name << " | " << row.status;
            Answer(ReleaseThread::kAbort);
            EXPECT_TRUE(PumpEventsUntil([&] { return completion != -1; }, kLimit));
        }
        return completion;
    }

    static constexpr std::chrono::seconds kLimit{240};
    ReleaseReportData report;
    int confirmations = 0;
    bool waiting = false;
    int completion = -1;
    std::vector<std::pair<wxString, int>> phases; // text, total
    int mostProgress = 0;                         // thousandths
    int refreshes = 0;                            // the worker's notices that the pool shows as busy

  protected:
    int AskUser(const wxString&, const wxString&, unsigned) override { return 0; }

  private:
    ReleaseThread* m_worker = nullptr;
};

class Release : public testing::ConsoleRealPool {
  protected:
    std::string in_pool(const std::string& relative) const
    {
        return root_.join("Volumes/P") + "/" + relative;
    }

    // The members still in the pool, in the pool's order, with priorities.
    std::map<void*, unsigned> Members() const
    {
        std::map<void*, unsigned> left;
        for (void* member : VP::PoolMembers(pool_)) {
            unsigned priority = 0;
            EXPECT_TRUE(VP::svc_GetVolumePriority(member, priority));
            left[member] = priority;
        }
        return left;
    }

    bool BeingReleased(int i) const
    {
        bool releasing = true;
        EXPECT_TRUE(VP::svc_GetVolumeBeingReleased(members_[i], releasing));
        return releasing;
    }

    unsigned BusyStatus() const
    {
        unsigned status = 99;
        EXPECT_TRUE(VP::svc_PoolBusyListQuery(pool_, status));
        return status;
    }

    // Releases m1 in a child process that dies (-9) the `nth` time a move
    // reaches `step`.
    void ReleaseInAChildKilledAt(MoveStep step, int nth)
    {
        char args[96];
        std::snprintf(args, sizeof args, "%p %p %d %d", pool_, members_[0], static_cast<int>(step), nth);
        setenv(kChildVar, args, 1);
        setenv(kOffsetVar, std::getenv("TALVEK_PORT_OFFSET"), 1);
        talvek::testing::ChildProcess child("/proc/self/exe", root_.join("child.log"),
                                            {"--gtest_filter=ReleaseKillChild.ReleasesHeadless"});
        unsetenv(kChildVar);
        unsetenv(kOffsetVar);
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait(std::chrono::seconds(120)), -1) << "the child was not stopped there\n"
                                                             << ReadAll(root_.join("child.log"));
    }

    // Every regular file below a member's folder, with its content.
    std::map<std::string, std::string> FilesOn(int i) const
    {
        std::map<std::string, std::string> files;
        const fs::path base = parts_.volumes.at(i);
        for (const auto& e : fs::recursive_directory_iterator(base))
            if (e.is_regular_file() && e.path().filename().string().rfind(".Talvek", 0) != 0 &&
                e.path().filename() != ".VolumeGUID.vpg")
                files[fs::relative(e.path(), base).string()] = ReadAll(e.path());
        return files;
    }
};

bool AnyTemporaryName(const std::string& folder)
{
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().rfind(".TalvekRelease", 0) == 0)
            return true;
    return false;
}

TEST(ReleaseTemporaryName, TakesThePrefixBesideTheItemOrAShortOneForALongName)
{
    const std::string at227(227, 'a'), at228(228, 'b');
    EXPECT_EQ(ReleaseTemporaryPath("/p/d/x.txt"), "/p/d/.TalvekReleaseTemporaryFile.x.txt");
    EXPECT_EQ(VP::BytesFromPath(ReleaseTemporaryPath(VP::PathFromBytes("/p/" + at227))),
              "/p/.TalvekReleaseTemporaryFile." + at227);
    const std::string shorter = VP::BytesFromPath(ReleaseTemporaryPath(VP::PathFromBytes("/p/" + at228)));
    EXPECT_EQ(shorter.rfind("/p/.TalvekRelease.", 0), 0u);
    EXPECT_LE(shorter.size() - 3, 255u);
    EXPECT_NE(shorter,
              VP::BytesFromPath(ReleaseTemporaryPath(VP::PathFromBytes("/p/" + std::string(228, 'c')))));
}

TEST_F(Release, DrainsFilesAndFoldersIntoTheMembersThatStayAndRenumbersThem)
{
    // Checksummed files: a folder only on m1 (moved whole), a folder shared
    // with m3 (moved item by item, then removed from m1), and a root file.
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 400; ++i) {
        const std::string name =
            (i % 2 ? "own/" : "shared/") + std::to_string(i % 7) + "/f" + std::to_string(i);
        expected[name] =
            std::string(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26));
        Write(on(0, name), expected[name]);
    }
    Write(on(2, "shared/keep.txt"), "stays");
    expected["shared/keep.txt"] = "stays";
    Write(on(0, "root.txt"), "root");
    expected["root.txt"] = "root";
    fs::create_directories(on(0, "own/empty"));
    fs::create_directories(on(1, "elsewhere")); // m2 holds nothing of m1's
    ASSERT_NO_FATAL_FAILURE(Mount());

    Receiver receiver;
    ASSERT_TRUE(receiver.Start(new ReleaseThread(pool_, {members_[0]})));
    EXPECT_EQ(receiver.WaitForEnd(), ReleaseThread::kReleased);
    EXPECT_EQ(receiver.confirmations, 0);
    // The busy mark announced to the receiver, not to a window it finds.
    EXPECT_EQ(receiver.refreshes, 1);
    // A pass over every item of m1, the entries of the folders moved whole
    // counted (401 files and 17 folders), and a retry of the shared folder,
    // which came before its items; the progress never passes its total.
    EXPECT_EQ(receiver.phases, (std::vector<std::pair<wxString, int>>{
                                   {"Moving", 418}, {"Retrying failed move operations...", 1}}));
    EXPECT_LE(receiver.mostProgress, 1000);

    std::map<std::string, std::string> found = FilesOn(1);
    found.merge(FilesOn(2));
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(fs::is_directory(in_pool("own/empty")));
    EXPECT_FALSE(fs::exists(on(0, "own")));
    EXPECT_FALSE(fs::exists(on(0, "shared")));
    EXPECT_FALSE(AnyTemporaryName(parts_.volumes[1]) || AnyTemporaryName(parts_.volumes[2]));
    EXPECT_EQ(Members(), (std::map<void*, unsigned>{{members_[1], 2}, {members_[2], 1}}));
    EXPECT_EQ(BusyStatus(), VP_POOL_NOT_BUSY);
}

TEST_F(Release, AnEmptyMemberGoesWithoutConfirmationAndTheOthersAreRenumbered)
{
    Write(on(0, "a.txt"), "a");
    ASSERT_NO_FATAL_FAILURE(Mount());
    Receiver receiver;
    ASSERT_TRUE(receiver.Start(new ReleaseThread(pool_, {members_[1]})));
    EXPECT_EQ(receiver.WaitForEnd(), ReleaseThread::kReleased);
    EXPECT_EQ(receiver.confirmations, 0);
    EXPECT_EQ(Members(), (std::map<void*, unsigned>{{members_[0], 2}, {members_[2], 1}}));
    EXPECT_EQ(ReadAll(on(0, "a.txt")), "a");
}

TEST_F(Release, AnAmbiguousFileIsReportedWhileNewFilesLandOnMembersThatStay)
{
    Write(on(0, "two.txt"), "first");
    Write(on(1, "two.txt"), "second");
    Write(on(0, "d/moved.txt"), "moved");
    ASSERT_NO_FATAL_FAILURE(Mount());
    ASSERT_TRUE(testing::HiddenOnDesktop(parts_.volumes[0]));

    Receiver receiver;
    ASSERT_TRUE(receiver.Start(new ReleaseThread(pool_, {members_[0]})));
    ASSERT_TRUE(receiver.WaitForConfirmation());
    ASSERT_TRUE(receiver.waiting);
    ASSERT_EQ(receiver.report.items.size(), 1u);
    const ReleaseReportData::Item& row = receiver.report.items[0];
    EXPECT_EQ(row.folder, "/");
    EXPECT_EQ(row.name, "two.txt");
    EXPECT_EQ(row.status, "Ambiguous, in use");
    EXPECT_FALSE(row.member.empty());
    EXPECT_TRUE(receiver.report.retryDisabled);
    EXPECT_TRUE(BeingReleased(0));
    EXPECT_EQ(BusyStatus(), VP_POOL_BUSY_RELEASING_MEMBER);

    // While the release waits, new files go to the members that stay.
    for (const char* name : {"new1.txt", "d/new2.txt"})
        Write(in_pool(name), name);
    for (const char* name : {"new1.txt", "d/new2.txt"}) {
        EXPECT_FALSE(fs::exists(on(0, name))) << name;
        EXPECT_TRUE(fs::exists(on(1, name)) || fs::exists(on(2, name))) << name;
    }

    receiver.Answer(ReleaseThread::kContinueAnyway);
    EXPECT_EQ(receiver.WaitForEnd(), ReleaseThread::kReleased);
    // The released member is shown again with what it kept.
    EXPECT_FALSE(testing::HiddenOnDesktop(parts_.volumes[0]));
    EXPECT_EQ(ReadAll(on(0, "two.txt")), "first");
    EXPECT_FALSE(fs::exists(on(0, "d")));
    EXPECT_EQ(ReadAll(in_pool("two.txt")), "second");
    EXPECT_EQ(ReadAll(in_pool("d/moved.txt")), "moved");
    EXPECT_EQ(Members().size(), 2u);
}

TEST_F(Release, CancelWhileTheConfirmationWaitsAbortsAndClearsTheMarks)
{
    Write(on(0, "two.txt"), "first");
    Write(on(2, "two.txt"), "second");
    ASSERT_NO_FATAL_FAILURE(Mount());
    auto receiver = std::make_unique<Receiver>();
    std::atomic<int> ended{-1};
    receiver->Bind(OperationCompleteEvent, [&](wxThreadEvent& e) { ended = e.GetInt(); });
    ASSERT_TRUE(receiver->Start(new ReleaseThread(pool_, {members_[0]})));
    ASSERT_TRUE(receiver->WaitForConfirmation());
    ASSERT_TRUE(receiver->waiting);
    receiver->StopOperationThread(); // returns once the worker has ended
    ASSERT_TRUE(PumpEventsUntil([&] { return ended.load() != -1; }, Receiver::kLimit));
    EXPECT_EQ(ended.load(), ReleaseThread::kCancelled);
    EXPECT_FALSE(BeingReleased(0));
    EXPECT_EQ(BusyStatus(), VP_POOL_NOT_BUSY);
    EXPECT_EQ(Members().size(), 3u);
}

// Holds the worker at its first look for a stop, which the listing makes,
// until the receiver's Cancel has arrived: the cancel lands while the items
// are listed.
std::atomic<bool> g_atListingGate{false};
class GatedReleaseThread : public ReleaseThread {
  public:
    using ReleaseThread::ReleaseThread;
    bool TestDestroy() override
    {
        if (wxThread::This() == this && !g_atListingGate.exchange(true))
            (void)talvek::testing::eventually([this] { return ReleaseThread::TestDestroy(); },
                                              Receiver::kLimit);
        return ReleaseThread::TestDestroy();
    }
};

TEST_F(Release, CancelWhileListingEndsWithCode2AndClearsTheMarks)
{
    Write(on(0, "d/a.txt"), "a");
    Write(on(0, "b.txt"), "b");
    ASSERT_NO_FATAL_FAILURE(Mount());
    g_atListingGate = false;
    Receiver receiver;
    std::atomic<int> ended{-1};
    receiver.Bind(OperationCompleteEvent, [&](wxThreadEvent& e) { ended = e.GetInt(); });
    ASSERT_TRUE(receiver.Start(new GatedReleaseThread(pool_, {members_[0]})));
    ASSERT_TRUE(PumpEventsUntil([] { return g_atListingGate.load(); }, Receiver::kLimit));
    EXPECT_TRUE(BeingReleased(0)); // set before the listing starts
    EXPECT_EQ(BusyStatus(), VP_POOL_BUSY_RELEASING_MEMBER);
    receiver.StopOperationThread(); // returns once the worker has ended
    ASSERT_TRUE(PumpEventsUntil([&] { return ended.load() != -1; }, Receiver::kLimit));
    EXPECT_EQ(ended.load(), ReleaseThread::kCancelled);
    EXPECT_TRUE(receiver.phases.empty()); // no move began
    EXPECT_FALSE(BeingReleased(0));
    EXPECT_EQ(BusyStatus(), VP_POOL_NOT_BUSY);
    EXPECT_EQ(Members().size(), 3u);
    EXPECT_EQ(ReadAll(on(0, "d/a.txt")), "a");
    EXPECT_EQ(ReadAll(on(0, "b.txt")), "b");
}

TEST_F(Release, ABusyPoolIsRefusedAndItsMarkLeftAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(Mount());
    // The optimization's mark, renewed as it renews it: the service forgets a
    // mark 5 s after its last renewal, however slow the release. A renewal
    // that finds no mark means the release took it away.
    VP::client_testing::OtherBusyMark holder(pool_);
    ASSERT_TRUE(VP::svc_PoolBusyListAdd(pool_, VP_POOL_BUSY_OPTIMIZING));
    ASSERT_EQ(holder.Start(), 0);
    Receiver receiver;
    ASSERT_TRUE(receiver.Start(new ReleaseThread(pool_, {members_[0]})));
    EXPECT_EQ(receiver.WaitForEnd(), ReleaseThread::kPoolBusy);
    EXPECT_EQ(BusyStatus(), VP_POOL_BUSY_OPTIMIZING);
    EXPECT_FALSE(BeingReleased(0));
    holder.Stop();
    EXPECT_FALSE(holder.Taken());
    EXPECT_TRUE(VP::svc_PoolBusyListRemove(pool_));
}

TEST_F(Release, WhatHoldsTheTemporaryNameIsNeverReplacedAndTheItemIsReported)
{
    Write(on(0, "d/x.txt"), "source");
    Write(on(2, "d/.TalvekReleaseTemporaryFile.x.txt"), "not ours");
    ASSERT_NO_FATAL_FAILURE(Mount());
    Receiver receiver;
    ASSERT_TRUE(receiver.Start(new ReleaseThread(pool_, {members_[0]})));
    ASSERT_TRUE(receiver.WaitForConfirmation());
    ASSERT_TRUE(receiver.waiting);
    ASSERT_EQ(receiver.report.items.size(), 1u);
    EXPECT_EQ(receiver.report.items[0].folder, "/d");
    EXPECT_EQ(receiver.report.items[0].name, "x.txt");
    EXPECT_FALSE(receiver.report.retryDisabled);
    receiver.Answer(ReleaseThread::kAbort);
    EXPECT_EQ(receiver.WaitForEnd(), ReleaseThread::kCancelled);
    EXPECT_EQ(ReadAll(on(0, "d/x.txt")), "source");
    EXPECT_EQ(ReadAll(on(2, "d/.TalvekReleaseTemporaryFile.x.txt")), "not ours");
    EXPECT_FALSE(BeingReleased(0));
}

TEST_F(Release, AMemberThatFillsUpEndsWithCode5TheCopyGoneAndTheSourceWhole)
{
    // m2 and m3 together have room for the file, neither alone.
    for (int i : {0})
        ASSERT_EQ(mount(nullptr, parts_.volumes[i].c_str(), nullptr, MS_REMOUNT, "size=16m"), 0);
    const std::string big((6u << 20) + 7, 'z');
    Write(on(0, "big.bin"), big);
    Write(on(1, "fill1"), std::string(3u << 20, 'f'));
    Write(on(2, "fill2"), std::string(3u << 20, 'f'));
    ASSERT_NO_FATAL_FAILURE(Mount());
    Receiver receiver;
    ASSERT_TRUE(receiver.Start(new ReleaseThread(pool_, {members_[0]})));
    EXPECT_EQ(receiver.WaitForEnd(), ReleaseThread::kMemberFull);
    EXPECT_EQ(ReadAll(on(0, "big.bin")), big);
    EXPECT_FALSE(AnyTemporaryName(parts_.volumes[1]) || AnyTemporaryName(parts_.volumes[2]));
    EXPECT_FALSE(BeingReleased(0));
    EXPECT_EQ(BusyStatus(), VP_POOL_NOT_BUSY);
}

TEST_F(Release, MembersThatStayWithExactlyTheRoomNeededTakeEveryFileWhole)
{
    // Whole pages: the sizes the release adds up are the room tmpfs takes.
    const std::map<std::string, std::string> files = {{"d/a.bin", std::string(40u << 10, 'a')},
                                                      {"b.bin", std::string(24u << 10, 'b')}};
    std::uint64_t need = 0;
    for (const auto& [name, content] : files) {
        Write(on(0, name), content);
        need += content.size();
    }
    ASSERT_NO_FATAL_FAILURE(Mount());
    // m2 keeps exactly that room, m3 none.
    for (const auto& [i, keep] : {std::pair{1, need}, std::pair{2, std::uint64_t{0}}}) {
        struct statvfs st;
        ASSERT_EQ(::statvfs(parts_.volumes[i].c_str(), &st), 0);
        const std::uint64_t room = std::uint64_t{st.f_bavail} * st.f_frsize;
        ASSERT_GE(room, keep);
        Write(on(i, "fill" + std::to_string(i)), std::string(room - keep, 'f'));
        ASSERT_EQ(::statvfs(parts_.volumes[i].c_str(), &st), 0);
        ASSERT_EQ(std::uint64_t{st.f_bavail} * st.f_frsize, keep) << "m" << i + 1;
    }
    Receiver receiver;
    ASSERT_TRUE(receiver.Start(new ReleaseThread(pool_, {members_[0]})));
    EXPECT_EQ(receiver.WaitForEnd(), ReleaseThread::kReleased);
    for (const auto& [name, content] : files)
        EXPECT_EQ(ReadAll(on(1, name)), content) << name;
    EXPECT_FALSE(AnyTemporaryName(parts_.volumes[1]));
}

// The child: connects to the parent's service and releases the member with
// no dialog attached, dying at the chosen step. Run only by the kill test.
std::atomic<bool> g_ended{false};
class EndingReleaseThread : public ReleaseThread {
  public:
    using ReleaseThread::ReleaseThread;
    ~EndingReleaseThread() override { g_ended = true; }
};

TEST(ReleaseKillChild, ReleasesHeadless)
{
    const char* args = std::getenv(kChildVar);
    if (args == nullptr)
        GTEST_SKIP() << "run by the kill test";
    testing::RealService service(std::getenv("TALVEK_ROOT"));
    setenv("TALVEK_PORT_OFFSET", std::getenv(kOffsetVar), 1);
    ASSERT_TRUE(service.Connect());
    void *pool = nullptr, *member = nullptr;
    int step = 0, nth = 0;
    ASSERT_EQ(std::sscanf(args, "%p %p %d %d", &pool, &member, &step, &nth), 4);
    VP::files_testing::KillAtMoveStep(step, nth);
    auto* worker = new EndingReleaseThread(pool, {member});
    ASSERT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
    ASSERT_TRUE(talvek::testing::eventually([] { return g_ended.load(); }, std::chrono::seconds(120)));
}

TEST_F(Release, KilledAtEachStepOfAMoveRecoveryLeavesEveryFileWholeUnderItsOwnName)
{
    const std::map<std::string, std::string> files = {
        {"k/a.txt", std::string(3000, 'a')},
        {"k/b.bin", std::string((9u << 20) + 5, 'b')}, // more than one copy chunk
        {"k/c.txt", std::string(10, 'c')},
        {"s/d.txt", std::string(20, 'd')},
    };
    // Room for the file larger than one copy chunk on every member.
    for (const std::string& v : parts_.volumes)
        ASSERT_EQ(mount(nullptr, v.c_str(), nullptr, MS_REMOUNT, "size=24m"), 0) << v;
    ASSERT_NO_FATAL_FAILURE(Mount());
    const struct {
        MoveStep step;
        int nth;
    } cases[] = {
        {MoveStep::CopyOpened, 2},         {MoveStep::CopyPartlyWritten, 1},
        {MoveStep::CopySynced, 2},         {MoveStep::IntentRecorded, 2},
        {MoveStep::Committed, 2},          {MoveStep::BeforeSourceRemoval, 2},
        {MoveStep::AfterSourceRemoval, 2}, {MoveStep::AfterSourceRemoval, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(static_cast<int>(c.step)) + " reached " +
                     std::to_string(c.nth) + "x");
        for (const std::string& v : parts_.volumes)
            for (const char* top : {"k", "s"})
                fs::remove_all(v + "/" + top);
        for (const auto& [name, content] : files)
            Write(on(0, name), content);
        fs::create_directories(on(2, "s")); // a folder shared: moved item by item

        ASSERT_NO_FATAL_FAILURE(ReleaseInAChildKilledAt(c.step, c.nth));
        EXPECT_EQ(ReleaseThread::RecoverInterruptedReleaseMoves(), qx_success());
        for (const auto& [name, content] : files) {
            int copies = 0;
            for (int i = 0; i < 3; ++i)
                if (fs::exists(on(i, name))) {
                    ++copies;
                    EXPECT_EQ(ReadAll(on(i, name)), content) << name << " on m" << i + 1;
                }
            EXPECT_EQ(copies, 1) << name;
        }
        for (const std::string& v : parts_.volumes)
            EXPECT_FALSE(AnyTemporaryName(v)) << v;
        // The dead release's marks: its flag is cleared for the next round,
        // its busy mark is forgotten without heartbeats.
        unsigned result = 0;
        ASSERT_TRUE(VP::svc_SetVolumeBeingReleased(members_[0], false));
        ASSERT_TRUE(VP::svc_UpdatePoolPropertiesInDriver(pool_, false, result));
        ASSERT_TRUE(talvek::testing::eventually([&] { return BusyStatus() == VP_POOL_NOT_BUSY; },
                                                std::chrono::seconds(60)));
    }
}

// The service revalidates the folder of a dead mover's file under a lock of
// its own, and the pool answers EAGAIN inside it meanwhile: a recovery then
// decides nothing (the source is gone, the copy waits under its temporary
// name) and the next one gives the file its name.
TEST_F(Release, KilledAfterTheSourceWentRecoveryInALockedFolderWaitsAndTheNextGivesTheName)
{
    const std::string content((9u << 20) + 5, 'b');
    for (const std::string& v : parts_.volumes)
        ASSERT_EQ(mount(nullptr, v.c_str(), nullptr, MS_REMOUNT, "size=24m"), 0) << v;
    Write(on(0, "k/b.bin"), content);
    ASSERT_NO_FATAL_FAILURE(Mount());
    ASSERT_NO_FATAL_FAILURE(ReleaseInAChildKilledAt(MoveStep::AfterSourceRemoval, 1));
    const wxString folder = VP::PathFromBytes(in_pool("k"));
    ASSERT_TRUE(talvek::testing::eventually([&] { return VP::svc_LockFileInDriver(folder); },
                                            std::chrono::seconds(60)));
    EXPECT_TRUE(qx_failed(ReleaseThread::RecoverInterruptedReleaseMoves()));
    EXPECT_TRUE(VP::svc_UnlockFileInDriver(folder));
    EXPECT_FALSE(fs::exists(on(0, "k/b.bin")));
    EXPECT_TRUE(AnyTemporaryName(parts_.volumes[1]) || AnyTemporaryName(parts_.volumes[2]));

    EXPECT_EQ(ReleaseThread::RecoverInterruptedReleaseMoves(), qx_success());
    int copies = 0;
    for (int i = 0; i < 3; ++i)
        if (fs::exists(on(i, "k/b.bin"))) {
            ++copies;
            EXPECT_EQ(ReadAll(on(i, "k/b.bin")), content) << "m" << i + 1;
        }
    EXPECT_EQ(copies, 1);
    for (const std::string& v : parts_.volumes)
        EXPECT_FALSE(AnyTemporaryName(v)) << v;
}

// The folder of the moved item, locked by the test when the release's
// first move has removed its source and unlocked a moment later from a
// thread of its own: the copy's rename to its name meets EAGAIN meanwhile.
std::string g_lockedFolder;
std::atomic<int> g_folderLocks{0};
std::thread g_unlocker;

void LockTheFolderForAMoment(MoveStep step)
{
    if (step != MoveStep::AfterSourceRemoval || g_folderLocks.fetch_add(1) != 0)
        return;
    const wxString folder = VP::PathFromBytes(g_lockedFolder);
    if (!VP::svc_LockFileInDriver(folder)) {
        ADD_FAILURE() << "the folder could not be locked";
        return;
    }
    g_unlocker = std::thread([folder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_TRUE(VP::svc_UnlockFileInDriver(folder));
    });
}

TEST_F(Release, AFolderLockedWhenTheCopyTakesItsNameDelaysTheNameAndLosesNothing)
{
    Write(on(0, "k/b.bin"), "payload");
    fs::create_directories(on(2, "k")); // shared: its files move one by one
    ASSERT_NO_FATAL_FAILURE(Mount());
    g_lockedFolder = in_pool("k");
    VP::files_testing::SetMoveStepHook(&LockTheFolderForAMoment);
    Receiver receiver;
    ASSERT_TRUE(receiver.Start(new ReleaseThread(pool_, {members_[0]})));
    const int end = receiver.WaitForEnd();
    VP::files_testing::SetMoveStepHook(nullptr);
    if (g_unlocker.joinable())
        g_unlocker.join();
    EXPECT_EQ(g_folderLocks.load(), 1);
    EXPECT_EQ(end, ReleaseThread::kReleased);
    EXPECT_EQ(ReadAll(in_pool("k/b.bin")), "payload");
    EXPECT_FALSE(fs::exists(on(0, "k/b.bin")));
    for (const std::string& v : parts_.volumes)
        EXPECT_FALSE(AnyTemporaryName(v)) << v;
    EXPECT_EQ(ReleaseThread::RecoverInterruptedReleaseMoves(), qx_success());
    EXPECT_EQ(ReadAll(in_pool("k/b.bin")), "payload");
}

} // namespace
} // namespace VP_UI
