// Mounting and remounting a pool: a request on the pool file system's mount
// control socket, answered as mount(2) would answer.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kova/kova_mount_request.h"
#include "qx/qx_log.h"
#include "vplib/vp_pool_descriptor.h"

namespace {

// A mount answers once its session serves; a stuck process must not hold
// the caller for ever.
constexpr std::chrono::seconds kReplyDeadline{60};

// Turns a mount call into an encoded request, sends it to the pool file system and waits up to the
// deadline for the reply. The mount point is resolved to a real path first, because the request
// carries that path and not the caller's text. Failures found here and error numbers in the reply
// both become errno-style results, so callers handle one kind of failure.
struct FreeDeleter {
    void operator()(char* p) const { ::free(p); }
};

// The real path of the mount point; a missing one is made (0755) first.
qx_result resolve_mount_point(const char* mount_point, std::string* out)
{
    std::unique_ptr<char, FreeDeleter> real(::realpath(mount_point, nullptr));
    // Only a missing path is created, and mkdir makes just the last component: for "/a/b/c"
    // without "/a/b" it fails with ENOENT.
    if (!real && errno == ENOENT) {
        // EEXIST is accepted because someone else may have made the folder since the lookup; the
        // second realpath decides.
        if (::mkdir(mount_point, 0755) != 0 && errno != EEXIST) {
            qx_result r = qx_errno_failure(errno);
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Cannot create \"%s\" directory. Result is %_r (%_z)",
                   mount_point, &r, &r);
            return r;
        }
        real.reset(::realpath(mount_point, nullptr));
    }
    if (!real) {
        // errno is saved before logging, which could change it.
        const int e = errno;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Failed to transform mount path \"%s\" to real mount path Result is %d", mount_point, e);
        return qx_errno_failure(e);
    }
    *out = real.get();
    return qx_success();
}

} // namespace

qx_result qx_fs_mount(const qx_char* type, const qx_char* source, const qx_char* mount_point,
                      std::uint32_t flags, const QXGUID* pool, std::uint32_t descriptor_size,
                      const std::uint8_t* descriptor)
{
    if (type == nullptr || mount_point == nullptr || pool == nullptr || descriptor == nullptr)
        return qx_errno_failure(EFAULT);
    if (std::strcmp(type, VP_POOL_FS_TYPE) != 0)
        return qx_errno_failure(ENODEV);
    kova_mount_request request;
    qx_result r = resolve_mount_point(mount_point, &request.mount_point);
    if (qx_failed(r))
        return r;
    // Only the update and read-only bits are carried over; other flags do not reach the request.
    request.operation =
        (flags & VP_MOUNT_UPDATE) != 0 ? KOVA_MOUNT_OPERATION_REMOUNT : KOVA_MOUNT_OPERATION_MOUNT;
    request.flags = (flags & VP_MOUNT_RDONLY) != 0 ? KOVA_MOUNT_FLAG_READ_ONLY : 0;
    request.pool_guid = *pool;
    // Kept apart from the text so that a null source differs from an empty one.
    request.has_source = source != nullptr;
    if (source != nullptr)
        request.source = source;
    request.descriptor.assign(descriptor, descriptor + descriptor_size);
    std::vector<std::uint8_t> bytes;
    r = kova_mount_request_encode(request, &bytes);
    std::uint32_t error = 0;
    // There are three ways to fail: an encoding failure becomes EINVAL, a failed exchange keeps
    // its own result, and a completed exchange with a nonzero error, say 16, becomes the failure
    // for errno 16 (EBUSY).
    if (qx_failed(r))
        r = qx_errno_failure(EINVAL);
    else if (r = kova_mount_request_exchange(bytes, std::chrono::steady_clock::now() + kReplyDeadline,
                                             &error);
             !qx_failed(r) && error != 0)
        r = qx_errno_failure(static_cast<int>(error));
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Failed to mount %s filesystem Result is %_r (%_z)", type, &r,
               &r);
    return r;
}
