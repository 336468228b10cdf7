// The edit pool dialog made by the program's own factory, driven from the
// main window under Xvfb with the real talvekd and kova and tmpfs members:
// a pool of two made with New Pool, then edited (Up and Down, Set Color,
// Remove, and the only member of another mounted pool taken, which
// dismounts that pool), and a mounted pool emptied by Remove. What the user
// sees is read from the controls; the outcome from the definition files, the
// mounts and the pool list.
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "child_program.h"
#include "vplib/vp_client.h"
#include "vplib/vp_colours.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vpui/controls/checked_list_ctrl.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/main_window/window_factory.h"
#include "vpui/pool_editing/add_volumes_dialog.h"
#include "vpui/pool_editing/edit_pool_dialog.h"
#include "vpui/pool_editing/general_page.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

// Steps taken one after another from a timer, inside whichever modal loop
// runs: each waits until its condition holds, then acts without waiting.
class Steps : private wxTimer {
  public:
    ~Steps() override { Stop(); }
    Steps& Then(std::string name, std::function<bool()> ready, std::function<void()> act = {})
    {
        steps_.push_back({std::move(name), std::move(ready), std::move(act)});
        return *this;
    }
    // Runs the loop until every step has acted; fails naming the step left waiting.
    void Run(std::chrono::milliseconds limit = 120s)
    {
        Start(20);
        const bool done = PumpUntil([&] { return steps_.empty(); }, limit);
        Stop();
        EXPECT_TRUE(done) << "waiting for: " << (steps_.empty() ? "" : steps_.front().name) << " (screenshot "
                          << TakeScreenshot("edit-pool-steps") << ")";
        steps_.clear();
    }

  private:
    struct Step {
        std::string name;
        std::function<bool()> ready;
        std::function<void()> act;
    };
    void Notify() override
    {
        if (steps_.empty() || !steps_.front().ready())
            return;
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (step.act)
            step.act();
    }
    std::deque<Step> steps_;
};

template <class Dialog> Dialog* Shown()
{
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<Dialog*>(window); dialog != nullptr && dialog->IsShownOnScreen())
            return dialog;
    return nullptr;
}

constexpr auto& ReadAll = talvek::testing::read_whole_file;

// The text of the first <tag> element of `xml` (attributes or not); "?"
// when there is none.
std::string Element(const std::string& xml, const std::string& tag)
{
    for (std::size_t at = xml.find("<" + tag); at != std::string::npos; at = xml.find("<" + tag, at + 1)) {
        const std::size_t after = at + 1 + tag.size();
        if (after >= xml.size() || (xml[after] != '>' && xml[after] != ' '))
            continue;
        const std::size_t start = xml.find('>', after), end = xml.find("</" + tag + ">", after);
        return start == std::string::npos || end == std::string::npos
                   ? "?"
                   : xml.substr(start + 1, end - start - 1);
    }
    return "?";
}

// A pool definition file as the tests compare it.
struct Definition {
    std::string strategy, secondary, automount, mountPoint;
    std::vector<std::string> members; // "path priority colour", in file order
};

Definition ReadDefinition(void* pool)
{
    Definition d;
    wxString path;
    if (!VP::svc_GetVPDPathForPool(pool, path))
        return d;
    const std::string xml = ReadAll(VP::BytesFromPath(path));
    d.strategy = Element(xml, "STRATEGY");
    d.secondary = Element(xml, "SECONDARY_STRATEGY");
    d.automount = Element(xml, "AUTOMOUNT_POOL");
    d.mountPoint = Element(xml, "POOL_MOUNT_POINT");
    for (std::size_t at = xml.find("<MEMBER "); at != std::string::npos; at = xml.find("<MEMBER ", at + 1)) {
        const std::string member = xml.substr(at, xml.find("</MEMBER>", at) - at);
        d.members.push_back(Element(member, "SUGGESTED_PATH") + " " + Element(member, "PRIORITY") + " " +
                            Element(member, "COLOUR"));
    }
    return d;
}

