// Asking the kernel to forget the nodes nothing uses, when kova runs short of
// descriptors. Each member folder the kernel knows holds one, so a walk of a
// tree with more folders than kova's limit would leave every later open of
// the pool failing with EMFILE until the kernel's memory ran short. The
// kernel drops the entries and inodes of the nodes named that nothing uses
// (FUSE_NOTIFY_PRUNE), and its forgets close their descriptors the usual way.
// A folder goes only after its cached children, so a run names the nodes
// again, pass after pass, while their number keeps falling.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vfs2cp_fs_internal.h"
#include "vfs2cp_fuse_wire.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;
constexpr std::size_t kIdsPerNotice = 4096;
constexpr int kMostPasses = 64;
// Forgets come back on the session's own thread: a pass waits this long
// for them before it counts the nodes left.
constexpr auto kForgetWait = 20ms;
// An open that met EMFILE waits at most this long for a run.
constexpr auto kReliefWait = 2s;

struct Pruner {
    std::mutex lock;
    std::condition_variable wake; // the pruner's thread
    std::condition_variable done; // opens waiting for a run
    bool running = false;
    bool stopping = false;
    std::uint64_t runs_begun = 0;
    std::uint64_t runs_done = 0;
    // A run is asked for and has not begun: later asks need not lock.
    std::atomic<bool> wanted{false};
    // The kernel refused the notice (it predates it): asking is pointless.
    std::atomic<bool> refused{false};
    std::thread thread;
};

Pruner& pruner()
{
    static Pruner p;
    return p;
}

// Mounts that take notices, counted as at work so their unmount waits.
std::vector<qx_vfs2cp_fs_mount*> take_mounts()
{
    auto* reg = talvek::vfs2cp::registration();
    std::vector<qx_vfs2cp_fs_mount*> out;
    qx_kcondvar_lock(reg->mounts_lock);
    for (qx_vfs2cp_fs_mount* m : reg->mounts)
        if (!m->finishing && m->device >= 0 && m->data != nullptr) {
            ++m->service_calls;
            out.push_back(m);
        }
    qx_kcondvar_unlock(reg->mounts_lock);
    return out;
}

// One notice naming `ids`; the errno of the write, 0 when taken.
int send_prune(int device, const std::uint64_t* ids, std::size_t count)
{
    namespace wire = talvek::vfs2cp::fuse_wire;
    std::vector<std::uint8_t> notice(wire::kOutHeaderSize + wire::kPruneOutSize + count * 8);
    qx_put_le32(notice.data(), static_cast<std::uint32_t>(notice.size()));
    qx_put_le32(notice.data() + wire::kOutError, wire::kNotifyPrune);
    qx_put_le32(notice.data() + wire::kOutHeaderSize, static_cast<std::uint32_t>(count));
    std::uint8_t* at = notice.data() + wire::kOutHeaderSize + wire::kPruneOutSize;
    for (std::size_t i = 0; i < count; ++i, at += 8)
        qx_put_le64(at, ids[i]);
    const ssize_t written = ::write(device, notice.data(), notice.size());
    return written == static_cast<ssize_t>(notice.size()) ? 0 : (written < 0 ? errno : EIO);
}

// Names every node but the root of each mount to the kernel; the number of
// nodes they had.
std::size_t prune_pass()
{
    std::size_t known = 0;
    const auto mounts = take_mounts();
    std::vector<std::uint64_t> ids;
    for (qx_vfs2cp_fs_mount* m : mounts) {
        if (qx_failed(qx_vfs2cp_node_ids(m->data, &ids)))
            continue;
        known += ids.size();
        std::erase(ids, FUSE_ROOT_ID);
        for (std::size_t at = 0; at < ids.size() && !pruner().refused.load(); at += kIdsPerNotice) {
            const int error =
                send_prune(m->device, ids.data() + at, std::min(kIdsPerNotice, ids.size() - at));
            if (error == EINVAL || error == ENOSYS) {
                pruner().refused.store(true);
                QX_LOG(kLog, QX_LOG_WARNING,
                       "The kernel cannot be asked to forget unused nodes; descriptors stay with the "
                       "folders it knows. Result is %d",
                       error);
            } else if (error != 0) {
                break; // the connection ends
            }
        }
    }
    for (qx_vfs2cp_fs_mount* m : mounts)
        talvek::vfs2cp::end_service_call(m);
    return known;
}

void run()
{
    const std::size_t first = prune_pass();
    std::size_t before = first;
    int passes = 1;
    while (passes < kMostPasses && !pruner().refused.load()) {
        std::this_thread::sleep_for(kForgetWait);
        const std::size_t after = prune_pass();
        ++passes;
        if (after >= before)
            break;
        before = after;
    }
    QX_LOG(kLog, QX_LOG_ALWAYS, "Descriptors ran short: the kernel forgot %zu of %zu nodes (passes: %d)",
           first - before, first, passes);
}

void serve()
{
    Pruner& p = pruner();
    std::unique_lock guard(p.lock);
    for (;;) {
        p.wake.wait(guard, [&] { return p.stopping || p.wanted.load(); });
        if (p.stopping)
            return;
        ++p.runs_begun;
        p.wanted.store(false);
        guard.unlock();
        run();
        guard.lock();
        ++p.runs_done;
        p.done.notify_all();
    }
}

} // namespace

bool qx_vfs2cp_forget_unused_nodes(bool wait)
{
    Pruner& p = pruner();
    if (p.refused.load(std::memory_order_relaxed))
        return false;
    if (!wait && p.wanted.load(std::memory_order_relaxed))
        return false;
    std::unique_lock guard(p.lock);
    if (!p.running || p.stopping)
        return false;
    p.wanted.store(true);
    p.wake.notify_one();
    if (!wait)
        return false;
    // A run that begins after this ask: one under way may have named the
    // nodes before this open's folders were known.
    const std::uint64_t target = p.runs_begun + 1;
    return p.done.wait_for(guard, kReliefWait, [&] { return p.runs_done >= target || p.stopping; }) &&
           !p.stopping;
}

namespace talvek::vfs2cp {

void start_node_pruner()
{
    Pruner& p = pruner();
    std::lock_guard guard(p.lock);
    if (p.running)
        return;
    p.stopping = false;
    p.wanted.store(false);
    p.thread = std::thread(serve);
    p.running = true;
}

void stop_node_pruner()
{
    Pruner& p = pruner();
    {
        std::lock_guard guard(p.lock);
        if (!p.running)
            return;
        p.stopping = true;
        p.wake.notify_all();
        p.done.notify_all();
    }
    p.thread.join();
    std::lock_guard guard(p.lock);
    p.running = false;
}

} // namespace talvek::vfs2cp
