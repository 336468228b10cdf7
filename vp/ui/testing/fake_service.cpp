// The fake service: bodies over the test's pools and members.
#include "vpui_testing/fake_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "loopback.h"
#include "qx/qx_memory.h"
#include "rpc_runtime.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_service_dependency.h"
#include "vplib/vp_service_rpc.h"
#include "vplib/vp_volumes_table.h"

namespace VP_UI::testing {

// Plays the volume-pool service for tests: an RPC server on loopback answers from the data in
// State. The test fills State through FakeService's setters; a client call over the VP contexts
// reaches a body set by make_bodies, which reads or changes State; the getters then show the test
// what was asked. The test's thread and the bodies share State's lock. Bodies find State through
// g_state, so only one FakeService may exist at a time. Fail makes a named operation refuse, and
// fails() counts and traces a call before it decides.
struct FakeService::State {
    // Goes away when the member is removed or its pool is; the member's entry in `properties` is
    // kept apart and stays.
    struct Member {
        FakeMember data;
        // The owning pool's handle, by which RemoveMemberFromPool finds the list to take the
        // member out of.
        std::uintptr_t pool = 0;
        std::string name;
        // Set by SetMemberNames; when it is not empty it hides the suggestedName of the member's
        // properties.
        std::string suggested_name;
        std::uint64_t used = 0; // status and total are the member's properties
    };
    // What the test described, plus the live member list and the answers that have setters of
    // their own. Bodies that count or walk members use `members` here, not the list inside `data`.
    struct Pool {
        FakePool data;
        // Handles with a record in State::members; adding or removing a member has to change both
        // places.
        std::vector<std::uintptr_t> members; // in the pool's order
        unsigned ambiguity_status = 1;
        std::string report_path;
        unsigned busy = 0;
    };
    // Not recursive: code that holds it must not call a FakeService method or a stub whose body
    // locks again. Mutable so that const getters can take it.
    mutable std::mutex lock;
    // Sorted by handle, and later handles are lower, so walking this map would give the newest
    // pool first. Walks for the client use pool_order instead.
    std::map<std::uintptr_t, Pool> pools;
    // Handles in the order of creation, the order GetPool answers; a pool missing here is never
    // listed, even if `pools` has its record.
    std::vector<std::uintptr_t> pool_order;
    // A std::map leaves the other records in place when one is added or erased, so a pointer to a
    // record holds until that record itself is erased.
    std::map<std::uintptr_t, Member> members;
    // Operation name and handle. Names are matched as plain text against what the bodies pass to
    // fails(), so a misspelt name has no effect.
    std::set<std::pair<std::string, std::uintptr_t>> failing; // handle 0: every one
    // Pool and flags of unmount requests for known pools, refused ones included.
    std::vector<std::pair<void*, unsigned>> unmounts;
    std::vector<FakeVolume> volumes;
    // Kept apart from the members: without an entry here a member reads as a default
    // FakeMemberProperties.
    std::map<std::uintptr_t, FakeMemberProperties> properties;
    // First the strategy, second the secondary one. A pool without an entry reads as 1 and 0.
    std::map<std::uintptr_t, std::pair<unsigned, unsigned>> strategies;
    // The server is given a pointer to this table, so it lives in State and must not change while
    // the server runs.
    std::vector<qx_rpc_stub_descriptor> stubs;
    std::vector<void*> driver_updates;
    std::map<std::uintptr_t, std::vector<void*>> owned_elsewhere; // pool: members taken by another pool
    // Mutable, as `trace` is, because the const fails() writes it.
    mutable std::size_t calls = 0;
    std::uintptr_t next_handle = 0x7f0000100000;
    std::map<std::string, bool> service_dependencies;
    // False until SetServiceDependencies is called; until then both dependency bodies answer "not
    // implemented", which differs from an empty list.
    bool dependencies_known = false;
    std::vector<std::pair<std::string, bool>> dependency_updates;
    std::vector<CredentialsChange> credentials_changes;
    // Mounting: scripted answers per pool, the calls asked, held mounts.
    std::map<std::uintptr_t, std::vector<unsigned>> mount_answers;
    // Used from the front, one for each unmount that gets past the unknown-pool and Fail checks.
    std::map<std::uintptr_t, std::vector<unsigned>> unmount_answers;
    std::vector<std::pair<void*, unsigned>> mounts;
    // Pools whose MountPool waits. One condition variable serves them all, so a waiting body tests
    // its own handle here after a wake-up.
    std::set<std::uintptr_t> held_mounts;
    std::condition_variable mount_released;
    std::map<std::uintptr_t, std::string> preferred_mount_points;
    // Definition files: the store folder, the conflict test's answer, the
    // files whose load fails or adds a pool, the loads and copies asked.
    std::string definition_store;
    // A failing value is returned as it stands by TestVPDForConflicts; otherwise the three fields
    // below are the answer.
    unsigned import_verdict = 0;
    // 0 stands for no pool and goes out as a null handle.
    std::uintptr_t import_same_name = 0;
    std::uintptr_t import_same_guid = 0;
    std::string import_target;
    // Compared with the path exactly as the caller spelt it, as are the keys of `importable`;
    // nothing is normalised.
    std::set<std::string> failing_imports;
    std::map<std::string, FakePool> importable;
    std::vector<std::string> imports;
    std::vector<std::string> copies;
    // Applying a pool's settings: every operation asked with its handle, in
    // order; the code a failing body answers; the automount choices.
    mutable std::vector<std::pair<std::string, void*>> trace;
    // Only chooses the code of a failure; the call still has to fail through Fail or an unknown
    // handle.
    std::map<std::string, unsigned> failure_codes;
    // No entry means that the choice was never set, which Automount reports as -1.
    std::map<std::uintptr_t, int> automount;

    // Pools and members draw from the same falling sequence, so no handle is given twice and a
    // pool's handle cannot equal a member's. The first one is 0x7f0000100000 - 0x100 =
    // 0x7f00000fff00, the next 0x7f00000ffe00. The caller holds the lock.
    std::uintptr_t take_handle()
    {
        next_handle -= 0x100;
        return next_handle;
    }
    // Notes the call first and then decides, so `calls` and `trace` include the calls that are
    // refused. An entry with handle 0 matches whatever handle is passed; a call that passes null
    // can be matched by such an entry only. Needs the lock held.
    bool fails(const char* name, const void* handle) const
    {
        ++calls;
        trace.emplace_back(name, const_cast<void*>(handle));
        return failing.count({name, 0}) != 0 ||
               failing.count({name, reinterpret_cast<std::uintptr_t>(handle)}) != 0;
    }

