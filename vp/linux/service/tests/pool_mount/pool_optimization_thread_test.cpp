// Whole optimization runs on their own thread against a pool talvekd
// mounted: each strategy leaves the pool as its plan says, with its report,
// the pool marked busy for the run's length and unmarked after; a receiver
// sees the events in order and its answer decides whether anything moves.
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <wx/init.h>

#include "pool_mount_fixture.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib_client_testing/other_busy_mark.h"
#include "vpopt/vpopt_optimization_thread.h"
#include "vpopt/vpopt_optimize_pool.h"
#include "vpopt/vpopt_pool_image.h"
#include "vpopt/vpopt_reports.h"
#include "vpopt/vpopt_summary.h"

namespace talvek::testing::pool_mount {
namespace {

namespace fs = std::filesystem;
using VP_OPT::OptimizationThread;

constexpr std::size_t kFiles = 2400;
// A few more whose names are not UTF-8 or hold control characters: moved
// under their own bytes, named in the report in display form.
const char* const kByteNames[] = {
    "d\x80odd/new\nline E(01) forged.txt", "d\x80odd/\xFF\xFE.dat",      "d\x80odd/caf\xC3\xA9\xE2\x82.txt",
    "d\x80odd/\xED\xB2\x80 surrogate.dat", "d\x80odd/tab\there\x1B.dat",
};
constexpr std::size_t kAllFiles = kFiles + std::size(kByteNames);
// A run sends an event every few hundred milliseconds while it works: this
// long without one is a hang, however slow the machine makes the whole run.
constexpr auto kQuiet = 120s;

class NeverStops : public VP_OPT::OptimizationThreadBase {
  public:
    bool TestDestroy() override { return false; }
    void NotifyDialogAboutCurrentObject(const wxString&) override {}
};

struct Seen {
    wxEventType type;
    int value;
    long extra;
    std::uint64_t summary_files;
};

// The receiver a dialog would be: it keeps the events and answers from the
// test's thread, under the lock the thread's end takes.
class Receiver : public wxEvtHandler, public VP_OPT::OptimizationThreadHolder {
  public:
    void QueueEvent(wxEvent* event) override
    {
        std::unique_ptr<wxEvent> owned(event);
        const auto& e = static_cast<const wxThreadEvent&>(*owned);
        std::uint64_t files = 0;
        if (e.GetEventType() == VP_OPT::AnalysisReportEvent ||
            e.GetEventType() == VP_OPT::OptimizationReportEvent)
            files = e.GetPayload<VP_OPT::SummaryInfo*>()->Files; // valid until answered
        std::lock_guard lock(mutex);
        events.push_back({e.GetEventType(), e.GetInt(), e.GetExtraLong(), files});
        cv.notify_all();
    }
    void ForgetOptimizationThread(OptimizationThread* ending) override
    {
        std::lock_guard lock(mutex);
        if (thread == ending)
            thread = nullptr;
    }
    bool WaitFor(wxEventType type)
    {
        return WaitUntil([&] {
            for (const Seen& s : events)
                if (s.type == type)
                    return true;
            return false;
        });
    }
    // Waits, under the lock, until `done` answers true, for as long as events
    // keep coming; false after kQuiet without one.
    template <typename Done> bool WaitUntil(Done done)
    {
        std::unique_lock lock(mutex);
        for (;;) {
            const std::size_t seen = events.size();
            if (cv.wait_for(lock, kQuiet, [&] { return done() || events.size() != seen; }) && done())
                return true;
            if (events.size() == seen)
                return false;
        }
    }
    template <typename Call> void WithThread(Call call)
    {
        std::lock_guard lock(mutex);
        if (thread != nullptr)
            call(*thread);
    }
    // The milestones in order, repeats of one in a row counted once.
    std::vector<wxEventType> Milestones()
    {
        std::lock_guard lock(mutex);
        std::vector<wxEventType> out;
        for (const Seen& s : events)
            if (s.type != VP_OPT::ProcessingItemUpdateEvent && s.type != VP_OPT::ProgressBarUpdateEvent &&
                (out.empty() || out.back() != s.type || s.type == VP_OPT::OperationUpdateEvent))
                out.push_back(s.type);
        return out;
    }
    std::vector<Seen> Events()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    bool Has(wxEventType type)
    {
        std::lock_guard lock(mutex);
        for (const Seen& s : events)
            if (s.type == type)
                return true;
        return false;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Seen> events;
    OptimizationThread* thread = nullptr;
};

class MountedPoolOptimizationThread : public PoolMountFixture {
  protected:
    void SetUp() override
    {
        PoolMountFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(use_client_api("48m", members_.size()));
        // The run writes the user log of the process it runs in.
        ASSERT_FALSE(qx_failed(qx_userlog_init("file:///var/log/optimization_thread.log")));
        pool_ = make_pool("Pool", 3);
        // A new member's optimization limit is 0 %: room for nothing.
        void* member = nullptr;
        while (VP::svc_GetVolumeFromPool(pool_, &member) && member != nullptr)
            ASSERT_TRUE(VP::svc_SetVolumeOptimizationLimit(member, 90));
    }
    void TearDown() override
    {
        // A test that failed mid-run leaves its thread running: stop it and
        // wait for its end before the object goes.
        if (thread_) {
            thread_->RequestStop();
            (void)thread_->Wait();
        }
        thread_.reset();
        qx_userlog_uninit();
        PoolMountFixture::TearDown();
    }

