// The Move To worker in a console event loop (no display, also under
// ThreadSanitizer) on a pool of three tmpfs members mounted by the real
// talvekd and kova: what the guard refuses, the No of every question nobody
// can see, progress over items when there are no bytes, and the user-log
// line of an ambiguous name.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "private/move_to_thread.h"
#include "qx/qx_log.h"
#include "qx/qx_result.h"
#include "temp_root.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/progress/confirmation_dialog.h"
#include "vpui/progress/operation_receiver.h"
#include "vpui/progress/progress_events.h"
#include "vpui_testing/console_loop.h"
#include "vpui_testing/private_namespace.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI {
namespace {

namespace fs = std::filesystem;
using testing::PumpEventsUntil;

// wx frees a mutex of its detached-thread bookkeeping after a hand-over
// ThreadSanitizer cannot see (wx is not instrumented).
extern "C" const char* __tsan_default_suppressions()
{
    // race_top matches just the function at the top of a reported stack, so races found anywhere
    // else still fail the run.
    return "race_top:pthread_mutex_destroy\n";
}

// Registered while statics are initialised, so it is in place before the first test runs.
// googletest owns the environment and deletes it; the pointer exists only to give the call a place
// at namespace scope.
const auto* const g_wx = ::testing::AddGlobalTestEnvironment(new testing::WxConsoleEnvironment);

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// fails when the file is missing.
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
    // The temporary stream closes at the end of this statement, so the text is out of its buffer
    // before the caller mounts the pool or looks at the file.
    std::ofstream(path, std::ios::binary) << text;
}

// A worker that tells when it has ended and how, for runs without a dialog.
class HeadlessMoveTo : public MoveToThread {
  public:
    // `result` is kept by reference and written from the worker's thread, so it must outlive the
    // run.
    HeadlessMoveTo(const wxArrayString& selected, void* destination, void* pool, const std::set<void*>& shown,
                   std::atomic<int>& result)
        : MoveToThread(selected, destination, pool, shown), m_result(result)
    {
    }

  protected:
    ExitCode Entry() override
    {
        ExitCode code = MoveToThread::Entry();
        // Stored after the base Entry has returned: whoever sees the value change knows that the
        // move is over. The waiting test reads this atomic and leaves the worker object alone.
        m_result = resultCode;
        return code;
    }

  private:
    std::atomic<int>& m_result;
};

// The progress dialog's stand-in: records progress, holds a question until
// the test answers it.
class HoldingReceiver : public wxEvtHandler, public OperationReceiver {
  public:
    // wxEvtHandler is the first base and so already constructed when it is handed to
    // OperationReceiver.
    HoldingReceiver() : OperationReceiver(static_cast<wxEvtHandler&>(*this))
    {
        Bind(ProgressUpdateEvent, [this](wxThreadEvent& e) { progress.push_back(e.GetInt()); });
        Bind(ConfirmationEvent, [this](wxThreadEvent& e) {
            // The event dies when its handler returns, so a clone is kept for Answer to use later.
            question.reset(static_cast<wxThreadEvent*>(e.Clone()));
            // Marks how much progress had come in before the question, so that a test can wait for
            // a report newer than that.
            progressWhenAsked = progress.size();
        });
        Bind(OperationCompleteEvent, [this](wxThreadEvent& e) { completion = e.GetInt(); });
    }
    // Also runs when a failed ASSERT leaves the test early with a question still open. The call
    // stands here because the members the handlers write to still exist at this point.
    ~HoldingReceiver() override { StopOperationThread(); }

    bool Start(OperationThread* worker)
    {
        return worker->Create() == wxTHREAD_NO_ERROR && StartOperationThread(worker);
    }
    // Needs a question that has arrived, since `question` is dereferenced. The code is stored
    // first because AskUser returns it.
    void Answer(int code)
    {
        m_answer = code;
        // Moving the question out leaves `question` null, so a test could wait for the next one in
        // the same way; the clone is freed on return.
        const std::unique_ptr<wxThreadEvent> asked = std::move(question);
        AnswerQuestion(*asked, 2);
    }

    std::vector<int> progress;
    std::size_t progressWhenAsked = 0;
    std::unique_ptr<wxThreadEvent> question;
    wxString asked;
    int completion = -1;

  protected:
    int AskUser(const wxString& /*title*/, const wxString& message, unsigned /*appearance*/) override
    {
        asked = message;
        return m_answer;
    }

  private:
    int m_answer = ConfirmationDialog::RETURN_NO;
};

