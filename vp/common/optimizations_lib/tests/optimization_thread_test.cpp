// The optimization thread with scripted service calls and a scripted run:
// its events and their order, the two waits for the receiver, stops at each
// stage and the pools it must leave alone.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/init.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vplib/vp_service_contract.h"
#include "vpopt/vpopt_optimization_thread.h"
#include "vpopt/vpopt_summary.h"
#include "vpopt/vpopt_thread_services.h"

namespace {

using namespace std::chrono_literals;
using VP_OPT::OptimizationThread;
using VP_OPT::OptimizationThreadBase;
using VP_OPT::OptimizeReturnCode;

// An upper bound for a run that hangs, not a pace: the waits return as soon as their condition
// holds, so a passing test does not spend this time.
constexpr auto kDeadline = 20s;
// A made-up value that points to nothing. The scripted services ignore the handle, and the tests
// only compare it.
const VP_POOL_HANDLE kPool = reinterpret_cast<VP_POOL_HANDLE>(std::uintptr_t{0x5100});

// Waits on `cv` until `ready` or the deadline; false at the deadline.
template <typename Ready>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready)
{
    // The predicate is tested under the lock before the first sleep, so a notification sent
    // earlier is not lost. It also runs again at the deadline, and that last answer is the one
    // returned.
    return cv.wait_for(lock, kDeadline, ready);
}

// The service's side, scripted: busy list, member owners, and the run.
class ScriptedServices : public VP_OPT::ThreadServices {
  public:
    using Run = std::function<OptimizeReturnCode(OptimizationThreadBase*)>;

    bool GetPoolName(VP_POOL_HANDLE, wxString& name) override
    {
        name = "P";
        return true;
    }
    bool CheckPoolMembersOwners(VP_POOL_HANDLE, std::list<void*>& members) override
    {
        // One made-up owner is enough to make a member look taken by another pool. The query
        // itself still succeeds, so the thread has to judge by the list and not by the return
        // value.
        if (member_taken)
            members.push_back(reinterpret_cast<void*>(std::uintptr_t{0x77}));
        return true;
    }
    bool BusyListQuery(VP_POOL_HANDLE, unsigned& status) override
    {
        // The status is filled in even when the query fails. The BusyListUnreadable case pairs a
        // failure with VP_POOL_NOT_BUSY, so a thread that looked at the status alone would take
        // the pool for free.
        status = busy_status;
        return !query_fails;
    }
    bool BusyListAdd(VP_POOL_HANDLE, unsigned status) override
    {
        std::lock_guard lock(mutex);
        // Counted before the outcome is decided, so a refused mark still shows as one attempt;
        // BusyListRefusesMark expects exactly that.
        ++adds;
        added_status = status;
        return !add_fails;
    }
    bool BusyListHeartbeat(VP_POOL_HANDLE) override
    {
        std::lock_guard lock(mutex);
        ++heartbeats;
        // Wakes a scripted run that waits for a number of heartbeats, as the one without a
        // receiver does.
        cv.notify_all();
        return true;
    }
    bool BusyListRemove(VP_POOL_HANDLE) override
    {
        std::lock_guard lock(mutex);
        ++removes;
        return true;
    }
    void RefreshUI() override {}
    OptimizeReturnCode Optimize(OptimizationThreadBase* thread, VP_POOL_HANDLE, const wxString&) override
    {
        {
            // The lock ends with this block, before the run is called. A run may take the same
            // mutex to watch the heartbeats, and the heartbeat calls need it as well, so holding
            // it across the run would deadlock.
            std::lock_guard lock(mutex);
            ++runs;
        }
        return run ? run(thread) : VP_OPT::OPT_SUCCESS;
    }

    // Settings, read before the thread starts.
    unsigned busy_status = VP_POOL_NOT_BUSY;
    // Failure switches: with both false the busy list can be read and takes the mark.
    bool query_fails = false;
    bool add_fails = false;
    bool member_taken = false;
    Run run;

    // Guards the counters below, which the optimization side changes while a test may be reading
    // them. The settings above are not covered, which is why they must be in place before the
    // start.
    std::mutex mutex;
    std::condition_variable cv;
    int adds = 0;
    unsigned added_status = 0;
    int heartbeats = 0;
    int removes = 0;
    int runs = 0;
};

