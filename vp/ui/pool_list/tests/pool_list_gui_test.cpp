// The pool list on a real display against the fake service: rows and their
// order, the context menus as a user sees them after a right-click, keys,
// double clicks, refreshes, the service being down, and the member
// commands' failures.
#include <wx/dialog.h>

#include <algorithm>

#include "pool_list_support.h"
#include "vplib/vp_text_forms.h"
#include "vpui_testing/fake_service.h"

namespace VP_UI::testing {
namespace {

// Drives the pool list with real clicks, keys and posted menu events, then checks the model's
// rows, the fake service's state and what the recording owner was told. FakePoolList fills the
// service with four pools before it shows the list, so a test that later changes a pool or member
// directly calls RefreshList before it looks at the rows. Where a command opens a dialog, its
// answer is queued in script_ beforehand. Expected sizes go through the library's own formatter,
// so no unit format is written into the tests.
std::string Size(std::uint64_t bytes)
{
    return VP::GetSpecConformantHumanReadableSize(bytes).ToStdString();
}

// A member as the tests describe it.
struct MemberSpec {
    std::string mountPoint; // empty: offline
    unsigned priority;
    std::string name;
    // The name the row shows for an offline member: beta's third reads "b-gone" with the status
    // "Missing".
    std::string suggestedName;
    std::uint64_t total;
    std::uint64_t used;
};

// With the default sizes of 0 the row shows N/A in its three size columns.
MemberSpec Online(const char* mountPoint, unsigned priority, const char* name, std::uint64_t total = 0,
                  std::uint64_t used = 0)
{
    return MemberSpec{mountPoint, priority, name, "", total, used};
}

MemberSpec Offline(unsigned priority, const char* suggestedName)
{
    return MemberSpec{"", priority, "", suggestedName, 0, 0};
}

// Adds the pool first, since names and sizes are set through the member handles that exist only
// afterwards. Member k of the fake is members[k], whatever its priority. In these tests status 1
// shows as Mounted and 2 as Not mounted.
void* AddPool(FakeService& fake, const std::string& name, unsigned status,
              const std::vector<MemberSpec>& members)
{
    FakePool pool{name, "/Volumes/" + name, status, {}};
    for (const MemberSpec& member : members)
        pool.members.push_back(FakeMember{member.mountPoint, 1, member.priority});
    void* handle = fake.AddPool(pool);
    for (std::size_t k = 0; k < members.size(); ++k) {
        fake.SetMemberNames(fake.Member(handle, k), members[k].name, members[k].suggestedName);
        fake.SetMemberSize(fake.Member(handle, k), members[k].total, members[k].used);
    }
    return handle;
}

// Only queues a copy of the event: the command runs when the test next pumps, so callers wait with
// PumpUntil for its effect.
void PostMenu(wxWindow* list, int id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    wxPostEvent(list, event);
}

class FakePoolList : public PoolListWindow {
  protected:
    void SetUp() override
    {
        // With no service running, ShowList would bring up the error box that the last test
        // expects; a failure here skips the test body.
        ASSERT_TRUE(fake.Started());
        // The service's order: beta, Alpha, alpha, gamma.
        beta = AddPool(
            fake, "beta", 2,
            {Online("/V/b2", 2, "b-two", 1000, 425), Online("/V/b1", 1, "b-one"), Offline(3, "b-gone")});
        // Alpha and alpha differ only in case. The list shows alpha first although the service has
        // it after Alpha.
        Alpha = AddPool(fake, "Alpha", 1, {Online("/V/a1", 1, "a-one"), Online("/V/a2", 2, "a-two")});
        alpha = AddPool(fake, "alpha", 2, {Online("/V/x", 1, "x")});
        gamma = AddPool(fake, "gamma", 1, {Online("/V/g", 1, "g")});
        // With the busy flag below, this gives gamma the menu with Cancel Ambiguity Check on and
        // Dismount and Edit off. The report path names no file, which the report command's test
        // relies on.
        fake.SetPoolAmbiguityStatus(gamma, 4, "/nonexistent/report");
        fake.SetPoolBusy(gamma, 1);
        ShowList();
    }
    wxDataViewItem PoolRow(void* pool) { return list->GetItemIdForPool(pool); }
    // `place` counts by ascending priority, while fake.Member counts in the service's order. For
    // beta the two differ: MemberRow(beta, 0) is b-one, but fake.Member(beta, 0) is b-two. `place`
    // must be below the pool's member count, as nothing checks it.
    wxDataViewItem MemberRow(void* pool, std::size_t place)
    {
        return list->Model().Members(PoolRow(pool))[place];
    }
    void ExpandAll()
    {
        for (void* pool : {beta, Alpha, alpha, gamma})
            list->Expand(PoolRow(pool));
        // Gives the control time to lay out the opened rows before a test asks where they are.
        PumpFor(100ms);
    }

