// The ambiguity settings dialog: what it shows for the stored settings,
// what OK hands to the service (logged when the service is down, and the
// user told), the choices kept where no setting was stored before, and on
// the real talvekd and kova a pool's ambiguous name read through the pool
// changing copy when the resolution is changed in the dialog.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "change_time.h"
#include "log_capture.h"
#include "private/ambiguity_settings_dialog.h"
#include "settings_test_support.h"
#include "vplib/vp_client.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_settings.h"
#include "vpui/settings/settings_dialog.h"
#include "vpui_testing/real_pool.h"
#include "vpui_testing/real_service.h"

namespace VP_UI::testing {
namespace {

// What the dialog shows: the choice's text and the two boxes.
struct Shown {
    wxString resolution;
    bool deleteAll = false;
    bool renameAll = false;
};

Shown Read(wxWindow* dialog)
{
    const auto box = [dialog](const char* label) {
        return FindChild<wxCheckBox>(dialog, [label](wxCheckBox& b) { return b.GetLabelText() == label; });
    };
    Shown shown;
    shown.resolution = FindChild<wxChoice>(dialog)->GetStringSelection();
    shown.deleteAll = box("Deleting the selected file deletes all occurrences")->GetValue();
    shown.renameAll = box("Renaming the selected file renames all occurrences")->GetValue();
    return shown;
}

class AmbiguityDialogTest : public GuiTest {
  protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_.join("etc/talvek"));
        frame_ = TestFrame();
    }
    wxFrame* frame_ = nullptr;
};

TEST_F(AmbiguityDialogTest, ShowsTheStoredSettingsAndAnyUnknownResolutionAsLastModified)
{
    struct Case {
        std::optional<std::uint32_t> resolution;
        std::optional<bool> deleteAll, renameAll;
        const char* shown;
        std::uint32_t returned;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "Show last modified", 2},
        {1, false, true, "Show first", 1},
        {2, true, false, "Show last modified", 2},
        {7, false, false, "Show last modified", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        if (c.resolution) {
            ASSERT_TRUE(VP::SetAmbiguityResolutionSetting(*c.resolution));
        }
        if (c.deleteAll) {
            ASSERT_TRUE(VP::SetDeleteAllAmbiguousFilesSetting(*c.deleteAll));
        }
        if (c.renameAll) {
            ASSERT_TRUE(VP::SetRenameAllAmbiguousFilesSetting(*c.renameAll));
        }
        AmbiguitySettingsDialog dialog(frame_);
        EXPECT_EQ(dialog.GetId(), kAmbiguitySettingsDialogId);
        const Shown shown = Read(&dialog);
        EXPECT_EQ(shown.resolution, c.shown);
        EXPECT_EQ(shown.deleteAll, c.deleteAll.value_or(true));
        EXPECT_EQ(shown.renameAll, c.renameAll.value_or(true));
        EXPECT_EQ(dialog.GetSelectedAmbiguityResolution(), c.returned);
    }
}

TEST_F(AmbiguityDialogTest, CancelEscapeAndCloseStoreNothingButKeepThePlace)
{
    const std::string positionFile = VP::GetAmbiguitySettingsDialogPositionFilePathAsWxString().utf8_string();
    LogCapture log(root_.path());
    script_.Then(DialogAnswer::Press("Cancel")).Then(DialogAnswer::Key("Escape"));
    for (int expected : {wxID_CANCEL, wxID_CANCEL}) {
        std::filesystem::remove(positionFile);
        AmbiguitySettingsDialog dialog(frame_);
        EXPECT_EQ(dialog.ShowModal(), expected);
        EXPECT_TRUE(std::filesystem::exists(positionFile));
    }
    AmbiguitySettingsDialog closed(frame_);
    closed.Show();
    std::filesystem::remove(positionFile);
    closed.Close(); // the close box: hidden and destroyed
    EXPECT_TRUE(std::filesystem::exists(positionFile));
    EXPECT_EQ(log.text().find("Unable to store"), std::string::npos);
}

