// The network-share passwords dialog against the credentials store in the
// test's root (worked in this process) and the fake service, which writes
// down what the dialog announces: the form's modes and enabling, add,
// modify on the same and on a new server, remove, a store that fails, and
// no password in any log.
#include <sys/stat.h>

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/textctrl.h>

#include <filesystem>

#include "child_program.h"
#include "log_capture.h"
#include "private/manage_passwords_dialog.h"
#include "settings_test_support.h"
#include "vplib/vp_client.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {

// An announcement as a failing test shows it.
void PrintTo(const FakeService::CredentialsChange& c, std::ostream* out)
{
    *out << "{" << c.share << ", " << c.oldUser << ", " << c.oldPassword << ", " << c.newUser << ", "
         << c.newPassword << "}";
}

namespace {

using Change = FakeService::CredentialsChange;
using Stored = std::map<wxString, std::pair<wxString, wxString>>;

// Open is left to the tests, so that a test can put entries in the store before the dialog reads
// it. The helpers that go through dialog_ therefore need a successful Open first, while Store,
// StoreFile and BlockStore work without a dialog.
class PasswordsTest : public GuiTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(service_.Started());
        std::filesystem::create_directories(root_.join("etc/talvek"));
        // Each category logs at all four levels, debug included, so the search for the secret in
        // the last test covers the most talkative logging too.
        for (std::uint32_t category = 0; category < QX_LOG_CATEGORY_COUNT; ++category)
            qx_log_set_level(category, QX_LOG_ERROR | QX_LOG_WARNING | QX_LOG_INFO | QX_LOG_DEBUG);
        frame_ = TestFrame();
    }
    void TearDown() override
    {
        // Still null when a test failed before Open, and null again when a test has destroyed the
        // dialog itself. The dialog goes before the base class tears down what it runs on.
        if (dialog_ != nullptr)
            dialog_->Destroy();
        GuiTest::TearDown();
    }
    void Open()
    {
        // On the heap because the dialog is shown modeless: Open returns while it stays up, and wx
        // deletes it after Destroy.
        dialog_ = new ManagePasswordsDialog(frame_);
        dialog_->Show();
        // A failed ASSERT leaves only this helper, not the test that called it, which is why the
        // tests wrap Open, Edit and Confirm in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(PumpUntil([this] { return dialog_->IsShownOnScreen(); }));
    }
    // Reads the store afresh instead of asking the dialog for its copy, as a map from server to
    // user and password. A failed read marks the test as failed but still returns the map.
    static Stored Store()
    {
        Stored stored;
        EXPECT_TRUE(VP::svc_GetAllNetworkShareCredentials(stored));
        return stored;
    }
    // SetValue sends the text event that typing would send, which ChangeValue would not, so the
    // buttons can follow the fields without simulated keys.
    void Type(const wxString& server, const wxString& user, const wxString& password)
    {
        dialog_->SetServerField(server);
        dialog_->UserField().SetValue(user);
        dialog_->PasswordField().SetValue(password);
    }
    // A user's selection of a row, as the list reports it.
    void Select(int row)
    {
        wxListBox& list = dialog_->ServerList();
        // SetSelection moves the highlight but sends no event, so the event is built by hand
        // below. ProcessEvent handles it before returning, and callers may check the result
        // without pumping.
        list.SetSelection(row);
        wxCommandEvent selected(wxEVT_LISTBOX, list.GetId());
        selected.SetEventObject(&list);
        selected.SetInt(row);
        // wxCommandEvent::IsSelection reads this value: non-zero means selected, zero would mean
        // deselected.
        selected.SetExtraLong(1);
        list.GetEventHandler()->ProcessEvent(selected);
    }
    std::string StoreFile() const { return root_.join("var/lib/talvek/sc.bin"); }
    bool Press(int id) { return ClickWindow(dialog_->FindWindow(id)); }
    bool Enabled(int id) { return dialog_->FindWindow(id)->IsEnabled(); }
    std::vector<wxString> Rows()
    {
        wxArrayString rows = dialog_->ServerList().GetStrings();
        return {rows.begin(), rows.end()};
    }
    bool FormEmpty()
    {
        return dialog_->ServerField().IsEmpty() && dialog_->UserField().IsEmpty() &&
               dialog_->PasswordField().IsEmpty();
    }
    // Clicks Add or Modify and waits until the form went back to add mode.
    void Confirm()
    {
        ASSERT_TRUE(Press(kAddModifyButtonId));
        // An emptied form is the sign that the change was accepted. A refused change keeps the
        // input, so this wait would then run out and fail.
        ASSERT_TRUE(PumpUntil([this] { return FormEmpty(); }));
        EXPECT_EQ(dialog_->AddModifyButton().GetLabel(), ManagePasswordsDialog::AddLabel);
    }
    // Selects the row, presses Edit and types the changes.
    void Edit(int row, const wxString& server, const wxString& password)
    {
        // Selecting also drops an earlier edit and empties the form. Without that, the wait below
        // could be met by text left in the server field before the Edit button has done its work.
        Select(row);
        ASSERT_TRUE(Press(kEditButtonId));
        ASSERT_TRUE(PumpUntil([this] { return !dialog_->ServerField().IsEmpty(); }));
        EXPECT_EQ(dialog_->AddModifyButton().GetLabel(), ManagePasswordsDialog::ModifyLabel);
        EXPECT_FALSE(Enabled(kAddModifyButtonId)); // on only once a field changes
        EXPECT_FALSE(Enabled(kClearButtonId));
        // The user field is left as loaded, so the entry keeps its user. At least one of the two
        // values given must differ from the entry, or the button has no change to react to.
        dialog_->SetServerField(server);
        dialog_->PasswordField().SetValue(password);
        EXPECT_TRUE(Enabled(kAddModifyButtonId));
    }
    // Makes every change of the store fail (its lock file a folder) or work again.
    void BlockStore(bool blocked)
    {
        const std::string lock = StoreFile() + ".lock";
        // Clears whatever has the lock's name, a file from an earlier change or the folder from an
        // earlier block, and does nothing when there is none. A leftover file would make
        // create_directory fail.
        std::filesystem::remove_all(lock);
        if (blocked)
            std::filesystem::create_directory(lock);
    }

    // A member of the fixture, so it is there before SetUp and outlives TearDown.
    FakeService service_;
    wxFrame* frame_ = nullptr;
    ManagePasswordsDialog* dialog_ = nullptr;
};