class MoveToWorker : public testing::ConsoleRealPool {
  protected:
    // An empty name gives the mount point itself, without a trailing slash; "a.txt" gives
    // Volumes/P/a.txt under the test's root.
    wxString pool_path(const std::string& relative) const
    {
        return VP::PathFromBytes(root_.join("Volumes/P") + (relative.empty() ? "" : "/" + relative));
    }
    wxArrayString Selected(const std::vector<std::string>& items) const
    {
        wxArrayString selected;
        for (const std::string& item : items)
            selected.Add(pool_path(item));
        return selected;
    }
    std::set<void*> All() const { return {members_.begin(), members_.end()}; }

    // Runs the worker without a dialog to m3; its result code.
    int RunHeadless(const wxArrayString& selected, const std::set<void*>& shown)
    {
        // -1 stands for "still running" and is what the wait below compares with. The checks are
        // EXPECTs because ASSERT cannot be used in a function that returns a value.
        std::atomic<int> result{-1};
        auto* worker = new HeadlessMoveTo(selected, members_[2], pool_, shown, result);
        EXPECT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
        EXPECT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
        EXPECT_TRUE(PumpEventsUntil([&] { return result.load() != -1; }, std::chrono::seconds(120)));
        return result.load();
    }

    // Indexes come in ascending order, so results compare directly with lists such as {0, 1}.
    // symlink_status does not follow links, so a dangling link counts as held.
    std::vector<int> Holders(const std::string& relative) const
    {
        std::vector<int> holders;
        for (int i = 0; i < 3; ++i)
            if (fs::exists(fs::symlink_status(on(i, relative))))
                holders.push_back(i);
        return holders;
    }
};

TEST_F(MoveToWorker, TheGuardStartsNothingForTheRootOrAPathOutsideThePoolOrWithDots)
{
    Write(on(0, "a.txt"), "a");
    ASSERT_NO_FATAL_FAILURE(Mount());
    const std::string pool = pool_path("").utf8_string();
    // The paths with dots lead back to a.txt itself and are still refused. The last one,
    // Volumes/Px/a.txt, begins with the pool's path as text but lies beside the pool, which a bare
    // prefix comparison would let through.
    for (const std::string& bad : {pool, pool + "/", std::string("/tmp/a.txt"), pool + "/../P/a.txt",
                                   pool + "/./a.txt", pool + "x/a.txt"}) {
        SCOPED_TRACE(bad);
        wxArrayString selected;
        // A valid item goes first: one bad path must refuse the whole selection, so a.txt stays on
        // the first member.
        selected.Add(pool_path("a.txt"));
        selected.Add(VP::PathFromBytes(bad));
        EXPECT_EQ(RunHeadless(selected, All()), MoveToThread::kNotStarted);
        EXPECT_EQ(Holders("a.txt"), std::vector<int>{0});
    }
}

TEST_F(MoveToWorker, WithoutADialogEveryQuestionIsANoAndOnlyTheUnquestionedItemMoves)
{
    Write(on(0, "plain.txt"), "plain");
    Write(on(0, "two.txt"), "first"); // ambiguous: asked before copies go
    Write(on(1, "two.txt"), "second");
    Write(on(0, ".hidden"), "hidden");  // asked before a hidden file moves
    Write(on(0, "dest.txt"), "source"); // m3, not shown, holds one: asked before replacing
    Write(on(2, "dest.txt"), "destination");
    ASSERT_NO_FATAL_FAILURE(Mount());

    // Leaving m3 out of the shown members makes its dest.txt a hidden obstacle. A No skips its
    // item without failing the run, hence kAllDone with three of the four items left in place.
    EXPECT_EQ(
        RunHeadless(Selected({"plain.txt", "two.txt", ".hidden", "dest.txt"}), {members_[0], members_[1]}),
        MoveToThread::kAllDone);
    EXPECT_EQ(Holders("plain.txt"), std::vector<int>{2});
    EXPECT_EQ(ReadAll(on(2, "plain.txt")), "plain");
    EXPECT_EQ(Holders("two.txt"), (std::vector<int>{0, 1}));
    EXPECT_EQ(ReadAll(on(0, "two.txt")), "first");
    EXPECT_EQ(ReadAll(on(1, "two.txt")), "second");
    EXPECT_EQ(Holders(".hidden"), std::vector<int>{0});
    EXPECT_EQ(ReadAll(on(0, "dest.txt")), "source");
    EXPECT_EQ(ReadAll(on(2, "dest.txt")), "destination");
}

