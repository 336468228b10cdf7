// The per-pool mount lock: a table of pool GUIDs with their holder state,
// one mutex and one condition for all of it (mounts are rare and short
// between their waits).
#include <cassert>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "pool_mount_lock_internal.h"
#include "pool_mount_support_internal.h"

namespace talvek::service {
namespace {

struct GuidLess {
    bool operator()(const QXGUID& a, const QXGUID& b) const
    {
        return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
    }
};

struct PoolLockState {
    bool held = false;
    bool admitting = false; // a first step waits for mount(8)
    bool admitted = false;  // its second step runs
    std::string device;
    std::string mount_point;
    const PoolFacts* facts = nullptr; // the admitting step's
    int waiting = 0;
};

// mount(8) hands the helper the mount point it resolved; both sides compare
// the resolved path (the text itself when it cannot be resolved).
std::string resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

std::mutex g_mutex;
std::condition_variable g_changed;
std::map<QXGUID, PoolLockState, GuidLess> g_pools;

void take(const QXGUID& pool, std::unique_lock<std::mutex>& lock)
{
    PoolLockState& state = g_pools[pool];
    ++state.waiting;
    g_changed.wait(lock, [&] { return !state.held; });
    --state.waiting;
    // Mount hold H1 (docs/life-cycles.md): a free pool has no second step open.
    assert(!state.admitting && !state.admitted);
    state.held = true;
}

void give_back(const QXGUID& pool)
{
    std::lock_guard lock(g_mutex);
    auto found = g_pools.find(pool);
    if (found == g_pools.end())
        return;
    assert(found->second.held && !found->second.admitted); // H4: the holder ends after its second step
    found->second.held = false;
    found->second.admitting = false;
    if (found->second.waiting == 0 && !found->second.admitted)
        g_pools.erase(found);
    g_changed.notify_all();
}

} // namespace

PoolMountHold::PoolMountHold(const QXGUID& pool) : pool_(pool)
{
    std::unique_lock lock(g_mutex);
    take(pool_, lock);
}

PoolMountHold::~PoolMountHold()
{
    close_second_step();
    give_back(pool_);
}

void PoolMountHold::admit_second_step(const std::string& device, const std::string& mount_point,
                                      const PoolFacts& facts)
{
    std::string point = resolved(mount_point);
    std::lock_guard lock(g_mutex);
    PoolLockState& state = g_pools[pool_];
    assert(state.held && !state.admitted); // H2: only the holder admits, one second step at a time
    state.admitting = true;
    state.device = device;
    state.mount_point = std::move(point);
    state.facts = &facts;
    g_changed.notify_all();
}

void PoolMountHold::close_second_step()
{
    std::unique_lock lock(g_mutex);
    PoolLockState& state = g_pools[pool_];
    state.admitting = false;
    g_changed.wait(lock, [&] { return !state.admitted; });
    state.facts = nullptr;
}

SecondStepHold::SecondStepHold(VP_POOL_HANDLE pool, const std::string& device, const std::string& mount_point)
{
    const std::string point = resolved(mount_point);
    std::lock_guard lock(g_mutex);
    for (auto& [guid, state] : g_pools) {
        if (!state.held || !state.admitting || state.facts == nullptr || state.facts->pool != pool ||
            state.device != device || state.mount_point != point)
            continue;
        // One second step per first step.
        state.admitting = false;
        state.admitted = true;
        pool_ = guid;
        admitted_ = true;
        holds_ = true;
        facts_ = state.facts;
        return;
    }
}

SecondStepHold::SecondStepHold(const QXGUID& pool, const std::string& device, const std::string& mount_point)
    : pool_(pool)
{
    const std::string point = resolved(mount_point);
    std::unique_lock lock(g_mutex);
    PoolLockState& state = g_pools[pool_];
    ++state.waiting;
    g_changed.wait(lock, [&] {
        return !state.held || (state.admitting && state.device == device && state.mount_point == point);
    });
    --state.waiting;
    holds_ = true;
    if (state.held) {
        // One second step per first step.
        state.admitting = false;
        state.admitted = true;
        admitted_ = true;
        facts_ = state.facts;
    } else {
        state.held = true;
    }
}

SecondStepHold::~SecondStepHold()
{
    if (!holds_)
        return;
    if (!admitted_) {
        give_back(pool_);
        return;
    }
    std::lock_guard lock(g_mutex);
    assert(g_pools[pool_].held && g_pools[pool_].admitted); // H3
    g_pools[pool_].admitted = false;
    g_changed.notify_all();
}

} // namespace talvek::service
