// The mount control socket: one request a connection, root peers only, a
// read deadline and a size cap; the reply is the errno of the mount.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kova/kova_mount_request.h"
#include "kova_internal.h"
#include "platform/paths.h"
#include "platform/unix_listener.h"
#include "qx/qx_kthread.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vfs2cp/qx_vfs2cp_fs.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_OTHER;
constexpr int kReadDeadlineMs = 5000;

int g_listener = -1;
int g_wake[2] = {-1, -1};
std::atomic<bool> g_running{false};
std::atomic<bool> g_finished{false};

bool peer_is_root(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == 0;
}

// Reads exactly `size` bytes before the deadline.
bool read_all(int fd, std::uint8_t* at, std::size_t size, std::chrono::steady_clock::time_point deadline)
{
    while (size != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = recv(fd, at, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void reply(int fd, std::uint32_t error)
{
    std::uint8_t out[4];
    qx_put_le32(out, error);
    (void)send(fd, out, sizeof out, MSG_NOSIGNAL);
}

// Reads what the peer still sends (for a short while) before the close, so
// the reply is not lost to a reset.
void drain(int fd)
{
    shutdown(fd, SHUT_WR);
    std::uint8_t sink[4096];
    for (int rounds = 0; rounds < 256; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0 || recv(fd, sink, sizeof sink, 0) <= 0)
            return;
    }
}

std::uint32_t serve(int fd)
{
    if (!peer_is_root(fd))
        return EPERM;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadDeadlineMs);
    std::vector<std::uint8_t> bytes(KOVA_MOUNT_HEADER_SIZE);
    std::uint32_t rest = 0;
    if (!read_all(fd, bytes.data(), bytes.size(), deadline))
        return EINVAL;
    if (qx_failed(kova_mount_request_header(bytes, &rest)))
        return EINVAL;
    bytes.resize(KOVA_MOUNT_HEADER_SIZE + rest);
    if (!read_all(fd, bytes.data() + KOVA_MOUNT_HEADER_SIZE, rest, deadline))
        return EINVAL;
    kova_mount_request request;
    if (qx_failed(kova_mount_request_decode(bytes, &request)))
        return EINVAL;
    qx_vfs2cp_mount_request mount;
    mount.pool_guid = request.pool_guid;
    mount.source = request.has_source ? request.source : std::string();
    mount.descriptor = request.descriptor;
    mount.mount_point = request.mount_point;
    mount.read_only = (request.flags & KOVA_MOUNT_FLAG_READ_ONLY) != 0;
    const int error = request.operation == KOVA_MOUNT_OPERATION_MOUNT ? qx_vfs2cp_vfs_mount(mount)
                                                                      : qx_vfs2cp_vfs_remount(mount);
    return static_cast<std::uint32_t>(error);
}

void control_thread(void*)
{
    while (g_running.load()) {
        pollfd fds[2] = {{g_listener, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        const int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::uint32_t error = serve(fd);
        if (error != 0)
            QX_LOG(kLog, QX_LOG_WARNING, "Mount request refused. Result is %d", static_cast<int>(error));
        reply(fd, error);
        drain(fd);
        close(fd);
    }
    g_finished.store(true);
}

} // namespace

qx_result kova_control_start()
{
    const std::string path = talvek::path_of(talvek::PathKind::Run, KOVA_MOUNT_SOCKET_NAME);
    std::error_code ignored;
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Run), ignored);
    unlink(path.c_str());
    int error = 0;
    g_listener = talvek::listen_on_unix_node(path, 0600, 16, false, &error);
    if (g_listener < 0)
        return error == ENAMETOOLONG ? qx_error(QX_CODE_INVALID_ARGUMENT) : qx_errno_failure(error);
    if (pipe2(g_wake, O_CLOEXEC) != 0) {
        const int e = errno;
        close(g_listener);
        g_listener = -1;
        return qx_errno_failure(e);
    }
    g_running.store(true);
    qx_result r = qx_kthread_start(control_thread, nullptr);
    if (qx_failed(r)) {
        g_running.store(false);
        close(g_listener);
        close(g_wake[0]);
        close(g_wake[1]);
        g_listener = -1;
    }
    return r;
}

void kova_control_stop()
{
    if (g_listener < 0)
        return;
    g_running.store(false);
    const char byte = 1;
    (void)write(g_wake[1], &byte, 1);
    while (!g_finished.load())
        usleep(1000);
    unlink(talvek::path_of(talvek::PathKind::Run, KOVA_MOUNT_SOCKET_NAME).c_str());
    close(g_listener);
    close(g_wake[0]);
    close(g_wake[1]);
    g_listener = -1;
}
