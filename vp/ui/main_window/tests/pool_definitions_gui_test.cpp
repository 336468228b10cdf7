// Export and import of pool definitions from the main window under Xvfb
// against the fake service: the export's file dialog in the desktop user's
// Documents and the file it writes, the import's refusals and questions,
// and a failed load that puts the replaced pool back.
#include <sys/stat.h>

#include <wx/filedlg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scripted_windows.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces any older content. The stream is a temporary that closes at the end of the statement,
// so the bytes are in the file before the caller goes on.
void WriteAll(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A definition file of one pool with one member.
std::string Definition(const std::string& name)
{
    // The pool's GUID is the same whatever the name, so two definitions differ in the name alone.
    // The name goes in unescaped and must hold no XML markup.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<VOLUME_POOL_DEFINITION VERSION="1">
  <VOLUME_POOL_LIST>
    <VOLUME_POOL GUID="0102030405060708090A0B0C0D0E0F10">
      <PARENT_POOL_NAME/>
      <PARENT_POOL_IP_ADDRESS/>
      <NAME>)" +
           name +
           R"(</NAME>
      <STRATEGY>1</STRATEGY>
      <SECONDARY_STRATEGY>0</SECONDARY_STRATEGY>
      <AMBIGUITY_RESOLUTION>2</AMBIGUITY_RESOLUTION>
      <REBUILD_SPOTLIGHT_DB>0</REBUILD_SPOTLIGHT_DB>
      <MEMBERS_LIST>
        <MEMBER GUID="3132333435363738393A3B3C3D3E3F40" TYPE="LOCAL">
          <PRIORITY>1</PRIORITY>
          <SOFT_LIMIT>90</SOFT_LIMIT>
          <OPTIMIZATION_LIMIT>90</OPTIMIZATION_LIMIT>
          <NEAR_LINE_TARGET/>
          <AFFINITY/>
          <COLOUR>9600FF</COLOUR>
          <SUGGESTED_PATH/>
          <SUGGESTED_NAME/>
          <DEVICE_NAME/>
        </MEMBER>
      </MEMBERS_LIST>
    </VOLUME_POOL>
  </VOLUME_POOL_LIST>
  <MACHINE_SETTINGS/>
</VOLUME_POOL_DEFINITION>
)";
}

// The message box wraps long lines: compare the words.
std::string Words(const std::string& text)
{
    // Any run of blanks and line breaks becomes one space, with one more at the end: "a\n\nb" and
    // "a b" both give "a b ". Both sides of a comparison have to pass through here.
    std::istringstream in(text);
    std::string word, all;
    while (in >> word)
        all += word + " ";
    return all;
}

// Each test starts with two unmounted pools in the fake service, a definition file for Media
// alone, and a chosen file that defines "Other" and lies outside the store.
class Definitions : public GuiTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fake.Started());
        store = root_.join("store");
        fs::create_directories(store);
        fake.SetDefinitionStore(store);
        media = fake.AddPool(FakePool{"Media", "/Volumes/Media", 2, {{"/V/m1", 1, 1}}});
        other = fake.AddPool(FakePool{"Other", "/Volumes/Other", 2, {{"/V/o1", 1, 1}}});
        // The service is asked where Media's definition belongs, so the file written there is the
        // one an import would replace, and the tests can compare it afterwards.
        wxString path;
        ASSERT_TRUE(VP::svc_GetVPDPathForPool(media, path));
        mediaFile = path.utf8_string();
        WriteAll(mediaFile, Definition("Media"));
        source = root_.join("chosen.pool");
        WriteAll(source, Definition("Other"));
        frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a value left set would reach the next
        // test. Here it is cleared even when an assertion ended the test early.
        unsetenv("PKEXEC_UID");
        GuiTest::TearDown();
    }
    MainWindowPanel& panel() { return frame->Panel(); }
    // Looks at the texts in the list's model, not at the service, so it tells whether the window
    // followed a change. The match is exact.
    bool Listed(const wxString& name)
    {
        for (const wxString& shown : panel().PoolList().Model().PoolTexts())
            if (shown == name)
                return true;
        return false;
    }

    FakeService fake;
    std::string store, mediaFile, source;
    void* media = nullptr;
    void* other = nullptr;
    MainWindowFrame* frame = nullptr;
};