// Where the kernel has a pool file system mounted.
bool PoolMountedAt(const std::string& path)
{
    std::istringstream table(ReadAll("/proc/self/mountinfo"));
    for (std::string line; std::getline(table, line);)
        if (line.find(" " + path + " ") != std::string::npos &&
            line.find(" - fuse.kova ") != std::string::npos)
            return true;
    return false;
}

std::string Hex(const wxColour& colour)
{
    return colour.GetAsString(wxC2S_HTML_SYNTAX).Mid(1).utf8_string();
}

// Pool "P" keeps m3 only and is mounted; m1 and m2 are free volumes. Each
// volume holds a file of its own.
class RealEditPool : public RealPool {
  protected:
    void SetUp() override
    {
        RealPool::SetUp();
        if (HasFatalFailure())
            return;
        for (int i : {0, 1}) {
            void* m = members_[static_cast<std::size_t>(i)];
            ASSERT_TRUE(VP::svc_RemoveVolumeFromPool(&m, true)) << i;
        }
        members_.erase(members_.begin(), members_.begin() + 2);
        for (int i = 0; i < 3; ++i)
            Write(on(i, std::string(kMemberNames[i]) + ".txt"), kMemberNames[i]);
        ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
        frame = new MainWindowFrame(MakeApplicationWindowFactory());
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        ASSERT_TRUE(PumpUntil([&] { return list().GetItemIdForPool(pool_).IsOk(); }));
    }
    void TearDown() override
    {
        // The panel's threads end with it, before the service.
        DestroyTopLevelWindows();
        unsigned result = 0;
        if (media != nullptr && Status(media) == VP_POOL_MOUNTED) {
            EXPECT_TRUE(UnmountWhenFree(media, result)) << std::hex << result;
        }
        mounted_ = pool_ != nullptr && Status(pool_) == VP_POOL_MOUNTED;
        RealPool::TearDown();
    }
    MainWindowPanel& panel() { return frame->Panel(); }
    MainWindowPoolList& list() { return panel().PoolList(); }
    static unsigned Status(void* pool)
    {
        unsigned status = 0;
        return VP::svc_GetPoolStats(pool, nullptr, nullptr, &status) ? status : 0;
    }
    wxString Path(int i) const { return VP::PathFromBytes(volumes_.at(static_cast<std::size_t>(i))); }
    // The pool list's rows of a pool: its name and status, then its members.
    std::vector<wxString> Rows(void* pool)
    {
        const wxDataViewItem item = list().GetItemIdForPool(pool);
        if (!item.IsOk())
            return {};
        std::vector<wxString> rows{list().Model().Text(item, 0), list().Model().Text(item, 4)};
        for (const wxDataViewItem& member : list().Model().Members(item))
            rows.push_back(list().Model().Text(member, 0));
        return rows;
    }
    void Post(int menuId) { wxPostEvent(frame, wxCommandEvent(wxEVT_MENU, menuId)); }

