// The release's progress dialog over the fake service, with a release that
// the pool's busy mark ends at once: the names of the released members (in
// handle order, a name that cannot be read numbered), the closing box of
// each result code, the refresh and the ambiguity analysis stopped while
// the release runs and started again after it.
#include <wx/utils.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "private/release_progress_dialog.h"
#include "qx/qx_log.h"
#include "vpui/release/release_thread.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

class RecordingOwner : public ReleaseOwner {
  public:
    explicit RecordingOwner(bool running) : running(running) {}
    bool IsAmbiguityAnalysisInProgress(void*) override { return running; }
    void StopAmbiguityAnalysis(void*) override { calls.push_back("stop"); }
    void StartAmbiguityAnalysis(void*) override { calls.push_back("start"); }
    void RefreshExplorersAndPoolList() override { calls.push_back("refresh"); }

    bool running;
    std::vector<std::string> calls;
};

// The dialog closing with `code` whatever the thread ended with; `closed`
// is set once it has reported.
class ClosingWith : public ReleaseProgressDialog {
  public:
    ClosingWith(int code, bool& closed, void* pool, ReleaseThread* thread, const std::set<void*>& members,
                std::shared_ptr<ReleaseOwner> owner)
        : ReleaseProgressDialog(nullptr, pool, wxS("Releasing Members"), wxS("Preparing to release..."), -1,
                                thread, members, std::move(owner)),
          m_code(code), m_closed(closed)
    {
    }

  protected:
    void OnClosingDialog(int /*code*/, const wxString& message) override
    {
        ReleaseProgressDialog::OnClosingDialog(m_code, message);
        m_closed = true;
    }

  private:
    int m_code;
    bool& m_closed;
};

class ReleaseProgress : public GuiTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fake_.Started());
        FakePool pool{"P", root_.join("pool"), 1, {}};
        for (int i = 0; i < 3; ++i) {
            const std::string folder = root_.join("m" + std::to_string(i));
            std::filesystem::create_directories(folder);
            pool.members.push_back({folder, 1, static_cast<unsigned>(i + 1)});
        }
        pool_ = fake_.AddPool(pool);
        for (std::size_t i = 0; i < 3; ++i)
            fake_.SetMemberNames(fake_.Member(pool_, i), "n" + std::to_string(i), "");
        // A release of a busy pool ends before it changes anything.
        fake_.SetPoolBusy(pool_, 1);
    }

    FakeService fake_;
    void* pool_ = nullptr;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ReleaseProgress, ClosingReportsTheResultByCodeAndNumberOfMembers)
{
    constexpr long kInfo = wxOK | wxICON_INFORMATION;
    constexpr long kError = wxOK | wxICON_ERROR;
    const std::string notEnough = "There is not enough free space available on the remaining pool members to "
                                  "complete the operation. Increase the free space on pool members that will "
                                  "remain in the pool and then try again.";
    const std::string full =
        "The release operation did not complete successfully due to insufficient free "
        "space. Increase the free space on pool members that will remain in the pool and "
        "then try again.";
    struct Case {
        std::vector<std::size_t> members; // by index in the pool's order
        int unnamed;                      // the index whose name cannot be read, or -1
        int code;
        std::string text; // empty: no box
        std::string caption;
        long style;
    };
    // Handles run downwards in the pool's order: index 2 comes first. A
    // name that cannot be read stays so: those cases come last.
    const Case cases[] = {
        {{0}, -1, 0, "Pool member n0 was released successfully.", "Release Completed", kInfo},
        {{0, 2}, -1, 0, "Pool members n2, n0 were released successfully.", "Release Completed", kInfo},
        {{1},
         -1,
         1,
         "You cannot release a member from the pool because a release or optimize operation is already in "
         "progress on it.",
         "Error",
         kError},
        {{1}, -1, 2, "", "", 0},
        {{1}, -1, 3, "Could not release member n1 from the pool.", "Error", kError},
        {{0, 1}, -1, 3, "Could not release members n1, n0 from the pool.", "Error", kError},
        {{0}, -1, 4, notEnough, "Error", kError},
        {{2}, -1, 5, full, "Error", kError},
        {{0, 1, 2}, -1, -7, "Could not release members n2, n1, n0 from the pool.", "Error", kError},
        {{1}, 1, 0, "Pool member <Released member 1> was released successfully.", "Release Completed", kInfo},
        {{0, 2}, 0, 3, "Could not release members n2, <Released member 2> from the pool.", "Error", kError},
    };
    ASSERT_FALSE(qx_failed(qx_userlog_init("file:///var/log/talvek.log")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        SCOPED_TRACE(c.text);
        std::set<void*> members;
        for (std::size_t i : c.members)
            members.insert(fake_.Member(pool_, i));
        if (c.unnamed >= 0)
            fake_.Fail("GetMemberName", fake_.Member(pool_, static_cast<std::size_t>(c.unnamed)));
        const bool running = c.code % 2 == 0;
        auto owner = std::make_shared<RecordingOwner>(running);
        auto thread = std::make_unique<ReleaseThread>(pool_, members);
        ASSERT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
        const std::size_t seen = script_.Dialogs().size();
        if (!c.text.empty())
            script_.Then(DialogAnswer::Press("OK"));
        // Shown as the explorer's operations show theirs; it goes when it closes.
        bool closed = false;
        (new ClosingWith(c.code, closed, pool_, thread.release(), members, owner))->Show();
        ASSERT_TRUE(PumpUntil([&] { return closed; }, 60s));
        if (c.text.empty()) {
            EXPECT_EQ(script_.Dialogs().size(), seen);
        } else {
            ASSERT_EQ(script_.Dialogs().size(), seen + 1);
            EXPECT_EQ(script_.Last().title, c.caption);
            EXPECT_EQ(script_.Last().text, c.text);
            EXPECT_EQ(script_.Last().style & (wxOK | wxCANCEL | wxYES_NO | wxICON_MASK), c.style);
        }
        EXPECT_EQ(owner->calls, running ? (std::vector<std::string>{"stop", "refresh", "start"})
                                        : (std::vector<std::string>{"stop", "refresh"}));
    }
    qx_userlog_uninit();
    EXPECT_NE(ReadFile(root_.join("var/log/talvek.log")).find(full), std::string::npos);
}

} // namespace
} // namespace VP_UI::testing