// Gives the tests the pool, path and id once for all cases, and makes the wait counter and the
// bare wake-up callable from outside, which the spurious wake-up test depends on.
class TestThread : public OptimizationThread {
  public:
    TestThread(wxThreadKind kind, wxEvtHandler* receiver, std::shared_ptr<VP_OPT::ThreadServices> services)
        : OptimizationThread(kind, kPool, "/pool", receiver, 42, nullptr, std::move(services))
    {
    }
    using OptimizationThread::AnswerWaitCount;
    using OptimizationThread::SignalAnswerCondition;
};

struct Received {
    wxEventType type;
    int value;
    long extra;
    wxString text;
    VP_OPT::SummaryInfo* data;
    int id;
};

// The receiver: keeps every queued event and the thread pointer the way a
// dialog does, under one lock.
class Receiver : public wxEvtHandler, public VP_OPT::OptimizationThreadHolder {
  public:
    void QueueEvent(wxEvent* event) override
    {
        // QueueEvent takes ownership, so the event is freed on return and everything a test needs
        // later is copied into `events`. The summary stays a plain pointer to the run's own
        // object; the tests compare its address and do not read through it.
        std::unique_ptr<wxEvent> owned(event);
        const auto* command = static_cast<wxThreadEvent*>(owned.get());
        VP_OPT::SummaryInfo* summary = nullptr;
        if (command->GetEventType() == VP_OPT::AnalysisReportEvent ||
            command->GetEventType() == VP_OPT::OptimizationReportEvent)
            summary = command->GetPayload<VP_OPT::SummaryInfo*>();
        std::lock_guard lock(mutex);
        events.push_back({command->GetEventType(), command->GetInt(), command->GetExtraLong(),
                          command->GetString(), summary, command->GetId()});
        // `forgotten` is sampled under the same lock that ForgetOptimizationThread takes, so the
        // flag records which of the two calls came first. Looking at both after the end could not
        // tell.
        if (command->GetEventType() == VP_OPT::OptimizationDoneEvent) {
            done_after_forget = forgotten;
            done_task = gettid(); // the ending thread queues it
        }
        cv.notify_all();
    }
    void ForgetOptimizationThread(OptimizationThread* ending) override
    {
        std::lock_guard lock(mutex);
        // From here on WithThread does nothing. As both take this lock, an ending thread waits
        // until a call in progress is over, and no call can begin on a thread that has already
        // reported its end.
        if (ending == thread)
            thread = nullptr;
        forgotten = true;
    }