    // Files of several sizes, ages and two types in 200 folders (each under
    // 1 % of the pool, so harmonize keeps a folder whole), every folder
    // spread over the members `on`; then the pool is mounted.
    void Populate(const std::vector<std::size_t>& on)
    {
        const time_t now = time(nullptr);
        for (std::size_t i = 0; i < kFiles; ++i) {
            const std::string relative =
                "d" + std::to_string(i % 200) + "/f" + std::to_string(i) + (i % 4 == 0 ? ".txt" : ".dat");
            const std::string path = members_[on[(i / 200) % on.size()]] + "/" + relative;
            fs::create_directories(fs::path(path).parent_path());
            std::ofstream(path, std::ios::binary) << std::string((i * 131) % 6000 + 1, 'x');
            const timeval times[2] = {{now, 0}, {now - static_cast<time_t>(i) * 3600, 0}};
            ASSERT_EQ(utimes(path.c_str(), times), 0);
        }
        for (std::size_t i = 0; i < std::size(kByteNames); ++i) {
            const std::string path = members_[on[i % on.size()]] + "/" + kByteNames[i];
            fs::create_directories(fs::path(path).parent_path());
            std::ofstream(path, std::ios::binary) << std::string(3000 + i * 1000, 'b');
            const timeval times[2] = {{now, 0}, {now - static_cast<time_t>(i) * 7200 - 1800, 0}};
            ASSERT_EQ(utimes(path.c_str(), times), 0);
        }
        ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool_, 0))) << user_log();
    }

    std::string run_log() const { return read_text(root_.join("var/log/optimization_thread.log")); }

    std::uint32_t BusyStatus()
    {
        std::uint32_t status = 99;
        EXPECT_TRUE(qx_succeeded(vp_rpc_PoolBusyListQuery(ctx_, pool_, &status)));
        return status;
    }

    // Where every file is now: relative path -> member root.
    std::map<std::string, std::string> Placement()
    {
        std::map<std::string, std::string> where;
        for (const std::string& member : members_)
            for (const auto& entry : fs::recursive_directory_iterator(member))
                if (entry.is_regular_file() && entry.path().string().compare(member.size() + 1, 1, "d") == 0)
                    where[entry.path().string().substr(member.size() + 1)] = member; // the test's files only
        return where;
    }