    // Members are destroyed in reverse order, so the runtime goes after the bodies and the handles
    // below but before the data above.
    talvek::testing::RpcRuntime runtime{"VPUI_TEST_LOG"};
    // The server gets a pointer to these bodies, so they stay here for as long as it runs.
    vp_service_bodies bodies;
    qx_rpc_server_handle server = nullptr;
    qx_rpc_parameters* context = nullptr;
    // Tells the destructor that the endpoint was enabled, which may be so even when `started`
    // stayed false because the client context could not be made.
    bool enabled = false;
    bool started = false;
};

// Adds the pool's records (the lock held); its handle.
void* insert_pool(FakeService::State& s, const FakePool& pool);

namespace {

// The bodies are lambdas without captures and reach their data here. It is set before the server
// starts and cleared after the server is shut down; a second FakeService would redirect the bodies
// of the first.
FakeService::State* g_state = nullptr;

// The common refusal. An unknown handle and a failure asked for by the test give the same code, so
// a client cannot tell them apart.
qx_result failure()
{
    return qx_error(QX_CODE_NOT_FOUND);
}

// Gives the text as a zero-terminated block from qx_memory_allocate, the form in which bodies hand
// out strings; a pointer into State could change or vanish after the lock is released. "ab" takes
// 3 bytes. Null when the allocation fails.
qx_char* copy_text(const std::string& text)
{
    void* memory = nullptr;
    if (qx_failed(qx_memory_allocate(&memory, text.size() + 1)))
        return nullptr;
    std::memcpy(memory, text.c_str(), text.size() + 1);
    return static_cast<qx_char*>(memory);
}

using Lock = std::lock_guard<std::mutex>;

// Looks up without adding an entry, so a read leaves `properties` unchanged. The reference is good
// only while the lock is held. H may be a handle type or a plain uintptr_t, which GetPoolStats
// passes.
template <class H> const FakeMemberProperties& properties_of(H member)
{
    static const FakeMemberProperties defaults;
    const auto p = g_state->properties.find(reinterpret_cast<std::uintptr_t>(member));
    return p == g_state->properties.end() ? defaults : p->second;
}

// VP_MEMBER_STATUS of a member as the fake answers it.
template <class H> unsigned status_of(H member, const FakeMember& data)
{
    // 0 means that no status was set, and the mount point decides: a member with a path is online,
    // one without is not. A status set by the test wins even over an empty mount point.
    const unsigned status = properties_of(member).status;
    if (status != 0)
        return status;
    return data.mountPoint.empty() ? VP_MEMBER_NOT_ONLINE : VP_MEMBER_ONLINE;
}

// A GUID the fake gives a pool or member: its handle's bytes.
QXGUID guid_of(std::uintptr_t handle)
{
    // Distinct handles give distinct GUIDs, the same one on each call, and the last byte keeps the
    // GUID from being all zero. On a 64-bit little-endian machine handle 0x7f00000fff00 becomes 00
    // ff 0f 00 00 7f 00 00, then zeros, then 5a.
    QXGUID guid{};
    std::memcpy(guid.bytes, &handle, sizeof handle);
    guid.bytes[15] = 0x5a;
    return guid;
}

// A member or pool of the fake, unless the test makes `operation` fail for it.
FakeService::State::Member* find_member(VP_MEMBER_HANDLE member, const char* operation)
{
    // The look-up comes first, so a call with an unknown handle is neither counted nor traced. The
    // caller holds the lock and may use the pointer until it releases the lock or erases the
    // member.
    const auto m = g_state->members.find(reinterpret_cast<std::uintptr_t>(member));
    if (m == g_state->members.end() || g_state->fails(operation, member))
        return nullptr;
    return &m->second;
}

FakeService::State::Pool* find_pool(VP_POOL_HANDLE pool, const char* operation)
{
    // Same order as find_member: an unknown pool ends the test before fails() runs. Null therefore
    // means either "no such pool" or "refused by the test".
    const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
    if (p == g_state->pools.end() || g_state->fails(operation, pool))
        return nullptr;
    return &p->second;
}

// The stub of MemberIsIdenticalToVolume, refusing the call when the test asks.
qx_rpc_stub g_identical_stub = nullptr;
qx_result identical_stub(void* context, const qx_rpc_parameters* caller, void* in1, std::uint32_t in1_size,
                         void* in2, std::uint32_t in2_size, void** out1, std::uint32_t* out1_size,
                         void** out2, std::uint32_t* out2_size, qx_memtype* out2_type)
{
    {
        // Held for this block only. The stub called below runs the MemberIsIdenticalToVolume body,
        // which takes the same lock and would block for good if it were still held.
        Lock hold(g_state->lock);
        // The body answers just 1 or 0 and has no way to report an error, so the refusal is made
        // here, in front of it. The handle is still packed in the input, so null is passed and the
        // failure must be set without a handle.
        if (g_state->fails("MemberIsIdenticalToVolume", nullptr))
            return failure();
    }
    return g_identical_stub(context, caller, in1, in1_size, in2, in2_size, out1, out1_size, out2, out2_size,
                            out2_type);
}

// Copies the service's stub table up to its null-stub end mark and swaps in identical_stub for one
// row. The other rows keep the real stubs, so those calls are unpacked as they are in the service.
std::vector<qx_rpc_stub_descriptor> stubs_with_refusals()
{
    std::vector<qx_rpc_stub_descriptor> stubs;
    for (const qx_rpc_stub_descriptor* row = volpool_g_service_stubs; row->stub != nullptr; ++row) {
        stubs.push_back(*row);
        // The real stub is remembered before it is replaced, since identical_stub passes accepted
        // calls on to it.
        if (row->function_id == 60) {
            g_identical_stub = row->stub;
            stubs.back().stub = identical_stub;
        }
    }
    // The loop stops before the end mark, so the copy needs one of its own; without it a walk over
    // the table would run past the vector.
    stubs.push_back({0, nullptr});
    return stubs;
}

// The bodies the pool editing reads: pool settings, member properties and
// the poolable volumes.
void add_pool_editing_bodies(vp_service_bodies& b)
{
    // Reads the first half of the pool's pair, or 1 when none was set. PoolStrategies uses the
    // same defaults, so the test and the client see the same values.
    b.GetPoolStrategy = [](VP_POOL_HANDLE pool, std::uint32_t* strategy) -> qx_result {
        Lock hold(g_state->lock);
        const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
        if (p == g_state->pools.end() || g_state->fails("GetPoolStrategy", pool))
            return failure();
        const auto set = g_state->strategies.find(p->first);
        *strategy = set == g_state->strategies.end() ? 1 : set->second.first;
        return qx_success(0);
    };
    // The second half of the pair, 0 when none was set.
    b.GetPoolSecondaryStrategy = [](VP_POOL_HANDLE pool, std::uint32_t* strategy) -> qx_result {
        Lock hold(g_state->lock);
        const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
        if (p == g_state->pools.end() || g_state->fails("GetPoolSecondaryStrategy", pool))
            return failure();
        const auto set = g_state->strategies.find(p->first);
        *strategy = set == g_state->strategies.end() ? 0 : set->second.second;
        return qx_success(0);
    };
    // Made from the handle on each call and not stored; VolumeIsAlreadyPooled uses the same
    // function, so the two GUIDs of one pool are equal and can be compared.
    b.GetPoolGUID = [](VP_POOL_HANDLE pool, QXGUID* guid) -> qx_result {
        Lock hold(g_state->lock);
        const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
        if (p == g_state->pools.end() || g_state->fails("GetPoolGUID", pool))
            return failure();
        *guid = guid_of(p->first);
        return qx_success(0);
    };
    // The record is needed only to show that the member exists and may answer; the GUID comes from
    // the handle.
    b.GetMemberGUID = [](VP_MEMBER_HANDLE member, QXGUID* guid) -> qx_result {
        Lock hold(g_state->lock);
        if (find_member(member, "GetMemberGUID") == nullptr)
            return failure();
        *guid = guid_of(reinterpret_cast<std::uintptr_t>(member));
        return qx_success(0);
    };
    // Like the other property bodies, it needs an existing member but no entry in `properties`;
    // without one the default of FakeMemberProperties is answered.
    b.GetMemberSoftLimit = [](VP_MEMBER_HANDLE member, std::uint32_t* percent) -> qx_result {
        Lock hold(g_state->lock);
        if (find_member(member, "GetMemberSoftLimit") == nullptr)
            return failure();
        *percent = properties_of(member).softLimit;
        return qx_success(0);
    };
    b.GetMemberOptimizationLimit = [](VP_MEMBER_HANDLE member, std::uint32_t* percent) -> qx_result {
        Lock hold(g_state->lock);
        if (find_member(member, "GetMemberOptimizationLimit") == nullptr)
            return failure();
        *percent = properties_of(member).optimizationLimit;
        return qx_success(0);
    };
    // The target is handed out as stored, without a check that it is still a member.
    b.GetMemberNearLineTarget = [](VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE* target) -> qx_result {
        Lock hold(g_state->lock);
        if (find_member(member, "GetMemberNearLineTarget") == nullptr)
            return failure();
        *target = static_cast<VP_MEMBER_HANDLE>(properties_of(member).nearLineTarget);
        return qx_success(0);
    };
    // The member's text properties, one body each.
#define VPUI_FAKE_MEMBER_TEXT(op, field)                                                                     \
    b.op = [](VP_MEMBER_HANDLE member, qx_char** text) -> qx_result {                                        \
        Lock hold(g_state->lock);                                                                            \
        if (find_member(member, #op) == nullptr)                                                             \
            return failure();                                                                                \
        *text = copy_text(properties_of(member).field);                                                      \
        return qx_success(0);                                                                                \
    }
    // `op` names the body and, turned into text by #op, also the operation for Fail and the trace.
    // `field` is the FakeMemberProperties member that is copied out.
    VPUI_FAKE_MEMBER_TEXT(GetMemberAffinity, affinity);
    VPUI_FAKE_MEMBER_TEXT(GetMemberColour, colour);
    VPUI_FAKE_MEMBER_TEXT(GetMemberSuggestedPath, suggestedPath);
    VPUI_FAKE_MEMBER_TEXT(GetMemberDeviceName, deviceName);
#undef VPUI_FAKE_MEMBER_TEXT
    // Answers a table of all volumes the test added, in that order, those in a pool included. The
    // rows are filled while the lock is held, so the count used for the allocation still fits.
    b.GetPoolableVolumes = [](void*, QX_VP_VOLUMES_INFO_TABLE** out) -> qx_result {
        Lock hold(g_state->lock);
        if (g_state->fails("GetPoolableVolumes", nullptr))
            return failure();
        const auto& volumes = g_state->volumes;
        const qx_result r = qx_vp_AllocateVolumeTable(out, static_cast<std::uint32_t>(volumes.size()));
        if (qx_failed(r))
            return r;
        for (std::size_t k = 0; k < volumes.size(); ++k) {
            QX_VP_VOLUME_INFO& entry = (*out)->entries[k];
            // snprintf cuts a text that is too long for the fixed field and still ends it with a
            // zero.
            std::snprintf(entry.mount_path, sizeof entry.mount_path, "%s", volumes[k].path.c_str());
            std::snprintf(entry.displayed_name, sizeof entry.displayed_name, "%s", volumes[k].name.c_str());
            entry.total_bytes = volumes[k].totalBytes;
            entry.volume_type = volumes[k].type;
            entry.may_be_pooled = 1;
        }
        return qx_success(0);
    };
    // Takes the first volume whose path equals the given one exactly; a path the test did not add
    // is a failure, not "not pooled". There is no fails() call, so this operation cannot be
    // refused through Fail and does not appear in the trace. The outputs after `pooled` may be
    // null.
    b.VolumeIsAlreadyPooled = [](void*, const qx_char* path, std::int32_t* pooled, QXGUID* volume,
                                 QXGUID* pool, qx_char** name, std::uint32_t* owner) -> qx_result {
        Lock hold(g_state->lock);
        for (const FakeVolume& v : g_state->volumes) {
            if (v.path != path)
                continue;
            // A volume belongs here when it has a pool handle, which AddVolumeToPool also sets.
            // Otherwise a foreignPool name makes it pooled elsewhere, and with neither it is free.
            const bool here = v.pool != nullptr;
            *pooled = here || !v.foreignPool.empty() ? 1 : 0;
            if (volume != nullptr)
                *volume = QXGUID{};
            // The handle may no longer have a record; the name then comes from foreignPool, so the
            // look-up is tested before it is used.
            const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(v.pool));
            if (pool != nullptr)
                *pool = here ? guid_of(reinterpret_cast<std::uintptr_t>(v.pool)) : QXGUID{{0x77}};
            if (name != nullptr)
                *name = copy_text(here && p != g_state->pools.end() ? p->second.data.name : v.foreignPool);
            if (owner != nullptr) {
                // The four parts start as 127, 0, 0, 1 and are packed with the first in the top
                // byte, giving 0x7f000001 for a pool of this machine. For others sscanf overwrites
                // the parts it can read, and the rest keep their starting values.
                unsigned a = 127, b2 = 0, c = 0, d = 1;
                if (!here)
                    std::sscanf(v.foreignAddress.c_str(), "%u.%u.%u.%u", &a, &b2, &c, &d);
                *owner = (a << 24) | (b2 << 16) | (c << 8) | d;
            }
            return qx_success(0);
        }
        return failure();
    };
}

// The entry after `cursor` in `order` (the first for null); null after the last.
template <class H> H next_in(const std::vector<std::uintptr_t>& order, H cursor)
{
    // With the order A, B, C: null gives A, A gives B, and C gives null. An empty order gives null
    // at once.
    if (cursor == nullptr)
        return order.empty() ? nullptr : reinterpret_cast<H>(order.front());
    // Written as k + 1 < size because size() - 1 would wrap round for an empty vector. The last
    // entry is not compared, as nothing follows it.
    for (std::size_t k = 0; k + 1 < order.size(); ++k)
        if (order[k] == reinterpret_cast<std::uintptr_t>(cursor))
            return reinterpret_cast<H>(order[k + 1]);
    // Also reached for a cursor that is not in the order, so a walk ends early if the entry it
    // stands on is removed between two calls.
    return nullptr;
}

// What the pool list reads and changes: counts, names, stats, priorities,
// the ambiguity status, the busy list and member removal.
void add_listing_bodies(vp_service_bodies& b)
{
    // Counts the live list, so added and removed members show up at once.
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
        // Goes through status_of, so a member with a mount point counts unless the test gave it
        // another status.
        for (std::uintptr_t m : p->members)
            *count += status_of(m, g_state->members[m].data) == VP_MEMBER_ONLINE ? 1 : 0;
        return qx_success(0);
    };
    // The report path is copied even when it is empty, so a client gets an empty text and not a
    // null.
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
    // Answers the number given to SetPoolBusy, 0 for a pool that was not given one.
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
        // Noted after the refusal test, so DriverUpdates lists the accepted calls only, while the
        // trace has the refused ones too. A pool updated twice is listed twice.
        g_state->driver_updates.push_back(pool);
        return qx_success(0);
    };
    // The name comes from SetMemberNames; it is not derived from the mount point, and is empty for
    // a member without one.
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
        // Names set for the list win over the member's properties.
        *name =
            copy_text(!m->suggested_name.empty() ? m->suggested_name : properties_of(member).suggestedName);
        return qx_success(0);
    };
    // Gathers from two places: the size from the member's properties, the used bytes from its
    // record. SetMemberSize writes both. Each output may be null, in which case it is skipped.
    b.GetMemberStats = [](void*, VP_MEMBER_HANDLE member, std::uint64_t* total, std::uint64_t* used,
                          std::uint32_t* status) -> qx_result {
        Lock hold(g_state->lock);
        const auto* m = find_member(member, "GetMemberStats");
        if (m == nullptr)
            return failure();
        if (total != nullptr)
            *total = properties_of(member).totalBytes;
        if (used != nullptr)
            *used = m->used;
        if (status != nullptr)
            *status = status_of(member, m->data);
        return qx_success(0);
    };
    // Changes this member alone; the others keep their priorities and the pool's list keeps its
    // order, so equal priorities are possible.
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
        // The owning pool is read from the member's record, so its list has to be fixed before the
        // record is erased. After that the handle, which `out` also carries, no longer finds a
        // member.
        const auto handle = reinterpret_cast<std::uintptr_t>(member);
        auto& order = g_state->pools[g_state->members[handle].pool].members;
        // remove shifts the kept handles forward and erase cuts the tail, so the order of the
        // remaining members stays the same.
        order.erase(std::remove(order.begin(), order.end(), handle), order.end());
        g_state->members.erase(handle);
        return qx_success(0);
    };
    // No state changes. The member is not looked up and null goes to fails(), so only a failure
    // set without a handle applies.
    b.ShowVolume = [](void*, const qx_char*, VP_MEMBER_HANDLE, std::uint32_t, const qx_char*) -> qx_result {
        Lock hold(g_state->lock);
        return g_state->fails("ShowVolume", nullptr) ? failure() : qx_success(0);
    };
}

