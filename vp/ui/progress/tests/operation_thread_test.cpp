// The worker, its update dispatcher and the stop and answer hand-offs, with
// a console event loop standing in for the progress dialog.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qx/qx_result.h"
#include "scripted_worker.h"
#include "temp_root.h"
#include "vplib/vp_copy.h"
#include "vpui/progress/confirmation_dialog.h"
#include "vpui/progress/operation_receiver.h"
#include "vpui/progress/operation_thread.h"
#include "vpui/progress/progress_events.h"
#include "vpui/progress/progress_state.h"
#include "vpui/progress/thread_copy_callback.h"
#include "vpui_testing/console_loop.h"

namespace {

using namespace VP_UI;

// wx frees a mutex of its detached-thread bookkeeping after a hand-over
// ThreadSanitizer cannot see (wx is not instrumented). Only the destruction
// of a mutex is left out; this code's mutexes never call it.
extern "C" const char* __tsan_default_suppressions()
{
    // Tests the worker and its receiver end to end with real threads but no window.
    // RecordingReceiver takes the dialog's place: a scripted worker runs on its own thread, its
    // events wait in the receiver's queue, and they are handled only while the test pumps the
    // console loop. Most tests start a worker, pump until the completion event has been recorded
    // and then check the reports, questions or results. Calling StopOperationThread instead blocks
    // without pumping, so whatever the worker queued meanwhile is seen only by a later pump. The
    // last test checks the label logic alone.
    return "race_top:pthread_mutex_destroy\n";
}

// Registered during static initialisation, before the tests run; gtest owns the environment, and
// the pointer exists only to make the call happen.
const auto* const g_wx = ::testing::AddGlobalTestEnvironment(new VP_UI::testing::WxConsoleEnvironment);
using VP_UI::testing::PumpEventsUntil;

// A copy of the event's values, since wx deletes a queued event once it has been handled.
struct Report {
    wxEventType type;
    wxString text;
    int number;
    long extra;
};

// The dialog's stand-in: records every report, answers questions from a
// script and counts what it was asked.
class RecordingReceiver : public wxEvtHandler, public OperationReceiver {
  public:
    // The default total of 10 is at least 2, so AnswerQuestion leaves the "to all" choices in
    // place.
    explicit RecordingReceiver(std::int64_t total = 10)
        : OperationReceiver(static_cast<wxEvtHandler&>(*this)), m_total(total)
    {
        // ConfirmationEvent is left out and bound to its own handler, so questions never count
        // among the reports.
        for (const auto& type : {ProcessingItemUpdateEvent, ProcessedItemUpdateEvent, ProgressUpdateEvent,
                                 OperationChangeEvent, OperationCompleteEvent})
            Bind(type, &RecordingReceiver::Record, this);
        Bind(ConfirmationEvent, &RecordingReceiver::OnQuestion, this);
    }
    // Stops the worker before the vectors and callbacks below are destroyed; the base destructor
    // would do so only afterwards.
    ~RecordingReceiver() override { StopOperationThread(); }

    bool Start(OperationThread* worker)
    {
        if (worker->Create() != wxTHREAD_NO_ERROR)
            return false;
        return StartOperationThread(worker);
    }

    std::vector<Report> reports;
    struct Question {
        wxString title;
        wxString message;
        unsigned appearance;
    };
    std::vector<Question> questions;
    int answerCode = ConfirmationDialog::RETURN_YES;
    // Lets a test act after a question has arrived but before AnswerQuestion checks whether it is
    // still pending.
    std::function<void()> beforeAnswer; // runs in the question's handler first
    bool completed = false;
    int completionCode = -1;

    std::size_t Count(wxEventType type) const
    {
        std::size_t n = 0;
        for (const Report& r : reports)
            n += r.type == type ? 1 : 0;
        return n;
    }

  protected:
    int AskUser(const wxString& title, const wxString& message, unsigned appearance) override
    {
        // Answers without a modal loop, so no other event is handled between the question and its
        // answer.
        questions.push_back({title, message, appearance});
        return answerCode;
    }