    // The run's plan made the way the run makes it, without moving
    // anything: relative path -> planned member root, the moves, and the
    // files the plan schedules (those it keeps in place count as moved).
    std::map<std::string, std::string> Plan(std::size_t& moves, std::uint64_t* scheduled = nullptr)
    {
        std::map<std::string, std::string> planned;
        auto service = VP_OPT::MakeServiceOverRpc(ctx_);
        NeverStops never;
        VP_OPT::PoolImage image(pool_, volumes("Pool"), &never, *service);
        VP_OPT::PolicyType policy = VP_OPT::POLICY_NONE;
        std::uint32_t strategy = 0;
        EXPECT_TRUE(service->GetPoolStrategy(pool_, strategy));
        EXPECT_TRUE(VP_OPT::MapStrategyToPolicy(strategy, false, policy));
        VP_OPT::FilesSizeTable files;
        EXPECT_EQ(VP_OPT::GetFilesSizeOnMembers(image, files), VP_OPT::OPT_SUCCESS);
        EXPECT_EQ(VP_OPT::AdjustMembersTotalOptimizationSize(image, files), VP_OPT::OPT_SUCCESS);
        EXPECT_EQ(VP_OPT::CheckIfOptimizedMembersHaveEnoughSpace(image, files), VP_OPT::OPT_SUCCESS);
        EXPECT_EQ(VP_OPT::ExecuteOptimizationOnPoolImage(&never, image, policy), VP_OPT::OPT_SUCCESS);
        std::map<VP_MEMBER_HANDLE, std::string> roots;
        for (const VP_OPT::PoolMember& m : image.Members)
            roots[m.MemberHandle] = m.MountPath;
        VP_OPT::PoolContents& contents = *image.Contents;
        const std::string root = contents.GetRootDirPath();
        VP_OPT::PoolContents::FileEntry entry;
        moves = 0;
        if (scheduled != nullptr) {
            EXPECT_EQ(contents.GetScheduledFilesCount(*scheduled), VP_OPT::OPT_SUCCESS);
        }
        for (auto r = contents.GetFirstFile(entry, VP_OPT::PoolContents::SORT_MOD_TIME_DESCENDING);
             r == VP_OPT::OPT_SUCCESS; r = contents.GetNextFile(entry)) {
            std::string relative = contents.GetFileFullPath(entry).substr(root.size());
            if (!relative.empty() && relative[0] == '/')
                relative.erase(0, 1);
            planned[relative] = roots[entry.CurrentMember];
            if (entry.CurrentMember != entry.SourceMember)
                ++moves;
        }
        return planned;
    }

    std::vector<std::string> Reports(const char* kind)
    {
        std::vector<std::string> found;
        const std::string folder = VP_OPT::GetReportsFolder();
        if (folder.empty() || !fs::exists(folder))
            return found;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().find(kind) != std::string::npos)
                found.push_back(entry.path().string());
        return found;
    }

    // Starts a run reporting to `receiver_`; joinable, so that the test
    // (and TSan) sees its end.
    bool StartWithReceiver()
    {
        thread_ = std::make_unique<OptimizationThread>(wxTHREAD_JOINABLE, pool_, volumes("Pool"), &receiver_,
                                                       7, nullptr);
        {
            std::lock_guard lock(receiver_.mutex);
            receiver_.thread = thread_.get();
        }
        return thread_->Create() == wxTHREAD_NO_ERROR && thread_->Run() == wxTHREAD_NO_ERROR;
    }
    // The end of the run; the done event comes from the thread object's end.
    void WaitForDone()
    {
        ASSERT_TRUE(thread_);
        (void)thread_->Wait();
        thread_.reset();
        ASSERT_TRUE(receiver_.Has(VP_OPT::OptimizationDoneEvent));
    }

    wxInitializer wx_;
    VP_POOL_HANDLE pool_ = nullptr;
    Receiver receiver_;
    std::unique_ptr<OptimizationThread> thread_;
};

struct StrategyCase {
    const char* name;
    std::uint32_t strategy;
};

void PrintTo(const StrategyCase& c, std::ostream* os)
{
    *os << c.name;
}

class MountedPoolOptimizationStrategies : public MountedPoolOptimizationThread,
                                          public ::testing::WithParamInterface<StrategyCase> {};