    // Waits for the first event of `type` after `from` events; its index or -1.
    int WaitForEvent(wxEventType type, std::size_t from = 0)
    {
        std::unique_lock lock(mutex);
        int found = -1;
        // The scan covers events that are already queued, so waiting for something that has
        // happened returns at once. The predicate also stores the index: an index is 0 or more, so
        // the comparison is true on a match, and `found` stays -1 at the deadline.
        WaitFor(lock, cv, [&] {
            for (std::size_t i = from; i < events.size(); ++i)
                if (events[i].type == type)
                    return (found = static_cast<int>(i)) >= 0;
            return false;
        });
        return found;
    }
    bool Has(wxEventType type)
    {
        std::lock_guard lock(mutex);
        for (const Received& e : events)
            if (e.type == type)
                return true;
        return false;
    }
    // Items reported by progress events so far (the caller holds the lock).
    int ProgressTotal() const
    {
        // Takes no lock because it runs inside a wait predicate, where the mutex is already held;
        // locking it a second time would deadlock.
        int total = 0;
        for (const Received& e : events)
            if (e.type == VP_OPT::ProgressBarUpdateEvent)
                total += e.value;
        return total;
    }
    // The events without the dispatcher's periodic ones.
    std::vector<Received> Milestones()
    {
        // Returns copies, so the caller can go through them without holding the lock.
        std::lock_guard lock(mutex);
        std::vector<Received> out;
        for (const Received& e : events)
            if (e.type != VP_OPT::ProcessingItemUpdateEvent && e.type != VP_OPT::ProgressBarUpdateEvent)
                out.push_back(e);
        return out;
    }
    // Calls into the thread the way the dialog does: under its lock, only
    // while the thread has not told it that it ends.
    template <typename Call> void WithThread(Call call)
    {
        // The lock is held for the whole call, so the thread object cannot get past its farewell
        // meanwhile. The call must therefore not wait for an event, and must not use a Receiver
        // method that locks. Once the thread is forgotten the call is skipped silently.
        std::lock_guard lock(mutex);
        if (thread != nullptr)
            call(*thread);
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Received> events;
    TestThread* thread = nullptr;
    bool forgotten = false;
    bool done_after_forget = false;
    pid_t done_task = 0;
};

// A detached thread still runs wx's own clean-up after its destructor; the
// test must not end the library under it.
bool WaitForTaskEnd(pid_t task)
{
    // Linux keeps this directory entry for as long as the kernel thread exists, so its
    // disappearance shows that the clean-up is over too.
    const std::string path = "/proc/self/task/" + std::to_string(task);
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (access(path.c_str(), F_OK) == 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class OptimizationThreadTest : public ::testing::Test {
  protected:
    // Starts a thread that reports to `receiver_`. Joinable unless asked:
    // the end of a detached one lies in wx's code, which TSan cannot follow.
    TestThread* Start(wxThreadKind kind = wxTHREAD_JOINABLE)
    {
        auto thread = std::make_unique<TestThread>(kind, &receiver_, services_);
        {
            // The receiver learns the pointer before the thread runs. Set afterwards, it could
            // overwrite the null left by a thread that had already ended.
            std::lock_guard lock(receiver_.mutex);
            receiver_.thread = thread.get();
        }
        if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR)
            return nullptr;
        // The fixture keeps a joinable thread, so the returned pointer is good until WaitForDone
        // destroys the object.
        if (kind == wxTHREAD_JOINABLE) {
            thread_ = std::move(thread);
            return thread_.get();
        }
        return thread.release(); // a detached thread deletes itself
    }
    // The end of the run and the done event.
    void WaitForDone()
    {
        // Wait joins the worker and the reset runs the destructor here, on the test's own thread.
        // The done event is therefore already queued when it is checked, and no timed wait is
        // needed.
        if (thread_) {
            (void)thread_->Wait();
            thread_.reset(); // the done event comes from here
            ASSERT_TRUE(receiver_.Has(VP_OPT::OptimizationDoneEvent));
            return;
        }
        // A detached thread cannot be joined, so the done event marks the end of the object and
        // the task id it recorded is then followed until the kernel thread is gone.
        ASSERT_GE(receiver_.WaitForEvent(VP_OPT::OptimizationDoneEvent), 0);
        pid_t task = 0;
        {
            std::lock_guard lock(receiver_.mutex);
            task = receiver_.done_task;
        }
        ASSERT_TRUE(WaitForTaskEnd(task));
    }

    // The order matters at destruction, which runs backwards: the thread goes first, while its
    // receiver and services still exist, and the wx library goes last. This also covers a test
    // that returns early on a failed assertion.
    wxInitializer wx_;
    std::shared_ptr<ScriptedServices> services_ = std::make_shared<ScriptedServices>();
    Receiver receiver_;
    std::unique_ptr<TestThread> thread_;
};

// What a scripted run saw.
struct RunLog {
    std::mutex mutex;
    bool asked = false;
    // Starts as true so that the test which refuses the analysis, and expects false, sees a value
    // the run must have stored.
    bool answer = true;
    bool stop_seen = false;
};

TEST_F(OptimizationThreadTest, EventTypesAreMadeOnceInTheirOrder)
{
    const wxEventType types[] = {VP_OPT::OperationUpdateEvent,    VP_OPT::ProcessingItemUpdateEvent,
                                 VP_OPT::ProgressBarUpdateEvent,  VP_OPT::AnalysisReportEvent,
                                 VP_OPT::OptimizationReportEvent, VP_OPT::OptimizationErrorEvent,
                                 VP_OPT::OptimizationDoneEvent};
    // Event types are numbers handed out at run time, so only the step of one between neighbours
    // is checked, not their values.
    for (std::size_t i = 1; i < std::size(types); ++i)
        EXPECT_EQ(types[i], types[i - 1] + 1) << i;
}

TEST_F(OptimizationThreadTest, ConfirmedRunSendsItsEventsInOrder)
{
    // Both summaries live on the test's stack and only their addresses travel in the events. They
    // must outlive the run, which WaitForDone ensures before the function returns normally.
    VP_OPT::SummaryInfo analysis;
    analysis.Files = 5;
    VP_OPT::SummaryInfo final_report;
    services_->run = [&](OptimizationThreadBase* t) {
        t->SendOperationUpdate(1, 0);
        for (const char* item : {"/pool/a", "/pool/b", "/pool/c"})
            t->NotifyDialogAboutCurrentObject(item);
        // The dispatcher turns the items into progress events on its own.
        {
            std::unique_lock lock(receiver_.mutex);
            // Waits for the sum and not for three events, because one progress event may stand for
            // several items: 3, or 2 and 1, both end the wait. Without it the run could move on
            // before the items were reported.
            if (!WaitFor(lock, receiver_.cv, [&] { return receiver_.ProgressTotal() == 3; }))
                return VP_OPT::OPT_GENERAL_ERROR;
        }
        if (!t->AskUserToContinueAfterAnalysis(analysis))
            return VP_OPT::OPT_USER_ABORT;
        t->SendOperationUpdate(2, 5);
        t->SendOperationUpdate(3, 0);
        t->ShowOptimizationReportToUser(final_report);
        return VP_OPT::OPT_SUCCESS;
    };
    ASSERT_NE(Start(), nullptr);
    const int asked = receiver_.WaitForEvent(VP_OPT::AnalysisReportEvent);
    ASSERT_GE(asked, 0);
    // The run is blocked in its question at this point. The answer is sent only after the report
    // event has been seen, the way a user could give it.
    receiver_.WithThread([](TestThread& t) { t.ContinueWithOptimization(true); });
    ASSERT_GE(receiver_.WaitForEvent(VP_OPT::OptimizationReportEvent), 0);
    receiver_.WithThread([](TestThread& t) { t.ReleaseOptimizationReport(); });
    WaitForDone();

    const std::vector<Received> seen = receiver_.Milestones();
    // Each pair is an event type and its integer value. The operation updates carry their stage, 1
    // to 3, and the other events carry 0; the periodic events are left out because their number
    // depends on timing.
    const std::vector<std::pair<wxEventType, int>> want = {
        {VP_OPT::OperationUpdateEvent, 1},    {VP_OPT::AnalysisReportEvent, 0},
        {VP_OPT::OperationUpdateEvent, 2},    {VP_OPT::OperationUpdateEvent, 3},
        {VP_OPT::OptimizationReportEvent, 0}, {VP_OPT::OptimizationDoneEvent, 0}};
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(seen[i].type, want[i].first) << i;
        EXPECT_EQ(seen[i].value, want[i].second) << i;
        EXPECT_EQ(seen[i].id, 0) << i;
    }
    EXPECT_EQ(seen[1].data, &analysis);
    // From SendOperationUpdate(2, 5): the stage travels as the event's integer and the second
    // argument as its extra long.
    EXPECT_EQ(seen[2].extra, 5);
    EXPECT_EQ(seen[4].data, &final_report);
    EXPECT_TRUE(receiver_.done_after_forget);

    // Progress: every item counted once, the last one named.
    int items = 0;
    wxString last;
    {
        std::lock_guard lock(receiver_.mutex);
        for (const Received& e : receiver_.events)
            if (e.type == VP_OPT::ProgressBarUpdateEvent) {
                // An event with no new items must not be sent, so zero is a failure even though it
                // would leave the sum right.
                EXPECT_GT(e.value, 0);
                items += e.value;
                last = e.text;
            }
    }
    EXPECT_EQ(items, 3);
    EXPECT_EQ(last, "/pool/c");

    std::lock_guard lock(services_->mutex);
    EXPECT_EQ(services_->adds, 1);
    EXPECT_EQ(services_->added_status, unsigned{VP_POOL_BUSY_OPTIMIZING});
    EXPECT_EQ(services_->removes, 1);
    // A lower bound only, as the number of beats depends on how long the run took.
    EXPECT_GE(services_->heartbeats, 1);
}

// The way the dialog runs it: detached, the object deletes itself on the
// worker thread, and the holder hears of it before the done event.
TEST_F(OptimizationThreadTest, DetachedThreadEndsOnItsOwn)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a detached wx thread's own exit path is invisible to TSan";
#endif
    // The pointer is only compared with null: the detached object may already have deleted itself
    // by the time Start returns.
    ASSERT_NE(Start(wxTHREAD_DETACHED), nullptr);
    WaitForDone();
    EXPECT_TRUE(receiver_.done_after_forget);
    std::lock_guard lock(services_->mutex);
    EXPECT_EQ(services_->runs, 1);
    EXPECT_EQ(services_->removes, 1);
}