// The next scripted answer for the pool, when one is left (a failure, or a
// success other than the plain one, which leaves the pool as it was).
std::optional<qx_result> take_answer(std::map<std::uintptr_t, std::vector<unsigned>>& answers,
                                     const void* pool)
{
    // No entry and a used-up list are alike: nothing scripted, and the caller goes on with its
    // plain behaviour.
    const auto a = answers.find(reinterpret_cast<std::uintptr_t>(pool));
    if (a == answers.end() || a->second.empty())
        return std::nullopt;
    // The answer is taken off the list before it is looked at, so each one serves a single call.
    // The caller must hold the lock.
    const qx_result r = a->second.front();
    a->second.erase(a->second.begin());
    if (qx_succeeded(r))
        return std::nullopt;
    return r;
}

// Mounting: the scripted answers, a mount held until the test lets it go,
// and the machine's preferred mount point.
void add_mount_bodies(vp_service_bodies& b)
{
    // Runs in four steps: note the request, wait while the test holds the pool, apply Fail, then
    // take the scripted answer. A held mount is therefore visible in Mounts at once, but reaches
    // the trace only after it is let go.
    b.MountPool = [](void*, VP_POOL_HANDLE pool, std::uint32_t flags) -> qx_result {
        // unique_lock and not Lock, because the wait below has to release the mutex; otherwise
        // HoldMounts could not get in to end the wait.
        std::unique_lock<std::mutex> hold(g_state->lock);
        const auto handle = reinterpret_cast<std::uintptr_t>(pool);
        if (g_state->pools.count(handle) == 0)
            return failure();
        g_state->mounts.emplace_back(pool, flags);
        // The condition is tested before the first sleep too, so a pool that is not held passes
        // straight through. Wake-ups meant for another pool, or without a cause, go back to
        // waiting.
        g_state->mount_released.wait(hold, [&] { return g_state->held_mounts.count(handle) == 0; });
        // Looked up again because the lock was free during the wait and the pool may have been
        // removed; an iterator taken before the wait could be dangling.
        const auto p = g_state->pools.find(handle);
        if (p == g_state->pools.end())
            return failure();
        if (g_state->fails("MountPool", pool))
            return failure();
        // operator[] makes an empty list for a pool without a script, which answers plain success.
        // With a failing code followed by a success, the first mount fails, the second succeeds,
        // and the third finds the list empty and succeeds too.
        auto& answers = g_state->mount_answers[handle];
        const qx_result r = answers.empty() ? qx_success(0) : answers.front();
        if (!answers.empty())
            answers.erase(answers.begin());
        // Success marks the pool as mounted, the status for which RemovePool refuses; a failing
        // answer leaves the status as it was.
        if (qx_succeeded(r))
            p->second.data.status = 1;
        return r;
    };
    // The preference, not where the pool is mounted now, which GetPoolMountPoint answers from the
    // pool's data. A pool without a preference gets an empty text.
    b.GetPoolMountPointForCurrentMachine = [](VP_POOL_HANDLE pool, qx_char** path) -> qx_result {
        Lock hold(g_state->lock);
        if (find_pool(pool, "GetPoolMountPointForCurrentMachine") == nullptr)
            return failure();
        *path = copy_text(g_state->preferred_mount_points[reinterpret_cast<std::uintptr_t>(pool)]);
        return qx_success(0);
    };
}

