// The mount control socket: one request a connection, root peers only, a
// size cap; each request is gathered whole before a worker takes it (the
// platform's request server), so an idle or slow peer holds up no mount. The
// reply is the errno of the mount.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "kova/kova_mount_request.h"
#include "kova_internal.h"
#include "platform/paths.h"
#include "platform/unix_listener.h"
#include "platform/unix_server.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vfs2cp/qx_vfs2cp_fs.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_OTHER;

int g_listener = -1;
talvek::UnixServer g_server;
// Mounts and remounts still run one at a time, as they always have.
std::mutex g_mounting;

// The whole request's size once its header is in; -1 for a header kova refuses.
std::ptrdiff_t request_size(std::span<const std::uint8_t> head)
{
    if (head.size() < KOVA_MOUNT_HEADER_SIZE)
        return 0;
    std::uint32_t rest = 0;
    if (qx_failed(kova_mount_request_header(head.first(KOVA_MOUNT_HEADER_SIZE), &rest)))
        return -1;
    return static_cast<std::ptrdiff_t>(KOVA_MOUNT_HEADER_SIZE + rest);
}

std::uint32_t serve(std::span<const std::uint8_t> bytes)
{
    kova_mount_request request;
    if (qx_failed(kova_mount_request_decode(bytes, &request)))
        return EINVAL;
    qx_vfs2cp_mount_request mount;
    mount.pool_guid = request.pool_guid;
    mount.source = request.has_source ? request.source : std::string();
    mount.descriptor = request.descriptor;
    mount.mount_point = request.mount_point;
    mount.read_only = (request.flags & KOVA_MOUNT_FLAG_READ_ONLY) != 0;
    std::lock_guard guard(g_mounting);
    const int error = request.operation == KOVA_MOUNT_OPERATION_MOUNT ? qx_vfs2cp_vfs_mount(mount)
                                                                      : qx_vfs2cp_vfs_remount(mount);
    return static_cast<std::uint32_t>(error);
}

void reply(talvek::UnixConnection& peer, std::uint32_t error)
{
    if (error != 0)
        QX_LOG(kLog, QX_LOG_WARNING, "Mount request refused. Result is %d", static_cast<int>(error));
    std::uint8_t out[4];
    qx_put_le32(out, error);
    (void)peer.send_all(out);
}

void handle(talvek::UnixConnection& peer, std::span<const std::uint8_t> request)
{
    const std::uint32_t error = serve(request);
    // A mount may take longer than the transfer deadline: the answer gets its own.
    peer.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    reply(peer, error);
}

} // namespace

qx_result kova_control_start()
{
    const std::string path = talvek::path_of(talvek::PathKind::Run, KOVA_MOUNT_SOCKET_NAME);
    std::error_code ignored;
    std::filesystem::create_directories(talvek::path_of(talvek::PathKind::Run), ignored);
    unlink(path.c_str());
    int error = 0;
    g_listener = talvek::listen_on_unix_node(path, 0600, 64, false, &error);
    if (g_listener < 0)
        return error == ENAMETOOLONG ? qx_error(QX_CODE_INVALID_ARGUMENT) : qx_errno_failure(error);
    talvek::UnixServerOptions options;
    options.first_byte_deadline = std::chrono::seconds(2);
    options.request_deadline = std::chrono::seconds(5);
    options.transfer_deadline = std::chrono::seconds(10);
    options.workers = 4;
    options.per_uid = 128;
    options.max_request = KOVA_MOUNT_REQUEST_MAX;
    error = g_server.start({g_listener}, options, handle, request_size,
                           [](talvek::UnixConnection& peer, uid_t) { reply(peer, EPERM); });
    if (error != 0) {
        close(g_listener);
        g_listener = -1;
        unlink(path.c_str());
        return qx_errno_failure(error);
    }
    return qx_success();
}

void kova_control_stop()
{
    if (g_listener < 0)
        return;
    unlink(talvek::path_of(talvek::PathKind::Run, KOVA_MOUNT_SOCKET_NAME).c_str());
    g_server.stop();
    close(g_listener);
    g_listener = -1;
}