// A wake-up without an answer leaves the thread waiting: neither the moves
// nor the end of the report wait start on it.
TEST_F(OptimizationThreadTest, WakeUpWithoutAnswerKeepsWaiting)
{
    RunLog log;
    VP_OPT::SummaryInfo summary;
    // The report is shown even after a refusal, which lets one run pass through both waits.
    services_->run = [&](OptimizationThreadBase* t) {
        const bool go_on = t->AskUserToContinueAfterAnalysis(summary);
        {
            std::lock_guard lock(log.mutex);
            log.asked = true;
            log.answer = go_on;
        }
        t->ShowOptimizationReportToUser(summary);
        return go_on ? VP_OPT::OPT_SUCCESS : VP_OPT::OPT_USER_ABORT;
    };
    TestThread* thread = Start();
    ASSERT_NE(thread, nullptr);

    // Wakes the wait spuriously; true once the thread went back to waiting.
    const auto spurious_wake_is_ignored = [&](const std::function<bool()>& went_on) {
        // SignalAnswerCondition returns the count of waits so far, and a larger count later proves
        // that the thread woke and went back to waiting. If it returned 1, an ignored wake-up is
        // seen when AnswerWaitCount gives 2.
        int before = 0;
        receiver_.WithThread([&](TestThread& t) { before = t.SignalAnswerCondition(); });
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < until) {
            int now = 0;
            receiver_.WithThread([&](TestThread& t) { now = t.AnswerWaitCount(); });
            if (now > before)
                return true;
            // Checked with the receiver's lock released, because the second use of this helper
            // calls Has, which takes that lock itself.
            if (went_on())
                return false; // it took the wake-up for an answer
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };

    ASSERT_GE(receiver_.WaitForEvent(VP_OPT::AnalysisReportEvent), 0);
    ASSERT_TRUE(spurious_wake_is_ignored([&] {
        std::lock_guard lock(log.mutex);
        return log.asked;
    }));
    {
        // The lock is dropped before the answer is given, since the run needs it to record what it
        // got.
        std::lock_guard lock(log.mutex);
        EXPECT_FALSE(log.asked) << "the run went on without an answer";
    }
    receiver_.WithThread([](TestThread& t) { t.ContinueWithOptimization(false); });

    ASSERT_GE(receiver_.WaitForEvent(VP_OPT::OptimizationReportEvent), 0);
    // In the report wait the done event is the sign of a wrong wake-up, as nothing else stands
    // between the return from the report and the end of this run.
    ASSERT_TRUE(spurious_wake_is_ignored([&] { return receiver_.Has(VP_OPT::OptimizationDoneEvent); }));
    receiver_.WithThread([](TestThread& t) { t.ReleaseOptimizationReport(); });
    WaitForDone();
    std::lock_guard lock(log.mutex);
    EXPECT_TRUE(log.asked);
    EXPECT_FALSE(log.answer);
}

