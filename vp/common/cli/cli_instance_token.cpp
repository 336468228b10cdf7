// The optimization host's single-instance token.
#include "cli_instance_token.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths.h"

namespace VP_CLI {

namespace {

std::string TokenPath(const wxString& name)
{
    return talvek::path_of(talvek::PathKind::Run, name.utf8_string());
}

} // namespace

InstanceToken::~InstanceToken()
{
    // The file stays: removing it could race with a host taking it.
    if (m_fd >= 0)
        ::close(m_fd);
}

// The lock is the token, not the file: the system drops it when the descriptor closes or the
// process ends, so a leftover file blocks nobody. An object that already holds a token returns
// true without looking at `name`.
bool InstanceToken::Create(const wxString& name)
{
    if (m_fd >= 0)
        return true;
    std::error_code ignored;
    // A failure here shows up in the open that follows.
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Run), ignored);
    const int fd = ::open(TokenPath(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The pid is written only under the lock, so it cannot wipe a holder's entry. It is
    // informative, and failing to write it is ignored.
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    m_fd = fd;
    return true;
}

// A shared lock is refused only while someone holds an exclusive one, so two probes do not take
// each other for a host. A missing file means free; `known` is false when the state could not be
// found out.
bool InstanceToken::IsHeldByAnother(const wxString& name, bool& known)
{
    known = true;
    const int fd = ::open(TokenPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        known = errno == ENOENT;
        return false;
    }
    bool held = false;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
        ::flock(fd, LOCK_UN);
    else if (errno == EWOULDBLOCK)
        held = true;
    else
        known = false;
    ::close(fd);
    return held;
}

} // namespace VP_CLI