// Definition files: the store folder, the conflict test, copies made for
// real, loads that fail or add the pool the test described.
void add_definition_bodies(vp_service_bodies& b)
{
    // The result points into State and is not a copy: it stays good until SetDefinitionStore
    // assigns a new folder, so the test sets the store before the client asks.
    b.GetVPDStorePath = []() -> const qx_char* { return g_state->definition_store.c_str(); };
    // First Fail, then a failing verdict with its own code, then the prepared pools and target.
    // The path is not looked at, so the same answer holds for any file until SetImportTest changes
    // it.
    b.TestVPDForConflicts = [](const qx_char*, VP_POOL_HANDLE* same_name, VP_POOL_HANDLE* same_guid,
                               qx_char** target) -> qx_result {
        Lock hold(g_state->lock);
        if (g_state->fails("TestVPDForConflicts", nullptr))
            return failure();
        if (qx_failed(g_state->import_verdict))
            return g_state->import_verdict;
        *same_name = reinterpret_cast<VP_POOL_HANDLE>(g_state->import_same_name);
        *same_guid = reinterpret_cast<VP_POOL_HANDLE>(g_state->import_same_guid);
        if (target != nullptr)
            *target = copy_text(g_state->import_target);
        return qx_success(0);
    };
    // Works on the real file system, so tests need real paths. The error_code overload reports
    // trouble as a value, so no file system exception is thrown through the RPC layer. Without
    // `overwrite` an existing destination is an error.
    b.CopyFile = [](const qx_char* source, const qx_char* destination, std::uint32_t overwrite) -> qx_result {
        Lock hold(g_state->lock);
        if (g_state->fails("CopyFile", nullptr))
            return failure();
        std::error_code error;
        std::filesystem::copy_file(source, destination,
                                   overwrite != 0 ? std::filesystem::copy_options::overwrite_existing
                                                  : std::filesystem::copy_options::none,
                                   error);
        if (error)
            return failure();
        // Only finished copies are noted, by destination.
        g_state->copies.emplace_back(destination);
        return qx_success(0);
    };
    b.ImportVPD = [](const qx_char* path, void*) -> qx_result {
        Lock hold(g_state->lock);
        // Noted before the outcome is known, so Imports also lists the loads that fail.
        g_state->imports.emplace_back(path);
        if (g_state->failing_imports.count(path) != 0)
            return failure();
        // The lock is already held, which insert_pool expects. A path with no pool prepared
        // succeeds and adds nothing, and loading a prepared path twice adds two pools with
        // different handles.
        if (const auto pool = g_state->importable.find(path); pool != g_state->importable.end())
            insert_pool(*g_state, pool->second);
        return qx_success(0);
    };
}