TEST_F(Definitions, ExportProposesTheNameInTheDesktopUsersDocumentsAndWritesTheBytesAsThatUser)
{
    // 65534 is the user nobody, whose home directory gives the folder expected below. The owner
    // check further down needs a test process that may create files for that user.
    setenv("PKEXEC_UID", "65534", 1);
    panel().PoolList().SelectPool(media);
    wxString folder, file;
    // The first export is cancelled; it only serves to read what the chooser proposes. The second
    // one, below, writes the file.
    script_.Then(DialogAnswer::Run([&](wxDialog& dialog) {
        auto& chooser = dynamic_cast<wxFileDialog&>(dialog);
        folder = chooser.GetDirectory();
        file = chooser.GetFilename();
        dialog.EndModal(wxID_CANCEL);
    }));
    panel().OnExportPool();
    EXPECT_EQ(folder, "/nonexistent/Documents"); // nobody's home
    EXPECT_EQ(file, "Media.pool");
    EXPECT_EQ(script_.Last().title, "Save As");

    // An older file of that name is replaced whole.
    const std::string target = root_.join("out/Media.pool");
    fs::create_directories(root_.join("out"));
    // Far longer than the definition, so a write that did not cut the old content off would leave
    // a tail and fail the comparison.
    WriteAll(target,
             "an older export that is longer than the definition itself, by far" + std::string(4096, 'x'));
    script_.Then(DialogAnswer::ChoosePath(target));
    panel().OnExportPool();
    ASSERT_EQ(script_.AnswersLeft(), 0u);
    EXPECT_EQ(ReadAll(target), Definition("Media"));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // Exactly one entry in the folder: no temporary file may stay beside the export.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.join("out")), fs::directory_iterator()), 1);
    // The two dialogs are the two choosers.
    EXPECT_EQ(script_.Dialogs().size(), 2u); // no error box
}