    // Real input.
    static void Click(wxWindow* window) { EXPECT_TRUE(ClickWindow(window)); }
    static void ClickAt(const wxPoint& at)
    {
        wxUIActionSimulator mouse;
        mouse.MouseMove(at);
        mouse.MouseClick();
    }
    // The row of the volume mounted at `path`: names alone are not enough,
    // as tests running beside this one show volumes of the same names.
    static std::optional<unsigned> RowOf(AddVolumesDialog& dialog, const wxString& path)
    {
        const VolumeList& candidates = dialog.GetCandidates();
        for (unsigned row = 0; row < candidates.size() && row < dialog.GetVolumesList().GetItemCount(); ++row)
            if (candidates[row].SystemName == path)
                return row;
        return std::nullopt;
    }
    // Where a row's check box is on screen once it is in view (scrolled there
    // first) and has stayed there a while: the dialog sizes and centres itself
    // again once shown, and a click at a place seen before that lands on
    // another row.
    struct BoxPlace {
        wxPoint at;
        std::chrono::steady_clock::time_point since;
    };
    static bool BoxInView(AddVolumesDialog& dialog, const wxString& path, BoxPlace& place)
    {
        const std::optional<unsigned> row = RowOf(dialog, path);
        if (!row)
            return false;
        auto* view = static_cast<wxDataViewListCtrl*>(dialog.GetVolumesList().AsWindow());
        const wxDataViewItem item = view->RowToItem(static_cast<int>(*row));
        view->EnsureVisible(item);
        const wxRect r = view->GetItemRect(item, view->GetColumn(0));
        if (r.IsEmpty() || r.GetTop() < 0 || r.GetBottom() >= view->GetMainWindow()->GetClientSize().y)
            return false;
        const wxPoint at = view->GetMainWindow()->ClientToScreen(r.GetPosition() + r.GetSize() / 2);
        const auto now = std::chrono::steady_clock::now();
        if (at != place.at) {
            place = {at, now};
            return false;
        }
        return now - place.since >= 300ms;
    }
    static bool BoxChecked(AddVolumesDialog& dialog, const wxString& path)
    {
        const std::optional<unsigned> row = RowOf(dialog, path);
        return row && dialog.GetVolumesList().IsChecked(*row);
    }
    // Steps that tick the boxes of the members `indexes` in the shown Add
    // Volumes dialog and press its OK.
    void AddVolumes(Steps& steps, std::initializer_list<int> indexes)
    {
        for (const int index : indexes) {
            const wxString path = Path(index);
            auto place = std::make_shared<BoxPlace>();
            steps.Then(
                "the box of " + path.utf8_string(),
                [=] {
                    auto* dialog = Shown<AddVolumesDialog>();
                    return dialog != nullptr && BoxInView(*dialog, path, *place);
                },
                [=] { ClickAt(place->at); });
            steps.Then(path.utf8_string() + " ticked", [=] {
                auto* dialog = Shown<AddVolumesDialog>();
                return dialog != nullptr && BoxChecked(*dialog, path);
            });
        }
        steps.Then(
            "OK", [] { return Shown<AddVolumesDialog>() != nullptr; },
            [] { Click(Shown<AddVolumesDialog>()->FindWindow(wxID_OK)); });
    }
    // The rows of the dialog's member list: "name priority".
    static std::vector<std::string> MemberRows(EditPoolDialog& dialog)
    {
        std::vector<std::string> rows;
        const wxListView& members = *dialog.General().Members;
        for (long row = 0; row < members.GetItemCount(); ++row)
            rows.push_back((members.GetItemText(row, 0) + " " + members.GetItemText(row, 2)).utf8_string());
        return rows;
    }
    // A real click in the middle of the shown dialog's member row `row`.
    static void ClickMemberRow(long row)
    {
        wxListView& members = *Shown<EditPoolDialog>()->General().Members;
        wxRect rect;
        EXPECT_TRUE(members.GetItemRect(row, rect));
        ClickAt(members.ClientToScreen(rect.GetPosition() + rect.GetSize() / 2));
    }
    static bool RowsAre(const std::vector<std::string>& rows)
    {
        EditPoolDialog* dialog = Shown<EditPoolDialog>();
        return dialog != nullptr && Shown<AddVolumesDialog>() == nullptr && MemberRows(*dialog) == rows;
    }

    MainWindowFrame* frame = nullptr;
    void* media = nullptr;
};

