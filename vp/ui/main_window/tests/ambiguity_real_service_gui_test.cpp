// The ambiguity analysis in the main window against the real talvekd, on
// the three tmpfs members of the real pool "P": an analysis left "in
// progress" starts again with the window, the row animates while it runs
// and turns red with " - Ambiguities found", the statuses and the report's
// path read back from the service, the warning reaches talvek.log, and the
// context menu opens the report through the desktop user's opener. The
// worker is held at its report: the report's possible names are FIFOs,
// which it cannot open for writing until the test opens one to read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/datetime.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qx/qx_log.h"
#include "scripted_windows.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

// The report names of the next minutes, each a FIFO; reading one lets a
// worker blocked on it write and finish. Whatever is left is let go at the end.
class HeldReports {
  public:
    explicit HeldReports(const std::string& folder)
    {
        std::filesystem::create_directories(folder);
        const wxDateTime now = wxDateTime::Now();
        for (int s = 0; s < 300; ++s) {
            const std::string path =
                folder + "/P-" + now.Add(wxTimeSpan::Seconds(s)).Format("%Y-%m-%d_%H-%M-%S").utf8_string() +
                ".txt";
            if (::mkfifo(path.c_str(), 0600) == 0)
                m_paths.push_back(path);
        }
    }
    ~HeldReports() { Release(std::chrono::seconds(5)); }

    // Opens every FIFO to read and gathers what a worker writes into one
    // until it closes it; `path` names it.
    bool Release(std::chrono::milliseconds limit, std::string* path = nullptr, std::string* text = nullptr)
    {
        std::vector<int> fds;
        for (const std::string& p : m_paths)
            fds.push_back(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        std::string read;
        int writer = -1;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            bool closed = false;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] < 0 || (writer >= 0 && writer != static_cast<int>(i)))
                    continue;
                char buffer[4096];
                const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
                if (n > 0) {
                    writer = static_cast<int>(i);
                    read.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 && writer == static_cast<int>(i)) {
                    closed = true;
                }
            }
            if (closed)
                break;
            PumpFor(std::chrono::milliseconds(2));
        }
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
        if (writer < 0)
            return false;
        if (path != nullptr)
            *path = m_paths[static_cast<std::size_t>(writer)];
        if (text != nullptr)
            *text = read;
        return true;
    }

  private:
    std::vector<std::string> m_paths;
};

class AmbiguityInMainWindow : public RealPool {
  protected:
    AmbiguityInMainWindow() : RealPool(Sharing::PerSuite) {}
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The second and third members unmounted, and the service sees them gone.
    void LeaveOnlyTheFirstMemberMounted()
    {
        ASSERT_EQ(::umount2(volumes_[1].c_str(), MNT_DETACH), 0);
        ASSERT_EQ(::umount2(volumes_[2].c_str(), MNT_DETACH), 0);
        ASSERT_TRUE(PumpUntil([&] {
            wxString first, second;
            return VP::svc_GetVolumeMountPoint(member(1), first) && first.empty() &&
                   VP::svc_GetVolumeMountPoint(member(2), second) && second.empty();
        }));
    }
};

TEST_F(AmbiguityInMainWindow, InterruptedAnalysisRunsAgainAndItsReportOpens)
{
    // A writer whose reader left gets an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    Write(on(0, "same"), "1");
    Write(on(1, "same"), "2");
    ASSERT_TRUE(
        VP::svc_SetPoolAmbiguityCheckStatusForCurrentMachine(pool_, VP_AMBIGUITY_CHECK_IN_PROGRESS, ""));
    ASSERT_FALSE(qx_failed(qx_userlog_init("file:///var/log/talvek.log")));
    HeldReports held(root_.join("var/lib/talvek/Ambiguity Reports"));

    auto* frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
    frame->Show();
    MainWindowPanel& panel = frame->Panel();
    MainWindowPoolList& list = panel.PoolList();
    ASSERT_TRUE(PumpUntil([&] { return list.GetItemIdForPool(pool_).IsOk(); }));
    const auto row = [&] { return list.Model().Text(list.GetItemIdForPool(pool_), 0); };
    EXPECT_TRUE(panel.IsAmbiguityAnalysisInProgress(pool_));
    // The status timer animates the row while the worker runs.
    ASSERT_TRUE(PumpUntil([&] { return row().StartsWith("P - Checking for ambiguities."); })) << row();
    EXPECT_FALSE(list.Model().IsWarning(list.GetItemIdForPool(pool_)));
    unsigned status = 0;
    wxString stored;
    ASSERT_TRUE(VP::svc_GetPoolAmbiguityCheckStatusForCurrentMachine(pool_, status, stored));
    EXPECT_EQ(status, VP_AMBIGUITY_CHECK_IN_PROGRESS);

    std::string report, text;
    ASSERT_TRUE(held.Release(std::chrono::seconds(30), &report, &text));
    EXPECT_NE(text.find("\n   -   same\n          o   "), std::string::npos) << text;
    ASSERT_TRUE(PumpUntil([&] {
        return !panel.IsAmbiguityAnalysisInProgress(pool_) && row() == "P - Ambiguities found";
    })) << row();
    EXPECT_TRUE(list.Model().IsWarning(list.GetItemIdForPool(pool_)));
    ASSERT_TRUE(VP::svc_GetPoolAmbiguityCheckStatusForCurrentMachine(pool_, status, stored));
    EXPECT_EQ(status, VP_AMBIGUITY_CHECK_FOUND);
    EXPECT_EQ(VP::BytesFromPath(stored), report);

    qx_userlog_uninit();
    EXPECT_NE(ReadFile(root_.join("var/log/talvek.log"))
                  .find("Ambiguities were found on pool P. Please check report \"" + report + "\"."),
              std::string::npos);

    // "Show the Last Ambiguity Report" of the pool's context menu.
    list.FakeItemMouseSelection(list.GetItemIdForPool(pool_));
    wxCommandEvent open(wxEVT_MENU, MainWindowPoolList::kAmbiguityReport);
    list.GetEventHandler()->ProcessEvent(open);
    EXPECT_EQ(Opened(), report);
    DestroyTopLevelWindows();
}

