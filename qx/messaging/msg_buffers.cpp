// Messaging buffers: pool items (or general memory for large sizes) with a
// 20-byte prefix, so a frame header can be written in front of the data and
// header and data leave as one piece.
#include <cstring>

#include "msg_internal.h"

namespace qx_msg {

namespace {

enum : std::uint32_t { kTagGeneral = 0, kTagLarge = 1, kTagMedium = 2, kTagSmall = 3 };

// Largest caller size of each pool (item size less the prefix).
constexpr std::uint64_t kSmallMax = 108;
constexpr std::uint64_t kMediumMax = 4076;
constexpr std::uint64_t kLargeMax = 69516;
// Items the medium and large pools keep at most (4 MiB and 8.5 MiB).
constexpr std::uint32_t kMediumKept = 1024;
constexpr std::uint32_t kLargeKept = 128;
// Send items and small buffers kept at most (1 MiB each): a flood of small
// messages to a peer that does not read leaves no more behind.
constexpr std::uint32_t kItemsKept = 8192;
constexpr std::uint32_t kSmallKept = 8192;

// Pools keep every item they ever made: `maximum` (0: none) caps what a
// burst leaves behind, and buffers beyond it come from general memory,
// which goes back when freed.
qx_result make_pool(const char* name, std::uint64_t size, std::uint32_t step, std::uint32_t maximum,
                    qx_mempool** out)
{
    qx_time idle{};
    qx_time_setSeconds(&idle, 10);
    return qx_mempool_create(name, size, maximum != 0 ? QX_MEMPOOL_FAIL_WHEN_FULL : 0, step, maximum, 0,
                             &idle, out);
}

} // namespace

qx_result pools_create()
{
    qx_result r = make_pool("msgsi", 128, 64, kItemsKept, &g.items);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
               "Cannot initialize send items mempool. Result is %_r (%_z)", &r, &r);
        return r;
    }
    r = make_pool("msgs", 128, 64, kSmallKept, &g.small);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
               "Cannot initialize small chunks mempool. Result is %_r (%_z)", &r, &r);
        pools_destroy();
        return r;
    }
    r = make_pool("msgm", 4096, 16, kMediumKept, &g.medium);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
               "Cannot initialize medium chunks mempool. Result is %_r (%_z)", &r, &r);
        pools_destroy();
        return r;
    }
    r = make_pool("msgl", 69536, 2, kLargeKept, &g.large);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
               "Cannot initialize large chunks mempool. Result is %_r (%_z)", &r, &r);
        pools_destroy();
        return r;
    }
    return qx_success();
}

void pools_destroy()
{
    for (qx_mempool** pool : {&g.items, &g.small, &g.medium, &g.large}) {
        if (*pool != nullptr)
            qx_mempool_destroy(*pool);
        *pool = nullptr;
    }
}

qx_result buffer_allocate(void** out, std::uint64_t size)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (size > QX_MESSAGING_MAX_BUFFER)
        return qx_error(QX_CODE_OVERFLOW);
    void* block = nullptr;
    std::uint32_t tag = kTagGeneral;
    qx_result r = qx_success();
    if (size <= kSmallMax) {
        tag = kTagSmall;
        r = qx_mempool_allocate(g.small, &block);
    } else if (size <= kMediumMax) {
        tag = kTagMedium;
        r = qx_mempool_allocate(g.medium, &block);
    } else if (size <= kLargeMax) {
        tag = kTagLarge;
        r = qx_mempool_allocate(g.large, &block);
    }
    if (tag == kTagGeneral || qx_is_code(r, QX_CODE_MEMORY_POOL_FULL)) {
        tag = kTagGeneral;
        r = qx_socket_allocate(&block, static_cast<std::uint32_t>(size + QX_MESSAGING_BUFFER_PREFIX));
    }
    if (qx_failed(r))
        return r;
    std::memcpy(block, &tag, sizeof(tag));
    *out = static_cast<char*>(block) + QX_MESSAGING_BUFFER_PREFIX;
    return qx_success();
}

void buffer_deallocate(void* buffer)
{
    if (buffer == nullptr)
        return;
    char* block = static_cast<char*>(buffer) - QX_MESSAGING_BUFFER_PREFIX;
    std::uint32_t tag = 0;
    std::memcpy(&tag, block, sizeof(tag));
    switch (tag) {
    case kTagSmall:
        qx_mempool_deallocate(g.small, block);
        break;
    case kTagMedium:
        qx_mempool_deallocate(g.medium, block);
        break;
    case kTagLarge:
        qx_mempool_deallocate(g.large, block);
        break;
    case kTagGeneral:
        qx_socket_deallocate(block);
        break;
    default:
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR, "Not a messaging buffer: %p (tag %u)", buffer, tag);
        break;
    }
}

} // namespace qx_msg