TEST_F(AmbiguityDialogTest, OkWithTheServiceDownLogsEachOfTheFourFailuresAndTellsTheUser)
{
    LogCapture log(root_.path());
    auto* settings = new SettingsDialog(frame_);
    script_.Then(DialogAnswer::Press("OK")).Then(DialogAnswer::Press("OK"));
    settings->OpenAmbiguitySettings();
    ASSERT_EQ(script_.Dialogs().size(), 2u);
    EXPECT_EQ(script_.Dialogs()[0].result, wxID_OK);
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(script_.Last().text, "Error storing the ambiguity settings.");
    const std::string text = log.text();
    std::size_t at = 0;
    for (const char* failure : {"Unable to store the \"Delete all ambiguious files setting\"",
                                "Unable to store the \"Rename all ambiguous files setting\"",
                                "Unable to store the \"Ambiguity resolution\" setting",
                                "Unable to set the ambiguity settings for the mounted pools"}) {
        const std::size_t found = text.find(failure, at);
        EXPECT_NE(found, std::string::npos) << failure << "\n" << text;
        if (found != std::string::npos)
            at = found;
    }
    settings->Destroy();
}

// A machine where nothing was ever stored: the settings' folder does not
// exist yet. What OK stores is there when the dialog opens again.
TEST_F(AmbiguityDialogTest, OkStoresTheChoicesBeforeTheSettingsFolderExists)
{
    std::filesystem::remove_all(root_.join("etc/talvek"));
    RealService service(root_.path());
    ASSERT_TRUE(service.Start()) << service.Output();
    auto* settings = new SettingsDialog(frame_);
    script_.Then(DialogAnswer::Run([](wxDialog& shown) {
        EXPECT_TRUE(Read(&shown).deleteAll);
        auto* deleteAll = FindChild<wxCheckBox>(&shown, [](wxCheckBox& b) {
            return b.GetLabelText() == "Deleting the selected file deletes all occurrences";
        });
        EXPECT_TRUE(ClickWindow(deleteAll));
        EXPECT_TRUE(PumpUntil([&] { return !deleteAll->GetValue(); }));
        EXPECT_TRUE(ClickWindow(shown.FindWindow(wxID_OK)));
    }));
    settings->OpenAmbiguitySettings();
    EXPECT_EQ(script_.Dialogs().size(), 1u) << "no error box";
    script_.Then(DialogAnswer::Run([](wxDialog& shown) {
        EXPECT_FALSE(Read(&shown).deleteAll);
        EXPECT_TRUE(ClickWindow(shown.FindWindow(wxID_CANCEL)));
    }));
    settings->OpenAmbiguitySettings();
    EXPECT_EQ(script_.Dialogs().size(), 2u);
    settings->Destroy();
}

// Pool P on three tmpfs members (order m3, m2, m1) with "a.txt" and "b.txt"
// each on m3 (older) and on m1 (changed in a later second). The remount
// after OK re-points the name read before ("a.txt") to the copy shown now,
// and a name first looked up after it ("b.txt") finds that copy too.
class AmbiguityOnRealPool : public RealPool {};

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AmbiguityOnRealPool, OkWithTheOtherResolutionChangesTheCopyAReadReturns)
{
    for (const char* name : {"a.txt", "b.txt"})
        Write(on(2, name), "first in order");
    ASSERT_TRUE(talvek::testing::wait_past_change_time(on(2, "b.txt")));
    for (const char* name : {"a.txt", "b.txt"})
        Write(on(0, name), "modified last");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    ASSERT_TRUE(PumpUntil([&] { return ReadWhole(in_pool("a.txt")) == "first in order"; }, 30s))
        << ReadWhole(in_pool("a.txt"));

    auto* frame = TestFrame();
    auto* settings = new SettingsDialog(frame);
    settings->Show();
    ASSERT_TRUE(PumpUntil([settings] { return settings->IsShownOnScreen(); }));
    script_.Then(DialogAnswer::Run([](wxDialog& shown) {
        EXPECT_EQ(Read(&shown).resolution, "Show first");
        FindChild<wxChoice>(&shown)->SetStringSelection("Show last modified");
        EXPECT_TRUE(ClickWindow(shown.FindWindow(wxID_OK)));
    }));
    ASSERT_TRUE(ClickWindow(settings->FindWindow(kAmbiguitySettingsButtonId)));
    ASSERT_TRUE(PumpUntil([&] { return script_.Dialogs().size() == 1 && script_.Last().result == wxID_OK; }));
    EXPECT_EQ(VP::GetAmbiguityResolutionSetting(), 2u);
    for (const char* name : {"b.txt", "a.txt"}) {
        EXPECT_TRUE(PumpUntil([&] { return ReadWhole(in_pool(name)) == "modified last"; }, 30s))
            << name << ": " << ReadWhole(in_pool(name));
    }
    settings->Destroy();
}

} // namespace
} // namespace VP_UI::testing