// Add needs more than the server, while Clear needs only one filled field. Remove and Edit depend
// on the selected row, not on the fields.
TEST_F(PasswordsTest, FormEnablingFollowsTheFieldsAndTheMode)
{
    ASSERT_TRUE(VP::svc_StoreNetworkShareCredentials("\\\\nas", "jane", "pw-one"));
    ASSERT_NO_FATAL_FAILURE(Open());
    for (int id : {kAddModifyButtonId, kClearButtonId, kRemoveButtonId, kEditButtonId})
        EXPECT_FALSE(Enabled(id)) << id;
    dialog_->SetServerField("nas2");
    EXPECT_FALSE(Enabled(kAddModifyButtonId));
    EXPECT_TRUE(Enabled(kClearButtonId));
    Type("nas2", "jane", "x");
    EXPECT_TRUE(Enabled(kAddModifyButtonId));
    ASSERT_TRUE(Press(kClearButtonId));
    ASSERT_TRUE(PumpUntil([this] { return FormEmpty(); }));
    EXPECT_FALSE(Enabled(kAddModifyButtonId));
    EXPECT_FALSE(Enabled(kClearButtonId));

    Select(0);
    EXPECT_TRUE(Enabled(kRemoveButtonId));
    EXPECT_TRUE(Enabled(kEditButtonId));
    // Edit types a new password but does not confirm it, which leaves a pending change for the
    // next selection to drop.
    ASSERT_NO_FATAL_FAILURE(Edit(0, "\\\\nas", "changed"));
    EXPECT_EQ(dialog_->UserField().GetValue(), "jane");
    // Selecting a server again drops the edit: add mode, empty form.
    Select(0);
    EXPECT_TRUE(FormEmpty());
    EXPECT_EQ(dialog_->AddModifyButton().GetLabel(), ManagePasswordsDialog::AddLabel);
    EXPECT_FALSE(Enabled(kAddModifyButtonId));
    EXPECT_EQ(Store().at("\\\\nas").second, "pw-one");
    // Neither the entry stored directly at the start nor the dropped edit is announced.
    EXPECT_TRUE(service_.CredentialsChanges().empty());
}

