// Dropping pool files' cached pages on a thread of its own (see
// vfs2cp_page_drops.h). The thread waits on the kernel; nothing waits on it
// without a limit, so the requests a drop waits for are always served.
#include "vfs2cp_page_drops.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "qx/qx_allocation_guard.h"
#include "qx/qx_log.h"
#include "vfs2cp_fs_internal.h"

namespace talvek::vfs2cp {
namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;
constexpr off_t kToTheEnd = -1;

struct Drop {
    qx_vfs2cp_fs_mount* mount;
    fuse_ino_t nodeid;
    off_t from;
    off_t to; // past the last byte, or kToTheEnd
    std::uint64_t ticket;
};

struct Dropper {
    std::mutex lock;
    std::condition_variable wake; // the thread: an ask, or the stop
    std::condition_variable done; // waiters: a drop ended
    std::deque<Drop> pending;
    std::uint64_t next_ticket = 1;
    std::uint64_t done_ticket = 0;                // drops end in ticket order
    const qx_vfs2cp_fs_mount* dropping = nullptr; // the mount of the drop under way
    bool running = false;
    bool stopping = false;
    std::thread thread;
};

Dropper& dropper()
{
    static Dropper d;
    return d;
}

void drop(const Drop& d)
{
    const off_t length = d.to == kToTheEnd ? 0 : d.to - d.from;
    const int error = fuse_lowlevel_notify_inval_inode(d.mount->session, d.nodeid, d.from, length);
    // ENOENT: the kernel has forgotten the node, and its pages with it.
    if (error != 0 && error != -ENOENT)
        QX_LOG(kLog, QX_LOG_DEBUG, "Dropping the cached pages of node %llu answered %d",
               static_cast<unsigned long long>(d.nodeid), -error);
}

void serve()
{
    Dropper& d = dropper();
    std::unique_lock guard(d.lock);
    for (;;) {
        d.wake.wait(guard, [&] { return d.stopping || !d.pending.empty(); });
        if (d.pending.empty())
            return; // stopping
        const Drop next = d.pending.front();
        d.pending.pop_front();
        d.dropping = next.mount;
        guard.unlock();
        drop(next);
        guard.lock();
        d.dropping = nullptr;
        d.done_ticket = next.ticket;
        d.done.notify_all();
    }
}

} // namespace

void start_page_drops()
{
    Dropper& d = dropper();
    const std::lock_guard guard(d.lock);
    if (d.running)
        return;
    d.stopping = false;
    d.thread = std::thread(serve);
    d.running = true;
}

void stop_page_drops()
{
    Dropper& d = dropper();
    {
        const std::lock_guard guard(d.lock);
        if (!d.running)
            return;
        d.stopping = true; // what is asked still drops: every mount ended before
        d.wake.notify_all();
    }
    d.thread.join();
    const std::lock_guard guard(d.lock);
    d.running = false;
    d.done.notify_all();
}

std::uint64_t drop_pages_later(qx_vfs2cp_fs_mount* m, fuse_ino_t nodeid, off_t offset, off_t length)
{
    Dropper& d = dropper();
    const off_t to = length > 0 ? offset + length : kToTheEnd;
    const std::lock_guard guard(d.lock);
    if (!d.running || d.stopping)
        return 0;
    for (Drop& pending : d.pending)
        if (pending.mount == m && pending.nodeid == nodeid) {
            pending.from = std::min(pending.from, offset);
            pending.to = pending.to == kToTheEnd || to == kToTheEnd ? kToTheEnd : std::max(pending.to, to);
            return pending.ticket;
        }
    const Drop ask{m, nodeid, offset, to, d.next_ticket};
    const bool kept = qx_guard_allocation_as(
        [&] {
            d.pending.push_back(ask);
            return true;
        },
        [] { return false; });
    if (!kept) {
        QX_LOG(kLog, QX_LOG_ERROR, "No memory to drop the cached pages of node %llu",
               static_cast<unsigned long long>(nodeid));
        return 0;
    }
    ++d.next_ticket;
    d.wake.notify_one();
    return ask.ticket;
}

bool wait_for_page_drops(std::uint64_t ticket, std::chrono::milliseconds limit)
{
    if (ticket == 0)
        return false;
    Dropper& d = dropper();
    std::unique_lock guard(d.lock);
    return d.done.wait_for(guard, limit, [&] { return d.done_ticket >= ticket; });
}

void forget_page_drops(qx_vfs2cp_fs_mount* m)
{
    Dropper& d = dropper();
    std::unique_lock guard(d.lock);
    std::erase_if(d.pending, [&](const Drop& pending) { return pending.mount == m; });
    d.done.wait(guard, [&] { return d.dropping != m; });
}

} // namespace talvek::vfs2cp