TEST_F(Definitions, ImportRefusesOrAsksAndChangesNothingUnlessYes)
{
    const std::string target = store + "/0102030405060708090A0B0C0D0E0F10.vpd";
    const char* const invalid = "Invalid pool definition file.";
    // The verdict and the two handles are what the fake service reports about the chosen file: 0
    // means no objection, and a handle names the existing pool with the same name or GUID. Each
    // answer belongs to the dialog text at the same position.
    struct Case {
        const char* name;
        unsigned verdict;
        void* sameName;
        void* sameGuid;
        unsigned mediaStatus;
        std::string sourceName; // the pool the chosen file defines
        bool targetPresent;
        std::vector<const char*> answers;
        std::vector<std::string> texts;
    };
    // This question names the existing pool, Media, while the next one names the pool in the
    // chosen file, Other.
    const std::string guidQuestion =
        "The pool definition already exists by the name Media.\n\nDo you want to overwrite it?";
    const std::string nameQuestion =
        "A pool definition \"Other\" already exists on your computer. \n\nWould you "
        "like to overwrite the existing pool definition?";
    // A mounted pool is refused only after the user said Yes, so that case has two dialogs. In the
    // last two cases the service reports the name as taken but gives no handle: "Other" matches a
    // pool and leads to the question, "Gone" matches none and ends in the error.
    const Case cases[] = {
        {"invalid file",
         qx_error(QX_CODE_INVALID_DEFINITION),
         nullptr,
         nullptr,
         2,
         "Other",
         false,
         {"OK"},
         {invalid}},
        {"members pooled elsewhere",
         qx_error(QX_CODE_ALREADY_POOLED),
         nullptr,
         nullptr,
         2,
         "Other",
         false,
         {"OK"},
         {"Imported pool contains volumes which are already members of another pool."}},
        {"same GUID, No", 0, nullptr, media, 2, "Other", false, {"No"}, {guidQuestion}},
        {"same name, Cancel", 0, other, nullptr, 2, "Other", false, {"Cancel"}, {nameQuestion}},
        {"both, No",
         0,
         other,
         media,
         2,
         "Other",
         false,
         {"No"},
         {"The pool definition already exists by the name \"Media\". Another pool definition with the "
          "imported "
          "pool's name also exists.\n\nDo you want to overwrite both definitions?"}},
        {"mounted target",
         0,
         nullptr,
         media,
         1,
         "Other",
         false,
         {"Yes", "OK"},
         {guidQuestion, "Cannot overwrite pool definition of a mounted pool."}},
        {"target file present", 0, nullptr, nullptr, 2, "Other", true, {"OK"}, {"Error importing pool."}},
        {"name in use, without handles",
         qx_error(QX_CODE_POOL_NAME_EXISTS),
         nullptr,
         nullptr,
         2,
         "Other",
         false,
         {"No"},
         {nameQuestion}},
        {"name in use by nobody found",
         qx_error(QX_CODE_POOL_NAME_EXISTS),
         nullptr,
         nullptr,
         2,
         "Gone",
         false,
         {"OK"},
         {"Error importing pool."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.SetImportTest(c.verdict, c.sameName, c.sameGuid, target);
        // Set for every case, or the mounted state of one would carry over to those after it.
        fake.SetPoolStatus(media, c.mediaStatus);
        WriteAll(source, Definition(c.sourceName));
        if (c.targetPresent)
            WriteAll(target, "already here");
        // The script keeps the dialogs of all cases, so this case's texts start at this index.
        const std::size_t before = script_.Dialogs().size();
        // The answers must be queued first, as the dialogs open and close within the import call.
        for (const char* answer : c.answers)
            script_.Then(DialogAnswer::Press(answer));
        // Goes straight to the import with a path, without the file chooser, so only message boxes
        // are counted.
        panel().ImportPoolDefinition(VP::PathFromBytes(source));
        EXPECT_EQ(script_.AnswersLeft(), 0u);
        ASSERT_EQ(script_.Dialogs().size(), before + c.texts.size());
        for (std::size_t i = 0; i < c.texts.size(); ++i)
            EXPECT_EQ(Words(script_.Dialogs()[before + i].text), Words(c.texts[i]));
        // The same outcome for every case: both pools remain, nothing was copied or loaded, and
        // Media's file has its old bytes.
        EXPECT_TRUE(fake.HasPool(media));
        EXPECT_TRUE(fake.HasPool(other));
        EXPECT_TRUE(fake.Copies().empty());
        EXPECT_TRUE(fake.Imports().empty());
        EXPECT_EQ(ReadAll(mediaFile), Definition("Media"));
        // The case with a file at the target must not affect the next one. Removing a file that is
        // not there is no error.
        fs::remove(target);
    }
}

TEST_F(Definitions, AFailedLoadPutsTheReplacedPoolBack)
{
    const std::string target = store + "/NEW.vpd";
    // Media is reported as having the same GUID, which brings up the overwrite question answered
    // with Yes below; the OK is for the error box.
    fake.SetImportTest(0, nullptr, media, target);
    fake.FailImportOf(target);
    // Lets the fake service load Media again from its own file, which the way back depends on.
    fake.SetImportable(mediaFile, FakePool{"Media", "/Volumes/Media", 2, {{"/V/m1", 1, 1}}});
    script_.Then(DialogAnswer::Press("Yes")).Then(DialogAnswer::Press("OK"));
    panel().ImportPoolDefinition(VP::PathFromBytes(source));
    ASSERT_EQ(script_.AnswersLeft(), 0u);
    EXPECT_EQ(script_.Last().text, "Error importing pool.");
    EXPECT_FALSE(fake.HasPool(media)); // removed, then loaded again under a new handle
    EXPECT_EQ(fake.Copies(), std::vector<std::string>{target});
    // The order matters: the new file is tried first, and Media's own file is loaded only after
    // that failed.
    EXPECT_EQ(fake.Imports(), (std::vector<std::string>{target, mediaFile}));
    // The copy that would not load is gone from the store, and Media's file is back with its old
    // bytes.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(ReadAll(mediaFile), Definition("Media"));
    EXPECT_TRUE(Listed("Media"));
    EXPECT_TRUE(Listed("Other"));
}

TEST_F(Definitions, ImportThroughTheDialogCopiesAndLoadsTheChosenFile)
{
    const std::string target = store + "/0102030405060708090A0B0C0D0E0F10.vpd";
    // No objection and no matching pool, so the import asks nothing and the file chooser is the
    // only dialog.
    fake.SetImportTest(0, nullptr, nullptr, target);
    // The fake service creates the pool registered for the path and does not go by the file's
    // content. The chosen file says "Other", so the distinct name Other2 proves that this load
    // reached the list.
    fake.SetImportable(target, FakePool{"Other2", "/Volumes/Other2", 2, {{"/V/n1", 1, 1}}});
    script_.Then(DialogAnswer::ChoosePath(source));
    panel().OnImportPool();
    ASSERT_EQ(script_.AnswersLeft(), 0u);
    EXPECT_EQ(script_.Last().title, "Import a Pool Definition");
    EXPECT_EQ(ReadAll(target), ReadAll(source));
    EXPECT_EQ(fake.Imports(), std::vector<std::string>{target});
    EXPECT_TRUE(Listed("Other2"));
}

} // namespace
} // namespace VP_UI::testing
