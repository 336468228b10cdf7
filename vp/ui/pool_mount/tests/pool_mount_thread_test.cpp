// The mount and dismount worker in a console event loop (no display; also
// under ThreadSanitizer) against a scripted service: the questions it asks
// through its owner, the flags of its calls, how it ends, its entry in the
// map, and an owner that goes while a question waits. The main window's
// tests run it against the fake and the real service.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "vpui/pool_mount/pool_mount_thread.h"
#include "vpui/pool_mount/pool_mount_threads.h"
#include "vpui_testing/console_loop.h"

namespace VP_UI {
namespace {

using testing::PumpEventsUntil;

// wx frees a mutex of its detached-thread bookkeeping after a hand-over
// ThreadSanitizer cannot see (wx is not instrumented).
extern "C" const char* __tsan_default_suppressions()
{
    return "race_top:pthread_mutex_destroy\n";
}

const auto* const g_wx = ::testing::AddGlobalTestEnvironment(new testing::WxConsoleEnvironment);

// Answers each call from the script (a success or failure result; none
// left: success) and keeps the flags asked.
class ScriptedService : public MountService {
  public:
    bool Mount(void* pool, unsigned flags, qx_result& result) override { return Take(pool, flags, result); }
    bool Unmount(void* pool, unsigned flags, qx_result& result) override { return Take(pool, flags, result); }
    void LogDismountFailure(void* pool, qx_result refused) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_logged.emplace_back(pool, refused);
    }

    void Script(std::vector<qx_result> answers)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_answers.assign(answers.begin(), answers.end());
    }
    std::vector<std::pair<void*, unsigned>> Calls() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_calls;
    }
    // The failures the worker wrote to the user log itself.
    std::vector<std::pair<void*, qx_result>> Logged() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_logged;
    }

  private:
    bool Take(void* pool, unsigned flags, qx_result& result)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_calls.emplace_back(pool, flags);
        result = qx_success(0);
        if (!m_answers.empty()) {
            result = m_answers.front();
            m_answers.pop_front();
        }
        return qx_succeeded(result);
    }

    mutable std::mutex m_lock;
    std::deque<qx_result> m_answers;
    std::vector<std::pair<void*, unsigned>> m_calls;
    std::vector<std::pair<void*, qx_result>> m_logged;
};

// The owner's part: answers questions from a script, keeps the end.
class Owner : public wxEvtHandler {
  public:
    Owner()
    {
        Bind(ConfirmMountEvent, [this](MountEvent& e) {
            std::unique_ptr<ConfirmMountData> data = e.Take<ConfirmMountData>();
            questions.push_back(data->Question().text);
            if (!answers.empty()) {
                data->Answer(answers.front());
                answers.pop_front();
            }
        });
        Bind(MountFinishedEvent, [this](MountEvent& e) {
            std::unique_ptr<MountFinishedData> data = e.Take<MountFinishedData>();
            finished.push_back(*data);
        });
    }
    // Any thread: notes a question queued.
    void QueueEvent(wxEvent* event) override
    {
        const bool question = event->GetEventType() == ConfirmMountEvent;
        wxEvtHandler::QueueEvent(event);
        if (question)
            questionQueued = true;
    }

    std::atomic<bool> questionQueued{false};
    std::deque<bool> answers;
    std::vector<std::string> questions;
    std::vector<MountFinishedData> finished;
};

class PoolMountThreadTest : public ::testing::Test {
  protected:
    // Starts the worker the way the panel does: entered, then run.
    void Start(MountOperation op, MountService& with)
    {
        auto* thread = new PoolMountThread(owner, threads, pool, op, with);
        ASSERT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
        threads.Add(pool, thread);
        ASSERT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
    }
    void Start(MountOperation op) { Start(op, service); }
    void RunToEnd(MountOperation op, MountService& with)
    {
        Start(op, with);
        ASSERT_TRUE(PumpEventsUntil([&] { return !owner.finished.empty(); }));
        threads.WaitUntilGone(pool);
    }
    void RunToEnd(MountOperation op) { RunToEnd(op, service); }

    ScriptedService service;
    void* const pool = reinterpret_cast<void*>(0x7f00);
    Owner owner;
    PoolMountThreads threads;
};

using Flags = std::vector<std::pair<void*, unsigned>>;
const char* const kMissing =
    "Not all pool members are available and online.\n\nDo you want to mount the pool anyway?";
const char* const kInUse = "An application is using files on the pool.\n\nDo you want to dismount it anyway?";
const qx_result kNotOnline = qx_error(QX_CODE_NOT_ONLINE);

TEST_F(PoolMountThreadTest, AMissingMemberAsksAndYesMountsRefusingOnlyWhenAllAreMissing)
{
    service.Script({kNotOnline});
    owner.answers = {true};
    RunToEnd(MountOperation::kMount);
    EXPECT_EQ(owner.questions, std::vector<std::string>{kMissing});
    EXPECT_EQ(service.Calls(), (Flags{{pool, 1}, {pool, 2}}));
    ASSERT_EQ(owner.finished.size(), 1u);
    EXPECT_TRUE(owner.finished[0].success);
    EXPECT_EQ(owner.finished[0].pool, pool);
    EXPECT_EQ(owner.finished[0].operation, MountOperation::kMount);
    EXPECT_FALSE(threads.Has(pool));
}