    FakeService fake;
    void* beta = nullptr;
    void* Alpha = nullptr;
    void* alpha = nullptr;
    void* gamma = nullptr;
};

TEST_F(FakePoolList, ShowsPoolsSortedAndMembersByPriority)
{
    // beta's members come from the service as priorities 2, 1, 3 and show as 1, 2, 3. Only b-two
    // has a size, so the pool's figures equal its own: 425 of 1000 used is 42.5 %, leaving 575.
    EXPECT_EQ(Rows(true), (std::vector<std::string>{
                              "alpha | N/A | N/A | N/A | Not mounted",
                              "  x | N/A | N/A | N/A | Online",
                              "Alpha | N/A | N/A | N/A | Mounted",
                              "  a-one | N/A | N/A | N/A | Online",
                              "  a-two | N/A | N/A | N/A | Online",
                              "beta | " + Size(1000) + " | 42.5 % | " + Size(575) + " | Not mounted",
                              "  b-one | N/A | N/A | N/A | Online",
                              "  b-two | " + Size(1000) + " | 42.5 % | " + Size(575) + " | Online",
                              "  b-gone | N/A | N/A | N/A | Missing",
                              "gamma | N/A | N/A | N/A | Optimization in progress",
                              "  g | N/A | N/A | N/A | Online",
                          }));
    // A missing member turns its row and its pool's red.
    PoolListModel& model = list->Model();
    EXPECT_TRUE(model.IsWarning(PoolRow(beta)));
    EXPECT_TRUE(model.IsWarning(MemberRow(beta, 2)));
    EXPECT_FALSE(model.IsWarning(MemberRow(beta, 0)));
    EXPECT_FALSE(model.IsWarning(PoolRow(Alpha)));
    // The first pool is selected and reported once.
    EXPECT_EQ(owner.selected, (std::vector<void*>{alpha}));
    EXPECT_EQ(list->GetSelectedPool(), alpha);

    // An ambiguity found shows in the name, in red, and sorts with it.
    fake.SetPoolAmbiguityStatus(Alpha, 2, "");
    fake.SetPoolAmbiguityStatus(alpha, 3, "");
    list->RefreshList();
    // alpha keeps row 0 and Alpha row 2, with x between them. The place goes by the pool's own
    // name: by the added text, "Ambiguities" would come before "Error".
    EXPECT_EQ(Rows()[0], "alpha - Error checking ambiguities");
    EXPECT_EQ(Rows()[2], "Alpha - Ambiguities found");
    EXPECT_TRUE(model.IsWarning(PoolRow(Alpha)));
}

TEST_F(FakePoolList, RightClickShowsTheMenuOfTheRow)
{
    ExpandAll();
    // MenuAt closes each menu with Escape, so no command runs. alpha is not mounted: it gets Mount
    // and Delete, but neither the ambiguity check nor Explore.
    EXPECT_EQ(MenuAt(RowCentre(PoolRow(alpha))),
              (std::vector<std::string>{"Mount", "Show the Last Ambiguity Report (off)", "-", "Edit...",
                                        "Delete", "-", "Export..."}));
    // Mounted, so Dismount takes the place of Mount, and Delete is absent. The report item is off
    // because no report was recorded.
    EXPECT_EQ(
        MenuAt(RowCentre(PoolRow(Alpha))),
        (std::vector<std::string>{"Dismount", "Check for Ambiguities", "Show the Last Ambiguity Report (off)",
                                  "-", "Edit...", "Explore...", "-", "Export..."}));
    EXPECT_EQ(owner.selected.back(), Alpha); // the clicked row is selected and reported
    EXPECT_EQ(list->GetSelectedPool(), Alpha);
    // Busy, under analysis, with a report recorded.
    EXPECT_EQ(MenuAt(RowCentre(PoolRow(gamma))),
              (std::vector<std::string>{"Dismount (off)", "Cancel Ambiguity Check",
                                        "Show the Last Ambiguity Report", "-", "Edit... (off)", "Explore...",
                                        "-", "Export..."}));
    // The member's place decides the priority items: the first has no Raise, the last no Lower,
    // and the middle one has both.
    EXPECT_EQ(MenuAt(RowCentre(MemberRow(beta, 0))),
              (std::vector<std::string>{"Lower Priority", "Properties...", "-", "Remove"}));
    EXPECT_EQ(list->GetSelectedPool(), beta);
    EXPECT_EQ(MenuAt(RowCentre(MemberRow(beta, 1))),
              (std::vector<std::string>{"Raise Priority", "Lower Priority", "Properties...", "-", "Remove"}));
    // A missing member can still be moved and removed.
    EXPECT_EQ(MenuAt(RowCentre(MemberRow(beta, 2))),
              (std::vector<std::string>{"Raise Priority", "Properties...", "-", "Remove"}));
    // Alpha is mounted, so its members have no Remove.
    EXPECT_EQ(MenuAt(RowCentre(MemberRow(Alpha, 0))),
              (std::vector<std::string>{"Lower Priority", "Properties..."}));
    EXPECT_EQ(MenuAt(EmptyArea()), (std::vector<std::string>{"New...", "Import...", "-", "Settings..."}));
}

TEST_F(FakePoolList, MenuCommandsGoToTheOwner)
{
    list->SelectPool(Alpha);
    // The ids are posted straight to the list, so Mount and Delete reach the owner although a
    // mounted pool's menu lacks them. Mount and Dismount both arrive as OnMountPool, hence "Mount"
    // twice.
    const std::pair<int, const char*> cases[] = {
        {MainWindowPoolList::kNewPool, "New"},
        {MainWindowPoolList::kImportPool, "Import"},
        {MainWindowPoolList::kSettings, "Settings 0"},
        {MainWindowPoolList::kMount, "Mount"},
        {MainWindowPoolList::kDismount, "Mount"},
        {MainWindowPoolList::kEdit, "Edit"},
        {MainWindowPoolList::kDelete, "Delete"},
        {MainWindowPoolList::kExport, "Export"},
        {MainWindowPoolList::kExplore, "Explore"},
        {MainWindowPoolList::kCheckAmbiguities, "Start analysis"},
        {MainWindowPoolList::kCancelAmbiguityCheck, "Stop analysis"}};
    for (const auto& [id, command] : cases) {
        // Emptied each time, so the wait ends on this command's own record and the comparison also
        // catches a command sent twice.
        owner.commands.clear();
        PostMenu(list, id);
        ASSERT_TRUE(PumpUntil([&] { return !owner.commands.empty(); })) << command;
        EXPECT_EQ(owner.commands, (std::vector<std::string>{command}));
    }
    // The last report is looked for before anything opens it.
    script_.Then(DialogAnswer::Press("OK"));
    // gamma has a report path recorded but no file behind it, so the command ends in a message
    // box.
    list->SelectPool(gamma);
    PostMenu(list, MainWindowPoolList::kAmbiguityReport);
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    EXPECT_EQ(script_.Last().text, "Could not find the last ambiguity report file.");
}

TEST_F(FakePoolList, KeysMoveWithinOneLevelAndReturnToggles)
{
    ExpandAll();
    list->FakeItemMouseSelection(MemberRow(beta, 1));
    // Drops the reports made so far; what follows counts only those caused by keys.
    owner.selected.clear();
    Key(WXK_UP);
    EXPECT_EQ(list->GetSelection(), MemberRow(beta, 0));
    Key(WXK_UP); // the first member stays
    EXPECT_EQ(list->GetSelection(), MemberRow(beta, 0));
    for (int k = 0; k < 3; ++k)
        Key(WXK_DOWN);
    EXPECT_EQ(list->GetSelection(), MemberRow(beta, 2));
    // Five key presses but three reports: Up to b-one, then Down to b-two and to b-gone. The Up at
    // the first member and the last Down move nothing and report nothing.
    EXPECT_EQ(owner.selected, (std::vector<void*>{beta, beta, beta}));

    list->FakeItemMouseSelection(PoolRow(alpha));
    Key(WXK_UP);
    EXPECT_EQ(list->GetSelection(), PoolRow(alpha));
    Key(WXK_DOWN); // past alpha's expanded member, to the next pool
    EXPECT_EQ(list->GetSelection(), PoolRow(Alpha));
    EXPECT_EQ(owner.selected.back(), Alpha);
    // Open since ExpandAll, so the first toggle below closes it and the second opens it again.
    EXPECT_TRUE(list->IsExpanded(PoolRow(Alpha)));
    Key(WXK_RETURN);
    EXPECT_FALSE(list->IsExpanded(PoolRow(Alpha)));
    Key(WXK_SPACE);
    EXPECT_TRUE(list->IsExpanded(PoolRow(Alpha)));
    EXPECT_EQ(list->GetSelection(), PoolRow(Alpha));
    EXPECT_TRUE(owner.commands.empty()); // Return activates nothing
}

TEST_F(FakePoolList, DoubleClickOnAMemberEditsWithTheHighlight)
{
    ExpandAll();
    // A double click on a pool row sends the owner no command; only the member row below does.
    Click(RowCentre(PoolRow(Alpha)), wxMOUSE_BTN_LEFT, true);
    EXPECT_TRUE(owner.commands.empty());
    Click(RowCentre(MemberRow(Alpha, 1)), wxMOUSE_BTN_LEFT, true);
    ASSERT_TRUE(PumpUntil([&] { return !owner.commands.empty(); }));
    EXPECT_EQ(owner.commands, (std::vector<std::string>{"Edit member"}));
    // A zero-based place in priority order: a-two is Alpha's second member.
    EXPECT_EQ(list->GetSelectedMemberIndex(), 1u);
    EXPECT_EQ(owner.selected.back(), Alpha);
}

TEST_F(FakePoolList, RefreshKeepsExpansionAndSelectionAndReportsOnce)
{
    list->Expand(PoolRow(beta));
    PumpFor(50ms);
    Click(RowCentre(MemberRow(beta, 1)));
    ASSERT_EQ(list->GetSelection(), MemberRow(beta, 1));
    // Kept from before the refresh, to show that the rebuilt list still uses the same item for the
    // pool.
    const wxDataViewItem betaRow = PoolRow(beta);
    owner.selected.clear();
    // This is b-one, second in the service's order but first by priority, so its new status is
    // read from MemberRow(beta, 0) below.
    fake.SetMemberStatus(fake.Member(beta, 1), 2);
    list->RefreshList();
    PumpFor(100ms);
    EXPECT_EQ(PoolRow(beta), betaRow); // the same row, not a new one
    EXPECT_TRUE(list->IsExpanded(betaRow));
    EXPECT_FALSE(list->IsExpanded(PoolRow(Alpha)));
    EXPECT_EQ(list->GetSelection(), betaRow); // a member gives way to its pool
    // Cleared after the click, so this one entry is the refresh's own report.
    EXPECT_EQ(owner.selected, (std::vector<void*>{beta}));
    EXPECT_EQ(list->Model().Text(MemberRow(beta, 0), 4), "Missing");
}

TEST_F(FakePoolList, FailedSecondPriorityWriteRestoresTheFirst)
{
    void* one = fake.Member(beta, 1);
    void* two = fake.Member(beta, 0);
    // Only b-one's write fails. Raising b-two gives it priority 1; if that stayed while b-one
    // could not move to 2, both would hold 1. The test therefore expects b-two back at 2.
    fake.Fail("SetMemberPriority", one);
    list->Expand(PoolRow(beta));
    list->FakeItemMouseSelection(MemberRow(beta, 1)); // b-two, priority 2
    script_.Then(DialogAnswer::Press("OK"));
    PostMenu(list, MainWindowPoolList::kRaisePriority);
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    // Pumps on after the answer, so that a second error box would have time to appear and spoil
    // the count below.
    PumpFor(100ms);
    EXPECT_EQ(script_.Dialogs().size(), 1u);
    EXPECT_EQ(script_.Last().text, "Error performing operation.");
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(fake.MemberPriority(one), 1u);
    EXPECT_EQ(fake.MemberPriority(two), 2u);
    // Row 6 is beta's first member: alpha, x, Alpha, a-one, a-two and beta fill rows 0 to 5.
    EXPECT_EQ(Rows()[6], "  b-one");
}

TEST_F(FakePoolList, RaiseAndLowerSwapWithTheNeighbourAndTellAMountedPool)
{
    list->Expand(PoolRow(Alpha));
    list->FakeItemMouseSelection(MemberRow(Alpha, 1));
    PostMenu(list, MainWindowPoolList::kRaisePriority);
    ASSERT_TRUE(PumpUntil([&] { return fake.MemberPriority(fake.Member(Alpha, 1)) == 1; }));
    EXPECT_EQ(fake.MemberPriority(fake.Member(Alpha, 0)), 2u);
    // Alpha is mounted, so the swap is followed by one driver update for the whole pool, not one
    // for each member written.
    EXPECT_EQ(fake.DriverUpdates(), (std::vector<void*>{Alpha}));
    // Row 3 is Alpha's first member, and the list has reordered it without a RefreshList from the
    // test.
    EXPECT_EQ(Rows()[3], "  a-two");
    list->Expand(PoolRow(beta));
    list->FakeItemMouseSelection(MemberRow(beta, 0));
    PostMenu(list, MainWindowPoolList::kLowerPriority);
    // b-one goes from 1 to 2 and its neighbour b-two from 2 to 1.
    ASSERT_TRUE(PumpUntil([&] { return fake.MemberPriority(fake.Member(beta, 1)) == 2; }));
    EXPECT_EQ(fake.MemberPriority(fake.Member(beta, 0)), 1u);
    // Still the single update from Alpha.
    EXPECT_EQ(fake.DriverUpdates().size(), 1u); // beta is not mounted
}

TEST_F(FakePoolList, RaisingAMemberOfPriorityZeroWritesNothing)
{
    // Members added without priorities hold 0; one place up would wrap.
    void* pool = AddPool(fake, "zero", 2, {Online("/V/z1", 0, "z1"), Online("/V/z2", 0, "z2")});
    // The pool was added after the list was shown, so it has no row until this refresh.
    list->RefreshList();
    list->Expand(PoolRow(pool));
    // Equal priorities keep the service's order, so place 1 is z2. It has a neighbour above, yet 0
    // - 1 in unsigned arithmetic would be the largest value, not a higher place.
    list->FakeItemMouseSelection(MemberRow(pool, 1));
    script_.Then(DialogAnswer::Press("OK"));
    PostMenu(list, MainWindowPoolList::kRaisePriority);
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    EXPECT_EQ(script_.Last().text, "Error performing operation.");
    EXPECT_EQ(fake.MemberPriority(fake.Member(pool, 0)), 0u);
    EXPECT_EQ(fake.MemberPriority(fake.Member(pool, 1)), 0u);
}

TEST_F(FakePoolList, RemovalRenumbersPastAFailureAndReportsOnce)
{
    void* pool = AddPool(fake, "delta", 2,
                         {Online("/V/d1", 1, "d1"), Online("/V/d2", 2, "d2"), Online("/V/d3", 3, "d3"),
                          Online("/V/d4", 4, "d4")});
    // Both handles are taken before the removal, which shifts the indexes of the members behind
    // d2.
    void* d3 = fake.Member(pool, 2);
    void* d4 = fake.Member(pool, 3);
    // With d2 gone, d1 stays at 1, d3 is due for 2 and fails, and d4 is due for 3. d4 ending at 3
    // shows that the renumbering went on after the failure.
    fake.Fail("SetMemberPriority", d3);
    list->RefreshList();
    list->Expand(PoolRow(pool));
    list->FakeItemMouseSelection(MemberRow(pool, 1));
    // Answers are used in the order the dialogs come: Yes to the question, OK to the single error
    // box.
    script_.Then(DialogAnswer::Press("Yes")).Then(DialogAnswer::Press("OK"));
    PostMenu(list, MainWindowPoolList::kRemove);
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    PumpFor(100ms);
    ASSERT_EQ(script_.Dialogs().size(), 2u);
    EXPECT_EQ(script_.Dialogs()[0].title, "Confirm Removal");
    EXPECT_EQ(script_.Dialogs()[0].text, "You will lose all settings for the volume if you remove it from "
                                         "the pool.\n\nDo you want to continue?");
    EXPECT_EQ(script_.Dialogs()[1].text, "Error performing operation.");
    EXPECT_EQ(fake.Members(pool).size(), 3u);
    EXPECT_EQ(fake.MemberPriority(d4), 3u);
    // The analysis update is sent once, even though a renumbering write failed.
    EXPECT_EQ(owner.commands, (std::vector<std::string>{"Update analysis"}));
    // The list shows what the service holds.
    std::vector<std::string> rows = Rows();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "  d2"), 0);
}

