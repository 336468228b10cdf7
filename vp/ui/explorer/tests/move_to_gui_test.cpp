// Move To on a pool of three tmpfs members mounted by the real talvekd and
// kova, the worker run by its progress dialog and the questions answered by
// the modal-dialog script: afterwards every file is whole on exactly one
// member, the survivor of an ambiguous name is the copy the pool showed, and
// nothing is lost when a lock, a full member, a refused source or a Cancel
// stops a move.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <wx/button.h>
#include <wx/utils.h>

#include "change_time.h"
#include "private/move_to_progress_dialog.h"
#include "private/move_to_thread.h"
#include "vplib/vp_client.h"
#include "vplib/vp_copy.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vplib_files_testing/move_step_hook.h"
#include "vpui/shell/item_helpers.h"
#include "vpui_testing/real_pool.h"

#include "operation_gui_test_helpers.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;

// Bytes no two files share.
std::string Pattern(std::size_t size, unsigned seed)
{
    // The bytes depend on size and seed alone, so a test recomputes the expected content by
    // calling Pattern() again with the same arguments instead of keeping it.
    std::string text(size, 0);
    // The product wraps modulo 2^64. The 1 added keeps the state from being zero for seed 0:
    // shifts and XORs of zero stay zero, and the file would be all zero bytes.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : text) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return text;
}

// Searches depth first through nested panels and gives null if nothing fits. Hidden buttons are
// passed over. Menu codes are stripped, so "&No" matches "No", and the comparison is exact, so
// "No" does not pick "No to All".
wxButton* ButtonLabelled(wxWindow* window, const std::string& label)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* button = dynamic_cast<wxButton*>(child);
            button != nullptr && button->IsShown() &&
            wxStripMenuCodes(button->GetLabel()).utf8_string() == label)
            return button;
        if (wxButton* inside = ButtonLabelled(child, label))
            return inside;
    }
    return nullptr;
}

// Answers with the button of this label: a posted click, which does not
// depend on where the pointer was left.
DialogAnswer Answer(const std::string& label)
{
    return DialogAnswer::Run([label](wxDialog& dialog) {
        wxButton* button = ButtonLabelled(&dialog, label);
        // Inside the lambda the assertion records the failure and leaves only the lambda; it does
        // not end the test.
        ASSERT_NE(button, nullptr) << label;
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        // wxPostEvent queues a copy, so the local event may go out of scope here. The click is
        // handled once control is back in the dialog's event loop.
        wxPostEvent(button, click);
    });
}

using RecordingMoveDialog = RecordingDialog<MoveToProgressDialog>;

// The tests write files straight into the member folders, mount the pool over them, queue the
// answers to the expected questions and then call Run(). The results are checked in the member
// folders again, since the pool's view alone would not show a second copy.
class MoveTo : public PoolOperationTest {
  protected:
    // Moves the items to member `to` with the progress dialog; `during`
    // runs on the GUI thread while the dialog is up.
    Outcome Run(const std::vector<std::string>& items, int to, const std::set<void*>& shown = {},
                const std::function<void(wxDialog&)>& during = {})
    {
        Outcome outcome;
        auto* worker = new MoveToThread(PoolPaths(items), member(to), pool_, ShownOrAll(shown));
        EXPECT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
        // The dialog and its refresh callback write into the local outcome through pointers and a
        // reference, so it has to outlive them. The exit code leaving -1 is the sign that the
        // dialog is done.
        auto* dialog = new RecordingMoveDialog(nullptr, wxS("Moving Files"), wxS("Preparing to move..."), -1,
                                               worker, [&] { outcome.refreshed = true; });
        dialog->closedWith = &outcome.code;
        dialog->lastProblem = &outcome.lastProblem;
        // Shown without a modal loop, so the call returns at once; `during` can act on the open
        // dialog and the pumping below drives it.
        dialog->Show();
        if (during)
            during(*dialog);
        EXPECT_TRUE(PumpUntil([&] { return outcome.code != -1; }, 120s));
        return outcome;
    }

    // Whole on member `i` only.
    void ExpectOnlyOn(const std::string& relative, int i, const std::string& content) const
    {
        // Two separate failures are caught here: a copy left on another member shows in the
        // holders, a short or mixed up copy in the content.
        EXPECT_EQ(Holders(relative), std::vector<int>{i}) << relative;
        EXPECT_EQ(ReadAll(on(i, relative)), content) << relative;
    }
    // No copy under a hidden name left anywhere.
    void ExpectNoPartialCopies() const
    {
        for (const std::string& v : volumes_)
            for (const auto& entry : fs::recursive_directory_iterator(v))
                EXPECT_FALSE(VP::IsTemporaryCopyName(entry.path().filename().string())) << entry.path();
    }
};