// What the main window asks: removing a pool (refused while it is mounted,
// as the service does) and the members another pool took.
void add_main_window_bodies(vp_service_bodies& b)
{
    // An unknown pool, a refusal by the test and a mounted pool (status 1) give the same error.
    // The attempt on a mounted pool is still traced, as find_pool runs before the status is read.
    b.RemovePool = [](void*, VP_POOL_HANDLE pool, VP_POOL_HANDLE* out) -> qx_result {
        Lock hold(g_state->lock);
        const auto* p = find_pool(pool, "RemovePool");
        if (p == nullptr || p->data.status == 1)
            return failure();
        *out = nullptr;
        // Taken before the erasing, because `p` points into the record and is of no use once that
        // is gone. Members go first, while their list can still be read.
        const auto handle = reinterpret_cast<std::uintptr_t>(pool);
        for (std::uintptr_t m : p->members)
            g_state->members.erase(m);
        g_state->pools.erase(handle);
        // The order list has to lose the handle as well, or GetPool would go on handing out a pool
        // that no longer exists.
        auto& order = g_state->pool_order;
        order.erase(std::remove(order.begin(), order.end(), handle), order.end());
        return qx_success(0);
    };
    b.CheckPoolMembersOwners = [](void*, VP_POOL_HANDLE pool, VP_MEMBER_HANDLE_LIST* members) -> qx_result {
        Lock hold(g_state->lock);
        if (find_pool(pool, "CheckPoolMembersOwners") == nullptr)
            return failure();
        // What the caller had in the list is dropped, so an empty list on success means that no
        // member was taken by another pool.
        members->clear();
        const auto taken = g_state->owned_elsewhere.find(reinterpret_cast<std::uintptr_t>(pool));
        if (taken != g_state->owned_elsewhere.end())
            for (void* m : taken->second)
                members->push_back(static_cast<VP_MEMBER_HANDLE>(m));
        return qx_success(0);
    };
}

// The bodies the settings dialogs reach: service dependencies and
// credentials changes.
void add_settings_bodies(vp_service_bodies& b)
{
    b.GetServiceDependencies = [](VP_SERVICE_DEPENDENCY* list) -> qx_result {
        Lock hold(g_state->lock);
        // The flag is tested first, so calls made before SetServiceDependencies do not reach the
        // count or the trace. Failures here use "not implemented" and not the usual code.
        if (!g_state->dependencies_known || g_state->fails("GetServiceDependencies", nullptr))
            return qx_error(QX_CODE_NOT_IMPLEMENTED);
        // The map is sorted by name, so the entries are appended in that order whatever order the
        // test wrote them in.
        for (const auto& [name, dependent] : g_state->service_dependencies) {
            // Each entry is a block of its own from qx_memory_allocate, appended to the caller's
            // list and not released here.
            void* node = nullptr;
            if (qx_failed(qx_memory_allocate(&node, sizeof(VP_SERVICE_DEPENDENCY))))
                return qx_error(QX_CODE_OUT_OF_MEMORY);
            auto* entry = static_cast<VP_SERVICE_DEPENDENCY*>(node);
            entry->name = copy_text(name);
            entry->dependent = dependent ? 1 : 0;
            vp_AppendServiceDependency(list, entry);
        }
        return qx_success(0);
    };
    b.UpdateDependenciesForService = [](const qx_char* service, std::int32_t dependent) -> qx_result {
        Lock hold(g_state->lock);
        if (!g_state->dependencies_known || g_state->fails("UpdateDependenciesForService", nullptr))
            return qx_error(QX_CODE_NOT_IMPLEMENTED);
        // Only noted: the list that GetServiceDependencies answers stays as the test set it. A
        // null service name is stored as an empty text.
        g_state->dependency_updates.emplace_back(service != nullptr ? service : "", dependent != 0);
        return qx_success(0);
    };
    // Stores the five texts as passed, so the test can check them through CredentialsChanges; no
    // share or user is looked up.
    b.ApplyCredentialsChange = [](void*, const qx_char* share, const qx_char* old_user,
                                  const qx_char* old_password, const qx_char* new_user,
                                  const qx_char* new_password) -> qx_result {
        Lock hold(g_state->lock);
        if (g_state->fails("ApplyCredentialsChange", nullptr))
            return failure();
        // A std::string must not be built from a null pointer, so null becomes an empty text; the
        // test cannot tell the two apart afterwards.
        const auto text = [](const qx_char* t) { return std::string(t != nullptr ? t : ""); };
        g_state->credentials_changes.push_back(
            {text(share), text(old_user), text(old_password), text(new_user), text(new_password)});
        return qx_success(0);
    };
}

// The failure a body of the applying answers: the test's code for the
// operation, else not found.
qx_result failure_of(const char* operation)
{
    // Used for both causes of a refusal, so a code set for an operation is also what an unknown
    // handle gets. The bodies that do not call this keep the common failure.
    const auto code = g_state->failure_codes.find(operation);
    return code == g_state->failure_codes.end() ? failure() : qx_error(code->second);
}

