// "Folder Info" on a pool of three tmpfs members mounted by the real talvekd
// and kova: each member's row counts its own copy of the folder as find(1)
// counts it (no link followed, no other file system entered), and closing
// ends every walk before the dialog goes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <wx/button.h>
#include <wx/frame.h>

#include "log_capture.h"
#include "private/folder_stats_dialog.h"
#include "qx/qx_printf.h"
#include "thread_count.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_text_forms.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A member's row as find(1) counts the copy: folders, files, the size text.
std::vector<std::string> FindRow(const std::string& name, const std::string& copy)
{
    const std::string find = "find '" + copy + "' -xdev -mindepth 1 ";
    const std::string bytes = Shell(find + "! -type d -printf '%s\\n' | awk '{s+=$1} END {print s+0}'");
    return {name, Shell(find + "-type d | wc -l"), Shell(find + "! -type d | wc -l"),
            VP::GetSpecConformantHumanReadableSize(std::stoull(bytes)).utf8_string()};
}

std::vector<std::vector<std::string>> Rows(const wxListView* list)
{
    std::vector<std::vector<std::string>> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        std::vector<std::string> cells;
        for (int column = 0; column < 4; ++column)
            cells.push_back(list->GetItemText(row, column).utf8_string());
        rows.push_back(cells);
    }
    return rows;
}

void Tree(const std::string& root, int folders, int filesPerFolder)
{
    for (int i = 0; i < folders; ++i) {
        const std::string folder = root + "/d" + std::to_string(i / 100) + "/e" + std::to_string(i);
        fs::create_directories(folder);
        for (int j = 0; j < filesPerFolder; ++j)
            std::ofstream(folder + "/f" + std::to_string(j)) << "x";
    }
}

// The cases share the service: they change only the pool and its members'
// files (and mounts inside them, undone at the case's end).
class FolderStats : public RealPool {
  protected:
    FolderStats() : RealPool(Sharing::PerSuite) {}
    void SetUp() override
    {
        RealPool::SetUp();
        parent_ = new wxFrame(nullptr, wxID_ANY, wxS("explorer"));
        parent_->Bind(ExplorerDialogClosedEvent, [this](wxCommandEvent&) { ++closed_; });
        parent_->Show();
    }
    void TearDown() override
    {
        for (const std::string& inner : inner_)
            umount2(inner.c_str(), MNT_DETACH);
        RealPool::TearDown();
    }
    wxFrame* parent_ = nullptr;
    int closed_ = 0;
    std::vector<std::string> inner_; // file systems mounted inside a member
};

TEST_F(FolderStats, EachMembersCopyIsCountedAsFindCountsIt)
{
    // m1 and m2 have the same priority: both keep a row, in the pool's order.
    Write(on(0, "docs/a.txt"), std::string(10, 'a'));
    Write(on(0, "docs/sub/b.bin"), std::string(5000, 'b'));
    Write(on(0, "docs/sub/deeper/.hidden"), "");
    Write(on(0, "docs/\xff\xfe name"), "not UTF-8");
    fs::create_directories(on(0, "docs/sub/deeper/deepest"));
    fs::create_directory_symlink("/usr", on(0, "docs/to-usr")); // counted, not followed
    fs::create_directories(on(0, "docs/other-fs"));
    ASSERT_EQ(mount("tmpfs", on(0, "docs/other-fs").c_str(), "tmpfs", 0, "size=1m"), 0);
    inner_.push_back(on(0, "docs/other-fs"));
    Write(on(0, "docs/other-fs/unseen"), "not counted");
    fs::create_directories(on(1, "docs")); // empty
    Write(on(2, "elsewhere.txt"), "m3 has no docs");
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));

    FolderStatsDialog* dialog = ShowFolderStats(parent_, pool_, pool_path("docs"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->GetTitle(), "Folder Info");
    const std::vector<std::vector<std::string>> expected{FindRow("m2", on(1, "docs")),
                                                         FindRow("m1", on(0, "docs"))};
    // New rows, before any report.
    EXPECT_EQ(Rows(dialog->List()),
              (std::vector<std::vector<std::string>>{{"m2", "0", "0", "0 B"}, {"m1", "0", "0", "0 B"}}));
    EXPECT_EQ(expected[0], (std::vector<std::string>{"m2", "0", "0", "0.00 B"})); // reported zeros
    EXPECT_EQ(expected[1][1], "4"); // sub, deeper, deepest, other-fs
    EXPECT_EQ(expected[1][2], "5"); // the link counts as a file; "unseen" is not counted
    EXPECT_TRUE(
        PumpUntil([&] { return !dialog->Gathering().Running() && Rows(dialog->List()) == expected; }, 60s))
        << ::testing::PrintToString(Rows(dialog->List()));
    EXPECT_EQ(Rows(dialog->List()), expected);
    dialog->CloseDialog();
    EXPECT_EQ(closed_, 1);
}

