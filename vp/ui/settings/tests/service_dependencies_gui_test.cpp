// The service dependencies dialog: the error layout against the real
// service, which cannot tell on Linux, and the full layout against the
// fake, with exactly the changed rows written.
#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/stattext.h>

#include <array>

#include "private/service_dependencies_dialog.h"
#include "settings_test_support.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/real_service.h"

namespace VP_UI::testing {
namespace {

using DependenciesTest = GuiTest;

// A null list marks the error layout. Saving then has nothing to write and counts as a success,
// and the Close button ends the dialog with the same code as Cancel.
TEST_F(DependenciesTest, TheRealServiceCannotTellSoTheErrorLayoutShowsAndCloseCancels)
{
    RealService service(root_.path());
    ASSERT_TRUE(service.Start()) << service.Output();
    wxFrame* frame = TestFrame();
    ServiceDependenciesDialog dialog(frame);
    EXPECT_EQ(dialog.GetId(), kServiceDependenciesDialogId);
    EXPECT_EQ(dialog.ServicesList(), nullptr);
    EXPECT_TRUE(dialog.SaveChangedDependencies());
    script_.Then(DialogAnswer::Press("Close"));
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_EQ(script_.Last().title, "Service Dependencies");
    EXPECT_EQ(script_.Last().text, "Error determining service dependencies");
    EXPECT_EQ(script_.Last().buttons, std::vector<std::string>{"Close"});
}

class FakeDependencies : public GuiTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(service_.Started());
        // Given out of order on purpose of the check on sorting: the rows come out as alpha, beta,
        // gamma, with only beta ticked.
        service_.SetServiceDependencies({{"gamma", false}, {"alpha", false}, {"beta", true}});
        frame_ = TestFrame();
    }
    std::vector<bool> Ticks(wxCheckListBox& list)
    {
        std::vector<bool> ticks;
        for (unsigned row = 0; row < list.GetCount(); ++row)
            ticks.push_back(list.IsChecked(row));
        return ticks;
    }
    FakeService service_;
    wxFrame* frame_ = nullptr;
};

TEST_F(FakeDependencies, ListsTheServicesByNameWithTheDependentOneTicked)
{
    ServiceDependenciesDialog dialog(frame_);
    wxCheckListBox* list = dialog.ServicesList();
    ASSERT_NE(list, nullptr);
    // The constructor takes a count and a pointer to the strings. The temporary array lives until
    // the end of the whole expression, long enough for the copy.
    EXPECT_EQ(list->GetStrings(), wxArrayString(3, std::array<wxString, 3>{"alpha", "beta", "gamma"}.data()));
    EXPECT_EQ(Ticks(*list), (std::vector<bool>{false, true, false}));
    script_.Then(DialogAnswer::Press("OK"));
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    // OK without a change writes nothing.
    EXPECT_TRUE(dialog.SaveChangedDependencies());
    EXPECT_TRUE(service_.DependencyUpdates().empty());
}

TEST_F(FakeDependencies, TwoChangesMakeExactlyTwoCallsAndAFailureDoesNotStopTheOthers)
{
    ServiceDependenciesDialog dialog(frame_);
    wxCheckListBox& list = *dialog.ServicesList();
    // Check sends no event, so the save has to find the changes by comparing the boxes with the
    // map it read. Beta goes off and gamma on; alpha is unchanged and must not be written.
    list.Check(1, false);
    list.Check(2, true);
    EXPECT_TRUE(dialog.SaveChangedDependencies());
    const std::vector<std::pair<std::string, bool>> twoChanges = {{"beta", false}, {"gamma", true}};
    EXPECT_EQ(service_.DependencyUpdates(), twoChanges);

    // The map stays as read: the same two go again, and a failing call
    // does not keep the other from being made.
    service_.Fail("UpdateDependenciesForService");
    const std::size_t before = service_.Calls();
    EXPECT_FALSE(dialog.SaveChangedDependencies());
    // Both calls are counted although they fail, while the list of updates below still holds only
    // the two that succeeded earlier.
    EXPECT_EQ(service_.Calls() - before, 2u);
    EXPECT_EQ(service_.DependencyUpdates(), twoChanges);

    // Sets the boxes back from the map, which still has the values read at the start, so both
    // changes are undone.
    dialog.CheckDependentServices();
    EXPECT_EQ(Ticks(list), (std::vector<bool>{false, true, false}));
}

} // namespace
} // namespace VP_UI::testing