TEST_P(MountedPoolOptimizationStrategies, UnattendedRunLeavesThePoolAsPlanned)
{
    const StrategyCase c = GetParam();
    ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool_, c.strategy)));
    if (c.strategy == VP_POOL_STRATEGY_FILE_TYPE) {
        ASSERT_TRUE(VP::svc_SetPoolSecondaryStrategy(pool_, VP_POOL_STRATEGY_FILL_UP));
        void* member = nullptr;
        ASSERT_TRUE(VP::svc_GetVolumeFromPool(pool_, &member));
        ASSERT_NE(member, nullptr);
        ASSERT_TRUE(VP::svc_SetVolumeAffinity(member, "txt"));
    }
    Populate({2, 0});
    std::size_t moves = 0;
    std::uint64_t scheduled = 0;
    const std::map<std::string, std::string> planned = Plan(moves, &scheduled);
    ASSERT_EQ(planned.size(), kAllFiles);
    const std::map<std::string, std::string> before = Placement();
    ASSERT_GT(moves, 0u);

    auto thread =
        std::make_unique<OptimizationThread>(wxTHREAD_JOINABLE, pool_, volumes("Pool"), nullptr, 0, nullptr);
    EXPECT_FALSE(thread->IsBeingOptimized());
    EXPECT_FALSE(thread->IsStartedFromUI());
    EXPECT_EQ(BusyStatus(), 1u);
    ASSERT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(BusyStatus(), 1u);
    EXPECT_EQ(thread->Wait(), nullptr) << run_log();
    thread.reset();
    EXPECT_EQ(BusyStatus(), 0u);

    EXPECT_EQ(Placement(), planned);
    const std::vector<std::string> reports = Reports("-Optimization-");
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = read_text(reports[0]);
    EXPECT_NE(report.find("Number of files moved by the optimization: " + std::to_string(scheduled)),
              std::string::npos);
    // Each such file is whole on exactly one member under its own bytes; one
    // that moved is named in display form, and no name reaches the report raw.
    for (std::size_t i = 0; i < std::size(kByteNames); ++i) {
        const std::string relative = kByteNames[i];
        int copies = 0;
        for (const std::string& member : members_)
            copies += fs::exists(member + "/" + relative) ? 1 : 0;
        EXPECT_EQ(copies, 1) << VP::DisplayTextOfBytes(relative);
        EXPECT_EQ(read_text(planned.at(relative) + "/" + relative), std::string(3000 + i * 1000, 'b'));
        EXPECT_EQ(read_text(volumes("Pool") + "/" + relative), std::string(3000 + i * 1000, 'b'));
        if (before.at(relative) != planned.at(relative)) {
            EXPECT_NE(report.find("o " + VP::DisplayTextOfBytes(volumes("Pool") + "/" + relative) + "\n"),
                      std::string::npos)
                << VP::DisplayTextOfBytes(relative);
        }
        EXPECT_EQ(report.find(relative.substr(6)), std::string::npos) << VP::DisplayTextOfBytes(relative);
    }
    const std::string log = run_log();
    EXPECT_NE(log.find("Optimization of pool Pool started."), std::string::npos);
    EXPECT_EQ(log.find("Optimization of pool Pool aborted."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Strategies, MountedPoolOptimizationStrategies,
                         ::testing::Values(StrategyCase{"FillUp", VP_POOL_STRATEGY_FILL_UP},
                                           StrategyCase{"Harmonize", VP_POOL_STRATEGY_HARMONIZE},
                                           StrategyCase{"FileType", VP_POOL_STRATEGY_FILE_TYPE},
                                           StrategyCase{"NearLine", VP_POOL_STRATEGY_NEAR_LINE}),
                         [](const ::testing::TestParamInfo<StrategyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MountedPoolOptimizationThread, ConfirmedRunSendsEventsInOrder)
{
    ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool_, VP_POOL_STRATEGY_FILL_UP)));
    Populate({2, 0});
    std::size_t moves = 0;
    std::uint64_t scheduled = 0;
    const std::map<std::string, std::string> planned = Plan(moves, &scheduled);
    ASSERT_GT(moves, 0u);
    ASSERT_TRUE(StartWithReceiver());
    ASSERT_TRUE(receiver_.WaitFor(VP_OPT::AnalysisReportEvent)) << run_log();
    receiver_.WithThread([](OptimizationThread& t) { t.ContinueWithOptimization(true); });
    ASSERT_TRUE(receiver_.WaitFor(VP_OPT::OptimizationReportEvent)) << run_log();
    receiver_.WithThread([](OptimizationThread& t) { t.ReleaseOptimizationReport(); });
    WaitForDone();

    const std::vector<wxEventType> order = receiver_.Milestones();
    const std::vector<wxEventType> stages = {VP_OPT::OperationUpdateEvent, VP_OPT::AnalysisReportEvent,
                                             VP_OPT::OperationUpdateEvent, VP_OPT::OperationUpdateEvent};
    ASSERT_GE(order.size(), stages.size() + 2);
    EXPECT_TRUE(std::equal(stages.begin(), stages.end(), order.begin()));
    EXPECT_EQ(order[order.size() - 2], VP_OPT::OptimizationReportEvent);
    EXPECT_EQ(order.back(), VP_OPT::OptimizationDoneEvent);

    std::vector<int> stage_numbers;
    bool progress_before_analysis = false;
    bool analysis_seen = false;
    for (const Seen& s : receiver_.Events()) {
        if (s.type == VP_OPT::OperationUpdateEvent) {
            stage_numbers.push_back(s.value);
            if (s.value == 2) {
                EXPECT_EQ(static_cast<std::size_t>(s.extra), moves);
            }
        }
        if (s.type == VP_OPT::ProgressBarUpdateEvent && !analysis_seen)
            progress_before_analysis = true;
        if (s.type == VP_OPT::AnalysisReportEvent) {
            analysis_seen = true;
            EXPECT_EQ(s.summary_files, scheduled);
        }
    }
    ASSERT_GE(stage_numbers.size(), 3u);
    EXPECT_EQ(std::vector<int>(stage_numbers.begin(), stage_numbers.begin() + 3),
              (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(progress_before_analysis);
    EXPECT_FALSE(receiver_.Has(VP_OPT::OptimizationErrorEvent));
    EXPECT_EQ(Placement(), planned);
    EXPECT_EQ(BusyStatus(), 0u);
}

// The user says no: nothing moves, the run ends with 1 (the aborted line,
// no error event); the heartbeat keeps the mark while the question waits.
TEST_F(MountedPoolOptimizationThread, AbortAfterAnalysisMovesNothing)
{
    ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool_, VP_POOL_STRATEGY_FILL_UP)));
    Populate({2, 0});
    const std::map<std::string, std::string> before = Placement();
    ASSERT_TRUE(StartWithReceiver());
    ASSERT_TRUE(receiver_.WaitFor(VP_OPT::AnalysisReportEvent)) << run_log();
    // Longer than a mark lives without its heartbeat.
    std::this_thread::sleep_for(std::chrono::milliseconds(VP_POOL_BUSY_EXPIRY_MS + 1000));
    EXPECT_EQ(BusyStatus(), 1u);
    receiver_.WithThread([](OptimizationThread& t) { t.ContinueWithOptimization(false); });
    WaitForDone();

    EXPECT_EQ(Placement(), before);
    EXPECT_FALSE(receiver_.Has(VP_OPT::OptimizationErrorEvent));
    EXPECT_FALSE(receiver_.Has(VP_OPT::OptimizationReportEvent));
    EXPECT_NE(run_log().find("Optimization of pool Pool aborted."), std::string::npos);
    EXPECT_TRUE(Reports("-Optimization-").empty());
    EXPECT_EQ(BusyStatus(), 0u);
}

