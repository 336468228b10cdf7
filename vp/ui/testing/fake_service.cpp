// The fake service: bodies over the test's pools and members.
#include "vpui_testing/fake_service.h"

#include <algorithm>
#include <cstring>

#include "loopback.h"
#include "qx/qx_memory.h"
#include "rpc_runtime.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_rpc.h"

namespace VP_UI::testing {

struct FakeService::State {
    struct Member {
        FakeMember data;
        std::uintptr_t pool = 0;
        std::string name;
        std::string suggested_name;
        unsigned status = 0; // 0: by the mount point
        std::uint64_t total = 0;
        std::uint64_t used = 0;
    };
    struct Pool {
        FakePool data;
        std::vector<std::uintptr_t> members; // in the pool's order
        unsigned ambiguity_status = 1;
        std::string report_path;
        unsigned busy = 0;
    };
    mutable std::mutex lock;
    std::map<std::uintptr_t, Pool> pools;
    std::vector<std::uintptr_t> pool_order;
    std::map<std::uintptr_t, Member> members;
    std::set<std::pair<std::string, std::uintptr_t>> failing; // handle 0: every one
    std::vector<std::pair<void*, unsigned>> unmounts;
    std::vector<void*> driver_updates;
    mutable std::size_t calls = 0;
    std::uintptr_t next_handle = 0x7f0000100000;

    std::uintptr_t take_handle()
    {
        next_handle -= 0x100;
        return next_handle;
    }
    bool fails(const char* name, const void* handle) const
    {
        ++calls;
        return failing.count({name, 0}) != 0 ||
               failing.count({name, reinterpret_cast<std::uintptr_t>(handle)}) != 0;
    }

