// Delete on a pool of three tmpfs members mounted by the real talvekd and
// kova, the worker run by its progress dialog and its questions answered by
// the modal-dialog script: a name goes from every shown member holding it,
// and nothing goes that the user kept, that a hidden member holds, that
// another client has locked or that the member refuses.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <wx/button.h>
#include <wx/utils.h>

#include "log_capture.h"
#include "private/delete_progress_dialog.h"
#include "private/delete_thread.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/real_pool.h"

#include "operation_gui_test_helpers.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;

bool ReadOnly(const std::string& path)
{
    qx_ui32 flags = 0;
    return qx_succeeded(VP::ReadFileFlags(path.c_str(), flags)) && (flags & VP::FILE_FLAG_LOCKED) != 0;
}

void ShownButtons(wxWindow* window, std::vector<std::string>& labels)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* button = dynamic_cast<wxButton*>(child); button != nullptr && button->IsShown())
            labels.push_back(wxStripMenuCodes(button->GetLabel()).utf8_string());
        ShownButtons(child, labels);
    }
}

// Answers with the button of this label (a posted click), noting the
// buttons the user could see; `first` runs before the click.
DialogAnswer Answer(const std::string& label, std::vector<std::string>* seen = nullptr,
                    std::function<void()> first = {})
{
    return DialogAnswer::Run([=](wxDialog& dialog) {
        std::vector<std::string> labels;
        ShownButtons(&dialog, labels);
        if (seen != nullptr)
            *seen = labels;
        if (first)
            first();
        for (wxWindow* child : dialog.GetChildren())
            if (auto* button = dynamic_cast<wxButton*>(child);
                button != nullptr && button->IsShown() &&
                wxStripMenuCodes(button->GetLabel()).utf8_string() == label) {
                wxCommandEvent click(wxEVT_BUTTON, button->GetId());
                click.SetEventObject(button);
                wxPostEvent(button, click);
                return;
            }
        ADD_FAILURE() << "no button " << label;
        dialog.EndModal(wxID_CANCEL);
    });
}

using RecordingDeleteDialog = RecordingDialog<DeleteProgressDialog>;

// Runs the worker for the pool paths under its progress dialog until it
// closed; with `fsuid` the worker touches files as that user.
Outcome RunDeleteDialog(void* pool, const wxArrayString& selected, const std::set<void*>& shown,
                        uid_t fsuid = 0)
{
    Outcome outcome;
    auto* worker = new DeleteThread(selected, pool, shown);
    // The thread is made by Create, with its creator's file-system user.
    if (fsuid != 0)
        setfsuid(fsuid);
    EXPECT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    if (fsuid != 0)
        setfsuid(0);
    auto* dialog = new RecordingDeleteDialog(nullptr, wxS("Deleting Files"), wxS("Preparing to delete..."),
                                             -1, worker, [&] { outcome.refreshed = true; });
    dialog->closedWith = &outcome.code;
    dialog->lastProblem = &outcome.lastProblem;
    dialog->Show();
    EXPECT_TRUE(PumpUntil([&] { return outcome.code != -1; }, 120s));
    return outcome;
}

class Delete : public PoolOperationTest {
  protected:
    Outcome Run(const std::vector<std::string>& items, const std::set<void*>& shown = {}, uid_t fsuid = 0)
    {
        return RunDeleteDialog(pool_, PoolPaths(items), ShownOrAll(shown), fsuid);
    }
};

TEST_F(Delete, NamesGoFromEveryShownMemberAndAHiddenMembersCopyStays)
{
    Write(on(0, "a.txt"), "a");
    Write(on(0, "dir/x/y.bin"), "y");
    Write(on(1, "dir/z.txt"), "z");
    Write(on(2, "dir/kept.txt"), "kept"); // m3 is not shown
    Write(on(0, "h.txt"), "h on m1");
    Write(on(2, "h.txt"), "h on m3");
    fs::create_directories(on(1, "dir/empty"));
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));

    const Outcome done = Run({"a.txt", "dir", "h.txt"}, {member(0), member(1)});
    EXPECT_EQ(done.code, DeleteThread::kDone);
    EXPECT_TRUE(done.refreshed);
    EXPECT_TRUE(script_.Dialogs().empty()); // no question, no error
    EXPECT_TRUE(Holders("a.txt").empty());
    EXPECT_EQ(Holders("dir"), std::vector<int>{2});
    EXPECT_EQ(ReadAll(on(2, "dir/kept.txt")), "kept");
    EXPECT_EQ(Holders("h.txt"), std::vector<int>{2});
    // The merged view still shows the hidden member's copies.
    EXPECT_EQ(ReadAll(in_pool("h.txt")), "h on m3");
    EXPECT_TRUE(Exists(in_pool("dir/kept.txt")));
    EXPECT_FALSE(Exists(in_pool("dir/z.txt")));
}