// Takes one entry through its whole life, with each step building on the store the last one left,
// and compares the announcements of all steps at the end, in order.
TEST_F(PasswordsTest, AddModifyAndRemoveReachTheStoreAndAreAnnounced)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_TRUE(Rows().empty());
    Type("nas\\", "jane", "pw-one");
    ASSERT_NO_FATAL_FAILURE(Confirm());
    EXPECT_EQ(Rows(), std::vector<wxString>{"\\\\nas"});
    EXPECT_EQ(Store(), (Stored{{"\\\\nas", {"jane", "pw-one"}}}));
    struct stat st {};
    ASSERT_EQ(stat(StoreFile().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. What remains must be read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same server again is refused; the form keeps the input.
    script_.Then(DialogAnswer::Press("OK"));
    Type("\\\\nas", "joe", "pw-two");
    ASSERT_TRUE(Press(kAddModifyButtonId));
    // The result is the code the message box ended with, so the wait lasts until the box has been
    // answered and not just until it is on record.
    ASSERT_TRUE(PumpUntil([this] { return script_.Dialogs().size() == 1 && script_.Last().result != 0; }));
    EXPECT_EQ(script_.Last().title, "Duplicate Login Information");
    EXPECT_EQ(script_.Last().text, "Login information already exists for this server.");
    EXPECT_EQ(dialog_->UserField().GetValue(), "joe");
    ASSERT_TRUE(Press(kClearButtonId));

    // Modify on the same server, then moved to another.
    ASSERT_NO_FATAL_FAILURE(Edit(0, "\\\\nas", "pw-three"));
    ASSERT_NO_FATAL_FAILURE(Confirm());
    EXPECT_EQ(Store(), (Stored{{"\\\\nas", {"jane", "pw-three"}}}));
    // The server is the key of the store, so a new one means a new entry and the removal of the
    // old one. The typed files is stored as \\files.
    ASSERT_NO_FATAL_FAILURE(Edit(0, "files", "pw-four"));
    ASSERT_NO_FATAL_FAILURE(Confirm());
    EXPECT_EQ(Store(), (Stored{{"\\\\files", {"jane", "pw-four"}}}));
    EXPECT_EQ(Rows(), std::vector<wxString>{"\\\\files"});

    // Remove: Cancel keeps the entry, OK removes it.
    script_.Then(DialogAnswer::Press("Cancel")).Then(DialogAnswer::Press("OK"));
    // The first round takes the Cancel answer and must leave one entry, the second takes OK and
    // must leave none.
    for (std::size_t left : {1u, 0u}) {
        Select(0);
        ASSERT_TRUE(Press(kRemoveButtonId));
        ASSERT_TRUE(PumpUntil([&] { return Rows().size() == left && script_.Last().result != 0; }));
        EXPECT_EQ(script_.Last().title, "Warning");
        EXPECT_EQ(script_.Last().text, "Login information for the selected server will be deleted.");
        EXPECT_EQ(Store().size(), left);
    }
    EXPECT_FALSE(Enabled(kRemoveButtonId));
    EXPECT_FALSE(Enabled(kEditButtonId));

    // An add has an empty old user and password, a removal an empty new pair. The move to another
    // server gives two announcements, the add of \\files first and then the removal of \\nas, so
    // four accepted changes make five rows. The refused duplicate and the cancelled removal make
    // none.
    const std::vector<Change> expected = {
        {"\\\\nas", "", "", "jane", "pw-one"},    {"\\\\nas", "jane", "pw-one", "jane", "pw-three"},
        {"\\\\files", "", "", "jane", "pw-four"}, {"\\\\nas", "jane", "pw-three", "", ""},
        {"\\\\files", "jane", "pw-four", "", ""},
    };
    EXPECT_EQ(service_.CredentialsChanges(), expected);
}

TEST_F(PasswordsTest, InvalidInputIsRefusedWithTheFormKept)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // Both answers are queued up front and used in order, one for each refusal below.
    script_.Then(DialogAnswer::Press("OK")).Then(DialogAnswer::Press("OK"));
    // The space in the server name is what makes this path invalid; the user name is fine, so only
    // the server can be the cause.
    Type("my nas", "jane", "pw");
    ASSERT_TRUE(Press(kAddModifyButtonId));
    ASSERT_TRUE(PumpUntil([this] { return script_.Dialogs().size() == 1 && script_.Last().result != 0; }));
    EXPECT_EQ(script_.Last().text, "Entered server path is invalid.");
    // The server is now valid, so the check gets as far as the user name, where an underscore is
    // refused when no domain follows.
    Type("nas", "jane_doe", "pw");
    ASSERT_TRUE(Press(kAddModifyButtonId));
    ASSERT_TRUE(PumpUntil([this] { return script_.Dialogs().size() == 2 && script_.Last().result != 0; }));
    EXPECT_EQ(script_.Last().text, "Entered username is invalid.");
    EXPECT_EQ(dialog_->UserField().GetValue(), "jane_doe");
    EXPECT_TRUE(Store().empty());
    EXPECT_TRUE(service_.CredentialsChanges().empty());
}