TEST_F(MoveTo, FilesAndFoldersOfShownMembersMoveWithoutQuestions)
{
    // The destination is m3, and only m1 and m3 are shown. a.txt has to travel, only3.txt is
    // already in place, and h.txt exists twice but only once among the shown members, so it counts
    // as unambiguous and raises no question.
    Write(on(0, "a.txt"), Pattern(5000, 1));
    Write(on(2, "only3.txt"), Pattern(300, 2));
    Write(on(0, "h.txt"), Pattern(700, 3)); // also on m2, which is hidden
    Write(on(1, "h.txt"), Pattern(900, 4));
    Write(on(0, "dir/x/y.bin"), Pattern(70000, 5));
    Write(on(0, "dir/z.txt"), Pattern(10, 6));
    Write(on(1, "dir/w.txt"), "");
    fs::create_directories(on(0, "dir/empty"));
    // Mode, owner and an extended attribute are set to values a newly made folder would not have
    // by chance, so finding them on m3 proves they were copied.
    ASSERT_EQ(chmod(on(0, "dir/empty").c_str(), 0750), 0);
    ASSERT_EQ(chown(on(0, "dir/empty").c_str(), 1234, 4321), 0);
    ASSERT_EQ(setxattr(on(0, "dir/empty").c_str(), "user.tag", "blue", 4, 0), 0);
    fs::create_directories(on(0, "blank")); // an empty selected folder
    fs::create_directories(on(1, "blank"));
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));

    const Outcome done = Run({"a.txt", "only3.txt", "h.txt", "dir", "blank"}, 2, {member(0), member(2)});
    EXPECT_EQ(done.code, MoveToThread::kAllDone);
    EXPECT_TRUE(done.refreshed);
    EXPECT_TRUE(script_.Dialogs().empty()); // no question
    ExpectOnlyOn("a.txt", 2, Pattern(5000, 1));
    ExpectOnlyOn("only3.txt", 2, Pattern(300, 2));
    // Not checked with ExpectOnlyOn(), because m2 rightly keeps its own h.txt and the name has two
    // holders afterwards.
    EXPECT_EQ(ReadAll(on(2, "h.txt")), Pattern(700, 3));
    EXPECT_EQ(ReadAll(on(1, "h.txt")), Pattern(900, 4)); // the hidden member's copy stays
    EXPECT_FALSE(Exists(on(0, "h.txt")));
    ExpectOnlyOn("dir/x/y.bin", 2, Pattern(70000, 5));
    ExpectOnlyOn("dir/z.txt", 2, Pattern(10, 6));
    ExpectOnlyOn("dir/w.txt", 1, ""); // the hidden member's
    // Emptied source folders went, one holding a hidden member's file
    // stayed; the empty folder was made like its source.
    EXPECT_FALSE(Exists(on(0, "dir")));
    EXPECT_TRUE(Exists(on(1, "dir")));
    struct stat st;
    ASSERT_EQ(stat(on(2, "dir/empty").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions with the setuid,
    // setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    // getxattr adds no terminating zero. The zeroed buffer of 8 supplies it after the 4 bytes of
    // "blue", so the string comparison below is valid.
    char tag[8] = {};
    EXPECT_EQ(getxattr(on(2, "dir/empty").c_str(), "user.tag", tag, sizeof tag), 4);
    EXPECT_STREQ(tag, "blue");
    EXPECT_EQ(Holders("blank"), std::vector<int>{2}); // emptied folders go from every member
    // The pool shows the moved items where they are now.
    EXPECT_EQ(ReadAll(in_pool("dir/x/y.bin")), Pattern(70000, 5));
    ExpectNoPartialCopies();
}

TEST_F(MoveTo, AmbiguousNamesKeepTheCopyThePoolShowedOnlyWhenTheUserAgrees)
{
    for (const unsigned rule :
         {VP_AMBIGUITY_RESOLUTION_SHOW_FIRST, VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED}) {
        SCOPED_TRACE(rule);
        // The second pass reuses the names, so the results of the first are cleared. On the first
        // pass there is nothing to remove, which fs::remove reports by its result and not as an
        // error.
        for (const std::string name : {"two.txt", "ondest.txt", "kept.txt"})
            for (int i = 0; i < 3; ++i)
                fs::remove(on(i, name));
        fs::remove_all(on(0, "mixed"));
        fs::remove_all(on(1, "mixed"));
        fs::remove_all(on(2, "mixed"));
        // "two.txt" on m2 and m3, moved to m1; "ondest.txt" on m1 and m3,
        // one of them already on the destination m1.
        Write(on(2, "two.txt"), Pattern(1000, 10));
        Write(on(1, "ondest.txt"), Pattern(1100, 11));
        // File times advance in steps, so two writes in quick succession can carry the same stamp.
        // Waiting past the change time of the earlier copies makes the ones written next strictly
        // newer, and the last-modified rule has one clear answer.
        for (const auto& earlier : {on(2, "two.txt"), on(1, "ondest.txt")})
            ASSERT_TRUE(talvek::testing::wait_past_change_time(earlier));
        Write(on(1, "two.txt"), Pattern(2000, 20)); // m2's copy changed last
        Write(on(0, "ondest.txt"), Pattern(2100, 21));
        Write(on(1, "kept.txt"), Pattern(10, 30));
        Write(on(2, "kept.txt"), Pattern(20, 31));
        // A folder on m1 and a file of the same name on m2.
        Write(on(0, "mixed/inner.txt"), Pattern(40, 40));
        Write(on(1, "mixed"), Pattern(50, 41));
        ASSERT_NO_FATAL_FAILURE(Mount(rule));
        // Which copy the pool shows depends on the rule, so it is read before the move and used as
        // the expectation afterwards. For "mixed" the member is asked for instead, as one of its
        // two forms is a folder without content of its own to read.
        std::map<std::string, std::string> shownContent;
        for (const std::string name : {"two.txt", "ondest.txt"})
            shownContent[name] = ReadAll(in_pool(name));
        void* mixedShown = nullptr;
        ASSERT_TRUE(GetVolumeOfVisibleAmbiguousItem(pool_, pool_path("mixed"), mixedShown));

        // One Yes for each of the three ambiguous items.
        script_.Then(Answer("Yes")).Then(Answer("Yes"));
        script_.Then(Answer("Yes"));
        const Outcome yes = Run({"two.txt", "ondest.txt", "mixed"}, 0);
        EXPECT_EQ(yes.code, MoveToThread::kAllDone);
        ExpectOnlyOn("two.txt", 0, shownContent["two.txt"]);
        ExpectOnlyOn("ondest.txt", 0, shownContent["ondest.txt"]);
        if (mixedShown == member(0)) { // the folder survives, the file went
            ExpectOnlyOn("mixed/inner.txt", 0, Pattern(40, 40));
            EXPECT_FALSE(Exists(on(1, "mixed")));
        } else {
            // The other outcome: the pool showed m2's file, so it moves to m1 and takes the place
            // of the folder there, inner.txt included.
            ExpectOnlyOn("mixed", 0, Pattern(50, 41));
        }
        ASSERT_GE(script_.Dialogs().size(), 1u);
        const std::string question = script_.Dialogs()[0].text;
        EXPECT_NE(question.find("This file is located on multiple pool members"), std::string::npos);
        EXPECT_NE(question.find(in_pool("two.txt")), std::string::npos);

        // No leaves every copy as it was.
        script_.Then(Answer("No"));
        const Outcome no = Run({"kept.txt"}, 0);
        // A declined item is not a failure: the run still ends with kAllDone, so the copies have
        // to be checked to see that nothing moved.
        EXPECT_EQ(no.code, MoveToThread::kAllDone);
        EXPECT_EQ(Holders("kept.txt"), (std::vector<int>{1, 2}));
        EXPECT_EQ(ReadAll(on(1, "kept.txt")), Pattern(10, 30));
        EXPECT_EQ(ReadAll(on(2, "kept.txt")), Pattern(20, 31));
        ExpectNoPartialCopies();
    }
}

// a1 and a2 are both ambiguous, while the dot file raises a question of another kind. "No to All"
// must silence only the first kind.
TEST_F(MoveTo, NoToAllSkipsLaterAmbiguousNamesWhileOtherQuestionsAreStillAsked)
{
    for (const std::string name : {"a1", "a2"}) {
        Write(on(0, name), name + " on m1");
        Write(on(1, name), name + " on m2");
    }
    Write(on(0, ".hidden"), "hidden");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    script_.Then(Answer("No to All")).Then(Answer("Yes"));
    const Outcome done = Run({"a1", "a2", ".hidden"}, 2);
    EXPECT_EQ(done.code, MoveToThread::kAllDone);
    // Two dialogs for three items: a1 is asked about, a2 is skipped silently, and .hidden gets its
    // own question.
    ASSERT_EQ(script_.Dialogs().size(), 2u);
    EXPECT_NE(script_.Dialogs()[1].text.find("This file is hidden or read-only"), std::string::npos);
    for (const std::string name : {"a1", "a2"}) {
        EXPECT_EQ(ReadAll(on(0, name)), name + " on m1");
        EXPECT_EQ(ReadAll(on(1, name)), name + " on m2");
        EXPECT_FALSE(Exists(on(2, name)));
    }
    ExpectOnlyOn(".hidden", 2, "hidden");
}

TEST_F(MoveTo, AHiddenDestinationHoldingTheFileIsReplacedOnlyAfterYes)
{
    Write(on(0, "d.txt"), Pattern(400, 1));
    Write(on(2, "d.txt"), Pattern(500, 2));
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    // m3 is the destination but not among the shown members. Its d.txt therefore does not make the
    // name ambiguous; it is an existing file in the way, and the overwrite question is asked
    // instead.
    const std::set<void*> shown{member(0), member(1)};
    script_.Then(Answer("No"));
    EXPECT_EQ(Run({"d.txt"}, 2, shown).code, MoveToThread::kAllDone);
    EXPECT_EQ(script_.Dialogs().at(0).text, "Destination file \"" + in_pool("d.txt") + "\"\non volume \"" +
                                                kMemberNames[2] +
                                                "\"\nalready exists.\n\nDo you want to overwrite it?");
    EXPECT_EQ(ReadAll(on(0, "d.txt")), Pattern(400, 1));
    EXPECT_EQ(ReadAll(on(2, "d.txt")), Pattern(500, 2));

    // The No changed nothing, so the same move can be run again. This time m1's 400 bytes replace
    // the 500 on m3 and the source goes.
    script_.Then(Answer("Yes"));
    EXPECT_EQ(Run({"d.txt"}, 2, shown).code, MoveToThread::kAllDone);
    ExpectOnlyOn("d.txt", 2, Pattern(400, 1));
}

TEST_F(MoveTo, ALockAFullMemberOrARefusedSourceFailTheItemAndLoseNothing)
{
    Write(on(0, "locked.txt"), Pattern(1000, 1));
    // 3 MiB against a member of 8 MiB with 6 MiB taken: at most 2 MiB are left, so the copy cannot
    // fit.
    Write(on(0, "big.bin"), Pattern(3u << 20, 2));
    Write(on(2, "filler"), Pattern(6u << 20, 3)); // m3 (8 MiB) has no room for big.bin
    Write(on(0, "fixed.txt"), Pattern(2000, 4));
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    {
        const int fd = open(on(0, "fixed.txt").c_str(), O_RDONLY);
        // The flags are read first and the immutable bit added to them, so the others are kept.
        // Such a file can still be read and copied, but not even root can delete it, so this move
        // fails only when the source is to be removed.
        int flags = 0;
        ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
        flags |= FS_IMMUTABLE_FL;
        ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "tmpfs without the immutable flag";
        close(fd);
    }
    ASSERT_TRUE(VP::svc_LockFileInDriver(pool_path("locked.txt"))); // held as another client would

    struct Case {
        std::string item;
        std::string problem;
    };
    const Case cases[] = {
        {"locked.txt", "\nThis file is in use:\n" + in_pool("locked.txt")},
        {"big.bin", "\nInsufficient space on the target member."},
        {"fixed.txt", "\nCannot delete this file from the source member:\n" + in_pool("fixed.txt")},
    };
    // One item per run, so the last problem reported belongs to that item. The scripted OK closes
    // the error box that ends each run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        script_.Then(Answer("OK"));
        const Outcome failed = Run({c.item}, 2);
        EXPECT_EQ(failed.code, MoveToThread::kSomeFailed);
        EXPECT_EQ(failed.lastProblem.utf8_string(), c.problem);
        EXPECT_TRUE(failed.refreshed);
        EXPECT_EQ(script_.Last().title, "Error");
        EXPECT_EQ(script_.Last().text,
                  "Some files could not be moved to the target pool member.\n\nLast problem was:\n" +
                      c.problem);
        // For fixed.txt this means more than an untouched source: the copy already made on m3 has
        // to be taken away again once the source cannot be deleted.
        EXPECT_EQ(Holders(c.item), std::vector<int>{0});
    }
    EXPECT_EQ(ReadAll(on(0, "locked.txt")), Pattern(1000, 1));
    EXPECT_EQ(ReadAll(on(0, "big.bin")), Pattern(3u << 20, 2));
    EXPECT_EQ(ReadAll(on(0, "fixed.txt")), Pattern(2000, 4));
    ExpectNoPartialCopies();
    EXPECT_TRUE(VP::svc_UnlockFileInDriver(pool_path("locked.txt")));
    // The immutable flag is taken off again before the test ends, as the file could not be deleted
    // while it is set.
    const int fd = open(on(0, "fixed.txt").c_str(), O_RDONLY);
    int flags = 0;
    ioctl(fd, FS_IOC_GETFLAGS, &flags);
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
}