TEST_F(PoolMountThreadTest, NoToTheMissingMemberEndsAsSuccess189WithoutMounting)
{
    service.Script({kNotOnline});
    owner.answers = {false};
    RunToEnd(MountOperation::kMount);
    EXPECT_EQ(service.Calls(), (Flags{{pool, 1}}));
    ASSERT_EQ(owner.finished.size(), 1u);
    EXPECT_TRUE(owner.finished[0].success);
    EXPECT_EQ(owner.finished[0].result, qx_success(189));
}

// The first call says the user will be asked, so the service writes no
// failure for files in use; the worker writes it when the user says No.
TEST_F(PoolMountThreadTest, ADismountOfAPoolInUseLogsItsFailureOnlyWhenThePoolStaysMounted)
{
    const qx_result busy = qx_error(QX_CODE_BUSY);
    const struct Case {
        const char* name;
        std::vector<qx_result> service;
        bool yes;
        Flags calls;
        bool success;
        std::vector<std::pair<void*, qx_result>> logged;
    } cases[] = {
        {"forced", {busy}, true, {{pool, 4}, {pool, 6}}, true, {}},
        {"forced and still refused: the service's line",
         {busy, busy},
         true,
         {{pool, 4}, {pool, 6}},
         false,
         {}},
        {"declined", {busy}, false, {{pool, 4}}, true, {{pool, busy}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedService fresh;
        fresh.Script(c.service);
        owner.answers = {c.yes};
        owner.questions.clear();
        owner.finished.clear();
        RunToEnd(MountOperation::kDismount, fresh);
        EXPECT_EQ(owner.questions, std::vector<std::string>{kInUse});
        EXPECT_EQ(fresh.Calls(), c.calls);
        EXPECT_EQ(owner.finished[0].success, c.success);
        EXPECT_EQ(fresh.Logged(), c.logged);
    }
}

TEST_F(PoolMountThreadTest, AnOwnerThatGoesWithTheQuestionQueuedEndsTheWorker)
{
    // As the panel's destructor does: the question is still queued, never
    // handled; abandoning it lets the wait end, the event goes with the owner.
    service.Script({kNotOnline});
    Start(MountOperation::kMount);
    for (int i = 0; i < 20000 && !owner.questionQueued; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(owner.questionQueued);
    threads.AbandonQuestions();
    threads.WaitUntilEmpty();
    EXPECT_EQ(service.Calls(), (Flags{{pool, 1}}));
    EXPECT_TRUE(owner.questions.empty());
}

TEST_F(PoolMountThreadTest, AbandonedQuestionsAreAnsweredNoNowAndLater)
{
    // The owner answers nothing: the question stays open until the owner
    // abandons it; the thread then ends as if the user said No.
    service.Script({kNotOnline});
    Start(MountOperation::kMount);
    ASSERT_TRUE(PumpEventsUntil([&] { return !owner.questions.empty(); }));
    threads.AbandonQuestions();
    threads.WaitUntilEmpty();
    ASSERT_TRUE(PumpEventsUntil([&] { return !owner.finished.empty(); }));
    EXPECT_EQ(owner.finished[0].result, qx_success(189));
    EXPECT_EQ(service.Calls(), (Flags{{pool, 1}}));
}

TEST(MountQuestionRendezvous, AnAnswerCountsOnlyForItsOwnQuestion)
{
    MountQuestionRendezvous rendezvous;
    std::atomic<std::uint64_t> asked{0};
    std::thread worker([&] { EXPECT_TRUE(rendezvous.Ask([&](std::uint64_t n) { asked = n; })); });
    while (asked.load() == 0)
        std::this_thread::yield();
    // The question was posted under the lock: these answers reach the wait.
    rendezvous.Answer(asked + 1, false); // not the question asked: ignored
    rendezvous.Answer(asked, true);
    rendezvous.Answer(asked, false); // answered already: ignored
    worker.join();
    rendezvous.Abandon();
    EXPECT_FALSE(rendezvous.Ask([](std::uint64_t) { ADD_FAILURE() << "asked after the owner went"; }));
}

TEST(MountQuestionRendezvous, AQuestionDroppedUnansweredIsAnsweredNo)
{
    auto rendezvous = std::make_shared<MountQuestionRendezvous>();
    const MountQuestion question{"Mount Confirmation", "?", 0};
    std::unique_ptr<MountEvent> event;
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        EXPECT_FALSE(rendezvous->Ask([&](std::uint64_t n) {
            event = std::make_unique<MountEvent>(ConfirmMountEvent,
                                                 std::make_unique<ConfirmMountData>(rendezvous, n, question));
            posted = true;
        }));
    });
    while (!posted.load())
        std::this_thread::yield();
    event.reset();
    worker.join();
}

} // namespace
} // namespace VP_UI
