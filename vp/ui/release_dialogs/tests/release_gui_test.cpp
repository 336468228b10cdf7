// Member releases started as the release dialog hands them over, on a pool
// of three tmpfs members mounted by the real talvekd and kova (the pool's
// order m3, then m1 and m2 at equal priority), each followed in its
// progress dialog and answered through the modal-dialog script.
#include <wx/button.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "private/release_confirmation_dialog.h"
#include "private/release_dialog.h"
#include "private/release_progress_dialog.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_service_contract.h"
#include "vplib_client_testing/other_busy_mark.h"
#include "vpui/release/release_thread.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string NameOf(void* member)
{
    wxString name;
    EXPECT_TRUE(VP::svc_GetVolumeName(member, name));
    return name.utf8_string();
}

// A file's contents made from its name, so that any part lost or swapped shows.
std::string ContentsOf(const std::string& relative, std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += relative + ":" + std::to_string(text.size()) + ";";
    text.resize(size);
    return text;
}

// The owner of a release started with no main window: nothing running,
// nothing to refresh.
class NoWindowOwner : public ReleaseOwner {
  public:
    bool IsAmbiguityAnalysisInProgress(void*) override { return false; }
    void StopAmbiguityAnalysis(void*) override {}
    void StartAmbiguityAnalysis(void*) override {}
    void RefreshExplorersAndPoolList() override {}
};

class RecordingOwner : public ReleaseOwner {
  public:
    bool IsAmbiguityAnalysisInProgress(void*) override { return true; }
    void StopAmbiguityAnalysis(void*) override { calls.push_back("stop"); }
    void StartAmbiguityAnalysis(void*) override { calls.push_back("start"); }
    void RefreshExplorersAndPoolList() override { calls.push_back("refresh"); }
    std::vector<std::string> calls;
};

// What the confirmation showed.
struct Shown {
    std::vector<std::vector<std::string>> rows;
    bool retryEnabled = true;
};

// Reads the confirmation on screen, runs `meanwhile`, then presses `button`.
DialogAnswer ReadConfirmationAndPress(Shown& shown, const std::string& button,
                                      std::function<void()> meanwhile = {})
{
    return DialogAnswer::Run([&shown, button, meanwhile](wxDialog& dialog) {
        auto& confirmation = dynamic_cast<ReleaseConfirmationDialog&>(dialog);
        wxListView* list = confirmation.GetItemsList();
        for (long row = 0; row < list->GetItemCount(); ++row) {
            std::vector<std::string> cells;
            for (int column = 0; column < 4; ++column)
                cells.push_back(list->GetItemText(row, column).utf8_string());
            shown.rows.push_back(cells);
        }
        shown.retryEnabled = confirmation.FindWindow(wxID_RETRY)->IsEnabled();
        if (meanwhile)
            meanwhile();
        const int id = button == "Continue Anyway" ? wxID_OK
                       : button == "Retry Release" ? wxID_RETRY
                                                   : wxID_CANCEL;
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(dialog.FindWindow(id));
        wxPostEvent(dialog.FindWindow(id), click);
    });
}

// The progress dialog noting how it closed.
class RecordingProgress : public ReleaseProgressDialog {
  public:
    RecordingProgress(int& closedWith, void* pool, ReleaseThread* thread, const std::set<void*>& members,
                      std::shared_ptr<ReleaseOwner> owner)
        : ReleaseProgressDialog(nullptr, pool, wxS("Releasing Members"), wxS("Preparing to release..."), -1,
                                thread, members, std::move(owner)),
          m_closedWith(closedWith)
    {
    }

  protected:
    void OnClosingDialog(int code, const wxString& message) override
    {
        ReleaseProgressDialog::OnClosingDialog(code, message);
        m_closedWith = code;
    }

  private:
    int& m_closedWith;
};

