// One request on kova's mount control socket, the caller's side.
#include <cerrno>

#include "kova/kova_mount_request.h"
#include "platform/paths.h"
#include "platform/unix_request.h"
#include "qx/qx_le.h"

qx_result kova_mount_request_exchange(std::span<const std::uint8_t> bytes,
                                      std::chrono::steady_clock::time_point deadline, std::uint32_t* error)
{
    talvek::UnixConnection kova;
    if (int failed = kova.connect(talvek::path_of(talvek::PathKind::Run, KOVA_MOUNT_SOCKET_NAME), deadline);
        failed != 0)
        return qx_errno_failure(failed);
    // A refused request is answered before it is read whole: a failed send
    // still leaves the answer to read.
    const int sent = kova.send_all(bytes);
    kova.finish_sending();
    std::uint8_t reply[4];
    if (int failed = kova.read_all(reply); failed != 0) {
        if (failed == talvek::kUnixClosedEarly)
            failed = sent > 0 ? sent : ECONNRESET;
        return qx_errno_failure(failed);
    }
    *error = qx_get_le32(reply);
    return qx_success();
}