TEST_F(Delete, AmbiguousNamesAndHiddenItemsAreAskedAbout)
{
    Write(on(0, "two.txt"), "1");
    Write(on(1, "two.txt"), "2");
    Write(on(0, "mixed/inner.txt"), "inner");
    Write(on(2, "mixed"), "file");
    Write(on(1, ".dot"), "writable");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));

    // No keeps both copies, and the run still succeeds.
    std::vector<std::string> buttons;
    script_.Then(Answer("No", &buttons));
    EXPECT_EQ(Run({"two.txt"}).code, DeleteThread::kDone);
    EXPECT_EQ(Holders("two.txt"), (std::vector<int>{0, 1}));
    ASSERT_EQ(script_.Dialogs().size(), 1u);
    EXPECT_EQ(script_.Dialogs()[0].title, "Confirm Delete");
    EXPECT_EQ(script_.Dialogs()[0].text,
              "Deleting this file will delete multiple files due to unresolved ambiguities:\n\n" +
                  in_pool("two.txt") + "\n\nAre you sure you want to delete them?");
    EXPECT_EQ(buttons, (std::vector<std::string>{"Yes", "No"})); // a total of 1

    // A folder and a file of one name: the question names the folder;
    // Yes takes the file the pool shows first, so that the folder's
    // contents can be locked in the pool, then the contents and the folder.
    script_.Then(Answer("Yes")).Then(Answer("Yes"));
    EXPECT_EQ(Run({"two.txt", "mixed"}).code, DeleteThread::kDone);
    EXPECT_TRUE(Holders("two.txt").empty());
    EXPECT_TRUE(Holders("mixed").empty());
    EXPECT_EQ(script_.Dialogs().back().text,
              "Deleting this file will delete multiple files due to unresolved ambiguities:\n\n" +
                  in_pool("mixed") +
                  "\n\nThere is also a folder with the same name which will be deleted, too.\n"
                  "\nAre you sure you want to delete them?");

    // A writable dot-file is asked about as a hidden file.
    script_.Then(Answer("Yes"));
    EXPECT_EQ(Run({".dot"}).code, DeleteThread::kDone);
    EXPECT_EQ(script_.Dialogs().back().text, "This file is hidden or read-only:\n\n" + in_pool(".dot") +
                                                 "\n\nAre you sure you want to delete it?");
    EXPECT_TRUE(Holders(".dot").empty());
}

TEST_F(Delete, YesToAllIsOfferedFromATotalOfTwoAndRemembered)
{
    Write(on(0, "box/.one"), "1");
    Write(on(0, ".two"), "2");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    std::vector<std::string> buttons;
    script_.Then(Answer("Yes to All", &buttons));
    EXPECT_EQ(Run({"box", ".two"}).code, DeleteThread::kDone);
    EXPECT_EQ(buttons, (std::vector<std::string>{"Yes", "Yes to All", "No", "No to All"}));
    EXPECT_EQ(script_.Dialogs().size(), 1u); // the second hidden item was not asked about
    EXPECT_TRUE(Holders("box").empty());
    EXPECT_TRUE(Holders(".two").empty());
}

TEST_F(Delete, CancelInsideAFolderKeepsWhatWasNotReachedWithoutAnError)
{
    Write(on(0, "big/.first"), "asked");
    for (int i = 0; i < 20; ++i)
        Write(on(i % 3, "big/f" + std::to_string(i)), "x");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    // The question about the folder's first entry stops the worker; its
    // answer is a Yes, so that entry still goes.
    script_.Then(Answer("Yes", nullptr, [] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* progress = dynamic_cast<DeleteProgressDialog*>(window))
                if (OperationThread* worker = progress->GetOperationThread())
                    worker->Delete();
    }));
    const Outcome cancelled = Run({"big"});
    EXPECT_EQ(cancelled.code, DeleteThread::kDone);
    EXPECT_TRUE(cancelled.refreshed);
    EXPECT_EQ(script_.Dialogs().size(), 1u); // no error box
    EXPECT_FALSE(Exists(on(0, "big/.first")));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(Exists(on(i % 3, "big/f" + std::to_string(i)))) << i;
    EXPECT_EQ(Holders("big"), (std::vector<int>{0, 1, 2}));
}

TEST_F(Delete, FolderCopiesGoInHandleOrderUntilOneIsNotEmpty)
{
    std::vector<int> byHandle{0, 1, 2};
    std::sort(byHandle.begin(), byHandle.end(),
              [&](int a, int b) { return std::less<void*>()(member(a), member(b)); });
    for (int i = 0; i < 3; ++i)
        fs::create_directories(on(i, "f"));
    // The second copy in handle order keeps a name the user chose to keep.
    Write(on(byHandle[1], "f/.keep"), "kept");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    script_.Then(Answer("No"));
    EXPECT_EQ(Run({"f"}).code, DeleteThread::kDone);
    EXPECT_FALSE(Exists(on(byHandle[0], "f")));
    EXPECT_EQ(ReadAll(on(byHandle[1], "f/.keep")), "kept");
    EXPECT_TRUE(Exists(on(byHandle[2], "f")));
}

