// Reading the user log: all of it or a period of it as it was when opened
// (the dialog), its last entries (the pane at start) or the whole lines
// written since the last read (the pane, on a notice of the watcher). A
// line caught half written is never taken: a read advances only past whole
// lines, so its rest joins it at a later read.
#pragma once

#include <wx/datetime.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vplib/vp_file_attributes.h"
#include "vpui/event_log/log_messages.h"

namespace VP_UI {

// The user log, below the root prefix (TALVEK_ROOT) like every well-known path.
inline constexpr char g_pcUserLogFilePath[] = "/var/log/talvek.log";
std::string UserLogPath();

// A read of a descriptor that the caller keeps open. The reader reads with
// pread at `offset` and moves it past the whole lines it read (and the
// bytes of a line too long, which it drops).
struct ReadWindow {
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t limit = 0; // bytes to read at most; 0: to the end of the file
    bool skipping = false;  // the bytes at `offset` continue a line too long
};

// The entries of the log at `path` (bytes) added to `messages`: with a
// window, those of the whole lines beyond its offset; without one, those of
// the whole file, where a file that does not exist holds none. False when
// the file cannot be opened or a read fails (the entries read before the
// failure stay).
bool GetLogMessages(const std::string& path, LogMessages& messages, ReadWindow* window = nullptr);

// The last `count` entries of the log at `path`, read from its end: the
// newest entries of a log written in time order, whatever its size.
bool ReadLastLogEntries(const std::string& path, std::size_t count, LogMessages& messages);

// The log as it was when opened, read again for each period asked for: its
// descriptor stays open, so a log replaced at its path or grown since is
// read as it was, and only the entries of the period are kept in memory.
class LogSnapshot {
  public:
    // Opens the log at `path` and notes its length; a log that does not
    // exist is no error and holds nothing. False when it cannot be opened.
    bool Open(const std::string& path);
    // The entries strictly later than `after` (invalid: all) of the whole
    // lines the log held when opened, added to `messages`. False when a read
    // fails or the log was cut shorter since (what it held is gone).
    bool Read(const wxDateTime& after, LogMessages& messages) const;

  private:
    VP::FileDescriptor m_file;
    std::int64_t m_length = 0;
};

// The size of an open file; -1 when it cannot be read.
std::int64_t SizeOf(int fd);

// The bytes one read asks for: the room in the buffer, or less so as not to
// pass `limit` (0: no limit) after `done` bytes.
std::size_t CalculateReadSize(std::size_t room, std::int64_t done, std::int64_t limit);

} // namespace VP_UI
