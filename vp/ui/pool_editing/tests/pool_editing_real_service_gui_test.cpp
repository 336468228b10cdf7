// The pool settings and the Add Volumes dialog against the real service
// (talvekd, kova and kovabd in the test's root) with tmpfs volumes in this
// test's own mount namespace: pool "Edited" on EdA, EdB and EdD (EdD's
// identity file damaged), pool "Other" on OthC1 and OthC2, mounted, and the
// free volume FreeE. Rows are read from the list and clicked for real.
#include <sys/mount.h>

#include <wx/dataview.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "box_text.h"
#include "child_program.h"
#include "private_mounts.h"
#include "vplib/vp_client.h"
#include "vplib/vp_colours.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vpui/controls/checked_list_ctrl.h"
#include "vpui/pool_editing/add_volumes_dialog.h"
#include "vpui/pool_editing/pool_edit_state.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/real_service.h"

namespace VP_UI::testing {
namespace {

// Gives each test a running service with real tmpfs volumes and two pools behind it. SetUp enters
// a private mount namespace, puts the mount helper in place, mounts six volumes, starts the
// service, creates both pools and mounts the second, each step relying on those before it. EdD's
// identity file is overwritten last, because the volume had to be intact to be added to its pool.
// The mount helpers note successful mounts in mounted_, which TearDown walks backwards after the
// pool is unmounted and the service stopped.
class RealServiceEditing : public GuiTest {
  protected:
    void SetUp() override
    {
        // The mounts, and the service's processes, stay in this namespace.
        ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
        // A fatal failure inside a helper only leaves that helper, so the macro is needed to end
        // SetUp here as well.
        ASSERT_NO_FATAL_FAILURE(AddMountHelper());
        for (const char* name : {"EdA", "EdB", "EdD", "OthC1", "OthC2", "FreeE"})
            MountTmpfs(name);
        ASSERT_TRUE(service_.Start()) << service_.Output();
        const auto& palette = VP::DefaultColours;
        // EdB's own colour leaves palette[1] unused between palette[0] and palette[2], so the
        // first test can see that a new entry fills the gap.
        edited_ = MakePool("Edited",
                           {{"EdA", palette[0]}, {"EdB", wxColour(0x12, 0x34, 0x56)}, {"EdD", palette[2]}});
        other_ = MakePool("Other", {{"OthC1", palette[0]}, {"OthC2", palette[1]}});
        unsigned result = 0;
        ASSERT_TRUE(VP::svc_MountPool(other_, 0, &result)) << std::hex << result << Logs();
        // A successful mount call is not taken as proof of a mounted pool; the status is polled
        // for up to 60 seconds.
        ASSERT_TRUE(PumpUntil([&] { return PoolStatus(other_) == VP_POOL_MOUNTED; }, 60s));
        // At least 16 bytes, but no identity: the member reads as damaged.
        std::ofstream(Volume("EdD") + "/.VolumeGUID.vpg", std::ios::trunc) << std::string(24, '\xee');
    }
    void TearDown() override
    {
        // Null when SetUp stopped before the pool was made. The unmount is a request to the
        // service, so it has to come before Stop.
        if (other_ != nullptr)
            VP::svc_UnmountPool(other_, VP_UNMOUNT_FORCED, nullptr);
        service_.Stop();
        // Newest first, so a mount is gone before anything it was placed on. MNT_DETACH also
        // detaches a mount that is still busy.
        for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at)
            umount2(at->c_str(), MNT_DETACH);
        GuiTest::TearDown();
    }
    // mount(8) runs mount.kova from /usr/sbin: an overlay adds the built
    // helper there, and mount(8)'s own table is private too.
    void AddMountHelper()
    {
        // An overlay needs its upper and work directories on the same file system, so both lie
        // under the test's root.
        const std::string upper = root_.join("sbin-upper"), work = root_.join("sbin-work");
        std::filesystem::create_directories(upper);
        std::filesystem::create_directories(work);
        // The link is made before the overlay is mounted, since changing the upper directory
        // behind a mounted overlay has undefined results.
        std::filesystem::create_symlink(MOUNT_KOVA_PROGRAM, upper + "/mount.kova");
        const std::string options = "lowerdir=/usr/sbin,upperdir=" + upper + ",workdir=" + work;
        ASSERT_EQ(mount("overlay", "/usr/sbin", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
        mounted_.push_back("/usr/sbin");
        // This mount may fail without failing the test. It is recorded only on success, so
        // TearDown never detaches a /run/mount that was not mounted here.
        if (mount("tmpfs", "/run/mount", "tmpfs", 0, "size=1m") == 0)
            mounted_.push_back("/run/mount");
    }
    std::string Volume(const std::string& name) const { return root_.join("Volumes/" + name); }
    void MountTmpfs(const std::string& name)
    {
        const std::string path = Volume(name);
        std::filesystem::create_directories(path);
        ASSERT_EQ(mount("talvek-test", path.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
        // Reached only when the mount succeeded, because the assertion above returns from the
        // helper.
        mounted_.push_back(path);
    }
    // Members with their colours, as the edit dialog's apply writes them.
    void* MakePool(const char* name, std::initializer_list<std::pair<const char*, wxColour>> members)
    {
        void* pool = nullptr;
        unsigned result = 0;
        // Checks here are EXPECT, not ASSERT: a fatal assertion returns without a value, which a
        // function returning a pointer cannot do.
        EXPECT_TRUE(VP::svc_CreatePool(&pool, &result));
        // What the edit dialog's apply writes for every pool.
        EXPECT_TRUE(VP::svc_SetPoolName(pool, name, &result));
        EXPECT_TRUE(VP::svc_SetPoolStrategy(pool, VP_POOL_STRATEGY_HARMONIZE, &result));
        EXPECT_TRUE(VP::svc_SetPoolSecondaryStrategy(pool, 0));
        EXPECT_TRUE(VP::svc_SetPoolAmbiguityResolution(pool, VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
        EXPECT_TRUE(VP::svc_SetPoolPreferredMountPointForCurrentMachine(
            pool, VP::OSXConstructPoolMountLocationFromPoolName(name)));
        EXPECT_TRUE(VP::svc_SetPoolAutomountPreferenceForCurrentMachine(pool, false));
        // Priorities start at 1 and follow the order of the initializer list. "Edited" gets EdA 1,
        // EdB 2 and EdD 3, which is why the tests find EdD at index 2.
        unsigned priority = 1;
        for (const auto& [member, colour] : members) {
            void* handle = nullptr;
            const wxString path = VP::PathFromBytes(Volume(member));
            EXPECT_TRUE(VP::svc_AddVolumeToPool(pool, path, VP_MEMBER_TYPE_LOCAL, &handle, &result))
                << member;
            EXPECT_TRUE(VP::svc_SetVolumePriority(handle, priority++));
            EXPECT_TRUE(VP::svc_SetVolumeSuggestedPath(handle, path));
            // The name is stored with the pool, so a member whose volume cannot be read still has
            // one: EdD is later expected as "EdD (error)".
            EXPECT_TRUE(VP::svc_SetVolumeSuggestedName(handle, member));
            wxString text;
            EXPECT_TRUE(VP::Convert_wxColour_To_wxString(colour, text));
            EXPECT_TRUE(VP::svc_SetVolumeColour(handle, text));
        }
        return pool;
    }
    std::string Logs() const
    {
        std::string all;
        // At most 20000 characters of each log are kept, so that a long log does not bury the
        // failure message.
        for (const auto& e : std::filesystem::directory_iterator(root_.join("var/log")))
            all += "== " + e.path().string() + "\n" +
                   talvek::testing::read_whole_file(e.path()).substr(0, 20000);
        return all + service_.Output();
    }
    static unsigned PoolStatus(void* pool)
    {
        // Starts at 0, so a call that writes no status does not return an indeterminate value.
        unsigned status = 0;
        VP::svc_GetPoolStats(pool, nullptr, nullptr, &status);
        return status;
    }

    RealService service_{root_.path()};
    std::vector<std::string> mounted_;
    void* edited_ = nullptr;
    void* other_ = nullptr;
};

// The list as the toolkit sees it, for points to click.
wxPoint CellCentre(CheckedListCtrl& list, unsigned row, unsigned viewColumn)
{
    // The cast is unchecked: the list's window must really be a wxDataViewListCtrl.
    auto* view = static_cast<wxDataViewListCtrl*>(list.AsWindow());
    const wxDataViewItem item = view->RowToItem(static_cast<int>(row));
    // The machine's other mounts are volumes too and can push a row out of sight.
    view->EnsureVisible(item);
    wxRect rect;
    // Scrolling may take effect only once events have run, so the rectangle is read again until it
    // lies wholly inside the visible rows.
    EXPECT_TRUE(PumpUntil([&] {
        rect = view->GetItemRect(item, view->GetColumn(viewColumn));
        return !rect.IsEmpty() && rect.GetTop() >= 0 &&
               rect.GetBottom() < view->GetMainWindow()->GetClientSize().GetHeight();
    })) << "row "
        << row << " never came into view";
    // The rectangle is relative to the inner window that draws the rows, so that window converts
    // it to screen coordinates. A cell at (10, 40) of size 80 by 20 gives the inner point (50,
    // 50).
    return view->GetMainWindow()->ClientToScreen(rect.GetPosition() + rect.GetSize() / 2);
}

void RealClick(const wxPoint& at, bool twice)
{
    wxUIActionSimulator simulator;
    simulator.MouseMove(at);
    PumpFor(100ms);
    if (twice)
        simulator.MouseDblClick();
    else
        simulator.MouseClick();
    // Time for the click's handlers to run. A click expected to change nothing leaves no state to
    // poll for, so that check depends on this wait.
    PumpFor(300ms);
}

int RowStarting(CheckedListCtrl& list, const wxString& start)
{
    for (unsigned row = 0; row < list.GetItemCount(); ++row)
        if (list.GetItemText(row, 0).StartsWith(start))
            return static_cast<int>(row);
    // Callers cast the result to unsigned, so a missing row must be ruled out before it is used as
    // an index.
    return -1;
}

std::vector<wxString> SystemNames(const VolumeList& list)
{
    std::vector<wxString> names;
    for (const auto& entry : list)
        names.push_back(entry.SystemName);
    return names;
}

// Follows one dialog from its first display to the lists it leaves behind, including the question
// asked before a mounted pool loses its last members.
TEST_F(RealServiceEditing, RowsClicksAndTakingEveryMemberOfAMountedPool)
{
    PoolEditState state(static_cast<VP_POOL_HANDLE>(edited_));
    ASSERT_TRUE(state.InitialSettings.Valid);
    state.SyncSelectedVolumesWithPool();
    ASSERT_EQ(state.SelectedVolumes.size(), 3u);
    EXPECT_EQ(state.SelectedVolumes[2].DisplayedName, "EdD (error)");
    EXPECT_EQ(state.SelectedVolumes[2].SystemName, "");

    // The dialog works on the state's own list and set through the pointer and reference given
    // here, so the state must outlive it. It is created on the heap because it is shown without
    // blocking and goes away by itself after OK.
    auto* dialog = new AddVolumesDialog(nullptr, static_cast<VP_POOL_HANDLE>(edited_), &state.SelectedVolumes,
                                        state.PoolsToUnmount);
    dialog->Show();
    ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
    PumpFor(300ms);
    CheckedListCtrl& list = dialog->GetVolumesList();

    // Rows sorted by name, ignoring case.
    std::vector<wxString> texts;
    for (unsigned row = 0; row < list.GetItemCount(); ++row)
        texts.push_back(list.GetItemText(row, 0));
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end(),
                               [](const wxString& a, const wxString& b) { return a.CmpNoCase(b) < 0; }));
    // Red marks a volume that belongs to a pool, whichever pool that is. Members of the edited
    // pool are ticked and locked, those of another pool can be taken, and the damaged EdD is
    // locked but not red.
    const struct {
        const char* text;
        bool red, checked, enabled;
    } rows[] = {
        {"EdA (member of pool Edited on this machine)", true, true, false},
        {"EdB (member of pool Edited on this machine)", true, true, false},
        {"EdD (error)", false, true, false},
        {"FreeE", false, false, true},
        {"OthC1 (member of pool Other on this machine)", true, false, true},
        {"OthC2 (member of pool Other on this machine)", true, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const int row = RowStarting(list, r.text);
        ASSERT_GE(row, 0);
        const auto at = static_cast<unsigned>(row);
        EXPECT_EQ(list.GetItemText(at, 0), r.text);
        wxDataViewItemAttr attr;
        // GetItemText counts the text as column 0, while the store counts the check box first, so
        // the same text is column 1 here.
        const bool red = list.GetStore()->GetAttrByRow(at, 1, attr) && attr.HasColour() &&
                         attr.GetColour() == wxColour(255, 0, 0);
        EXPECT_EQ(red, r.red);
        EXPECT_EQ(list.IsChecked(at), r.checked);
        EXPECT_EQ(list.IsEnabled(at), r.enabled);
    }

    // A real click on a disabled box changes nothing; a double click on an
    // enabled row toggles it.
    const auto edA = static_cast<unsigned>(RowStarting(list, "EdA"));
    RealClick(CellCentre(list, edA, 0), false);
    EXPECT_TRUE(list.IsChecked(edA));
    const auto freeE = static_cast<unsigned>(RowStarting(list, "FreeE"));
    RealClick(CellCentre(list, freeE, 1), true);
    ASSERT_TRUE(PumpUntil([&] { return list.IsChecked(freeE); }));
    // Both members have to be ticked, because the confirmation expected below is about a pool
    // losing all of its members.
    for (const char* name : {"OthC1", "OthC2"}) {
        const auto row = static_cast<unsigned>(RowStarting(list, name));
        RealClick(CellCentre(list, row, 0), false);
        ASSERT_TRUE(PumpUntil([&] { return list.IsChecked(row); })) << name;
    }

    // Kept as a number because the dialog pointer must not be used once the window is destroyed.
    const wxWindowID id = dialog->GetId();
    // The answer is queued before the click, since the confirmation opens while OK is being
    // handled.
    script_.Then(DialogAnswer::Press("Yes"));
    ASSERT_TRUE(ClickWindow(dialog->FindWindow(wxID_OK)));
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindWindowById(id) == nullptr; }));
    // Two volumes taken from the same pool lead to one question, not two.
    ASSERT_EQ(script_.Dialogs().size(), 1u);
    EXPECT_EQ(script_.Last().title, "Pool Member Transfer Confirmation");
    EXPECT_EQ(Unwrapped(script_.Last().text),
              "You are about to remove all members from pool \"Other\". The pool will be "
              "dismounted and programs working with it will fail.\n\nAre you sure you "
              "want to continue?");
    EXPECT_EQ(state.PoolsToUnmount, (std::set<VP_POOL_HANDLE>{static_cast<VP_POOL_HANDLE>(other_)}));
    EXPECT_EQ(PoolStatus(other_), VP_POOL_MOUNTED); // only marked

    const auto path = [&](const char* name) { return VP::PathFromBytes(Volume(name)); };
    // Existing members keep their places and new ones follow in the order of the rows. The empty
    // name is the damaged EdD.
    EXPECT_EQ(
        SystemNames(state.SelectedVolumes),
        (std::vector<wxString>{path("EdA"), path("EdB"), "", path("FreeE"), path("OthC1"), path("OthC2")}));
    // New entries take the first palette colours no entry had; the damaged
    // member keeps its stored colour.
    const auto& palette = VP::DefaultColours;
    EXPECT_EQ(state.SelectedVolumes[2].Colour, palette[2]);
    // Entries hold palette[0], EdB's own colour and palette[2], so the new ones get 1, 3 and 4.
    // The colours OthC1 and OthC2 had in "Other", palette[0] and palette[1], are not carried over.
    EXPECT_EQ(state.SelectedVolumes[3].Colour, palette[1]);
    EXPECT_EQ(state.SelectedVolumes[4].Colour, palette[3]);
    EXPECT_EQ(state.SelectedVolumes[5].Colour, palette[4]);
}

TEST_F(RealServiceEditing, CheckingNothingNewEndsWithOkAndKeepsTheList)
{
    PoolEditState state(static_cast<VP_POOL_HANDLE>(edited_));
    ASSERT_TRUE(state.InitialSettings.Valid);
    state.SyncSelectedVolumesWithPool();
    // A copy, because the dialog is given a pointer to the original list.
    const VolumeList before = state.SelectedVolumes;
    AddVolumesDialog dialog(nullptr, static_cast<VP_POOL_HANDLE>(edited_), &state.SelectedVolumes,
                            state.PoolsToUnmount);
    // Queued first, as ShowModal does not return until the dialog has been answered.
    script_.Then(DialogAnswer::Press("OK"));
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(SystemNames(state.SelectedVolumes), SystemNames(before));
    for (std::size_t k = 0; k < before.size(); ++k)
        EXPECT_EQ(state.SelectedVolumes[k].Colour, before[k].Colour);
    EXPECT_TRUE(state.PoolsToUnmount.empty());
}

} // namespace
} // namespace VP_UI::testing