// Files already where fill-up wants them: confirmed, nothing moves, no
// optimization report, and the run is not an abort.
TEST_F(MountedPoolOptimizationThread, ConfirmedEmptyPlanEndsCleanly)
{
    ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool_, VP_POOL_STRATEGY_FILL_UP)));
    Populate({0});
    std::size_t moves = 1;
    (void)Plan(moves);
    ASSERT_EQ(moves, 0u);
    const std::map<std::string, std::string> before = Placement();
    ASSERT_TRUE(StartWithReceiver());
    ASSERT_TRUE(receiver_.WaitFor(VP_OPT::AnalysisReportEvent)) << run_log();
    receiver_.WithThread([](OptimizationThread& t) { t.ContinueWithOptimization(true); });
    WaitForDone();
    EXPECT_EQ(Placement(), before);
    EXPECT_FALSE(receiver_.Has(VP_OPT::OptimizationErrorEvent));
    EXPECT_FALSE(receiver_.Has(VP_OPT::OptimizationReportEvent));
    EXPECT_TRUE(Reports("-Optimization-").empty());
    EXPECT_EQ(run_log().find("Optimization of pool Pool aborted."), std::string::npos);
}

// A stop at the start of indexing or of the moves ends the run with 1.
TEST_F(MountedPoolOptimizationThread, StopInIndexingOrMovesIsAnAbort)
{
    ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool_, VP_POOL_STRATEGY_FILL_UP)));
    Populate({2, 0});
    for (const int stage : {1, 2}) {
        SCOPED_TRACE(stage);
        receiver_.events.clear();
        ASSERT_TRUE(StartWithReceiver());
        if (stage == 2) {
            ASSERT_TRUE(receiver_.WaitFor(VP_OPT::AnalysisReportEvent)) << run_log();
            receiver_.WithThread([](OptimizationThread& t) { t.ContinueWithOptimization(true); });
        }
        ASSERT_TRUE(receiver_.WaitUntil([&] {
            for (const Seen& s : receiver_.events)
                if (s.type == VP_OPT::OperationUpdateEvent && s.value == stage)
                    return true;
            return false;
        }));
        receiver_.WithThread([](OptimizationThread& t) { t.RequestStop(); });
        WaitForDone();
        EXPECT_FALSE(receiver_.Has(VP_OPT::OptimizationErrorEvent));
        EXPECT_FALSE(receiver_.Has(VP_OPT::OptimizationReportEvent));
        EXPECT_EQ(BusyStatus(), 0u);
    }
    const std::string log = run_log();
    const auto first = log.find("Optimization of pool Pool aborted.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Optimization of pool Pool aborted.", first + 1), std::string::npos);
    EXPECT_TRUE(Reports("-Optimization-").empty());
}