  private:
    void Record(wxThreadEvent& event)
    {
        reports.push_back({event.GetEventType(), event.GetString(), event.GetInt(), event.GetExtraLong()});
        // OperationEnded clears the thread pointer before it queues this event, so once completed
        // is true GetOperationThread gives null.
        if (event.GetEventType() == OperationCompleteEvent) {
            completed = true;
            completionCode = event.GetInt();
        }
    }
    void OnQuestion(wxThreadEvent& event)
    {
        if (beforeAnswer)
            beforeAnswer();
        AnswerQuestion(event, m_total);
    }

    std::int64_t m_total;
};

using test::ScriptedWorker;

TEST(OperationThread, ItemsBetweenTwoCyclesGiveOneReportWithTheCountAndTheLastName)
{
    RecordingReceiver receiver;
    ASSERT_TRUE(receiver.Start(new ScriptedWorker([](ScriptedWorker& w) {
        for (int i = 1; i <= 10000; ++i)
            w.NotifyDialogAboutCurrentObject(wxString::Format("item %d", i));
        // The test calls the cycle by hand, which makes the number of reports exact.
        w.SendUpdateEventForProcessedObjects();
        w.SendUpdateEventForProcessedObjects(); // nothing new: no report
        // "a" and "b" are counted but never sent: the phase change zeroes the count, so the report
        // for "c" says 1 and not 3.
        w.AddProcessedItem("a");
        w.AddProcessedItem("b");
        w.NotifyDialogAboutOperationChange("Moving", 40, 3); // the count starts again
        w.AddProcessedItem("c");
        w.SendUpdateEventForProcessedObjects();
        w.resultCode = 5;
    })));
    ASSERT_TRUE(PumpEventsUntil([&] { return receiver.completed; }));

    // Items, change, items and completion. A running dispatcher would have added progress reports.
    ASSERT_EQ(receiver.reports.size(), 4u);
    EXPECT_EQ(receiver.reports[0].type, ProcessedItemUpdateEvent);
    EXPECT_EQ(receiver.reports[0].number, 10000);
    EXPECT_EQ(receiver.reports[0].text, "item 10000");
    EXPECT_EQ(receiver.reports[1].type, OperationChangeEvent);
    EXPECT_EQ(receiver.reports[1].text, "Moving");
    EXPECT_EQ(receiver.reports[1].number, 40);
    EXPECT_EQ(receiver.reports[1].extra, 3);
    EXPECT_EQ(receiver.reports[2].type, ProcessedItemUpdateEvent);
    EXPECT_EQ(receiver.reports[2].number, 1);
    EXPECT_EQ(receiver.reports[2].text, "c");
    EXPECT_EQ(receiver.reports[3].type, OperationCompleteEvent);
    EXPECT_EQ(receiver.completionCode, 5);
    EXPECT_EQ(receiver.GetOperationThread(), nullptr);
}

TEST(OperationThread, DispatcherSendsProgressEachCycleAndAnAnimationStepEveryEighth)
{
    RecordingReceiver receiver;
    std::atomic<bool> enough{false};
    ASSERT_TRUE(receiver.Start(new ScriptedWorker(
        [&](ScriptedWorker& w) {
            for (int i = 0; !enough.load(); ++i) {
                // Runs through 0 to 1000 and starts again, the full range in thousandths.
                w.NotifyDialogAboutProgress(i % 1001);
                w.NotifyDialogAboutCurrentObject("x");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        false)));
    // Seventeen progress reports are enough for two animation steps: the first comes after at most
    // 8 of them, the second after at most 16.
    ASSERT_TRUE(PumpEventsUntil([&] { return receiver.Count(ProgressUpdateEvent) >= 17; }));
    enough = true;
    ASSERT_TRUE(PumpEventsUntil([&] { return receiver.completed; }));

    // Within a cycle: items (when any), progress, then every 8th an animation
    // step. The cycles before the receiver was set sent nothing, so the first
    // step may come after fewer than 8 progress reports.
    std::vector<int> progressBetweenSteps{0};
    int cycle = 0;
    // Each animation step opens a new entry: two progress reports, a step, eight reports, a step
    // and one report give 2, 8, 1.
    for (const Report& report : receiver.reports) {
        if (report.type == ProgressUpdateEvent) {
            ++progressBetweenSteps.back();
            ++cycle;
        } else if (report.type == ProcessingItemUpdateEvent) {
            progressBetweenSteps.push_back(0);
        }
    }
    ASSERT_GE(progressBetweenSteps.size(), 3u);
    EXPECT_LE(progressBetweenSteps.front(), 8);
    EXPECT_GE(progressBetweenSteps.front(), 1);
    // Only the gaps between two steps must be exactly 8; the first depends on when the receiver
    // was set, and the last is cut off by the worker's end.
    for (std::size_t gap = 1; gap + 1 < progressBetweenSteps.size(); ++gap)
        EXPECT_EQ(progressBetweenSteps[gap], 8) << "gap " << gap;
    EXPECT_LT(progressBetweenSteps.back(), 8);
    // Far fewer item reports than items: at most one per cycle.
    EXPECT_LE(receiver.Count(ProcessedItemUpdateEvent), static_cast<std::size_t>(cycle));
}

TEST(OperationThread, WithoutAReceiverNothingIsSentAndQuestionsGiveTheLastAnswer)
{
    std::atomic<int> answers{0};
    std::atomic<bool> ended{false};
    class Plain : public ScriptedWorker {
      public:
        using ScriptedWorker::ScriptedWorker;
        std::atomic<bool>* ended = nullptr;
        // Without a receiver there is no completion event, so the destructor is what tells the
        // test that the worker has ended.
        ~Plain() override { ended->store(true); }
    };
    auto* worker = new Plain([&](ScriptedWorker& w) {
        w.NotifyDialogAboutCurrentObject("x");
        w.SendUpdateEventForProcessedObjects();
        // Returns the stored answer at once. It starts as true and adds 1; set to false, the
        // second call adds 10, so 11 shows that both calls gave the stored value.
        answers += w.ProceedWithOperation("t", "m", OperationThread::CONFIRM_YES_TO_ALL) ? 1 : 0;
        w.answer = false;
        answers += w.ProceedWithOperation("t", "m", 0) ? 0 : 10;
    });
    worker->ended = &ended;
    // Started directly and not through StartOperationThread, so SetMasterDialog is never called.
    ASSERT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
    ASSERT_TRUE(PumpEventsUntil([&] { return ended.load(); }));
    EXPECT_EQ(answers.load(), 11);
    // The native thread outlives its object by a little; nothing reports it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

struct AnswerCase {
    const char* name;
    int code;
    bool askAgain;
    bool answer;
};

TEST(OperationThread, EachAnswerSetsAskAgainAndTheAnswer)
{
    const AnswerCase cases[] = {
        {"Yes", ConfirmationDialog::RETURN_YES, true, true},
        {"No", ConfirmationDialog::RETURN_NO, true, false},
        {"YesToAll", ConfirmationDialog::RETURN_YES_TO_ALL, false, true},
        {"NoToAll", ConfirmationDialog::RETURN_NO_TO_ALL, false, false},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingReceiver receiver(10);
        receiver.answerCode = c.code;
        // Both results start as the opposite of what is expected, so a value that is never written
        // fails the test.
        bool returned = !c.answer;
        bool askAgain = !c.askAgain;
        ASSERT_TRUE(receiver.Start(new ScriptedWorker([&](ScriptedWorker& w) {
            // The worker's own flag starts wrong as well, to show that the answer sets it and does
            // not merely leave it alone.
            w.askAgain = !c.askAgain;
            // Only "no to all" is offered, but the receiver returns its scripted code whatever the
            // appearance, so all four codes can be tried.
            returned =
                w.ProceedWithOperation("Replace", "Replace the item?", OperationThread::CONFIRM_NO_TO_ALL);
            askAgain = w.askAgain;
            EXPECT_EQ(w.answer, returned);
        })));
        // The plain bools are read only after the completion, which the worker queues from its
        // destructor when its script is over.
        ASSERT_TRUE(PumpEventsUntil([&] { return receiver.completed; }));
        EXPECT_EQ(returned, c.answer);
        EXPECT_EQ(askAgain, c.askAgain);
        ASSERT_EQ(receiver.questions.size(), 1u);
    }
}

TEST(OperationThread, QuestionsSplitAtTheFirstHashAndOfferToAllOnlyForTwoOrMoreItems)
{
    struct Case {
        const char* name;
        std::int64_t total;
        unsigned flags;
        unsigned appearance;
    };
    using CD = ConfirmationDialog;
    const unsigned all = OperationThread::CONFIRM_YES_TO_ALL | OperationThread::CONFIRM_NO_TO_ALL;
    const unsigned yesNo = CD::APPEARANCE_YES | CD::APPEARANCE_NO;
    const unsigned toAll = CD::APPEARANCE_YES_TO_ALL | CD::APPEARANCE_NO_TO_ALL;
    // The flags ask for "to all" in the first four cases; totals of 1 and -1 are both below 2 and
    // lose it, while the question icon stays.
    const Case cases[] = {
        {"two items", 2, all, yesNo | toAll},
        {"one item", 1, all, yesNo},
        {"no total", -1, all | OperationThread::CONFIRM_QUESTION_ICON, yesNo | CD::APPEARANCE_QUESTION_ICON},
        {"yes to all only", 5, OperationThread::CONFIRM_YES_TO_ALL, yesNo | CD::APPEARANCE_YES_TO_ALL},
        {"plain", 5, 0, yesNo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingReceiver receiver(c.total);
        // Title and message travel as "Delete #2#really # sure?". The first # is at index 7, so
        // the title is the seven characters before it and the rest, with its other # signs, is the
        // message.
        ASSERT_TRUE(receiver.Start(new ScriptedWorker(
            [&](ScriptedWorker& w) { w.ProceedWithOperation("Delete #2", "really # sure?", c.flags); })));
        ASSERT_TRUE(PumpEventsUntil([&] { return receiver.completed; }));
        ASSERT_EQ(receiver.questions.size(), 1u);
        EXPECT_EQ(receiver.questions[0].title, "Delete ");
        EXPECT_EQ(receiver.questions[0].message, "2#really # sure?");
        EXPECT_EQ(receiver.questions[0].appearance, c.appearance);
    }
}

TEST(OperationThread, CancelDuringAnItemEndsAfterTheWorkersNextCheck)
{
    RecordingReceiver receiver;
    std::atomic<bool> inItem{false};
    std::atomic<bool> itemFinished{false};
    ASSERT_TRUE(receiver.Start(new ScriptedWorker([&](ScriptedWorker& w) {
        inItem = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // one long item
        itemFinished = true;
        w.resultCode = w.TestDestroy() ? 9 : 0;
    })));
    // Waits until the worker is inside the item, so the stop is sure to arrive while it is being
    // worked on.
    while (!inItem.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    receiver.StopOperationThread(); // waits on the GUI thread for the worker
    // The stop returned only when the worker had ended, so the item, which does not check for a
    // stop, was finished by then.
    EXPECT_TRUE(itemFinished.load());
    EXPECT_EQ(receiver.GetOperationThread(), nullptr);
    // The completion was queued during the stop but is handled only now; its code 9 shows that
    // TestDestroy reported the stop.
    ASSERT_TRUE(PumpEventsUntil([&] { return receiver.completed; }));
    EXPECT_EQ(receiver.completionCode, 9);
    receiver.StopOperationThread(); // after the end: at once
}

TEST(OperationThread, CancelWithAQuestionPendingAnswersNoAndDoesNotHang)
{
    RecordingReceiver receiver;
    std::atomic<int> seen{-1};
    std::atomic<int> later{-1};
    // The user cancels before the question is handled.
    receiver.beforeAnswer = [&] { receiver.StopOperationThread(); };
    // The stop answers the pending question with No, the second question is refused unposted, and
    // the worker ends. Only then does the stop return, and AnswerQuestion finds no thread and asks
    // nothing.
    ASSERT_TRUE(receiver.Start(new ScriptedWorker([&](ScriptedWorker& w) {
        seen = w.ProceedWithOperation("Replace", "Replace?", 0) ? 1 : 0;
        later = w.ProceedWithOperation("Replace", "Replace?", 0) ? 1 : 0; // after the stop: No, unasked
    })));
    ASSERT_TRUE(PumpEventsUntil([&] { return receiver.completed; }));
    EXPECT_EQ(seen.load(), 0);
    EXPECT_EQ(later.load(), 0);
    EXPECT_TRUE(receiver.questions.empty()); // never shown once answered by the stop
}

TEST(OperationThread, AReceiverFreedRightAfterTheEndIsNeverTouchedAgain)
{
    for (int round = 0; round < 200; ++round) {
        auto receiver = std::make_unique<RecordingReceiver>();
        // Every other pair of rounds with the real dispatcher, which a stop
        // wakes while the worker's end takes it down.
        const bool manualCycles = round % 4 < 2;
        ASSERT_TRUE(receiver->Start(new ScriptedWorker(
            [](ScriptedWorker& w) {
                w.NotifyDialogAboutCurrentObject("x");
                w.resultMessage = "done";
            },
            manualCycles)));
        if (round % 2 == 0)
            receiver->StopOperationThread(); // races the worker's own end
        else
            ASSERT_TRUE(PumpEventsUntil([&] { return receiver->completed; }));
        // After a stop the completion may still be in the receiver's queue; wx discards it with
        // the handler.
        receiver.reset();
    }
}

TEST(OperationThread, CopyCallbackCancelsTheCopyOnceTheWorkerIsAskedToStop)
{
    talvek::testing::TempRoot root;
    const std::string source = root.join("source");
    // The temporary stream closes at the end of the statement, so the whole 1 MiB is written
    // before the worker starts.
    std::ofstream(source) << std::string(1 << 20, 'x');
    // Each result starts as the opposite of the expected one, so a copy that never ran would fail
    // the test.
    qx_result before = qx_error(QX_CODE_CANCELLED);
    qx_result after = qx_success(0);
    std::atomic<bool> copied{false};
    RecordingReceiver receiver;
    ASSERT_TRUE(receiver.Start(new ScriptedWorker([&](ScriptedWorker& w) {
        // The thread travels as void*, so it is converted to wxThread* first, the type
        // ThreadCopyCallback expects to get back.
        before = VP::OSXCopyFile(source.c_str(), root.join("first").c_str(), VP::CopyFileFlags{},
                                 &ThreadCopyCallback, static_cast<wxThread*>(&w));
        copied = true;
        while (!w.TestDestroy())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        after = VP::OSXCopyFile(source.c_str(), root.join("second").c_str(), VP::CopyFileFlags{},
                                &ThreadCopyCallback, static_cast<wxThread*>(&w));
    })));
    // Without this wait the stop could cancel the first copy, which has to succeed.
    while (!copied.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    receiver.StopOperationThread();
    EXPECT_TRUE(qx_succeeded(before));
    EXPECT_TRUE(qx_is_code(after, QX_CODE_CANCELLED));
    // A cancelled copy must leave no partial target behind.
    EXPECT_FALSE(std::ifstream(root.join("second")).good());
}

TEST(ProgressState, LabelsCountsAndDots)
{
    ProgressState counted("Deleting", 10);
    EXPECT_EQ(counted.OperationLabel(), "Deleting item 0 of 10 ");
    EXPECT_EQ(counted.ItemsProcessed(12).value(), "Deleting item 12 of 12 "); // the total follows the count
    EXPECT_EQ(counted.Total(), 12);
    EXPECT_EQ(counted.NextAnimationStep(), "Deleting item 12 of 12 .");
    // One dot is already shown, so the next steps give two, three and four and then one again.
    for (const char* dots : {"..", "...", "....", "."})
        EXPECT_EQ(counted.NextAnimationStep(), wxString("Deleting item 12 of 12 ") + dots);
    // The 4 replaces the 12 counted so far and is not added to it; the two items reported next
    // make 6.
    EXPECT_EQ(counted.OperationChanged("Moving", 30, 4), "Moving item 4 of 30 "); // the dots start again
    EXPECT_EQ(counted.NextAnimationStep(), "Moving item 4 of 30 .");
    EXPECT_EQ(counted.ItemsProcessed(2).value(), "Moving item 6 of 30 ");

    ProgressState pulsing("Releasing", -1);
    EXPECT_TRUE(pulsing.Pulsing());
    EXPECT_EQ(pulsing.OperationLabel(), "Releasing");
    EXPECT_FALSE(pulsing.ItemsProcessed(3).has_value());
    // The total stays -1 although 3 items were reported, so the state keeps pulsing.
    EXPECT_EQ(pulsing.Total(), -1);
    EXPECT_EQ(pulsing.NextAnimationStep(), "Releasing.");
    // A phase with a total ends pulse mode, and its count starts from the given 1, without the 3
    // items from before.
    EXPECT_EQ(pulsing.OperationChanged("Deleting", 3, 1), "Deleting item 1 of 3 ");
}

} // namespace