class MemberRelease : public RealPool {
  protected:
    void SetUp() override
    {
        RealPool::SetUp();
        if (!HasFatalFailure())
            Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST);
    }

    // Starts a release of `members` as a caller of the release dialog does
    // and shows its progress dialog until it closes; its closing code.
    int Release(const std::set<void*>& members,
                std::shared_ptr<ReleaseOwner> owner = std::make_shared<NoWindowOwner>(),
                std::function<void(RecordingProgress&)> before = {})
    {
        auto thread = std::make_unique<ReleaseThread>(pool_, members);
        EXPECT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
        // Shown as the explorer's operations show theirs; it goes when it closes.
        int closedWith = -100;
        auto* dialog = new RecordingProgress(closedWith, pool_, thread.release(), members, std::move(owner));
        if (before)
            before(*dialog);
        dialog->Show();
        // The release's length scales with the machine's load: it is waited
        // for as long as items keep leaving the members it releases.
        std::size_t left = ItemsOn(members);
        while (!PumpUntil([&] { return closedWith != -100; }, 60s)) {
            const std::size_t now = ItemsOn(members);
            if (now == left) {
                ADD_FAILURE() << "the release moved nothing for a minute";
                break;
            }
            left = now;
        }
        return closedWith;
    }

    // Files and folders on the given members.
    std::size_t ItemsOn(const std::set<void*>& members) const
    {
        std::size_t count = 0;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (members.count(members_[i]) == 0)
                continue;
            std::error_code ec;
            for (std::filesystem::recursive_directory_iterator it(on(static_cast<int>(i), ""), ec), end;
                 !ec && it != end; it.increment(ec))
                ++count;
        }
        return count;
    }

    std::size_t MemberCount() const
    {
        unsigned count = 0;
        EXPECT_TRUE(VP::svc_GetNumberOfMembersInPool(pool_, count));
        return count;
    }

    // Nothing of a release is left: the flags of the members in the pool
    // cleared, the busy mark gone.
    void ExpectNoReleaseMarks() const
    {
        for (void* m : VP::PoolMembers(pool_)) {
            bool releasing = true;
            EXPECT_TRUE(VP::svc_GetVolumeBeingReleased(m, releasing));
            EXPECT_FALSE(releasing);
        }
        unsigned busy = 9;
        EXPECT_TRUE(VP::svc_PoolBusyListQuery(pool_, busy));
        EXPECT_EQ(busy, 0u);
    }
};

TEST_F(MemberRelease, ChosenMemberIsDrainedAndRemovedPastAnAmbiguousFile)
{
    // Files only m1 holds, a folder m1 shares with m3, and a name on m1 and m2.
    std::vector<std::pair<std::string, std::size_t>> files;
    for (int i = 0; i < 1200; ++i)
        files.emplace_back("data/d" + std::to_string(i % 30) + "/f" + std::to_string(i),
                           100 + (i * 37) % 900);
    for (int i = 0; i < 20; ++i)
        files.emplace_back("shared/s" + std::to_string(i), 500);
    for (const auto& [relative, size] : files)
        Write(on(0, relative), ContentsOf(relative, size));
    std::filesystem::create_directories(on(2, "shared"));
    Write(on(0, "same.txt"), "m1's");
    Write(on(1, "same.txt"), "m2's");
    const std::string released = NameOf(member(0));

    // The release dialog chooses m1 (its second row).
    ReleaseDialog chooser(nullptr, pool_, pool_path(""));
    script_.Then(DialogAnswer::Run([](wxDialog& shown) {
        auto& dialog = static_cast<ReleaseDialog&>(shown);
        dialog.GetMembersList()->Check(1, true);
        wxCommandEvent toggled(wxEVT_CHECKLISTBOX, dialog.GetMembersList()->GetId());
        toggled.SetInt(1);
        dialog.GetMembersList()->GetEventHandler()->ProcessEvent(toggled);
        wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
        click.SetEventObject(dialog.FindWindow(wxID_OK));
        wxPostEvent(dialog.FindWindow(wxID_OK), click);
    }));
    ASSERT_EQ(chooser.ShowModal(), wxID_OK);
    ASSERT_EQ(chooser.GetChosenMembers(), std::set<void*>{member(0)});

    // A file made through the pool while the confirmation waits.
    Shown shown;
    script_.Then(
        ReadConfirmationAndPress(shown, "Continue Anyway", [&] { Write(in_pool("late.txt"), "late"); }));
    script_.Then(DialogAnswer::Press("OK"));
    EXPECT_EQ(Release(chooser.GetChosenMembers()), ReleaseThread::kReleased);

    ASSERT_EQ(shown.rows.size(), 1u);
    EXPECT_EQ(shown.rows[0][0], released);
    EXPECT_EQ(shown.rows[0][2], "same.txt");
    EXPECT_EQ(shown.rows[0][3], "Ambiguous, in use");
    EXPECT_FALSE(shown.retryEnabled);
    EXPECT_EQ(script_.Last().title, "Release Completed");
    EXPECT_EQ(script_.Last().text, "Pool member " + released + " was released successfully.");

    EXPECT_EQ(MemberCount(), 2u);
    ExpectNoReleaseMarks();
    for (const auto& [relative, size] : files) {
        ASSERT_EQ(ReadAll(in_pool(relative)), ContentsOf(relative, size)) << relative;
        ASSERT_TRUE(Exists(on(1, relative)) || Exists(on(2, relative))) << relative;
    }
    EXPECT_FALSE(Exists(on(0, "late.txt")));
    EXPECT_EQ(ReadAll(in_pool("late.txt")), "late");
    EXPECT_EQ(ReadAll(in_pool("same.txt")), "m2's");
    // The ambiguous copy left with its member, which is an ordinary volume again.
    EXPECT_EQ(ReadAll(on(0, "same.txt")), "m1's");
    EXPECT_FALSE(Exists(on(0, "data")));
}