// The step hook is a plain function and carries no state, so it shares these with the test. They
// are atomic because the copying thread and the GUI thread both use them.
std::atomic<bool> g_copying{false};
std::atomic<MoveToThread*> g_worker{nullptr};

// Holds the copy half written until the worker was told to stop.
void WaitForCancel(VP::files_testing::MoveStep step)
{
    // exchange() sets the flag and returns its old value, so only the first half-written copy
    // waits and later calls pass through. The step is compared first; otherwise an earlier step
    // would set the flag and the wait would never happen.
    if (step != VP::files_testing::MoveStep::CopyPartlyWritten || g_copying.exchange(true))
        return;
    // TestDestroy() turns true once the thread has been asked to end, which is what Cancel leads
    // to. Until then the copy stays half written, however fast the disk is.
    while (!g_worker.load()->TestDestroy())
        usleep(1000);
}

TEST_F(MoveTo, CancelInsideALargeCopyKeepsTheSourceAndRefreshesNothing)
{
    // The 64 MiB file needs far more room than these members have, so source and destination are
    // enlarged. A remount changes the size and keeps the mount and its files.
    for (int i : {0, 2})
        ASSERT_EQ(
            mount(nullptr, volumes_[static_cast<std::size_t>(i)].c_str(), nullptr, MS_REMOUNT, "size=160m"),
            0);
    const std::string large = Pattern(64u << 20, 7);
    Write(on(0, "large.bin"), large);
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    // Flag, hook and worker pointer are all set before the dialog is shown, because the hook uses
    // the pointer as soon as the copy reaches its step. Run() keeps its worker to itself, so its
    // steps are repeated here.
    g_copying = false;
    VP::files_testing::SetMoveStepHook(&WaitForCancel);
    wxArrayString selected;
    selected.Add(pool_path("large.bin"));
    auto* worker = new MoveToThread(selected, member(2), pool_, {members_.begin(), members_.end()});
    g_worker = worker;
    ASSERT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    Outcome outcome;
    auto* dialog = new RecordingMoveDialog(nullptr, wxS("Moving Files"), wxS("Preparing to move..."), -1,
                                           worker, [&] { outcome.refreshed = true; });
    dialog->closedWith = &outcome.code;
    dialog->lastProblem = &outcome.lastProblem;
    dialog->Show();
    // Waiting for the flag makes sure the click on Cancel falls inside the copy and not before it
    // begins or after it ends.
    ASSERT_TRUE(PumpUntil([&] { return g_copying.load(); }, 120s));
    wxButton* cancel = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL));
    ASSERT_NE(cancel, nullptr);
    ASSERT_TRUE(ClickWindow(cancel));
    ASSERT_TRUE(PumpUntil([&] { return outcome.code != -1; }, 120s));
    // Removed only after the dialog has reported its exit code, so the hook is in place for as
    // long as the copy may wait in it, and later tests run without it.
    VP::files_testing::SetMoveStepHook(nullptr);
    EXPECT_EQ(outcome.code, MoveToThread::kCancelled);
    // A cancelled move leaves the source where it was, so there is nothing new for the listing to
    // show.
    EXPECT_FALSE(outcome.refreshed);
    EXPECT_TRUE(script_.Dialogs().empty()); // no error box
    ExpectOnlyOn("large.bin", 0, large);
    ExpectNoPartialCopies();
}

} // namespace
} // namespace VP_UI::testing