    talvek::testing::RpcRuntime runtime{"VPUI_TEST_LOG"};
    vp_service_bodies bodies;
    qx_rpc_server_handle server = nullptr;
    qx_rpc_parameters* context = nullptr;
    bool enabled = false;
    bool started = false;
};

namespace {

FakeService::State* g_state = nullptr;

qx_result failure()
{
    return qx_error(QX_CODE_NOT_FOUND);
}

qx_char* copy_text(const std::string& text)
{
    void* memory = nullptr;
    if (qx_failed(qx_memory_allocate(&memory, text.size() + 1)))
        return nullptr;
    std::memcpy(memory, text.c_str(), text.size() + 1);
    return static_cast<qx_char*>(memory);
}

using Lock = std::lock_guard<std::mutex>;

// The entry after `cursor` in `order` (the first for null); null after the last.
template <class H> H next_in(const std::vector<std::uintptr_t>& order, H cursor)
{
    if (cursor == nullptr)
        return order.empty() ? nullptr : reinterpret_cast<H>(order.front());
    for (std::size_t k = 0; k + 1 < order.size(); ++k)
        if (order[k] == reinterpret_cast<std::uintptr_t>(cursor))
            return reinterpret_cast<H>(order[k + 1]);
    return nullptr;
}

FakeService::State::Member* find_member(VP_MEMBER_HANDLE member, const char* operation)
{
    const auto m = g_state->members.find(reinterpret_cast<std::uintptr_t>(member));
    if (m == g_state->members.end() || g_state->fails(operation, member))
        return nullptr;
    return &m->second;
}

FakeService::State::Pool* find_pool(VP_POOL_HANDLE pool, const char* operation)
{
    const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
    if (p == g_state->pools.end() || g_state->fails(operation, pool))
        return nullptr;
    return &p->second;
}

unsigned status_of(const FakeService::State::Member& member)
{
    if (member.status != 0)
        return member.status;
    return member.data.mountPoint.empty() ? 2 : 1;
}

// What the pool list reads and changes: counts, names, stats, priorities,
// the ambiguity status, the busy list and member removal.
void add_listing_bodies(vp_service_bodies& b)
{
    b.GetNumberOfMembersInPool = [](VP_POOL_HANDLE pool, std::uint32_t* count) -> qx_result {
        Lock hold(g_state->lock);
        const auto* p = find_pool(pool, "GetNumberOfMembersInPool");
        if (p == nullptr)
            return failure();
        *count = static_cast<std::uint32_t>(p->members.size());
        return qx_success(0);
    };
    b.GetNumberOfOnlineMembersInPool = [](VP_POOL_HANDLE pool, std::uint32_t* count) -> qx_result {
        Lock hold(g_state->lock);
        const auto* p = find_pool(pool, "GetNumberOfOnlineMembersInPool");
        if (p == nullptr)
            return failure();
        *count = 0;
        for (std::uintptr_t m : p->members)
            *count += status_of(g_state->members[m]) == 1 ? 1 : 0;
        return qx_success(0);
    };
    b.GetPoolAmbiguityCheckStatusForCurrentMachine = [](VP_POOL_HANDLE pool, std::uint32_t* status,
                                                        qx_char** report) -> qx_result {
        Lock hold(g_state->lock);
        const auto* p = find_pool(pool, "GetPoolAmbiguityCheckStatusForCurrentMachine");
        if (p == nullptr)
            return failure();
        *status = p->ambiguity_status;
        *report = copy_text(p->report_path);
        return qx_success(0);
    };
    b.PoolBusyListQuery = [](VP_POOL_HANDLE pool, std::uint32_t* status) -> qx_result {
        Lock hold(g_state->lock);
        const auto* p = find_pool(pool, "PoolBusyListQuery");
        if (p == nullptr)
            return failure();
        *status = p->busy;
        return qx_success(0);
    };
    b.UpdatePoolPropertiesInDriver = [](VP_POOL_HANDLE pool, std::int32_t) -> qx_result {
        Lock hold(g_state->lock);
        if (find_pool(pool, "UpdatePoolPropertiesInDriver") == nullptr)
            return failure();
        g_state->driver_updates.push_back(pool);
        return qx_success(0);
    };
    b.GetMemberName = [](void*, VP_MEMBER_HANDLE member, qx_char** name) -> qx_result {
        Lock hold(g_state->lock);
        const auto* m = find_member(member, "GetMemberName");
        if (m == nullptr)
            return failure();
        *name = copy_text(m->name);
        return qx_success(0);
    };
    b.GetMemberSuggestedName = [](VP_MEMBER_HANDLE member, qx_char** name) -> qx_result {
        Lock hold(g_state->lock);
        const auto* m = find_member(member, "GetMemberSuggestedName");
        if (m == nullptr)
            return failure();
        *name = copy_text(m->suggested_name);
        return qx_success(0);
    };
    b.GetMemberStats = [](void*, VP_MEMBER_HANDLE member, std::uint64_t* total, std::uint64_t* used,
                          std::uint32_t* status) -> qx_result {
        Lock hold(g_state->lock);
        const auto* m = find_member(member, "GetMemberStats");
        if (m == nullptr)
            return failure();
        if (total != nullptr)
            *total = m->total;
        if (used != nullptr)
            *used = m->used;
        if (status != nullptr)
            *status = status_of(*m);
        return qx_success(0);
    };
    b.SetMemberPriority = [](VP_MEMBER_HANDLE member, std::uint32_t priority) -> qx_result {
        Lock hold(g_state->lock);
        auto* m = find_member(member, "SetMemberPriority");
        if (m == nullptr)
            return failure();
        m->data.priority = priority;
        return qx_success(0);
    };
    b.RemoveMemberFromPool = [](void*, VP_MEMBER_HANDLE member, std::int32_t,
                                VP_MEMBER_HANDLE* out) -> qx_result {
        Lock hold(g_state->lock);
        if (find_member(member, "RemoveMemberFromPool") == nullptr)
            return failure();
        *out = member;
        const auto handle = reinterpret_cast<std::uintptr_t>(member);
        auto& order = g_state->pools[g_state->members[handle].pool].members;
        order.erase(std::remove(order.begin(), order.end(), handle), order.end());
        g_state->members.erase(handle);
        return qx_success(0);
    };
    b.ShowVolume = [](void*, const qx_char*, VP_MEMBER_HANDLE, std::uint32_t, const qx_char*) -> qx_result {
        Lock hold(g_state->lock);
        return g_state->fails("ShowVolume", nullptr) ? failure() : qx_success(0);
    };
}

vp_service_bodies make_bodies()
{
    vp_service_bodies b;
    b.GetPool = [](VP_POOL_HANDLE cursor, VP_POOL_HANDLE* next) -> qx_result {
        Lock hold(g_state->lock);
        if (g_state->fails("GetPool", cursor))
            return failure();
        *next = next_in(g_state->pool_order, cursor);
        return qx_success(0);
    };
    b.GetMemberFromPool = [](VP_POOL_HANDLE pool, VP_MEMBER_HANDLE cursor,
                             VP_MEMBER_HANDLE* next) -> qx_result {
        Lock hold(g_state->lock);
        const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
        if (p == g_state->pools.end() || g_state->fails("GetMemberFromPool", pool))
            return failure();
        *next = next_in(p->second.members, cursor);
        return qx_success(0);
    };
    b.GetPoolStats = [](void*, VP_POOL_HANDLE pool, std::uint64_t* total, std::uint64_t* used,
                        std::uint32_t* status) -> qx_result {
        Lock hold(g_state->lock);
        const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
        if (p == g_state->pools.end() || g_state->fails("GetPoolStats", pool))
            return failure();
        std::uint64_t sum_total = 0;
        std::uint64_t sum_used = 0;
        for (std::uintptr_t m : p->second.members) {
            sum_total += g_state->members[m].total;
            sum_used += g_state->members[m].used;
        }
        if (total != nullptr)
            *total = sum_total;
        if (used != nullptr)
            *used = sum_used;
        if (status != nullptr)
            *status = p->second.data.status;
        return qx_success(0);
    };
    b.GetPoolMountPoint = [](VP_POOL_HANDLE pool, qx_char** path) -> qx_result {
        Lock hold(g_state->lock);
        const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
        if (p == g_state->pools.end() || g_state->fails("GetPoolMountPoint", pool))
            return failure();
        *path = copy_text(p->second.data.mountPoint);
        return qx_success(0);
    };
    b.GetPoolName = [](VP_POOL_HANDLE pool, qx_char** name) -> qx_result {
        Lock hold(g_state->lock);
        const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
        if (p == g_state->pools.end() || g_state->fails("GetPoolName", pool))
            return failure();
        *name = copy_text(p->second.data.name);
        return qx_success(0);
    };
    b.UmountPool = [](void*, VP_POOL_HANDLE pool, std::uint32_t flags) -> qx_result {
        Lock hold(g_state->lock);
        const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
        if (p == g_state->pools.end())
            return failure();
        g_state->unmounts.emplace_back(pool, flags);
        if (g_state->fails("UmountPool", pool))
            return failure();
        p->second.data.status = 2;
        return qx_success(0);
    };
    b.GetMemberMountPoint = [](VP_MEMBER_HANDLE member, qx_char** path) -> qx_result {
        Lock hold(g_state->lock);
        const auto m = g_state->members.find(reinterpret_cast<std::uintptr_t>(member));
        if (m == g_state->members.end() || g_state->fails("GetMemberMountPoint", member))
            return failure();
        *path = copy_text(m->second.data.mountPoint);
        return qx_success(0);
    };
    b.GetMemberType = [](VP_MEMBER_HANDLE member, std::uint32_t* type) -> qx_result {
        Lock hold(g_state->lock);
        const auto m = g_state->members.find(reinterpret_cast<std::uintptr_t>(member));
        if (m == g_state->members.end() || g_state->fails("GetMemberType", member))
            return failure();
        *type = m->second.data.type;
        return qx_success(0);
    };
    b.GetMemberPriority = [](VP_MEMBER_HANDLE member, std::uint32_t* priority) -> qx_result {
        Lock hold(g_state->lock);
        const auto m = g_state->members.find(reinterpret_cast<std::uintptr_t>(member));
        if (m == g_state->members.end() || g_state->fails("GetMemberPriority", member))
            return failure();
        *priority = m->second.data.priority;
        return qx_success(0);
    };
    b.GetMemberParentPool = [](VP_MEMBER_HANDLE member, VP_POOL_HANDLE* pool) -> qx_result {
        Lock hold(g_state->lock);
        const auto m = g_state->members.find(reinterpret_cast<std::uintptr_t>(member));
        if (m == g_state->members.end() || g_state->fails("GetMemberParentPool", member))
            return failure();
        *pool = reinterpret_cast<VP_POOL_HANDLE>(m->second.pool);
        return qx_success(0);
    };
    // The member is the volume at the path when its mount point is that path.
    b.MemberIsIdenticalToVolume = [](void*, VP_MEMBER_HANDLE member, const qx_char* path) -> std::int32_t {
        Lock hold(g_state->lock);
        const auto m = g_state->members.find(reinterpret_cast<std::uintptr_t>(member));
        return m != g_state->members.end() && path != nullptr && !m->second.data.mountPoint.empty() &&
                       m->second.data.mountPoint == path
                   ? 1
                   : 0;
    };
    add_listing_bodies(b);
    return b;
}

} // namespace

FakeService::FakeService() : state_(std::make_unique<State>())
{
    g_state = state_.get();
    State& s = *state_;
    if (!s.runtime.started())
        return;
    s.bodies = make_bodies();
    const std::uint16_t port = talvek::testing::net::free_port();
    if (qx_failed(InitRPCServer(port, &s.bodies, volpool_g_service_stubs, 0, &s.server)))
        return;
    if (qx_failed(qx_rpc_enable_mport(VP_RPC_MPORT)))
        return;
    s.enabled = true;
    if (qx_failed(RpcCreateContext(talvek::testing::net::kLoopback, port, 10000, &s.context)))
        return;
    VP::g_hServiceRpcContext = s.context;
    VP::g_hServiceFastRpcContext = s.context;
    s.started = true;
}

FakeService::~FakeService()
{
    State& s = *state_;
    VP::g_hServiceRpcContext = nullptr;
    VP::g_hServiceFastRpcContext = nullptr;
    if (s.context != nullptr)
        RpcCloseContext(s.context);
    if (s.enabled)
        qx_rpc_disable_mport(VP_RPC_MPORT);
    if (s.server != nullptr)
        UninitRPCServer(s.server);
    g_state = nullptr;
}

bool FakeService::Started() const
{
    return state_->started;
}

void* FakeService::AddPool(const FakePool& pool)
{
    State& s = *state_;
    Lock hold(s.lock);
    const std::uintptr_t handle = s.take_handle();
    State::Pool& entry = s.pools[handle];
    entry.data = pool;
    for (const FakeMember& member : pool.members) {
        const std::uintptr_t m = s.take_handle();
        State::Member& entry_member = s.members[m];
        entry_member.data = member;
        entry_member.pool = handle;
        entry.members.push_back(m);
    }
    s.pool_order.push_back(handle);
    return reinterpret_cast<void*>(handle);
}

void* FakeService::Member(void* pool, std::size_t index) const
{
    Lock hold(state_->lock);
    const auto p = state_->pools.find(reinterpret_cast<std::uintptr_t>(pool));
    if (p == state_->pools.end() || index >= p->second.members.size())
        return nullptr;
    return reinterpret_cast<void*>(p->second.members[index]);
}

void FakeService::Fail(const std::string& name, void* handle)
{
    Lock hold(state_->lock);
    state_->failing.insert({name, reinterpret_cast<std::uintptr_t>(handle)});
}

void FakeService::SetPoolStatus(void* pool, unsigned status)
{
    Lock hold(state_->lock);
    state_->pools[reinterpret_cast<std::uintptr_t>(pool)].data.status = status;
}

void FakeService::SetMemberMountPoint(void* member, const std::string& mountPoint)
{
    Lock hold(state_->lock);
    state_->members[reinterpret_cast<std::uintptr_t>(member)].data.mountPoint = mountPoint;
}

void FakeService::SetMemberNames(void* member, const std::string& name, const std::string& suggestedName)
{
    Lock hold(state_->lock);
    auto& m = state_->members[reinterpret_cast<std::uintptr_t>(member)];
    m.name = name;
    m.suggested_name = suggestedName;
}

void FakeService::SetMemberSize(void* member, std::uint64_t total, std::uint64_t used)
{
    Lock hold(state_->lock);
    auto& m = state_->members[reinterpret_cast<std::uintptr_t>(member)];
    m.total = total;
    m.used = used;
}

void FakeService::SetMemberStatus(void* member, unsigned status)
{
    Lock hold(state_->lock);
    state_->members[reinterpret_cast<std::uintptr_t>(member)].status = status;
}

void FakeService::SetPoolAmbiguityStatus(void* pool, unsigned status, const std::string& reportPath)
{
    Lock hold(state_->lock);
    auto& p = state_->pools[reinterpret_cast<std::uintptr_t>(pool)];
    p.ambiguity_status = status;
    p.report_path = reportPath;
}

void FakeService::SetPoolBusy(void* pool, unsigned busy)
{
    Lock hold(state_->lock);
    state_->pools[reinterpret_cast<std::uintptr_t>(pool)].busy = busy;
}

unsigned FakeService::MemberPriority(void* member) const
{
    Lock hold(state_->lock);
    const auto m = state_->members.find(reinterpret_cast<std::uintptr_t>(member));
    return m == state_->members.end() ? 0 : m->second.data.priority;
}

std::vector<void*> FakeService::Members(void* pool) const
{
    Lock hold(state_->lock);
    std::vector<void*> members;
    const auto p = state_->pools.find(reinterpret_cast<std::uintptr_t>(pool));
    if (p != state_->pools.end())
        for (std::uintptr_t m : p->second.members)
            members.push_back(reinterpret_cast<void*>(m));
    return members;
}

std::size_t FakeService::Calls() const
{
    Lock hold(state_->lock);
    return state_->calls;
}

std::vector<void*> FakeService::DriverUpdates() const
{
    Lock hold(state_->lock);
    return state_->driver_updates;
}

unsigned FakeService::PoolStatus(void* pool) const
{
    Lock hold(state_->lock);
    const auto p = state_->pools.find(reinterpret_cast<std::uintptr_t>(pool));
    return p == state_->pools.end() ? 0 : p->second.data.status;
}

std::vector<std::pair<void*, unsigned>> FakeService::Unmounts() const
{
    Lock hold(state_->lock);
    return state_->unmounts;
}

} // namespace VP_UI::testing