// Applying a pool's settings: creating the pool, its properties, members
// added, their properties written, hidden and told of their pool.
void add_pool_applying_bodies(vp_service_bodies& b)
{
    // The new pool is a default FakePool without members, at the end of the pool order. There is
    // no handle before the pool exists, so only a failure set without a handle can refuse this.
    b.CreatePool = [](VP_POOL_HANDLE* out) -> qx_result {
        Lock hold(g_state->lock);
        if (g_state->fails("CreatePool", nullptr))
            return failure_of("CreatePool");
        *out = static_cast<VP_POOL_HANDLE>(insert_pool(*g_state, FakePool{}));
        return qx_success(0);
    };
    // Writes the field that GetPoolName reads, so the new name is visible to the client and to
    // PoolName at once.
    b.SetPoolName = [](VP_POOL_HANDLE pool, const qx_char* name) -> qx_result {
        Lock hold(g_state->lock);
        auto* p = find_pool(pool, "SetPoolName");
        if (p == nullptr)
            return failure_of("SetPoolName");
        p->data.name = name;
        return qx_success(0);
    };
    // Writes the first half of the pair and leaves the second alone.
    b.SetPoolStrategy = [](VP_POOL_HANDLE pool, std::uint32_t strategy) -> qx_result {
        Lock hold(g_state->lock);
        if (find_pool(pool, "SetPoolStrategy") == nullptr)
            return failure();
        g_state->strategies[reinterpret_cast<std::uintptr_t>(pool)].first = strategy;
        return qx_success(0);
    };
    b.SetPoolSecondaryStrategy = [](VP_POOL_HANDLE pool, std::uint32_t strategy) -> qx_result {
        Lock hold(g_state->lock);
        if (find_pool(pool, "SetPoolSecondaryStrategy") == nullptr)
            return failure();
        g_state->strategies[reinterpret_cast<std::uintptr_t>(pool)].second = strategy;
        return qx_success(0);
    };
    // The value is dropped: the call shows in the trace, but nothing can read the choice back.
    b.SetPoolAmbiguityResolution = [](VP_POOL_HANDLE pool, std::uint32_t) -> qx_result {
        Lock hold(g_state->lock);
        return find_pool(pool, "SetPoolAmbiguityResolution") == nullptr ? failure() : qx_success(0);
    };
    // Shares its map with SetPreferredMountPoint, so the path written here is what
    // GetPoolMountPointForCurrentMachine answers next. The mount point of the pool's data does not
    // change.
    b.SetPoolMountPointForCurrentMachine = [](VP_POOL_HANDLE pool, const qx_char* path) -> qx_result {
        Lock hold(g_state->lock);
        if (find_pool(pool, "SetPoolMountPointForCurrentMachine") == nullptr)
            return failure();
        g_state->preferred_mount_points[reinterpret_cast<std::uintptr_t>(pool)] = path;
        return qx_success(0);
    };
    // The number is kept as passed, so the test can tell 0 (set to off) from -1 (never set).
    b.SetPoolAutomountPreferenceForCurrentMachine = [](VP_POOL_HANDLE pool,
                                                       std::int32_t automount) -> qx_result {
        Lock hold(g_state->lock);
        if (find_pool(pool, "SetPoolAutomountPreferenceForCurrentMachine") == nullptr)
            return failure();
        g_state->automount[reinterpret_cast<std::uintptr_t>(pool)] = automount;
        return qx_success(0);
    };
    // Makes a member at the end of the pool and marks the volume as taken. The path becomes the
    // member's mount point, so the member counts as online unless its path is empty or a status is
    // set for it. The path need not belong to a known volume.
    b.AddVolumeToPool = [](void*, VP_POOL_HANDLE pool, std::uint32_t type, const qx_char* path,
                           VP_MEMBER_HANDLE* out) -> qx_result {
        Lock hold(g_state->lock);
        auto* p = find_pool(pool, "AddVolumeToPool");
        if (p == nullptr)
            return failure_of("AddVolumeToPool");
        const std::uintptr_t handle = g_state->take_handle();
        FakeService::State::Member& member = g_state->members[handle];
        // The priority is the next place in the pool, worked out before the handle is added to the
        // list: the first member gets 1, and one that joins two others gets 3.
        member.data = {path, type, static_cast<unsigned>(p->members.size() + 1)};
        member.pool = reinterpret_cast<std::uintptr_t>(pool);
        p->members.push_back(handle);
        // From now on VolumeIsAlreadyPooled reports the volume as belonging to this pool. Every
        // volume with the same path is marked, though that look-up stops at the first.
        for (FakeVolume& v : g_state->volumes)
            if (v.path == path)
                v.pool = pool;
        *out = reinterpret_cast<VP_MEMBER_HANDLE>(handle);
        return qx_success(0);
    };
    // The member's properties, one body each.
#define VPUI_FAKE_SET_MEMBER(op, type, assign)                                                               \
    b.op = [](VP_MEMBER_HANDLE member, type value) -> qx_result {                                            \
        Lock hold(g_state->lock);                                                                            \
        if (find_member(member, #op) == nullptr)                                                             \
            return failure();                                                                                \
        FakeMemberProperties& p = g_state->properties[reinterpret_cast<std::uintptr_t>(member)];             \
        assign;                                                                                              \
        return qx_success(0);                                                                                \
    }
    // `assign` is pasted into the lambda and works on its `p` and `value`. The entry is made on
    // the first write, with the other fields at their defaults; the getters read the same entry,
    // so a value written here is what the client reads next.
    VPUI_FAKE_SET_MEMBER(SetMemberSoftLimit, std::uint32_t, p.softLimit = value);
    VPUI_FAKE_SET_MEMBER(SetMemberOptimizationLimit, std::uint32_t, p.optimizationLimit = value);
    VPUI_FAKE_SET_MEMBER(SetMemberAffinity, const qx_char*, p.affinity = value);
    VPUI_FAKE_SET_MEMBER(SetMemberColour, const qx_char*, p.colour = value);
    VPUI_FAKE_SET_MEMBER(SetMemberSuggestedPath, const qx_char*, p.suggestedPath = value);
    // GetMemberSuggestedName shows this value only while SetMemberNames has not given the member a
    // suggested name of its own.
    VPUI_FAKE_SET_MEMBER(SetMemberSuggestedName, const qx_char*, p.suggestedName = value);
    VPUI_FAKE_SET_MEMBER(SetMemberDeviceName, const qx_char*, p.deviceName = value);
    VPUI_FAKE_SET_MEMBER(SetMemberNearLineTarget, VP_MEMBER_HANDLE, p.nearLineTarget = value);
#undef VPUI_FAKE_SET_MEMBER
    // Changes nothing; the order of the settings calls can be checked through the trace, where
    // this one appears with its member.
    b.UpdatePoolInfoForMember = [](void*, VP_MEMBER_HANDLE member) -> qx_result {
        Lock hold(g_state->lock);
        return find_member(member, "UpdatePoolInfoForMember") == nullptr
                   ? failure_of("UpdatePoolInfoForMember")
                   : qx_success(0);
    };
    // The member's handle is used for Fail and the trace but is not looked up, so an unknown one
    // succeeds.
    b.HideVolume = [](void*, const qx_char*, VP_MEMBER_HANDLE member, std::uint32_t) -> qx_result {
        Lock hold(g_state->lock);
        return g_state->fails("HideVolume", member) ? failure() : qx_success(0);
    };
}

// Fills the table the server calls into. The helpers at the end set different bodies from those
// set here and from each other, so their order does not matter.
vp_service_bodies make_bodies()
{
    vp_service_bodies b;
    // The cursor is passed to fails(), so a failure can be set for one step of the walk: with pool
    // A as its handle, the call that asks for what follows A fails, while the first call, with a
    // null cursor, still works.
    b.GetPool = [](VP_POOL_HANDLE cursor, VP_POOL_HANDLE* next) -> qx_result {
        Lock hold(g_state->lock);
        if (g_state->fails("GetPool", cursor))
            return failure();
        *next = next_in(g_state->pool_order, cursor);
        return qx_success(0);
    };
    // The failure test uses the pool and not the cursor, so a failure set for a pool breaks its
    // walk from the first step.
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
        // A pool has no size of its own: two members of 100 and 50 bytes with 30 and 20 used give
        // 150 and 50. Members that are not online are added as well. The sums are 0 for an empty
        // pool.
        for (std::uintptr_t m : p->second.members) {
            sum_total += properties_of(m).totalBytes;
            sum_used += g_state->members[m].used;
        }
        if (total != nullptr)
            *total = sum_total;
        if (used != nullptr)
            *used = sum_used;
        // The stored number, not worked out from the members: a pool can be mounted while none of
        // them is online.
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
    // The request is noted before Fail and the scripted answers, so Unmounts shows refused
    // attempts with their flags. The status becomes 2 only when neither of them stops the call.
    b.UmountPool = [](void*, VP_POOL_HANDLE pool, std::uint32_t flags) -> qx_result {
        Lock hold(g_state->lock);
        const auto p = g_state->pools.find(reinterpret_cast<std::uintptr_t>(pool));
        if (p == g_state->pools.end())
            return failure();
        g_state->unmounts.emplace_back(pool, flags);
        if (g_state->fails("UmountPool", pool))
            return failure();
        if (const auto scripted = take_answer(g_state->unmount_answers, pool))
            return *scripted;
        p->second.data.status = 2;
        return qx_success(0);
    };
    // Answers the path even when the member's status says that it is not online.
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
    // The handle stored with the member, so the pool is found without searching the member lists.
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
        // The path is tested for null before the comparison, which needs a real string. Unknown
        // members, other paths and members that are not online all give 0. Paths must match
        // exactly, so a trailing slash makes a difference. Fail is handled by identical_stub
        // before this runs.
        Lock hold(g_state->lock);
        const auto m = g_state->members.find(reinterpret_cast<std::uintptr_t>(member));
        return m != g_state->members.end() && path != nullptr && !m->second.data.mountPoint.empty() &&
                       m->second.data.mountPoint == path &&
                       status_of(member, m->second.data) == VP_MEMBER_ONLINE
                   ? 1
                   : 0;
    };
    add_pool_editing_bodies(b);
    add_listing_bodies(b);
    add_main_window_bodies(b);
    add_settings_bodies(b);
    add_mount_bodies(b);
    add_definition_bodies(b);
    add_pool_applying_bodies(b);
    return b;
}

} // namespace