TEST_F(AmbiguityInMainWindow, AReportTheDesktopCannotOpenIsToldWithoutWaitingOnTheOpener)
{
    const std::string report = root_.join("var/lib/talvek/Ambiguity Reports/P-2026-01-02_03-04-05.txt");
    Write(report, "report");
    ASSERT_TRUE(VP::svc_SetPoolAmbiguityCheckStatusForCurrentMachine(pool_, VP_AMBIGUITY_CHECK_FOUND,
                                                                     wxString::FromUTF8(report)));
    auto* frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
    frame->Show();
    MainWindowPoolList& list = frame->Panel().PoolList();
    ASSERT_TRUE(PumpUntil([&] { return list.GetItemIdForPool(pool_).IsOk(); }));
    const auto showReport = [&] {
        list.FakeItemMouseSelection(list.GetItemIdForPool(pool_));
        wxCommandEvent open(wxEVT_MENU, MainWindowPoolList::kAmbiguityReport);
        list.GetEventHandler()->ProcessEvent(open);
    };
    // xdg-open's codes: 1 bad arguments, 4 the action failed.
    for (const int code : {1, 4}) {
        // The opener stays, as a viewer started by it may: the window goes on meanwhile.
        SetOpener(code, true);
        script_.Then(DialogAnswer::Press("OK"));
        showReport();
        EXPECT_EQ(Opened(), report);
        PumpFor(300ms);
        EXPECT_EQ(script_.AnswersLeft(), 1u);
        SetOpener(code, false);
        ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; })) << code;
        EXPECT_EQ(script_.Last().title, "Error");
        EXPECT_EQ(script_.Last().text, "Error opening the last ambiguity report file.");
    }
    // A viewer that opened it says nothing.
    SetOpener(0);
    showReport();
    EXPECT_EQ(Opened(), report);
    PumpFor(300ms);
    DestroyTopLevelWindows();
}

TEST_F(AmbiguityInMainWindow, CheckWithOneMemberMountedStoresNoneFound)
{
    ASSERT_TRUE(
        VP::svc_SetPoolAmbiguityCheckStatusForCurrentMachine(pool_, VP_AMBIGUITY_CHECK_FOUND, "/r.txt"));
    // Two members gone: one mounted member is left.
    ASSERT_NO_FATAL_FAILURE(LeaveOnlyTheFirstMemberMounted());
    auto* frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
    frame->Show();
    MainWindowPanel& panel = frame->Panel();
    panel.StartAmbiguityAnalysis(pool_);
    EXPECT_FALSE(panel.IsAmbiguityAnalysisInProgress(pool_));
    unsigned status = 0;
    wxString stored;
    ASSERT_TRUE(VP::svc_GetPoolAmbiguityCheckStatusForCurrentMachine(pool_, status, stored));
    EXPECT_EQ(status, VP_AMBIGUITY_CHECK_NONE_FOUND);
    DestroyTopLevelWindows();
}

TEST_F(AmbiguityInMainWindow, ResumeAtStartLogsWhatKeepsAnAnalysisFromRunning)
{
    ASSERT_TRUE(
        VP::svc_SetPoolAmbiguityCheckStatusForCurrentMachine(pool_, VP_AMBIGUITY_CHECK_IN_PROGRESS, ""));
    // One mounted member of three: nothing to compare, so it cannot start.
    ASSERT_NO_FATAL_FAILURE(LeaveOnlyTheFirstMemberMounted());
    LogCapture log(root_.path(), false);
    auto* frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
    frame->Show();
    EXPECT_FALSE(frame->Panel().IsAmbiguityAnalysisInProgress(pool_));
    std::string logged = log.text();
    EXPECT_NE(logged.find("Unable to start ambiguity analysis of the pool"), std::string::npos) << logged;
    unsigned status = 0;
    wxString stored;
    ASSERT_TRUE(VP::svc_GetPoolAmbiguityCheckStatusForCurrentMachine(pool_, status, stored));
    EXPECT_EQ(status, VP_AMBIGUITY_CHECK_NONE_FOUND);
    DestroyTopLevelWindows();

    // The service gone: the walk over the pools fails at its first step.
    service_->Stop();
    const std::size_t before = log.text().size();
    frame = new MainWindowFrame(std::make_unique<ScriptedFactory>());
    // Read before the event loop runs: only the window's start has asked the service.
    logged = log.text().substr(before);
    EXPECT_NE(logged.find("Unable to iterate through the loaded pools"), std::string::npos) << logged;
    script_.Then(DialogAnswer::Press("OK")); // the list's "not running" message
    frame->Show();
    ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0; }));
    DestroyTopLevelWindows();
}

} // namespace
} // namespace VP_UI::testing
