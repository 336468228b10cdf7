// Following the user log across truncation and replacement.
#include "vpui/event_log/log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace VP_UI {

// Holds up to two open files, the one being read and a replacement found at the path, with one
// read window that belongs to the first. Open comes before the rest, and MoveToEnd makes later
// reads pass over what the log already holds. TakeReplacement and Unread find out what there is to
// announce; ReadNew then reads it and moves on to the replacement.
LogFollower::LogFollower(std::string path) : m_path(std::move(path)) {}

int LogFollower::Open()
{
    std::lock_guard lock(m_lock);
    // 0644 as the runtime makes its logs: only the administrator's programs write events.
    VP::FileDescriptor file(m_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    // Taken before the moves below, which may close older descriptors and change errno.
    const int error = file.IsOk() ? 0 : errno;
    m_file = std::move(file);
    m_next = VP::FileDescriptor();
    m_window = ReadWindow{m_file, 0, 0, false};
    return error;
}

int LogFollower::MoveToEnd()
{
    std::lock_guard lock(m_lock);
    const std::int64_t size = m_file.IsOk() ? SizeOf(m_file) : -1;
    if (size < 0)
        return m_file.IsOk() ? errno : EBADF;
    m_window.offset = size;
    m_window.skipping = false;
    return 0;
}

int LogFollower::Close()
{
    std::lock_guard lock(m_lock);
    int error = 0;
    // Release gives up ownership before the close, so no descriptor is closed twice; the first
    // error is kept while the second file is still closed.
    for (VP::FileDescriptor* file : {&m_file, &m_next})
        if (file->IsOk() && ::close(file->Release()) != 0 && error == 0)
            error = errno;
    m_window.fd = -1;
    return error;
}

int LogFollower::NewestDescriptor() const
{
    std::lock_guard lock(m_lock);
    return m_next.IsOk() ? static_cast<int>(m_next) : static_cast<int>(m_file);
}

bool LogFollower::TakeReplacement()
{
    std::lock_guard lock(m_lock);
    if (!m_file.IsOk())
        return false;
    struct stat named {};
    struct stat newest {};
    // Compared with the newest file, so a replacement already waiting in m_next is not opened
    // again at each check.
    if (::stat(m_path.c_str(), &named) != 0 || ::fstat(m_next.IsOk() ? m_next : m_file, &newest) != 0)
        return false;
    if (named.st_dev == newest.st_dev && named.st_ino == newest.st_ino)
        return false;
    VP::FileDescriptor next(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!next.IsOk())
        return false;
    m_next = std::move(next);
    return true;
}

std::int64_t LogFollower::Unread()
{
    std::lock_guard lock(m_lock);
    if (!m_file.IsOk())
        return 0;
    std::int64_t unread = 0;
    const std::int64_t size = SizeOf(m_file);
    // With the position at 900 and a size of 200, the position becomes 200 and nothing is unread;
    // growth to 260 then gives 60.
    if (size >= 0 && size < m_window.offset) {
        m_window.offset = size; // cut shorter: what comes next is new
        m_window.skipping = false;
    } else if (size >= 0) {
        unread = size - m_window.offset;
    }
    // SizeOf gives -1 on failure, which must not lower the sum.
    if (m_next.IsOk())
        unread += std::max<std::int64_t>(0, SizeOf(m_next));
    return unread;
}

bool LogFollower::ReadNew(LogMessages& messages, std::int64_t limit)
{
    std::lock_guard lock(m_lock);
    if (!m_file.IsOk())
        return true;
    bool ok = true;
    if (m_next.IsOk()) {
        // The replaced file to its end (a line it never finished is lost
        // with it), then the new one from its start.
        m_window.limit = 0;
        ok = GetLogMessages(m_path, messages, &m_window);
        m_file = std::move(m_next);
        // The window still names the old descriptor, so it is rebuilt; its limit of 0 overrides
        // the caller's `limit`.
        m_window = ReadWindow{m_file, 0, 0, false};
    } else {
        m_window.limit = limit;
    }
    // `ok` stands last so that this read runs even after the first one failed.
    return GetLogMessages(m_path, messages, &m_window) && ok;
}

std::int64_t LogFollower::Position() const
{
    std::lock_guard lock(m_lock);
    return m_window.offset;
}

} // namespace VP_UI