// Covers both ways a modify can go: the first round changes the entry in place, the second moves
// it to another server. In both the old entry must survive in the list, in the dialog's copy and
// in the store.
TEST_F(PasswordsTest, AFailedStoreKeepsTheOldEntryAndAnnouncesNothing)
{
    ASSERT_TRUE(VP::svc_StoreNetworkShareCredentials("\\\\nas", "jane", "pw-one"));
    ASSERT_NO_FATAL_FAILURE(Open());
    // Blocked only now, since the entry above had to be stored first.
    BlockStore(true);
    for (const char* server : {"\\\\nas", "\\\\other"}) {
        SCOPED_TRACE(server);
        script_.Then(DialogAnswer::Press("OK"));
        ASSERT_NO_FATAL_FAILURE(Edit(0, server, "pw-new"));
        // Counted anew in each round, because the record of dialogs grows over the test: the first
        // round waits for one, the second for two.
        const std::size_t seen = script_.Dialogs().size();
        ASSERT_TRUE(Press(kAddModifyButtonId));
        ASSERT_TRUE(
            PumpUntil([&] { return script_.Dialogs().size() == seen + 1 && script_.Last().result != 0; }));
        EXPECT_EQ(script_.Last().text, "Error storing the new login information.");
        EXPECT_EQ(dialog_->ServerField().GetValue(), server); // kept for another try
        EXPECT_EQ(Rows(), std::vector<wxString>{"\\\\nas"});
        EXPECT_EQ(dialog_->Credentials().at("\\\\nas").second, "pw-one");
        Select(0); // back to add mode
    }
    BlockStore(false);
    EXPECT_EQ(Store(), (Stored{{"\\\\nas", {"jane", "pw-one"}}}));
    EXPECT_TRUE(service_.CredentialsChanges().empty());
}

TEST_F(PasswordsTest, NoPasswordReachesAnyLogFile)
{
    // Each password typed below is this text plus a digit, so one search for the common part finds
    // any of the four.
    const std::string secret = "Zq7-unlogged-secret";
    {
        LogCapture log(root_.path());
        ASSERT_NO_FATAL_FAILURE(Open());
        Type("nas", "jane", secret + "1");
        ASSERT_NO_FATAL_FAILURE(Confirm());
        ASSERT_NO_FATAL_FAILURE(Edit(0, "files", secret + "2"));
        ASSERT_NO_FATAL_FAILURE(Confirm());
        // From here on failures are provoked, first in the announcement and then in the store,
        // because error messages are where a password could easily slip into a log.
        service_.Fail("ApplyCredentialsChange");
        BlockStore(true);
        script_.Then(DialogAnswer::Press("OK"));
        ASSERT_NO_FATAL_FAILURE(Edit(0, "files", secret + "3"));
        ASSERT_TRUE(Press(kAddModifyButtonId));
        ASSERT_TRUE(
            PumpUntil([this] { return script_.Dialogs().size() == 1 && script_.Last().result != 0; }));
        BlockStore(false);
        Select(0);
        ASSERT_NO_FATAL_FAILURE(Edit(0, "files", secret + "4"));
        ASSERT_NO_FATAL_FAILURE(Confirm());
        dialog_->Destroy();
        // Keeps TearDown from destroying the dialog a second time.
        dialog_ = nullptr;
        // Without a logged failure the search below would prove nothing about the error paths.
        EXPECT_NE(log.text().find("Unable to"), std::string::npos) << "the failures were logged";
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.join("var/log"))) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        EXPECT_EQ(talvek::testing::read_whole_file(entry.path()).find(secret), std::string::npos)
            << entry.path();
    }
    // With no log file at all the loop would pass without having looked at anything.
    EXPECT_GT(files, 0u);
}

} // namespace
} // namespace VP_UI::testing
