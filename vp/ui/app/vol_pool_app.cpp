// Start-up and shut-down of the window application.
#include "private/vol_pool_app.h"

#include <pthread.h>
#include <signal.h>

#include <wx/log.h>

#include <array>
#include <chrono>

#include "platform/stop_signals.h"
#include "private/elevation.h"
#include "private/single_instance.h"
#include "private/worker_threads.h"
#include "qx/qx_log.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_move_recovery.h"
#include "vplib/vp_product.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/window_factory.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/ui_resources.h"
#include "vpui/shell/window_place.h"

namespace VP_UI {
namespace {

// The error text of each image that has one of its own; a greyed image
// logs the text of its coloured twin.
constexpr std::array<const char*, 21> kImageErrors = {
    "Unable to load the main window new icon image",
    "Unable to load the main window edit icon image",
    "Unable to load the main window delete icon image",
    "Unable to load the main window mount icon image",
    "Unable to load the main window mount icon image",
    "Unable to load the main window explore icon image",
    "Unable to load the main window optimize icon image",
    "Unable to load the main window import icon image",
    "Unable to load the main window export icon image",
    "Unable to load the main window settings icon image",
    "Unable to load the main window help icon image",
    "Unable to load the main window show log icon image",
    "Unable to load the explorer window usage icon image",
    "Unable to load the explorer window move icon image",
    "Unable to load the explorer window release icon image",
    "Unable to load the explorer window delete icon image",
    "Unable to load the explorer window optimize icon image",
    "Unable to load the explorer small drive icon image",
    "Unable to load the explorer small file icon image",
    "Unable to load the explorer small folder icon image",
    "Unable to load the explorer small open folder icon image",
};
// Images 21 to 36 and the image whose text each logs.
constexpr std::array<std::size_t, 16> kGreyedTwins = {0, 1, 2, 3, 3, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16};

// An index below 21 has its own text; from 21 on it goes through the twin table, so index 25 looks
// up kGreyedTwins[4], which is 3, and gives the mount icon's text. The index must stay below 37,
// the two tables' sizes together, since neither lookup is checked.
const char* ImageError(std::size_t index)
{
    return kImageErrors[index < kImageErrors.size() ? index : kGreyedTwins[index - kImageErrors.size()]];
}

bool LoadResources()
{
    const wxString folder = ResourcesFolder();
    if (folder.empty()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                "Unable to get the resources dir, resources will not be loaded");
        return false;
    }
    if (LoadUIResources(folder))
        return true;
    // The position in kUIResourceFiles doubles as the index into the error texts, so reordering or
    // adding images there means changing both tables above. The first image that is not Ok is
    // logged and ends the search.
    for (std::size_t i = 0; i < kUIResourceFiles.size(); ++i)
        if (!(g_resources.*(kUIResourceFiles[i].member)).IsOk()) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "%s", ImageError(i));
            break;
        }
    return false;
}

void LogStartLine()
{
    // Level 0: written whatever the masks say.
    qx_log(QX_LOG_CAT_MAIN, 0, g_log_module_name, "OnInit", "===== %s version %s started =====", "Talvek",
           VP::ProductVersion.utf8_string().c_str());
}

} // namespace

VolPoolApp::VolPoolApp()
{
    Bind(wxEVT_QUERY_END_SESSION, &VolPoolApp::OnQueryEndSession, this);
    Bind(wxEVT_END_SESSION, &VolPoolApp::OnEndSession, this);
}

bool VolPoolApp::OnInit()
{
    SetAppName(VP::AppName);
    // A refused start returns before the signal watch and the libraries are started, so there is
    // nothing for OnExit to undo, and it writes no start line.
    if (s_refused) {
        ShowRefusal();
        return false;
    }
    // Counted before the watch thread and the libraries start, so that OnExit can wait for the
    // count to come back down to this.
    m_threadsAtStart = CountUnnamedThreads();
    StartStopSignalWatch();
    const bool started = Start();
    // The last line of every start, before any undoing is logged.
    LogStartLine();
    // wxWidgets does not call OnExit when OnInit returns false, so a start that ends here has to
    // undo its own work.
    if (!started)
        OnExit();
    return started;
}

