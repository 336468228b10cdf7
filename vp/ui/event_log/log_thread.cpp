// The watcher thread of the user log and its receiving end.
#include "vpui/event_log/log_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <wx/log.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "qx/qx_log.h"

namespace VP_UI {

wxDEFINE_EVENT(LogUpdatedEvent, wxThreadEvent);

namespace {

constexpr int kWaitMs = 1000; // the longest wait between checks of the end request
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Watches the open file itself, whatever its path names by now.
int WatchFile(int notify, int fd)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const int watch = ::inotify_add_watch(notify, link.c_str(), kFileEvents);
    if (watch < 0)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to watch the user log, errno = %d", errno);
    return watch;
}

// Reads every queued inotify event: whether there was any.
bool DrainEvents(int notify)
{
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(notify, buffer, sizeof(buffer));
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return any;
    }
}

// A failed close (a log on a network or FUSE file system can report a lost
// write only then) goes to the standard output.
void CloseLog(LogFollower& log)
{
    if (const int error = log.Close(); error != 0) {
        std::printf("WARNING: error closing log file(errno = %d)\n", error);
        std::fflush(stdout);
    }
}

} // namespace

LogWatchReceiver::LogWatchReceiver(wxEvtHandler& events, std::string path)
    : m_events(events), m_follower(std::move(path))
{
}

LogWatchReceiver::~LogWatchReceiver()
{
    // The derived receiver stops the watcher first, since the watcher posts
    // to it; this only catches one that did not.
    StopLogNotificationThread();
}

bool LogWatchReceiver::StartLogMonitoring()
{
    if (StartLogNotificationThread())
        return true;
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to start the log notification thread");
    return false;
}

bool LogWatchReceiver::StartLogNotificationThread()
{
    auto* thread = new LogThread(*this);
    {
        std::lock_guard lock(m_threadLock);
        m_thread = thread;
    }
    const char* failure = nullptr;
    if (thread->Create() != wxTHREAD_NO_ERROR)
        failure = "Unable to create log notification thread";
    else if (thread->Run() != wxTHREAD_NO_ERROR)
        failure = "Unable to run the log notification thread";
    if (failure == nullptr)
        return true;
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "%s", failure);
    // A detached thread that never ran is the caller's to delete; its
    // destructor forgets it.
    delete thread;
    return false;
}

void LogWatchReceiver::StopLogNotificationThread()
{
    std::unique_lock lock(m_threadLock);
    if (m_thread == nullptr)
        return;
    // The watcher cannot end while its pointer is held here: its destructor
    // takes this lock first.
    if (m_thread->Delete() != wxTHREAD_NO_ERROR) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to delete log thread");
        m_thread = nullptr;
        return;
    }
    m_threadEnded.wait(lock, [&] { return m_thread == nullptr; });
}

LogThread* LogWatchReceiver::GetLogThread()
{
    std::lock_guard lock(m_threadLock);
    return m_thread;
}

bool LogWatchReceiver::ReadNotifiedEntries(const wxThreadEvent& notice, LogMessages& messages)
{
    return m_follower.ReadNew(messages, notice.GetExtraLong());
}

void LogWatchReceiver::LogThreadEnded()
{
    std::lock_guard lock(m_threadLock);
    m_thread = nullptr;
    m_threadEnded.notify_all();
}

LogThread::LogThread(LogWatchReceiver& receiver)
    : wxThread(wxTHREAD_DETACHED), m_receiver(receiver), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

LogThread::~LogThread()
{
    m_receiver.LogThreadEnded();
}

void LogThread::OnDelete()
{
    // Called by Delete on the asking thread: ends the wait at once.
    if (m_wake.IsOk()) {
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof(one));
    }
}

wxThread::ExitCode LogThread::Entry()
{
    wxLog::EnableLogging(false);
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_DEBUG, "Logging thread is running");
    const int result = LogThreadMainProc();
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_DEBUG, "Logging thread is exiting");
    return reinterpret_cast<ExitCode>(static_cast<std::intptr_t>(result));
}

int LogThread::LogThreadMainProc()
{
    const VP::FileDescriptor notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify.IsOk()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create an inotify instance, errno = %d", errno);
        return 1;
    }
    LogFollower& log = m_receiver.Follower();
    if (const int error = log.Open(); error != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to open user log file \"%s\", errno = %d",
               log.Path().c_str(), error);
        return 1;
    }
    // A file made at the log's path (rotation) is seen at once, not at the next time-out.
    if (::inotify_add_watch(notify, FolderOf(log.Path()).c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to watch the folder of the user log, errno = %d",
               errno);
    int fileWatch = WatchFile(notify, log.NewestDescriptor());
    // Only lines written from now on are notified: the watch is in place
    // before the position is taken, so none slips between the two.
    if (const int error = log.MoveToEnd(); error != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
               "Unable to set the log file read position to the end of file, errno = %d", error);
        CloseLog(log);
        return 1;
    }
    while (!TestDestroy()) {
        pollfd waits[2] = {{notify, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(waits, m_wake.IsOk() ? 2 : 1, kWaitMs) < 0) {
            if (errno != EINTR)
                QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Error getting an event from inotify, errno = %d",
                       errno);
            continue;
        }
        bool changed = DrainEvents(notify);
        if (log.TakeReplacement()) {
            if (fileWatch >= 0)
                ::inotify_rm_watch(notify, fileWatch);
            fileWatch = WatchFile(notify, log.NewestDescriptor());
            changed = true;
        }
        if (!changed)
            continue;
        const std::int64_t unread = log.Unread();
        if (unread > 0) {
            auto* notice = new wxThreadEvent(LogUpdatedEvent, 0);
            notice->SetInt(log.NewestDescriptor());
            notice->SetExtraLong(static_cast<long>(unread));
            wxQueueEvent(&m_receiver.EventTarget(), notice);
        }
    }
    CloseLog(log);
    return 0;
}

} // namespace VP_UI
