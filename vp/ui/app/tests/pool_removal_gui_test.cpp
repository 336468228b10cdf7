// /deleteallpools against a service that refuses: every other pool still
// goes, each pool is tried once, and the answer is false.
#include "private/pool_removal.h"
#include "vplib/vp_client.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

using PoolRemoval = GuiTest;

TEST_F(PoolRemoval, PoolsTheServiceKeepsArePassedOver)
{
    FakeService fake;
    ASSERT_TRUE(fake.Started());
    fake.AddPool(FakePool{"First", "/Volumes/First", 2, {}});
    void* kept = fake.AddPool(FakePool{"Kept", "/Volumes/Kept", 2, {}});
    void* stuck = fake.AddPool(FakePool{"Stuck", "/Volumes/Stuck", 1, {}});
    fake.AddPool(FakePool{"Last", "/Volumes/Last", 1, {}});
    fake.Fail("RemovePool", kept);
    fake.Fail("UmountPool", stuck);

    EXPECT_FALSE(DeleteAllPools());
    std::vector<void*> left;
    for (void* at = nullptr; VP::svc_GetPool(&at) && at != nullptr;)
        left.push_back(at);
    EXPECT_EQ(left, (std::vector<void*>{kept, stuck})) << "the mounted one was dismounted and removed";
    EXPECT_EQ(fake.Unmounts().size(), 2u) << "each mounted pool was asked once";
}

TEST_F(PoolRemoval, NoPoolsIsDoneAtOnce)
{
    FakeService fake;
    ASSERT_TRUE(fake.Started());
    EXPECT_TRUE(DeleteAllPools());
}

} // namespace
} // namespace VP_UI::testing