// Starts the server first and the client context second, and returns at the first step that fails.
// The object is then usable but not started, so a test should look at Started before it makes
// calls.
FakeService::FakeService() : state_(std::make_unique<State>())
{
    // Set before the server exists, because a body may run as soon as calls can arrive.
    g_state = state_.get();
    State& s = *state_;
    if (!s.runtime.started())
        return;
    // Both tables are filled before InitRPCServer gets their addresses, and they are not assigned
    // again.
    s.bodies = make_bodies();
    s.stubs = stubs_with_refusals();
    const std::uint16_t port = talvek::testing::net::free_port();
    if (qx_failed(InitRPCServer(port, &s.bodies, s.stubs.data(), 0, &s.server)))
        return;
    if (qx_failed(qx_rpc_enable_mport(VP_RPC_MPORT)))
        return;
    s.enabled = true;
    if (qx_failed(RpcCreateContext(talvek::testing::net::kLoopback, port, 10000, &s.context)))
        return;
    // The normal and the fast context are the same one here, so client code reaches this server
    // whichever it uses.
    VP::g_hServiceRpcContext = s.context;
    VP::g_hServiceFastRpcContext = s.context;
    // Set last, so true means that the server, the endpoint and the context are all there.
    s.started = true;
}

// Undoes the constructor in reverse and skips the steps that were not reached. A mount still held
// must be let go before this, as its body goes on using State, which is destroyed right after.
FakeService::~FakeService()
{
    State& s = *state_;
    // Cleared before the context is closed, so the globals do not keep a handle that is no longer
    // valid.
    VP::g_hServiceRpcContext = nullptr;
    VP::g_hServiceFastRpcContext = nullptr;
    if (s.context != nullptr)
        RpcCloseContext(s.context);
    if (s.enabled)
        qx_rpc_disable_mport(VP_RPC_MPORT);
    if (s.server != nullptr)
        UninitRPCServer(s.server);
    // Comes after the server is shut down, since a running body reads its data through this
    // pointer.
    g_state = nullptr;
}

bool FakeService::Started() const
{
    return state_->started;
}

// The returned handle is what the setters and getters expect; Member gives the handles of the
// pool's members.
void* FakeService::AddPool(const FakePool& pool)
{
    State& s = *state_;
    Lock hold(s.lock);
    return insert_pool(s, pool);
}

// Gives a handle to the pool and to each described member, and links the two ways: the member
// knows its pool, the pool lists its members in the given order. With fresh State and two members,
// the pool gets 0x7f00000fff00 and the members end in fe00 and fd00. It takes no lock itself,
// because AddPool, ImportVPD and CreatePool call it while holding it.
void* insert_pool(FakeService::State& s, const FakePool& pool)
{
    const std::uintptr_t handle = s.take_handle();
    FakeService::State::Pool& entry = s.pools[handle];
    entry.data = pool;
    for (const FakeMember& member : pool.members) {
        const std::uintptr_t m = s.take_handle();
        FakeService::State::Member& entry_member = s.members[m];
        entry_member.data = member;
        entry_member.pool = handle;
        entry.members.push_back(m);
    }
    // Without this the pool could be used by its handle but GetPool would not list it.
    s.pool_order.push_back(handle);
    return reinterpret_cast<void*>(handle);
}

// The index counts in the live list, so it shifts when an earlier member is removed. Null for an
// unknown pool or an index past the end.
void* FakeService::Member(void* pool, std::size_t index) const
{
    Lock hold(state_->lock);
    const auto p = state_->pools.find(reinterpret_cast<std::uintptr_t>(pool));
    if (p == state_->pools.end() || index >= p->second.members.size())
        return nullptr;
    return reinterpret_cast<void*>(p->second.members[index]);
}

// A null handle makes the operation fail for all handles. The failure is not used up by a call; it
// lasts until ClearFailures.
void FakeService::Fail(const std::string& name, void* handle)
{
    Lock hold(state_->lock);
    state_->failing.insert({name, reinterpret_cast<std::uintptr_t>(handle)});
}

// Meant for handles from AddPool: operator[] would make a record for an unknown one, which GetPool
// would not list. The other setters that index pools or members need existing handles for the same
// reason.
void FakeService::SetPoolStatus(void* pool, unsigned status)
{
    Lock hold(state_->lock);
    state_->pools[reinterpret_cast<std::uintptr_t>(pool)].data.status = status;
}

// Also changes whether the member is online, unless a status was set for it.
void FakeService::SetMemberMountPoint(void* member, const std::string& mountPoint)
{
    Lock hold(state_->lock);
    state_->members[reinterpret_cast<std::uintptr_t>(member)].data.mountPoint = mountPoint;
}

void FakeService::AddVolume(const FakeVolume& volume)
{
    Lock hold(state_->lock);
    state_->volumes.push_back(volume);
}

// Replaces the whole set, including the size and status kept there. Call it before SetMemberSize
// and SetMemberStatus, or their values are lost.
void FakeService::SetMemberProperties(void* member, const FakeMemberProperties& properties)
{
    Lock hold(state_->lock);
    state_->properties[reinterpret_cast<std::uintptr_t>(member)] = properties;
}

void FakeService::SetPoolStrategies(void* pool, unsigned strategy, unsigned secondary)
{
    Lock hold(state_->lock);
    state_->strategies[reinterpret_cast<std::uintptr_t>(pool)] = {strategy, secondary};
}

void FakeService::SetMemberNames(void* member, const std::string& name, const std::string& suggestedName)
{
    Lock hold(state_->lock);
    auto& m = state_->members[reinterpret_cast<std::uintptr_t>(member)];
    m.name = name;
    m.suggested_name = suggestedName;
}

// The total goes to the properties and the used bytes to the member's record, the two places
// GetMemberStats and GetPoolStats read from.
void FakeService::SetMemberSize(void* member, std::uint64_t total, std::uint64_t used)
{
    Lock hold(state_->lock);
    state_->properties[reinterpret_cast<std::uintptr_t>(member)].totalBytes = total;
    state_->members[reinterpret_cast<std::uintptr_t>(member)].used = used;
}

// Overrides the status derived from the mount point; 0 takes the override away again.
void FakeService::SetMemberStatus(void* member, unsigned status)
{
    Lock hold(state_->lock);
    state_->properties[reinterpret_cast<std::uintptr_t>(member)].status = status;
}

// Status and report path are set together, so passing an empty path clears an earlier report.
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

// 0 for an unknown member, so removed members read as 0.
unsigned FakeService::MemberPriority(void* member) const
{
    Lock hold(state_->lock);
    const auto m = state_->members.find(reinterpret_cast<std::uintptr_t>(member));
    return m == state_->members.end() ? 0 : m->second.data.priority;
}

// A copy in the pool's order, empty for an unknown pool as well as for a pool without members;
// HasPool tells the two apart.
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

// Includes calls that were refused by the test, but not calls ended earlier by an unknown handle.
// ClearTrace does not set it back, so compare two readings.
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

// 1 after a successful mount and 2 after an unmount, otherwise what the test described or set; 0
// for an unknown pool.
unsigned FakeService::PoolStatus(void* pool) const
{
    Lock hold(state_->lock);
    const auto p = state_->pools.find(reinterpret_cast<std::uintptr_t>(pool));
    return p == state_->pools.end() ? 0 : p->second.data.status;
}

// Only prepares the answer of CheckPoolMembersOwners: the members stay in their pool and keep
// their status.
void FakeService::SetMembersOwnedElsewhere(void* pool, const std::vector<void*>& members)
{
    Lock hold(state_->lock);
    state_->owned_elsewhere[reinterpret_cast<std::uintptr_t>(pool)] = members;
}