TEST_F(Delete, ALockedFileKeepsItsReadOnlyFlagAndARefusedUnlinkTellsWhy)
{
    Write(on(0, "locked.txt"), "locked");
    ASSERT_TRUE(qx_succeeded(VP::WriteFileFlags(on(0, "locked.txt").c_str(), VP::FILE_FLAG_LOCKED)));
    Write(on(1, "closed/f.txt"), "closed");
    ASSERT_EQ(chmod(on(1, "closed").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    ASSERT_TRUE(VP::svc_LockFileInDriver(pool_path("locked.txt"))); // held as another client would

    script_.Then(Answer("Yes")).Then(Answer("OK"));
    const Outcome inUse = Run({"locked.txt"});
    EXPECT_EQ(inUse.code, DeleteThread::kItemFailed);
    EXPECT_TRUE(inUse.refreshed);
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(script_.Last().text,
              "Unable to delete the selected items.\n\nThis file is in use:\n" + in_pool("locked.txt"));
    EXPECT_EQ(ReadAll(on(0, "locked.txt")), "locked");
    EXPECT_TRUE(ReadOnly(on(0, "locked.txt")));
    EXPECT_TRUE(VP::svc_UnlockFileInDriver(pool_path("locked.txt")));

    // As a user who may reach the members but not write into that folder.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    script_.Then(Answer("OK"));
    const Outcome denied = Run({"closed/f.txt"}, {}, 65534);
    EXPECT_EQ(denied.code, DeleteThread::kItemFailed);
    EXPECT_EQ(script_.Last().text,
              "Unable to delete the selected items.\n\nAccess is denied to this file:\n" +
                  in_pool("closed/f.txt"));
    EXPECT_EQ(ReadAll(on(1, "closed/f.txt")), "closed");
}

TEST_F(Delete, TheFolderStepRemovesWhatItCannotOpenAndTheFileCopiesInItsOwnWords)
{
    // As a user who may write into "open" and "box" on m3 but not into "box" on m1.
    fs::create_directories(on(2, "open/sealed"));
    ASSERT_EQ(chmod(on(2, "open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(on(2, "open/sealed").c_str(), 0333), 0); // the user cannot list it
    // m3 is first in the pool's order: the pool shows its folder, which goes first.
    fs::create_directories(on(2, "box/mixed"));
    ASSERT_EQ(chmod(on(2, "box").c_str(), 0777), 0);
    Write(on(0, "box/mixed"), "file");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    LogCapture log(root_.path(), false);

    // An empty folder copy that cannot be opened is removed all the same.
    EXPECT_EQ(Run({"open/sealed"}, {}, 65534).code, DeleteThread::kDone);
    EXPECT_TRUE(Holders("open/sealed").empty());
    EXPECT_TRUE(script_.Dialogs().empty());

    // The file copy the folder step cannot remove fails the item, in that step's words.
    script_.Then(Answer("Yes")).Then(Answer("OK"));
    EXPECT_EQ(Run({"box/mixed"}, {}, 65534).code, DeleteThread::kItemFailed);
    EXPECT_EQ(script_.Last().text, "Unable to delete the selected items.\n");
    EXPECT_EQ(ReadAll(on(0, "box/mixed")), "file");
    const std::string logged = log.text();
    EXPECT_NE(logged.find("Unable to remove file " + on(0, "box/mixed")), std::string::npos) << logged;
}

TEST_F(Delete, ThePoolsRootIsRefused)
{
    Write(on(0, "a.txt"), "a");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    script_.Then(Answer("OK"));
    const Outcome refused = Run({""});
    EXPECT_EQ(refused.code, DeleteThread::kNotCounted);
    EXPECT_FALSE(refused.refreshed);
    EXPECT_EQ(script_.Last().text, "Unable to delete the selected items.\n");
    EXPECT_EQ(ReadAll(on(0, "a.txt")), "a");
}

// The service failing to tell the pool's members: nothing is deleted.
class DeleteWithFailingService : public GuiTest {};

TEST_F(DeleteWithFailingService, AFailedMemberQueryDeletesNothing)
{
    const std::string poolFolder = root_.join("Volumes/P");
    fs::create_directories(poolFolder);
    std::vector<FakeMember> members;
    for (const char* name : {"m1", "m2"}) {
        fs::create_directories(root_.join(name));
        std::ofstream(root_.join(name) + "/a.txt") << name;
        members.push_back({root_.join(name)});
    }
    FakeService service;
    ASSERT_TRUE(service.Started());
    void* pool = service.AddPool({"P", poolFolder, 1, members});
    void* second = service.Member(pool, 1);
    service.Fail("GetMemberMountPoint", second);
    wxArrayString selected;
    selected.Add(VP::PathFromBytes(poolFolder + "/a.txt"));
    script_.Then(Answer("OK"));
    const Outcome failed = RunDeleteDialog(pool, selected, {service.Member(pool, 0), second});
    EXPECT_EQ(failed.code, DeleteThread::kNotCounted);
    EXPECT_EQ(script_.Last().text, "Unable to delete the selected items.\n");
    EXPECT_EQ(ReadAll(root_.join("m1/a.txt")), "m1");
    EXPECT_EQ(ReadAll(root_.join("m2/a.txt")), "m2");
}

} // namespace
} // namespace VP_UI::testing