// Analysis and Moves stop a run that is polling; Answer and Report stop one that is blocked
// waiting for the receiver.
enum class StopAt { Analysis, Answer, Moves, Report };
// RequestStop goes through the thread object, and Delete is wx's own way to end a thread.
// SharedFlag only stores into the atomic and wakes nobody, so a blocked thread has to notice it by
// itself.
enum class StopBy { RequestStop, SharedFlag, Delete };

struct StopCase {
    const char* name;
    StopAt at;
    StopBy by;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in messages
// instead of the raw bytes.
void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptimizationThreadStop : public OptimizationThreadTest,
                               public ::testing::WithParamInterface<StopCase> {};

// A stage that polls TestDestroy between items, as the index walk, the plan
// and the moves do.
bool PollUntilStopped(OptimizationThreadBase* t, int stage)
{
    // Announces the stage, so the test knows the loop has been reached before it asks for the
    // stop.
    t->SendOperationUpdate(stage, 0);
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // At the deadline the result is false; the run then answers success and leaves stop_seen
    // false, which fails the test instead of hanging it.
    while (!t->TestDestroy()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST_P(OptimizationThreadStop, EndsTheRunWithUserAbort)
{
    const StopCase c = GetParam();
    RunLog log;
    VP_OPT::SummaryInfo summary;
    services_->run = [&](OptimizationThreadBase* t) {
        bool stopped = false;
        // Each branch ends by asking TestDestroy. A false answer to the question alone could also
        // be a user's refusal, so it does not count as a stop until TestDestroy confirms it.
        if (c.at == StopAt::Analysis)
            stopped = PollUntilStopped(t, 1);
        else if (!t->AskUserToContinueAfterAnalysis(summary))
            stopped = t->TestDestroy();
        else if (c.at == StopAt::Moves)
            stopped = PollUntilStopped(t, 2);
        else {
            t->ShowOptimizationReportToUser(summary);
            stopped = t->TestDestroy();
        }
        std::lock_guard lock(log.mutex);
        log.stop_seen = stopped;
        return stopped ? VP_OPT::OPT_USER_ABORT : VP_OPT::OPT_SUCCESS;
    };
    TestThread* thread = Start();
    ASSERT_NE(thread, nullptr);
    // Taken while the thread object is certain to exist. The shared pointer keeps the flag alive
    // on its own afterwards.
    std::shared_ptr<std::atomic<bool>> flag = thread->GetStopRequest();

    switch (c.at) {
    case StopAt::Analysis:
        ASSERT_GE(receiver_.WaitForEvent(VP_OPT::OperationUpdateEvent), 0);
        break;
    case StopAt::Answer:
        ASSERT_GE(receiver_.WaitForEvent(VP_OPT::AnalysisReportEvent), 0);
        break;
    case StopAt::Moves:
        ASSERT_GE(receiver_.WaitForEvent(VP_OPT::AnalysisReportEvent), 0);
        // In this case the run sends no operation update during the analysis, so the first one
        // found must come from the moves stage.
        receiver_.WithThread([](TestThread& t) { t.ContinueWithOptimization(true); });
        ASSERT_GE(receiver_.WaitForEvent(VP_OPT::OperationUpdateEvent), 0);
        break;
    case StopAt::Report:
        ASSERT_GE(receiver_.WaitForEvent(VP_OPT::AnalysisReportEvent), 0);
        receiver_.WithThread([](TestThread& t) { t.ContinueWithOptimization(true); });
        ASSERT_GE(receiver_.WaitForEvent(VP_OPT::OptimizationReportEvent), 0);
        break;
    }
    switch (c.by) {
    case StopBy::RequestStop:
        receiver_.WithThread([](TestThread& t) { t.RequestStop(); });
        break;
    case StopBy::SharedFlag:
        flag->store(true);
        break;
    // Called outside WithThread on purpose: Delete waits for the run, and the run may still have
    // to queue events, which needs the receiver's lock.
    case StopBy::Delete:
        (void)thread->Delete(); // joinable: returns once the run has ended
        break;
    }
    WaitForDone();
    {
        std::lock_guard lock(log.mutex);
        EXPECT_TRUE(log.stop_seen);
    }
    // A stop is a normal end, so the receiver hears of it through the done event alone.
    EXPECT_FALSE(receiver_.Has(VP_OPT::OptimizationErrorEvent));
    flag->store(true); // the flag outlives the thread
    std::lock_guard lock(services_->mutex);
    EXPECT_EQ(services_->removes, 1);
}

// Four stages times three ways to stop give 12 cases. The last argument turns the case name into
// the test name, so names must be unique and made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Stages, OptimizationThreadStop,
    ::testing::Values(StopCase{"AnalysisByRequest", StopAt::Analysis, StopBy::RequestStop},
                      StopCase{"AnalysisByFlag", StopAt::Analysis, StopBy::SharedFlag},
                      StopCase{"AnalysisByDelete", StopAt::Analysis, StopBy::Delete},
                      StopCase{"AnswerByRequest", StopAt::Answer, StopBy::RequestStop},
                      StopCase{"AnswerByFlag", StopAt::Answer, StopBy::SharedFlag},
                      StopCase{"AnswerByDelete", StopAt::Answer, StopBy::Delete},
                      StopCase{"MovesByRequest", StopAt::Moves, StopBy::RequestStop},
                      StopCase{"MovesByFlag", StopAt::Moves, StopBy::SharedFlag},
                      StopCase{"MovesByDelete", StopAt::Moves, StopBy::Delete},
                      StopCase{"ReportByRequest", StopAt::Report, StopBy::RequestStop},
                      StopCase{"ReportByFlag", StopAt::Report, StopBy::SharedFlag},
                      StopCase{"ReportByDelete", StopAt::Report, StopBy::Delete}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The first settings after the name script the services; being_optimized, being_released and adds
// are what the thread must then show.
struct RefusedCase {
    const char* name;
    unsigned busy_status;
    bool query_fails;
    bool member_taken;
    bool add_fails;
    bool being_optimized;
    bool being_released;
    int adds;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptimizationThreadRefused : public OptimizationThreadTest,
                                  public ::testing::WithParamInterface<RefusedCase> {};

// A pool that must not be optimized runs nothing, changes no busy mark of
// another, starts no companion, and still tells the receiver it ended.
TEST_P(OptimizationThreadRefused, RunsNothingButSendsDone)
{
    const RefusedCase c = GetParam();
    // Set before the object is made, because the checks below read the thread's verdict on the
    // pool before Create and Run.
    services_->busy_status = c.busy_status;
    services_->query_fails = c.query_fails;
    services_->member_taken = c.member_taken;
    services_->add_fails = c.add_fails;
    auto thread = std::make_unique<TestThread>(wxTHREAD_JOINABLE, &receiver_, services_);
    EXPECT_EQ(thread->IsBeingOptimized(), c.being_optimized);
    EXPECT_EQ(thread->IsBeingReleased(), c.being_released);
    EXPECT_EQ(thread->GetOptimizedPool(), kPool);
    ASSERT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
    // A refused pool ends with exit code 1, which is the only trace of it here: no error event
    // follows.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(thread->Wait()), 1u);
    // Destroying the object sends the done event, so the events are collected only after this.
    thread.reset();
    const std::vector<Received> seen = receiver_.Milestones();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, VP_OPT::OptimizationDoneEvent);
    std::lock_guard lock(services_->mutex);
    EXPECT_EQ(services_->runs, 0);
    EXPECT_EQ(services_->adds, c.adds);
    // Zero even where the mark was tried and refused: a thread that did not get its mark must not
    // remove one.
    EXPECT_EQ(services_->removes, 0);
    EXPECT_EQ(services_->heartbeats, 0);
}

// An unreadable busy list counts as being optimized, the cautious reading. A taken member or a
// refused mark sets neither flag, and only the last case gets as far as BusyListAdd, hence its 1.
INSTANTIATE_TEST_SUITE_P(
    Pools, OptimizationThreadRefused,
    ::testing::Values(
        RefusedCase{"BeingOptimized", VP_POOL_BUSY_OPTIMIZING, false, false, false, true, false, 0},
        RefusedCase{"ReleasingMember", VP_POOL_BUSY_RELEASING_MEMBER, false, false, false, false, true, 0},
        RefusedCase{"BusyListUnreadable", VP_POOL_NOT_BUSY, true, false, false, true, false, 0},
        RefusedCase{"MemberOfAnotherPool", VP_POOL_NOT_BUSY, false, true, false, false, false, 0},
        RefusedCase{"BusyListRefusesMark", VP_POOL_NOT_BUSY, false, false, true, false, false, 1}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Ties what the run returns or throws to the two things visible outside, the thread's exit code
// and the error event.
struct OutcomeCase {
    const char* name;
    OptimizeReturnCode code; // what the run answers; -1 throws
    bool error_event;
    std::uintptr_t exit_code;
};

void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptimizationThreadOutcome : public OptimizationThreadTest,
                                  public ::testing::WithParamInterface<OutcomeCase> {};

// Joinable, to read the exit code; the error event carries codes above 2 only.
TEST_P(OptimizationThreadOutcome, ExitCodeAndErrorEvent)
{
    const OutcomeCase c = GetParam();
    services_->run = [&](OptimizationThreadBase*) -> OptimizeReturnCode {
        // The exception has to be caught on the worker thread; one that left it would end the
        // whole test program.
        if (static_cast<int>(c.code) < 0)
            throw std::runtime_error("unexpected");
        return c.code;
    };
    auto thread = std::make_unique<TestThread>(wxTHREAD_JOINABLE, &receiver_, services_);
    ASSERT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(thread->Wait()), c.exit_code);
    thread.reset();
    const std::vector<Received> seen = receiver_.Milestones();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().type, VP_OPT::OptimizationDoneEvent);
    EXPECT_EQ(receiver_.Has(VP_OPT::OptimizationErrorEvent), c.error_event);
    if (c.error_event) {
        ASSERT_EQ(seen.size(), 2u);
        // The -1 only tells the script to throw and does not reach the receiver, which gets
        // OPT_GENERAL_ERROR for an exception and the run's own code otherwise.
        EXPECT_EQ(seen[0].value, static_cast<int>(c.code) < 0 ? VP_OPT::OPT_GENERAL_ERROR : c.code);
    }
}

// An abort by the user and an empty plan count as normal ends, with exit code 0 and no error
// event. The two failures have both the event and exit code 1.
INSTANTIATE_TEST_SUITE_P(
    Codes, OptimizationThreadOutcome,
    ::testing::Values(OutcomeCase{"Success", VP_OPT::OPT_SUCCESS, false, 0},
                      OutcomeCase{"UserAbort", VP_OPT::OPT_USER_ABORT, false, 0},
                      OutcomeCase{"NothingToMove", VP_OPT::OPT_NOTHING_TO_MOVE, false, 0},
                      OutcomeCase{"NotEnoughSpace", VP_OPT::OPT_NOT_ENOUGH_SPACE, true, 1},
                      OutcomeCase{"Exception", static_cast<OptimizeReturnCode>(-1), true, 1}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// Without a receiver: no dispatcher, no events, the analysis counts as
// accepted; the heartbeat keeps the mark alive and it is removed at the end.
TEST_F(OptimizationThreadTest, WithoutReceiverRunsUnattendedAndBeats)
{
    RunLog log;
    VP_OPT::SummaryInfo summary;
    services_->run = [&](OptimizationThreadBase* t) {
        // No dispatcher takes the item here, so the call just has to return.
        t->NotifyDialogAboutCurrentObject("/pool/a");
        {
            std::unique_lock lock(services_->mutex);
            // A second beat shows that the heartbeat repeats during the run and is not sent only
            // once at the start.
            if (!WaitFor(lock, services_->cv, [&] { return services_->heartbeats >= 2; }))
                return VP_OPT::OPT_GENERAL_ERROR;
        }
        std::lock_guard lock(log.mutex);
        // With no receiver nobody could answer or release the report, so neither call may block;
        // if one did, the Wait below would not return.
        log.answer = t->AskUserToContinueAfterAnalysis(summary);
        t->ShowOptimizationReportToUser(summary);
        return VP_OPT::OPT_SUCCESS;
    };
    auto thread = std::make_unique<TestThread>(wxTHREAD_JOINABLE, nullptr, services_);
    EXPECT_FALSE(thread->IsStartedFromUI());
    ASSERT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(thread->Wait(), nullptr);
    {
        // The block drops the lock before the object is destroyed: the destructor removes the mark
        // through BusyListRemove, which takes the same mutex.
        std::lock_guard lock(services_->mutex);
        EXPECT_EQ(services_->removes, 0) << "the mark stays until the thread object goes";
    }
    thread.reset();
    std::lock_guard lock(services_->mutex);
    EXPECT_EQ(services_->removes, 1);
    // Read without the log's lock, which is fine because Wait has already joined the thread that
    // wrote it.
    EXPECT_TRUE(log.answer);
}

} // namespace