// Another holder's busy mark: the thread runs nothing and leaves the mark,
// yet the receiver hears that it ended.
TEST_F(MountedPoolOptimizationThread, BusyPoolRunsNothingButSendsDone)
{
    Populate({2, 0});
    const std::map<std::string, std::string> before = Placement();
    // The other holder renews its mark as a run does: the service forgets a
    // mark 5 s after its last renewal, however slow this thread. A renewal
    // that finds no mark means the thread took it away.
    VP::client_testing::OtherBusyMark holder(pool_);
    ASSERT_TRUE(qx_succeeded(vp_rpc_PoolBusyListAdd(ctx_, pool_, VP_POOL_BUSY_OPTIMIZING)));
    ASSERT_EQ(holder.Start(), 0);
    ASSERT_TRUE(StartWithReceiver());
    EXPECT_TRUE(thread_->IsBeingOptimized());
    WaitForDone();
    EXPECT_EQ(receiver_.Milestones(), std::vector<wxEventType>{VP_OPT::OptimizationDoneEvent});
    EXPECT_EQ(BusyStatus(), 1u);
    holder.Stop();
    EXPECT_FALSE(holder.Taken());
    EXPECT_EQ(Placement(), before);
    EXPECT_EQ(run_log().find("Optimization of pool Pool started."), std::string::npos);
}

struct ErrorCase {
    const char* name;
    std::uint32_t strategy;
    std::uint32_t secondary;     // 0: the pool's own
    unsigned optimization_limit; // percent for every member
    int code;
};

void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class MountedPoolOptimizationErrors : public MountedPoolOptimizationThread,
                                      public ::testing::WithParamInterface<ErrorCase> {};

// A run that fails tells the receiver its code, writes the aborted line and
// moves nothing.
TEST_P(MountedPoolOptimizationErrors, CodeReachesTheReceiver)
{
    const ErrorCase c = GetParam();
    ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool_, c.strategy)));
    if (c.secondary != 0) {
        ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolSecondaryStrategy(ctx_, pool_, c.secondary)));
    }
    void* member = nullptr;
    while (VP::svc_GetVolumeFromPool(pool_, &member) && member != nullptr)
        ASSERT_TRUE(VP::svc_SetVolumeOptimizationLimit(member, c.optimization_limit));
    Populate({2, 0});
    const std::map<std::string, std::string> before = Placement();
    ASSERT_TRUE(StartWithReceiver());
    WaitForDone();
    std::vector<Seen> errors;
    for (const Seen& s : receiver_.Events())
        if (s.type == VP_OPT::OptimizationErrorEvent)
            errors.push_back(s);
    ASSERT_EQ(errors.size(), 1u) << run_log();
    EXPECT_EQ(errors[0].value, c.code);
    EXPECT_FALSE(receiver_.Has(VP_OPT::AnalysisReportEvent));
    EXPECT_EQ(Placement(), before);
    EXPECT_NE(run_log().find("Optimization of pool Pool aborted."), std::string::npos);
    EXPECT_EQ(BusyStatus(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, MountedPoolOptimizationErrors,
    // The store refuses the file type strategy without a secondary one; a
    // secondary the file type run cannot place with is refused by the run.
    ::testing::Values(ErrorCase{"NotEnoughSpace", VP_POOL_STRATEGY_FILL_UP, 0, 1,
                                VP_OPT::OPT_NOT_ENOUGH_SPACE},
                      ErrorCase{"FileTypeWithNearLineSecondary", VP_POOL_STRATEGY_FILE_TYPE,
                                VP_POOL_STRATEGY_NEAR_LINE, 90, VP_OPT::OPT_POOL_SETTINGS}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace talvek::testing::pool_mount