TEST_F(FolderStats, ClosingDuringLargeWalksEndsEveryThreadFirst)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(
            mount(nullptr, volumes_[static_cast<std::size_t>(i)].c_str(), nullptr, MS_REMOUNT, "size=64m"),
            0);
        Tree(on(i, "large"), 6000, 2);
    }
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    std::thread([] {}).join();
    const std::size_t before = talvek::testing::ThreadCount();
    FolderStatsDialog* dialog = ShowFolderStats(parent_, pool_, pool_path("large"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->List()->GetItemCount(), 3);
    wxButton* close = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CLOSE));
    ASSERT_NE(close, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, wxID_CLOSE);
    click.SetEventObject(close);
    close->GetEventHandler()->ProcessEvent(click);
    // Back from the click, every walk has ended; the window goes next.
    EXPECT_FALSE(dialog->Gathering().Running());
    EXPECT_EQ(closed_, 1);
    EXPECT_TRUE(talvek::testing::WaitUntilThreadsAtMost(before));
    EXPECT_TRUE(PumpUntil([&] { return !wxTopLevelWindows.Find(dialog); }));
}

TEST_F(FolderStats, EscapeClosesTheDialogFromAnyOfItsControls)
{
    fs::create_directories(on(0, "docs"));
    ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    for (const int control : {0, 1}) {
        SCOPED_TRACE(control);
        FolderStatsDialog* dialog = ShowFolderStats(parent_, pool_, pool_path("docs"));
        ASSERT_NE(dialog, nullptr);
        wxWindow* target =
            control == 0 ? static_cast<wxWindow*>(dialog->List()) : dialog->FindWindow(wxID_CLOSE);
        ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
        target->SetFocus();
        const int closedBefore = closed_;
        ASSERT_TRUE(PressKeyOver(target, "Escape"));
        EXPECT_TRUE(
            PumpUntil([&] { return closed_ == closedBefore + 1 && !wxTopLevelWindows.Find(dialog); }));
    }
}

// The service failing to walk the pool's members (the real one fails it
// only for a pool gone): the user is told and the log names the step.
class FolderStatsWithFailingService : public GuiTest {};

TEST_F(FolderStatsWithFailingService, AFailedMemberWalkIsLoggedWithTheStepAndThePool)
{
    FakeService service;
    ASSERT_TRUE(service.Started());
    const std::string poolFolder = root_.join("Volumes/P");
    fs::create_directories(poolFolder + "/docs");
    void* pool = service.AddPool({"P", poolFolder, 1, {FakeMember{root_.join("m1")}}});
    service.Fail("GetMemberFromPool", pool);
    LogCapture log(root_.path());
    script_.Then(DialogAnswer::Press("OK"));
    EXPECT_EQ(ShowFolderStats(nullptr, pool, VP::PathFromBytes(poolFolder + "/docs")), nullptr);
    EXPECT_EQ(script_.Last().text, "Error listing pooled volumes");
    const std::string logged = log.text();
    char expected[96];
    ASSERT_FALSE(qx_failed(qx_printf_format2(expected, sizeof expected, nullptr,
                                             "Unable to get the volume after %p from pool %p",
                                             static_cast<void*>(nullptr), pool)));
    EXPECT_NE(logged.find(expected), std::string::npos) << logged;
}

} // namespace
} // namespace VP_UI::testing