TEST_F(MoveToWorker, EmptyFilesCountProgressByItemsDone)
{
    // Selected last and held by two members, "amb" raises the question that stops the worker at a
    // known point.
    for (const char* name : {"e1", "e2", "e3", "amb"})
        Write(on(0, name), "");
    Write(on(1, "amb"), "");
    ASSERT_NO_FATAL_FAILURE(Mount());

    HoldingReceiver receiver;
    ASSERT_TRUE(
        receiver.Start(new MoveToThread(Selected({"e1", "e2", "e3", "amb"}), members_[2], pool_, All())));
    // The question on the fourth item waits: three of four items are done.
    ASSERT_TRUE(PumpEventsUntil([&] { return receiver.question != nullptr; }, std::chrono::seconds(120)));
    // Waits for a report that follows the question, as the latest one before it may show fewer
    // items done.
    ASSERT_TRUE(PumpEventsUntil([&] { return receiver.progress.size() > receiver.progressWhenAsked; }));
    // Progress is in thousandths: 3 of 4 items done is 3 * 1000 / 4 = 750.
    EXPECT_EQ(receiver.progress.back(), 750);
    receiver.Answer(ConfirmationDialog::RETURN_NO);
    ASSERT_TRUE(PumpEventsUntil([&] { return receiver.completion != -1; }, std::chrono::seconds(120)));
    EXPECT_EQ(receiver.completion, MoveToThread::kAllDone);
    for (const int thousandths : receiver.progress) {
        EXPECT_GE(thousandths, 0);
        EXPECT_LE(thousandths, 1000);
    }
    for (const char* name : {"e1", "e2", "e3"})
        EXPECT_EQ(Holders(name), std::vector<int>{2}) << name;
    EXPECT_EQ(Holders("amb"), (std::vector<int>{0, 1}));
}

TEST_F(MoveToWorker, TheUserLogLineOfAnAmbiguousMoveEscapesTheNameSoItForgesNoLine)
{
    // Written raw, the newline would start a log line that looks like an entry with its own date.
    const std::string name = "two\nJan  1 00:00:00 forged\tline";
    Write(on(0, name), "first");
    Write(on(1, name), "second");
    ASSERT_NO_FATAL_FAILURE(Mount());
    // The two copies differ in content, which tells which one the pool shows. Either is accepted
    // here, but the copy that ends up on m3 must be that one.
    const std::string shown = ReadAll(pool_path(name).utf8_string());
    ASSERT_TRUE(shown == "first" || shown == "second") << shown;
    ASSERT_FALSE(qx_failed(qx_userlog_init("file:///var/log/talvek.log")));

    HoldingReceiver receiver;
    ASSERT_TRUE(receiver.Start(new MoveToThread(Selected({name}), members_[2], pool_, All())));
    ASSERT_TRUE(PumpEventsUntil([&] { return receiver.question != nullptr; }, std::chrono::seconds(120)));
    receiver.Answer(ConfirmationDialog::RETURN_YES);
    ASSERT_TRUE(PumpEventsUntil([&] { return receiver.completion != -1; }, std::chrono::seconds(120)));
    // The log is closed before it is read back below.
    qx_userlog_uninit();
    EXPECT_EQ(receiver.completion, MoveToThread::kAllDone);
    EXPECT_NE(receiver.asked.Find(wxS("located on multiple pool members")), wxNOT_FOUND);
    EXPECT_EQ(Holders(name), std::vector<int>{2});
    EXPECT_EQ(ReadAll(on(2, name)), shown);

    const std::string log = ReadAll(root_.join("var/log/talvek.log"));
    std::istringstream lines(log);
    int found = 0;
    // The doubled backslashes put a literal backslash and letter in the text, not a newline or
    // tab.
    const std::string escaped = "two\\nJan  1 00:00:00 forged\\tline";
    for (std::string line; std::getline(lines, line);) {
        // The name never starts a line of its own.
        if (line.find("forged") != std::string::npos) {
            // Had the newline been written raw, "forged" would stand on a line without the "two"
            // before it, and this would fail.
            EXPECT_NE(line.find(escaped), std::string::npos) << line;
        }
        // The comparison adds 1 for a matching line and 0 otherwise, so `found` counts the
        // entries; the move must log exactly one.
        found += line.find("ambiguous file \"" + pool_path("").utf8_string() + "/" + escaped + "\".") !=
                 std::string::npos;
    }
    EXPECT_EQ(found, 1) << log;
}

} // namespace
} // namespace VP_UI