TEST_F(RealEditPool, ANewPoolOfTwoIsEditedAndTakesTheOnlyMemberOfAMountedPool)
{
    const auto& palette = VP::DefaultColours;
    ModalScript script(std::chrono::minutes(3)); // the edit dialog stays open while steps run
    wxUIActionSimulator keys;

    // New Pool: the name typed, m1 and m2 added, OK.
    script.Then(DialogAnswer::Run([](wxDialog&) {})).Then(DialogAnswer::Run([](wxDialog&) {}));
    Steps create;
    create
        .Then(
            "the new pool's dialog", [] { return Shown<EditPoolDialog>() != nullptr; },
            [&] {
                wxTextCtrl* name = Shown<EditPoolDialog>()->General().Name;
                EXPECT_EQ(name->GetValue(), "My Pool");
                name->SetFocus();
                keys.MouseMove(name->GetScreenRect().GetBottomRight() - wxPoint(4, 4));
            })
        .Then(
            "the name field focused",
            [] { return wxWindow::FindFocus() == Shown<EditPoolDialog>()->General().Name; },
            [&] {
                Shown<EditPoolDialog>()->General().Name->SelectAll();
                keys.Text("Media");
            })
        .Then(
            "the name typed", [] { return Shown<EditPoolDialog>()->General().Name->GetValue() == "Media"; },
            [&] {
                GeneralPage& page = Shown<EditPoolDialog>()->General();
                EXPECT_EQ(page.MountLocation->GetValue(), VP::OSXMountPointPrefix() + "Media");
                Click(page.Add);
            });
    AddVolumes(create, {0, 1});
    create.Then(
        "m1 and m2 listed",
        [] {
            return RowsAre({"m1 1", "m2 2"});
        },
        [] { Click(Shown<EditPoolDialog>()->FindWindow(wxID_OK)); });
    create.Then("the dialog closed", [] { return Shown<EditPoolDialog>() == nullptr; });
    Post(MainWindowFrame::kNew);
    create.Run();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(script.AnswersLeft(), 0u);

    media = list().GetSelectedPool();
    ASSERT_NE(media, nullptr);
    ASSERT_NE(media, pool_);
    const std::string mediaMount = root_.join("Volumes/Media");
    Definition made = ReadDefinition(media);
    EXPECT_EQ(made.members, (std::vector<std::string>{Path(0).utf8_string() + " 1 " + Hex(palette[0]),
                                                      Path(1).utf8_string() + " 2 " + Hex(palette[1])}));
    EXPECT_EQ(made.strategy, "1");
    EXPECT_EQ(made.secondary, "0");
    EXPECT_EQ(made.automount, "0");
    EXPECT_EQ(made.mountPoint, mediaMount);
    // Mounted from the main window as a user would.
    if (Status(media) != VP_POOL_MOUNTED)
        Post(MainWindowFrame::kMount);
    ASSERT_TRUE(PumpUntil([&] { return !panel().MountRunning() && Status(media) == VP_POOL_MOUNTED; }, 60s))
        << service_->Output();
    EXPECT_TRUE(PoolMountedAt(mediaMount));
    ASSERT_TRUE(PumpUntil([&] { return Rows(media).size() == 4 && Rows(media)[1] == "Mounted"; }));
    EXPECT_EQ(Rows(media), (std::vector<wxString>{"Media", "Mounted", "m1", "m2"}));
    EXPECT_TRUE(std::filesystem::exists(mediaMount + "/m1.txt"));
    EXPECT_TRUE(HiddenOnDesktop(volumes_[0]));

    // Edit from m2's row (its properties): Up, Set Color, Add m3 from P,
    // Down on m1, Remove m1, OK.
    const wxColour chosen(0x12, 0x34, 0x56);
    script.Then(DialogAnswer::Run([](wxDialog&) {}))
        .Then(DialogAnswer::ChooseColour(chosen))
        .Then(DialogAnswer::Run([](wxDialog&) {}))
        .Then(DialogAnswer::Press("Yes"))  // P loses its every member
        .Then(DialogAnswer::Press("Yes"))  // Remove's question
        .Then(DialogAnswer::Press("Yes")); // the change of members
    Steps edit;
    edit.Then(
            "the dialog on m2", [] { return Shown<EditPoolDialog>() != nullptr; },
            [] {
                GeneralPage& page = Shown<EditPoolDialog>()->General();
                EXPECT_EQ(page.Name->GetValue(), "Media");
                EXPECT_EQ(page.Members->GetFirstSelected(), 1);
                Click(page.Up);
            })
        .Then(
            "m2 up",
            [] {
                return RowsAre({"m2 1", "m1 2"});
            },
            [] {
                GeneralPage& page = Shown<EditPoolDialog>()->General();
                EXPECT_EQ(page.Members->GetFirstSelected(), 0);
                Click(page.SetColour);
            })
        .Then(
            "m2 recoloured",
            [&] { return Shown<EditPoolDialog>()->State().SelectedVolumes[0].Colour == chosen; },
            [] { Click(Shown<EditPoolDialog>()->General().Add); });
    AddVolumes(edit, {2});
    edit.Then(
            "m3 listed",
            [] {
                return RowsAre({"m2 1", "m1 2", "m3 3"});
            },
            [] { ClickMemberRow(1); })
        .Then(
            "m1 clicked",
            [] {
                GeneralPage& page = Shown<EditPoolDialog>()->General();
                return page.Members->GetFirstSelected() == 1 && page.Down->IsEnabled();
            },
            [] { Click(Shown<EditPoolDialog>()->General().Down); })
        .Then(
            "m1 down",
            [] {
                return RowsAre({"m2 1", "m3 2", "m1 3"});
            },
            [] {
                GeneralPage& page = Shown<EditPoolDialog>()->General();
                EXPECT_EQ(page.Members->GetFirstSelected(), 2);
                Click(page.Remove);
            })
        .Then(
            "m1 removed",
            [] {
                return RowsAre({"m2 1", "m3 2"});
            },
            [] { Click(Shown<EditPoolDialog>()->FindWindow(wxID_OK)); })
        .Then("the dialog closed", [] { return Shown<EditPoolDialog>() == nullptr; });
    // The row is taken, selected and asked for its properties in one turn of
    // the loop, so that no rebuild comes between.
    list().CallAfter([&] {
        list().FakeItemMouseSelection(list().Model().Members(list().GetItemIdForPool(media)).at(1));
        wxCommandEvent properties(wxEVT_MENU, MainWindowPoolList::kProperties);
        list().GetEventHandler()->ProcessEvent(properties);
    });
    edit.Run();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(script.AnswersLeft(), 0u);
    const std::vector<DialogRecord>& seen = script.Dialogs();
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[5].title, "Pool Member Transfer Confirmation");
    EXPECT_EQ(seen[6].title, "Confirm Removal");
    EXPECT_EQ(seen[7].title, "Confirm Changes");
    EXPECT_EQ(seen[7].text,
              "Changing pool members will affect the behavior of the pool you are modifying.\n\n"
              "Are you sure you want to save the changes?");

    // P was dismounted by the main window and holds nothing now.
    ASSERT_TRUE(
        PumpUntil([&] { return !panel().MountRunning() && Status(pool_) == VP_POOL_NOT_MOUNTED; }, 60s))
        << service_->Output();
    EXPECT_FALSE(PoolMountedAt(in_pool("")));
    unsigned count = 99;
    EXPECT_TRUE(VP::svc_GetNumberOfMembersInPool(pool_, count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(ReadDefinition(pool_).members.empty());

    const Definition edited = ReadDefinition(media);
    EXPECT_EQ(edited.members, (std::vector<std::string>{Path(1).utf8_string() + " 1 " + Hex(chosen),
                                                        Path(2).utf8_string() + " 2 " + Hex(palette[1])}));
    EXPECT_EQ(edited.strategy, "1");
    EXPECT_EQ(edited.secondary, "0");
    EXPECT_EQ(edited.automount, "0");
    EXPECT_EQ(edited.mountPoint, mediaMount);
    // The pool still mounted shows m3's files and not m1's; m1 is shown on
    // the desktop again with its files, m3 is hidden as a member.
    EXPECT_TRUE(PoolMountedAt(mediaMount));
    EXPECT_EQ(Status(media), VP_POOL_MOUNTED);
    EXPECT_TRUE(PumpUntil([&] { return std::filesystem::exists(mediaMount + "/m3.txt"); }, 30s));
    EXPECT_TRUE(std::filesystem::exists(mediaMount + "/m2.txt"));
    EXPECT_FALSE(std::filesystem::exists(mediaMount + "/m1.txt"));
    EXPECT_FALSE(HiddenOnDesktop(volumes_[0]));
    EXPECT_EQ(ReadAll(on(0, "m1.txt")), "m1");
    EXPECT_TRUE(HiddenOnDesktop(volumes_[2]));
    EXPECT_TRUE(PumpUntil([&] {
        return Rows(media) == std::vector<wxString>{"Media", "Mounted", "m2", "m3"} &&
               Rows(pool_) == std::vector<wxString>{"P", "Not mounted"};
    })) << Rows(media).size()
        << " " << Rows(pool_).size();
}

TEST_F(RealEditPool, EveryMemberOfAMountedPoolRemovedDismountsItWithoutAnError)
{
    // m3 as the tools leave a pool's last member: priority 1, a colour.
    ASSERT_TRUE(VP::svc_SetVolumePriority(members_.at(0), 1));
    ASSERT_TRUE(VP::svc_SetVolumeColour(members_.at(0), Hex(VP::DefaultColours[0])));
    ModalScript script(std::chrono::minutes(2));
    script.Then(DialogAnswer::Run([](wxDialog&) {}))
        .Then(DialogAnswer::Press("Yes"))  // Remove's question
        .Then(DialogAnswer::Press("Yes")); // the pool will be dismounted
    Steps edit;
    edit.Then(
            "the dialog on P",
            [] {
                EditPoolDialog* dialog = Shown<EditPoolDialog>();
                return dialog != nullptr && MemberRows(*dialog).size() == 1 &&
                       MemberRows(*dialog)[0].rfind("m3 ", 0) == 0;
            },
            [] { ClickMemberRow(0); })
        .Then(
            "m3 clicked",
            [] {
                GeneralPage& page = Shown<EditPoolDialog>()->General();
                return page.Members->GetFirstSelected() == 0 && page.Remove->IsEnabled();
            },
            [] { Click(Shown<EditPoolDialog>()->General().Remove); })
        .Then(
            "m3 removed", [] { return RowsAre({}); },
            [] { Click(Shown<EditPoolDialog>()->FindWindow(wxID_OK)); })
        .Then("the dialog closed", [] { return Shown<EditPoolDialog>() == nullptr; });
    list().CallAfter([&] {
        list().FakeItemMouseSelection(list().Model().Members(list().GetItemIdForPool(pool_)).at(0));
        wxCommandEvent properties(wxEVT_MENU, MainWindowPoolList::kProperties);
        list().GetEventHandler()->ProcessEvent(properties);
    });
    edit.Run();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(
        PumpUntil([&] { return !panel().MountRunning() && Status(pool_) == VP_POOL_NOT_MOUNTED; }, 60s))
        << service_->Output();
    EXPECT_FALSE(PoolMountedAt(in_pool("")));
    EXPECT_FALSE(HiddenOnDesktop(volumes_[2]));
    EXPECT_TRUE(ReadDefinition(pool_).members.empty());
    // Only the two questions: no error box about the dismount.
    const std::vector<DialogRecord>& seen = script.Dialogs();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].title, "Confirm Removal");
    EXPECT_EQ(seen[2].title, "Confirm Changes");
    EXPECT_EQ(seen[2].text, "The pool will be dismounted because all pool members have been removed.\n\n"
                            "Are you sure you want to save the changes?");
    EXPECT_TRUE(PumpUntil([&] { return Rows(pool_) == std::vector<wxString>{"P", "Not mounted"}; }));
}

} // namespace
} // namespace VP_UI::testing
