// The accept filter: one process-wide call-back run on every accepted socket.
#include "msg_accept_filter.h"

#include <mutex>

#include "../socket/socket_internal.h"
#include "qx/qx_messaging.h"

namespace qx_msg {
namespace {

// Setting stores the filter and its context under one mutex; a check copies both under it, then
// calls the filter with no lock held.
std::mutex g_filter_mutex;
bool (*g_filter)(int fd, void* ctx) = nullptr;
void* g_filter_context = nullptr;

} // namespace

bool accept_filter_allows(qx_socket* accepted)
{
    bool (*filter)(int, void*) = nullptr;
    void* context = nullptr;
    {
        std::lock_guard guard(g_filter_mutex);
        filter = g_filter;
        context = g_filter_context;
    }
    if (filter == nullptr)
        return true;
    int fd = -1;
    {
        std::lock_guard guard(accepted->lock);
        fd = accepted->fd;
    }
    // A negative descriptor is refused without asking the filter.
    return fd >= 0 && filter(fd, context);
}

} // namespace qx_msg

// Null lets every connection pass. A check that has already copied the old filter may still call
// it after this returns, so its context must outlive that call.
void qx_messaging_set_accept_filter(bool (*filter)(int fd, void* ctx), void* ctx)
{
    std::lock_guard guard(qx_msg::g_filter_mutex);
    qx_msg::g_filter = filter;
    qx_msg::g_filter_context = ctx;
}