TEST_F(MemberRelease, CancelOrAbortWhileTheConfirmationWaitsRollsBackSilently)
{
    Write(on(0, "same.txt"), "m1's");
    Write(on(1, "same.txt"), "m2's");
    Write(on(0, "moved.txt"), "moved");

    // Abort in the confirmation: no message, the analysis started again.
    auto owner = std::make_shared<RecordingOwner>();
    Shown shown;
    script_.Then(ReadConfirmationAndPress(shown, "Abort"));
    EXPECT_EQ(Release({member(0)}, owner), ReleaseThread::kCancelled);
    EXPECT_EQ(script_.Dialogs().size(), 1u) << script_.Last().title;
    // Refreshed once the pool is marked busy and again at the end.
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"stop", "refresh", "refresh", "start"}));
    EXPECT_EQ(MemberCount(), 3u);
    ExpectNoReleaseMarks();
    // Moved items stay moved.
    EXPECT_FALSE(Exists(on(0, "moved.txt")));
    EXPECT_EQ(ReadAll(in_pool("moved.txt")), "moved");

    // Cancel pressed while the confirmation's request waits in the queue:
    // the thread takes it as Abort and the confirmation is never shown.
    bool cancelled = false;
    const std::size_t seen = script_.Dialogs().size();
    EXPECT_EQ(Release({member(0)}, std::make_shared<NoWindowOwner>(),
                      [&](RecordingProgress& dialog) {
                          // Bound handlers run before the dialog's own.
                          dialog.Bind(DoReleaseConfirmationDialogEvent, [&](wxCommandEvent& event) {
                              cancelled = true;
                              wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
                              click.SetEventObject(dialog.FindWindow(wxID_CANCEL));
                              dialog.GetEventHandler()->ProcessEvent(click);
                              event.Skip();
                          });
                      }),
              ReleaseThread::kCancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(script_.Dialogs().size(), seen);
    EXPECT_EQ(MemberCount(), 3u);
    ExpectNoReleaseMarks();
}

TEST_F(MemberRelease, ABusyPoolIsRefusedAndKeepsItsMark)
{
    // Another operation's mark, renewed as its holder renews it: the service
    // forgets a mark 5 s after its last renewal, however slow the release.
    // A renewal that finds no mark means the release took it away.
    VP::client_testing::OtherBusyMark holder(pool_);
    ASSERT_TRUE(VP::svc_PoolBusyListAdd(pool_, 1));
    ASSERT_EQ(holder.Start(), 0);
    script_.Then(DialogAnswer::Press("OK"));
    EXPECT_EQ(Release({member(1), member(2)}), ReleaseThread::kPoolBusy);
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(script_.Last().text, "You cannot release a member from the pool because a release or optimize "
                                   "operation is already in progress on it.");
    unsigned busy = 0;
    EXPECT_TRUE(VP::svc_PoolBusyListQuery(pool_, busy));
    EXPECT_EQ(busy, 1u);
    holder.Stop();
    EXPECT_FALSE(holder.Taken());
    EXPECT_TRUE(VP::svc_PoolBusyListRemove(pool_));
    EXPECT_EQ(MemberCount(), 3u);
}

} // namespace
} // namespace VP_UI::testing
