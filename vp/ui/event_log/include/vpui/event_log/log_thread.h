// Watching the user log for new lines: the watcher thread and its receiving
// end, in wx base terms so that console event loops can stand in for the
// main window. The watcher only waits and posts notices; the receiver's
// thread (the main thread) reads and parses what a notice announces.
#pragma once

#include <wx/event.h>
#include <wx/thread.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "vplib/vp_file_attributes.h"
#include "vpui/event_log/log_follower.h"
#include "vpui/event_log/log_messages.h"
#include "vpui/event_log/log_reader.h"

namespace VP_UI {

// One notice of the watcher: id 0, int the watcher's descriptor, extra long
// the bytes beyond the read position. Queued to the receiver's handler.
wxDECLARE_EVENT(LogUpdatedEvent, wxThreadEvent);

class LogThread;

class LogWatchReceiver {
  public:
    virtual ~LogWatchReceiver();
    LogWatchReceiver(const LogWatchReceiver&) = delete;
    LogWatchReceiver& operator=(const LogWatchReceiver&) = delete;

    // StartLogNotificationThread, saying so in the log when it fails.
    bool StartLogMonitoring();
    // Makes and runs the watcher; false (and no watcher) when it would not run.
    bool StartLogNotificationThread();
    // Asks the watcher to end and waits until it has. At once without one.
    void StopLogNotificationThread();
    // The watcher, or null once it has ended.
    LogThread* GetLogThread();

    // For a LogUpdatedEvent: the entries of the whole lines it announces.
    bool ReadNotifiedEntries(const wxThreadEvent& notice, LogMessages& messages);

    LogFollower& Follower() { return m_follower; }
    wxEvtHandler& EventTarget() { return m_events; }

  protected:
    // `events` gets the notices; `path`: the log to watch.
    explicit LogWatchReceiver(wxEvtHandler& events, std::string path = UserLogPath());

  private:
    friend class LogThread;
    // From the watcher's destructor: forgets it.
    void LogThreadEnded();

    wxEvtHandler& m_events;
    LogFollower m_follower;
    std::mutex m_threadLock;
    std::condition_variable m_threadEnded;
    LogThread* m_thread = nullptr;
};

// The watcher (detached): waits on inotify for the log (modified,
// attributes, moved, deleted) and for its folder (a file made at the log's
// path), at most 1 s between checks of its end request, which also wakes it.
class LogThread : public wxThread {
  public:
    explicit LogThread(LogWatchReceiver& receiver);
    ~LogThread() override;

  protected:
    ExitCode Entry() override;
    void OnDelete() override;

  private:
    // The watch itself: 0, or 1 when it could not start.
    int LogThreadMainProc();

    LogWatchReceiver& m_receiver;
    VP::FileDescriptor m_wake; // an eventfd the end request writes
};

} // namespace VP_UI
