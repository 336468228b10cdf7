// The user log as the watcher thread follows it and the main thread reads
// it: the open file, the read position (which only whole lines advance), and
// a file that replaced it at its path (log rotation), which is followed from
// its start once the open one has been read to its end. Every operation
// takes the follower's lock, so the two threads may call it at any time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "vplib/vp_file_attributes.h"
#include "vpui/event_log/log_messages.h"
#include "vpui/event_log/log_reader.h"

namespace VP_UI {

class LogFollower {
  public:
    explicit LogFollower(std::string path);

    const std::string& Path() const { return m_path; }

    // The watcher's side.
    // Opens the log read-only, creating it (mode 0644) when absent: 0 or an errno.
    int Open();
    // The read position to the end of the file: 0 or an errno.
    int MoveToEnd();
    // Closes the log: 0, or the errno of a close that failed.
    int Close();
    // The descriptor of the file most recently opened at the path (the one
    // to watch); -1 when closed. Only the watcher's own calls close it.
    int NewestDescriptor() const;
    // When the path names another file than the newest one, opens that file
    // to be followed from its start: true. A path with no file is waited for.
    bool TakeReplacement();
    // The bytes beyond the read position, with those of a replacing file.
    // A file cut shorter than the position moves the position to its new
    // end: 0 then.
    std::int64_t Unread();

    // The main thread's side: the entries of the whole lines beyond the read
    // position, reading at most `limit` bytes (0: to the end). A replacing
    // file is taken once the open one is read to its end. False on a read
    // error. Nothing when closed.
    bool ReadNew(LogMessages& messages, std::int64_t limit);

    std::int64_t Position() const;

  private:
    mutable std::mutex m_lock;
    const std::string m_path;
    VP::FileDescriptor m_file;
    VP::FileDescriptor m_next;
    ReadWindow m_window;
};

} // namespace VP_UI
