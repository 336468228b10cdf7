// Export and import with the real talvekd and three tmpfs members under
// Xvfb: the exported file is the definition's bytes, owned by the desktop
// user; importing it while the pool is loaded is refused and changes nothing;
// the definition of a pool without members replaces that unmounted pool
// after Yes and leaves it alone after No or Cancel.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "scripted_windows.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RealDefinitions : public RealPool {
  protected:
    RealDefinitions() : RealPool(Sharing::PerSuite) {}
    void SetUp() override
    {
        RealPool::SetUp();
        if (HasFatalFailure())
            return;
        frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
        ASSERT_TRUE(PumpUntil([&] { return panel().PoolList().GetItemIdForPool(pool_).IsOk(); }));
    }
    void TearDown() override
    {
        unsetenv("PKEXEC_UID");
        RealPool::TearDown();
    }
    MainWindowPanel& panel() { return frame->Panel(); }
    // The loaded pools' handles.
    std::vector<void*> Pools()
    {
        std::vector<void*> pools;
        void* at = nullptr;
        while (VP::svc_GetPool(&at) && at != nullptr)
            pools.push_back(at);
        return pools;
    }

    MainWindowFrame* frame = nullptr;
};

TEST_F(RealDefinitions, ExportWritesTheDefinitionAsTheDesktopUserAndItsImportOverThePoolIsRefused)
{
    setenv("PKEXEC_UID", "65534", 1);
    wxString definition;
    ASSERT_TRUE(VP::svc_GetVPDPathForPool(pool_, definition));
    const std::string exported = root_.join("P.pool");
    panel().PoolList().SelectPool(pool_);
    script_.Then(DialogAnswer::ChoosePath(exported));
    panel().OnExportPool();
    ASSERT_EQ(script_.AnswersLeft(), 0u);
    EXPECT_EQ(ReadAll(exported), ReadAll(definition.utf8_string()));
    struct stat st {};
    ASSERT_EQ(stat(exported.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);

    // The service refuses the loaded pool's own definition: its members
    // are pooled already (by the pool itself). Nothing changes.
    script_.Then(DialogAnswer::Press("OK"));
    panel().ImportPoolDefinition(VP::PathFromBytes(exported));
    ASSERT_EQ(script_.AnswersLeft(), 0u);
    EXPECT_EQ(script_.Last().text,
              "Imported pool contains volumes which are already members of another pool.");
    EXPECT_EQ(Pools(), std::vector<void*>{pool_});
}

TEST_F(RealDefinitions, AnUnmountedPoolIsReplacedByItsDefinitionAfterYesOnly)
{
    unsigned result = 0;
    void* spare = nullptr;
    ASSERT_TRUE(VP::svc_CreatePool(&spare, &result));
    ASSERT_TRUE(VP::svc_SetPoolName(spare, "Spare", &result));
    panel().RefreshPoolList();
    ASSERT_TRUE(PumpUntil([&] { return panel().PoolList().GetItemIdForPool(spare).IsOk(); }));
    const std::string exported = root_.join("Spare.pool");
    panel().PoolList().SelectPool(spare);
    script_.Then(DialogAnswer::ChoosePath(exported));
    panel().OnExportPool();
    ASSERT_EQ(script_.AnswersLeft(), 0u);

    // The service answers that the name is in use; the pool of that name is
    // found and asked about.
    const std::string question = "A pool definition \"Spare\" already exists on your computer. \n\nWould "
                                 "you like to overwrite the existing pool definition?";
    for (const char* answer : {"No", "Cancel"}) {
        SCOPED_TRACE(answer);
        script_.Then(DialogAnswer::Press(answer));
        panel().ImportPoolDefinition(VP::PathFromBytes(exported));
        ASSERT_EQ(script_.AnswersLeft(), 0u);
        EXPECT_EQ(script_.Last().text, question);
        EXPECT_EQ(Pools(), (std::vector<void*>{pool_, spare}));
    }

    script_.Then(DialogAnswer::Press("Yes"));
    panel().ImportPoolDefinition(VP::PathFromBytes(exported));
    ASSERT_EQ(script_.AnswersLeft(), 0u);
    EXPECT_EQ(script_.Last().text, question);
    // Loaded again from the imported file: one pool of that name, the other
    // pool untouched.
    const std::vector<void*> pools = Pools();
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0], pool_);
    wxString name;
    ASSERT_TRUE(VP::svc_GetPoolName(pools[1], name));
    EXPECT_EQ(name, "Spare");
    EXPECT_TRUE(PumpUntil([&] { return panel().PoolList().GetItemIdForPool(pools[1]).IsOk(); }));
}

} // namespace
} // namespace VP_UI::testing
