// The helpers against the real service (talvekd with kova and kovabd in the
// test's root): the service answers, and with no pool there is nothing to
// dismount.
#include "vpui/shell/item_helpers.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/real_service.h"

namespace VP_UI::testing {
namespace {

using RealServiceHelpers = GuiTest;

TEST_F(RealServiceHelpers, ServiceAnswersUntilItStops)
{
    RealService service(root_.path());
    ASSERT_TRUE(service.Start()) << service.Output();
    EXPECT_TRUE(ServiceIsRunning(false));
    EXPECT_TRUE(DismountAllPools(false));
    void* pool = nullptr;
    std::set<void*> none;
    EXPECT_FALSE(GetVolumesForItem(pool, root_.join("Volumes/Missing/x"), none));
    service.Stop();
    EXPECT_FALSE(ServiceIsRunning(false));
}

} // namespace
} // namespace VP_UI::testing