bool FakeService::HasPool(void* pool) const
{
    Lock hold(state_->lock);
    return state_->pools.count(reinterpret_cast<std::uintptr_t>(pool)) != 0;
}

std::vector<std::pair<void*, unsigned>> FakeService::Unmounts() const
{
    Lock hold(state_->lock);
    return state_->unmounts;
}

// Besides the list, this turns the two dependency bodies on, even when the map is empty.
void FakeService::SetServiceDependencies(const std::map<std::string, bool>& services)
{
    Lock hold(state_->lock);
    state_->service_dependencies = services;
    state_->dependencies_known = true;
}

std::vector<std::pair<std::string, bool>> FakeService::DependencyUpdates() const
{
    Lock hold(state_->lock);
    return state_->dependency_updates;
}

std::vector<FakeService::CredentialsChange> FakeService::CredentialsChanges() const
{
    Lock hold(state_->lock);
    return state_->credentials_changes;
}

} // namespace VP_UI::testing

namespace VP_UI::testing {

// Drops what is left of an earlier script. The answers are full result codes, returned to the
// client as they are, one for each mount that Fail does not stop.
void FakeService::SetMountAnswers(void* pool, std::vector<unsigned> answers)
{
    Lock hold(state_->lock);
    state_->mount_answers[reinterpret_cast<std::uintptr_t>(pool)] = std::move(answers);
}

// Works like the mount script but with a list of its own, so a pool can have both.
void FakeService::SetUnmountAnswers(void* pool, std::vector<unsigned> answers)
{
    Lock hold(state_->lock);
    state_->unmount_answers[reinterpret_cast<std::uintptr_t>(pool)] = std::move(answers);
}

// Holding affects mounts that come later as well as those already waiting. A test that holds a
// pool must let it go again, or the client call gets no answer from the body.
void FakeService::HoldMounts(void* pool, bool held)
{
    {
        // The lock ends with this block, before the notification, so a woken body does not run
        // straight into a mutex that is still taken.
        Lock hold(state_->lock);
        if (held)
            state_->held_mounts.insert(reinterpret_cast<std::uintptr_t>(pool));
        else
            state_->held_mounts.erase(reinterpret_cast<std::uintptr_t>(pool));
    }
    // Wakes every waiter, because bodies for different pools share the condition variable and
    // notify_one could wake the wrong one.
    state_->mount_released.notify_all();
}

std::vector<std::pair<void*, unsigned>> FakeService::Mounts() const
{
    Lock hold(state_->lock);
    return state_->mounts;
}

void FakeService::SetPreferredMountPoint(void* pool, const std::string& path)
{
    Lock hold(state_->lock);
    state_->preferred_mount_points[reinterpret_cast<std::uintptr_t>(pool)] = path;
}

} // namespace VP_UI::testing

namespace VP_UI::testing {

void FakeService::SetDefinitionStore(const std::string& folder)
{
    Lock hold(state_->lock);
    state_->definition_store = folder;
}

// Replaces all four answers at once. With a failing verdict the client gets just that code and the
// pools and target are not used; null means no pool of that name or GUID.
void FakeService::SetImportTest(unsigned verdict, void* sameName, void* sameGuid, const std::string& target)
{
    Lock hold(state_->lock);
    state_->import_verdict = verdict;
    state_->import_same_name = reinterpret_cast<std::uintptr_t>(sameName);
    state_->import_same_guid = reinterpret_cast<std::uintptr_t>(sameGuid);
    state_->import_target = target;
}

// Stays in force for each load of that path; ClearFailures does not lift it.
void FakeService::FailImportOf(const std::string& path)
{
    Lock hold(state_->lock);
    state_->failing_imports.insert(path);
}

// Describes the pool that a later ImportVPD of this path adds; until then the pool has no handle
// and is not listed. A failure set with FailImportOf wins over it.
void FakeService::SetImportable(const std::string& path, const FakePool& pool)
{
    Lock hold(state_->lock);
    state_->importable[path] = pool;
}

std::vector<std::string> FakeService::Imports() const
{
    Lock hold(state_->lock);
    return state_->imports;
}

std::vector<std::string> FakeService::Copies() const
{
    Lock hold(state_->lock);
    return state_->copies;
}

} // namespace VP_UI::testing

namespace VP_UI::testing {

// Has an effect only for the operations whose bodies ask failure_of: CreatePool, SetPoolName,
// AddVolumeToPool and UpdatePoolInfoForMember.
void FakeService::SetFailureCode(const std::string& name, unsigned code)
{
    Lock hold(state_->lock);
    state_->failure_codes[name] = code;
}

// Lifts what Fail and SetFailureCode set. Failing imports, scripted answers, the import verdict
// and held mounts stay as they are.
void FakeService::ClearFailures()
{
    Lock hold(state_->lock);
    state_->failing.clear();
    state_->failure_codes.clear();
}

// Operation names with their handles in the order the bodies ran, null where a body passes none.
// Useful for checking that one call came before another.
std::vector<std::pair<std::string, void*>> FakeService::Trace() const
{
    Lock hold(state_->lock);
    return state_->trace;
}

// Lets a test look at one step alone. The other records, such as Mounts, Imports and the call
// count, are kept.
void FakeService::ClearTrace()
{
    Lock hold(state_->lock);
    state_->trace.clear();
}

std::string FakeService::PoolName(void* pool) const
{
    Lock hold(state_->lock);
    const auto p = state_->pools.find(reinterpret_cast<std::uintptr_t>(pool));
    return p == state_->pools.end() ? std::string() : p->second.data.name;
}

// Uses the same defaults as the two strategy bodies, so an unset pool and an unknown one both read
// as 1 and 0.
std::pair<unsigned, unsigned> FakeService::PoolStrategies(void* pool) const
{
    Lock hold(state_->lock);
    const auto p = state_->strategies.find(reinterpret_cast<std::uintptr_t>(pool));
    return p == state_->strategies.end() ? std::pair<unsigned, unsigned>{1, 0} : p->second;
}

// find and not operator[], since a getter should not add an entry for a pool it is only asked
// about.
std::string FakeService::PreferredMountPoint(void* pool) const
{
    Lock hold(state_->lock);
    const auto p = state_->preferred_mount_points.find(reinterpret_cast<std::uintptr_t>(pool));
    return p == state_->preferred_mount_points.end() ? std::string() : p->second;
}

// -1 for a pool whose choice was never written, so a test can see that the client left it alone.
int FakeService::Automount(void* pool) const
{
    Lock hold(state_->lock);
    const auto p = state_->automount.find(reinterpret_cast<std::uintptr_t>(pool));
    return p == state_->automount.end() ? -1 : p->second;
}

// The stored values as they are: a status of 0 here means "derived from the mount point", not the
// status the client is told.
FakeMemberProperties FakeService::MemberProperties(void* member) const
{
    Lock hold(state_->lock);
    const auto p = state_->properties.find(reinterpret_cast<std::uintptr_t>(member));
    return p == state_->properties.end() ? FakeMemberProperties{} : p->second;
}

// For a member made by AddVolumeToPool this is the path of the volume; an unknown member gives an
// empty text.
std::string FakeService::MemberMountPoint(void* member) const
{
    Lock hold(state_->lock);
    const auto m = state_->members.find(reinterpret_cast<std::uintptr_t>(member));
    return m == state_->members.end() ? std::string() : m->second.data.mountPoint;
}

} // namespace VP_UI::testing
