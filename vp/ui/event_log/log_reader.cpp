// Reading the user log forward from an offset, or backward from its end.
#include "vpui/event_log/log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "log_line.h"
#include "platform/paths.h"
#include "qx/qx_log.h"
#include "vplib/vp_file_attributes.h"

namespace VP_UI {
namespace {

// Reads larger than a line: the line limit is the parser's, not the read's.
constexpr std::size_t kReadSize = 64 * 1024;
// The first read from the end: a few entries' worth; each further read is
// twice the last, up to kReadSize.
constexpr std::size_t kFirstReadFromEnd = 4 * 1024;

// Opens the log for reading; a missing file is no error and gives -1.
bool OpenLog(const std::string& path, VP::FileDescriptor& fd)
{
    fd = VP::FileDescriptor(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd.IsOk() || errno == ENOENT)
        return true;
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to open the log file for reading, errno = %d", errno);
    return false;
}

// pread until `size` bytes or the end of the file; -1 on an error.
ssize_t ReadAt(int fd, char* buffer, std::size_t size, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void LogReadError()
{
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to read from log file, errno = %d", errno);
}

// The whole lines beyond the window's offset, read in pieces larger than a
// line into one buffer kept for the whole read.
bool ReadLines(ReadWindow& window, LogMessages& messages)
{
    LogLineParser parser(messages);
    parser.SetSkipping(window.skipping);
    const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    std::size_t kept = 0; // the start of a line whose newline is still to come
    std::int64_t done = 0;
    bool ok = true;
    for (;;) {
        const std::size_t want = CalculateReadSize(kReadSize - kept, done, window.limit);
        if (want == 0)
            break;
        const ssize_t n =
            ::pread(window.fd, buffer.get() + kept, want, static_cast<off_t>(window.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            LogReadError();
            ok = false;
            break;
        }
        if (n == 0)
            break;
        done += n;
        const std::size_t valid = kept + static_cast<std::size_t>(n);
        const std::size_t consumed = parser.ParseWholeLines(std::string_view(buffer.get(), valid));
        kept = valid - consumed;
        std::memmove(buffer.get(), buffer.get() + consumed, kept);
    }
    window.offset += done - static_cast<std::int64_t>(kept);
    window.skipping = parser.Skipping();
    return ok;
}

} // namespace

std::string UserLogPath()
{
    return talvek::root_prefix() + g_pcUserLogFilePath;
}

std::size_t CalculateReadSize(std::size_t room, std::int64_t done, std::int64_t limit)
{
    if (limit == 0 || done + static_cast<std::int64_t>(room) <= limit)
        return room;
    return static_cast<std::size_t>(std::max<std::int64_t>(0, limit - done));
}

std::int64_t SizeOf(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool GetLogMessages(const std::string& path, LogMessages& messages, ReadWindow* window)
{
    if (window != nullptr)
        return ReadLines(*window, messages);
    LogSnapshot log;
    return log.Open(path) && log.Read(wxDateTime(), messages);
}

bool LogSnapshot::Open(const std::string& path)
{
    m_length = 0;
    if (!OpenLog(path, m_file))
        return false;
    if (m_file.IsOk() && (m_length = SizeOf(m_file)) < 0) {
        LogReadError();
        return false;
    }
    return true;
}

bool LogSnapshot::Read(const wxDateTime& after, LogMessages& messages) const
{
    if (!m_file.IsOk() || m_length == 0) // no log, or an empty one: nothing to show
        return true;
    const std::int64_t size = SizeOf(m_file);
    if (size < 0) {
        LogReadError();
        return false;
    }
    if (size < m_length) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "The log file was cut shorter since it was opened");
        return false;
    }
    messages.KeepOnlyLaterThan(after);
    // Room for the whole log only when all of it is kept: a period keeps few
    // entries, and room mapped for the whole log costs more to give back
    // (every processor's address cache is flushed) than those few cost to grow.
    if (!after.IsValid())
        messages.Reserve(static_cast<std::size_t>(m_length));
    ReadWindow window{m_file, 0, m_length, false};
    return ReadLines(window, messages);
}

bool ReadLastLogEntries(const std::string& path, std::size_t count, LogMessages& messages)
{
    VP::FileDescriptor fd;
    if (!OpenLog(path, fd))
        return false;
    struct stat st {};
    if (!fd.IsOk() || count == 0)
        return true;
    if (::fstat(fd, &st) != 0) {
        LogReadError();
        return false;
    }
    // `bytes` holds the file from `start` on, up to the newline of the line
    // to take next (once `ended`); the bytes after the file's last newline
    // are a line still being written.
    std::int64_t start = st.st_size;
    std::string bytes;
    bool ended = false;
    bool tooLong = false;           // the line being gathered is dropped whatever its start
    std::vector<std::string> lines; // newest first
    LogMessages scratch;
    LogLineParser check(scratch);
    const auto take = [&](std::string_view line) {
        if (!tooLong && check.ParseLine(line))
            lines.emplace_back(line);
        tooLong = false;
    };
    const auto chunk = std::make_unique_for_overwrite<char[]>(kReadSize);
    std::size_t readSize = kFirstReadFromEnd;
    while (lines.size() < count) {
        const std::size_t last = bytes.empty() ? std::string::npos : bytes.size() - 1;
        const std::size_t newline =
            !ended ? bytes.rfind('\n') : (last == 0 ? std::string::npos : bytes.rfind('\n', last - 1));
        if (newline != std::string::npos) {
            if (ended)
                take(std::string_view(bytes).substr(newline + 1));
            bytes.resize(newline + 1);
            ended = true;
            continue;
        }
        if (start == 0) {
            if (ended)
                take(bytes);
            break;
        }
        if (!ended) {
            bytes.clear(); // no newline yet: all of it belongs to the line being written
        } else if (bytes.size() > kMaxLogLineBytes) {
            tooLong = true;
            bytes.assign(1, '\n'); // its newline alone marks where it ends
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(start, readSize));
        readSize = std::min(readSize * 2, kReadSize);
        start -= static_cast<std::int64_t>(n);
        if (ReadAt(fd, chunk.get(), n, start) != static_cast<ssize_t>(n)) {
            LogReadError();
            return false;
        }
        bytes.insert(0, chunk.get(), n);
    }
    LogLineParser parser(messages);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        parser.ParseLine(*it);
    return true;
}

} // namespace VP_UI
