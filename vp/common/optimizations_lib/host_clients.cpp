// The announcement of the optimization host's clients and the host's end.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "vpopt/vpopt_host_clients.h"
#include "vpopt_log.h"

namespace VP_OPT {

namespace {

// Keeps the host from ending under a client by means of flock on one file: clients wait for a
// shared lock, while the host tries for an exclusive one without waiting. Closing the descriptor
// is what gives either lock up; the file itself stays.
int OpenClientsFile()
{
    const std::string path = talvek::path_of(talvek::PathKind::Run, "optimization_host.clients");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        VPOPT_LOG(QX_LOG_ERROR, "Unable to open %s, errno = %d", path.c_str(), errno);
    return fd;
}

} // namespace

HostClientPresence::HostClientPresence()
{
    m_fd = OpenClientsFile();
    if (m_fd < 0)
        return;
    int r = 0;
    // A signal can interrupt the wait, so EINTR asks again.
    while ((r = ::flock(m_fd, LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to announce this client to the optimization host, errno = %d", errno);
        ::close(m_fd);
        m_fd = -1;
    }
}

HostClientPresence::~HostClientPresence()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

HostEndGate::~HostEndGate()
{
    Reopen();
}

bool HostEndGate::TryClose()
{
    // A refused lock leaves the descriptor open, and the next try uses it again.
    if (m_fd < 0)
        m_fd = OpenClientsFile();
    // Without the file no client can announce itself either.
    return m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
}

void HostEndGate::Reopen()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace VP_OPT