TEST_F(FakePoolList, AMemberCommandGoesToItsMemberThoughTheListWasRebuiltMeanwhile)
{
    ExpandAll();
    // Properties chosen in b-two's menu after a rebuild (a timer's, a mount's
    // end) gave the member row's place to its pool row.
    const auto rebuiltThenProperties = [&] {
        list->RefreshList();
        EXPECT_EQ(list->GetSelection(), PoolRow(beta));
        wxCommandEvent properties(wxEVT_MENU, MainWindowPoolList::kProperties);
        // ProcessEvent runs the command at once, while the menu is still open and the pool row is
        // selected. The command must go to the member the menu was opened for, not to the current
        // selection.
        list->GetEventHandler()->ProcessEvent(properties);
    };
    // An empty result would mean that no menu opened and the lambda never ran.
    ASSERT_FALSE(MenuAt(RowCentre(MemberRow(beta, 1)), rebuiltThenProperties).empty());
    EXPECT_EQ(owner.commands, (std::vector<std::string>{"Edit member"}));
    EXPECT_EQ(list->GetSelection(), MemberRow(beta, 1));

    // Remove's question answered Yes after a rebuild: b-one goes.
    void* bOne = fake.Member(beta, 1);
    list->FakeItemMouseSelection(MemberRow(beta, 0));
    // Runs while the question is open: the refresh moves the selection to the pool row, then the
    // button with wxID_OK gives the Yes.
    script_.Then(DialogAnswer::Run([&](wxDialog& question) {
        list->RefreshList();
        EXPECT_TRUE(ClickWindow(question.FindWindow(wxID_OK)));
    }));
    PostMenu(list, MainWindowPoolList::kRemove);
    ASSERT_TRUE(PumpUntil([&] { return fake.Members(beta).size() == 2; }));
    const std::vector<void*> left = fake.Members(beta);
    // The count alone would not tell which member went, so the handle is checked too.
    EXPECT_EQ(std::count(left.begin(), left.end(), bOne), 0);
    ASSERT_EQ(script_.Dialogs().size(), 1u); // no error box
    EXPECT_EQ(script_.Last().title, "Confirm Removal");
}

using NoServicePoolList = PoolListWindow;

// Uses the plain window fixture, which creates no fake service.
TEST_F(NoServicePoolList, ShowsItsBoxOnceAndNoRows)
{
    // Queued before ShowList because the box opens during that call and needs its answer there.
    script_.Then(DialogAnswer::Press("OK"));
    ShowList();
    ASSERT_EQ(script_.Dialogs().size(), 1u);
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(script_.Last().text, "Talvek service is not running. Error showing pools.");
    EXPECT_TRUE(Rows().empty());
    // The owner hears once, with null, that no pool is selected.
    EXPECT_EQ(owner.selected, (std::vector<void*>{nullptr}));
}

} // namespace
} // namespace VP_UI::testing