// False means only that no window runs, not that the start failed: options carried out and a
// hand-over to a running window also return false, and set s_exitStatus to 0 to tell the
// difference.
bool VolPoolApp::Start()
{
    if (!m_libraries.InitializeLibraries()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Error initializing libraries");
        return false;
    }
    // The toolkit shows no error box of its own.
    wxLog::EnableLogging(false);
    if (!ParseCommandLine(argc, argv, m_options)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect command-line options");
        return false;
    }
    // A start with options never shows a window.
    if (!m_options.empty()) {
        // Options are handled before the check for a running window, so they run whether or not
        // one is open.
        if (ProcessCommandLineOptions(m_options))
            s_exitStatus = 0;
        else
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Error while executing the command-line options");
        return false;
    }
    if (GUIInstanceIsAlreadyRunning()) {
        // When the running window cannot be reached, the exit status is left as it was and no
        // second window opens.
        if (qx_succeeded(VP::SendShowUICommand()))
            s_exitStatus = 0;
        return false;
    }
    InitializeUIServer();
    // A member release a crash cut short leaves a moved copy under its
    // temporary name or two copies: finished or undone before anything runs.
    (void)VP::RecoverInterruptedMoves();
    return CreateUI();
}

void VolPoolApp::InitializeUIServer()
{
    m_server = std::make_unique<AppGUIServer>(*this);
    // A missing server is only logged; the start goes on to open the window.
    if (!m_server->IsOk())
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create a UI server");
}

bool VolPoolApp::CreateUI()
{
    if (!LoadResources()) {
        ShowMessageBoxAddingDialogAsChildToParent(
            "Some of the required resources are missing. Please reinstall Talvek.", "Missing resources",
            wxOK | wxCENTRE, nullptr);
        return false;
    }
    PlaceDialogsAsTheyAreShown();
    auto* frame = new MainWindowFrame(MakeApplicationWindowFactory());
    m_requests.Track(frame);
    frame->Show();
    SetTopWindow(frame);
    return true;
}

void VolPoolApp::ShowRefusal()
{
    ShowMessageBoxAddingDialogAsChildToParent(kRefusalText, kRefusalTitle, wxOK | wxCENTRE, nullptr);
}

// May run more than once, for instance from OnEndSession and again from wxWidgets at the end;
// m_exited turns every call after the first into a no-op.
int VolPoolApp::OnExit()
{
    if (m_exited)
        return 0;
    // Set before the watch is stopped: the watch thread tests it on waking, and would otherwise
    // take the SIGTERM sent to wake it for a real request to stop.
    m_exited = true;
    ReleaseInstanceName();
    m_server.reset();
    StopStopSignalWatch();
    m_libraries.UninitializeLibraries();
    (void)WaitForUnnamedThreadsAtMost(m_threadsAtStart, std::chrono::seconds(10));
    return 0;
}

void VolPoolApp::StartStopSignalWatch()
{
    m_signalWatch = std::thread([this] {
        for (;;) {
            const int signal = talvek::wait_for_stop_signal();
            if (m_exited)
                return;
            // No window to close: the signal ends the process as it would
            // any program.
            if (signal > 0 && !m_requests.ShutDownUI()) {
                ::signal(signal, SIG_DFL);
                // Signal masks belong to a thread and raise() signals the calling one, so
                // unblocking here is enough. Still blocked, the signal would stay pending instead
                // of ending the process.
                const sigset_t stops = talvek::stop_signals();
                pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
                raise(signal);
            }
        }
    });
}

void VolPoolApp::StopStopSignalWatch()
{
    // Not joinable when the watch was never started or has already been joined; there is then no
    // thread to signal.
    if (!m_signalWatch.joinable())
        return;
    pthread_kill(m_signalWatch.native_handle(), SIGTERM);
    m_signalWatch.join();
}

void VolPoolApp::OnQueryEndSession(wxCloseEvent&)
{
    // A logout is never vetoed.
}

// Cleans up at once rather than waiting for the event loop to end; the later OnExit call then
// finds the work done.
void VolPoolApp::OnEndSession(wxCloseEvent&)
{
    OnExit();
}

} // namespace VP_UI
