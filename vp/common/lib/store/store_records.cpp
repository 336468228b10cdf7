/*
 * Keeps the store's pool and member records in memory and hands out numeric handles for them. A
 * record takes a slot when it is constructed and gives it back when it is destroyed, while linking
 * a pool puts it in the store's list and in the GUID and name indexes. A handle resolves only
 * while its slot still has the same generation and its record is linked. The link, unlink and
 * lookup functions take no lock themselves, whereas constructors, destructors, vpd_Clear and the
 * two enumeration functions do.
 */
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include <wx/filename.h>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_store_internal.h"

namespace vpstore {

namespace {

// Both slot tables number their slots from 0, so a pool and a member can get the same table id.
// This bit keeps their handles apart: slot 0 at generation 1 is 0x0000000100000000 for a pool and
// 0x8000000100000000 for a member.
constexpr std::uint64_t kMemberBit = 1ull << 63;
// Generations fill bits 32 to 62 of an id. A slot that reaches this value is retired, so a
// generation never spills into kMemberBit.
constexpr std::uint32_t kLastGeneration = 0x7FFFFFFFu;

// The support folder must exist so the pending-removal list can be written.
qx_result CreateRequiredDirs()
{
    // Only the success of this lookup matters here; the text is freed unused.
    qx_char* pending = VP::GetPathOfPendingPoolInfoRemovalMembersFile();
    if (pending == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the path of the file storing the guids of the pending members");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    qx_memory_deallocate(pending);
    const wxString support = VP::OSXGetTalvekSupportDir();
    // With wxPATH_MKDIR_FULL missing parents are created too, and a folder that already exists
    // counts as success.
    if (!wxFileName::Mkdir(support, 0755, wxPATH_MKDIR_FULL)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to create the support folder %s",
               support.utf8_str().data());
        return qx_error(QX_CODE_UNEXPECTED);
    }
    return qx_success();
}

void index_member(PoolDef* pool, MemberDef* m)
{
    pool->members_by_guid.emplace(m->guid, m); // the first of a GUID wins
}

// Acts only when the index entry is m itself; a duplicate hidden behind another member has no
// entry to drop. Afterwards the first remaining member in list order with the same GUID takes
// over, so it can be found again.
void unindex_member(PoolDef* pool, MemberDef* m)
{
    const auto it = pool->members_by_guid.find(m->guid);
    if (it == pool->members_by_guid.end() || it->second != m)
        return;
    pool->members_by_guid.erase(it);
    for (auto& other : pool->members)
        if (other.get() != m && qx_guid_equal(&other->guid, &m->guid)) {
            pool->members_by_guid.emplace(other->guid, other.get());
            break;
        }
}

// Several pools may share a name, so the entry is picked by pointer; erasing by key would drop the
// others as well. The pool must still carry the name it was indexed under.
void unindex_name(PoolDef* pool)
{
    auto range = TheStore().pools_by_name.equal_range(*pool->name);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == pool) {
            // The erase makes the iterator unusable, so the loop ends here.
            TheStore().pools_by_name.erase(it);
            return;
        }
}

} // namespace

// Takes the slot freed last, or appends one. The id holds the generation in its upper half and the
// index in its lower half: slot 5 at generation 3 gives 0x0000000300000005.
template <typename T> std::uint64_t SlotTable<T>::add(T* record)
{
    std::uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    slots_[index].record = record;
    return (static_cast<std::uint64_t>(slots_[index].generation) << 32) | index;
}

// The slot is chosen by index alone, without comparing generations, so an id may be released only
// once and only by the record that owns it.
template <typename T> void SlotTable<T>::release(std::uint64_t handle)
{
    const auto index = static_cast<std::uint32_t>(handle);
    if (index >= slots_.size())
        return;
    Slot& slot = slots_[index];
    slot.record = nullptr;
    // A slot whose generations are used up is never handed out again.
    if (++slot.generation < kLastGeneration)
        free_.push_back(index);
}

template <typename T> T* SlotTable<T>::find(std::uint64_t handle) const
{
    const auto index = static_cast<std::uint32_t>(handle);
    // The mask drops bit 63. After a release the slot is one generation ahead, so an id from
    // generation 3 no longer matches 4 and gives null, even when a new record sits in the slot.
    const auto generation = static_cast<std::uint32_t>(handle >> 32) & kLastGeneration;
    if (index >= slots_.size() || slots_[index].generation != generation)
        return nullptr;
    return slots_[index].record;
}

// The member functions are defined in this source file, so other sources can link only against the
// types instantiated here.
template class SlotTable<PoolDef>;
template class SlotTable<MemberDef>;

// Records may be made and freed outside the store's lock (a file being
// read), so the slot tables take it themselves.
PoolDef::PoolDef()
{
    StoreLock lock;
    id = TheStore().pool_slots.add(this);
}

// Clearing the members runs their destructors, which take the lock again on the same thread; this
// works because the mutex is recursive.
PoolDef::~PoolDef()
{
    StoreLock lock;
    members.clear(); // members give back their slots first
    TheStore().pool_slots.release(id);
}

MemberDef::MemberDef()
{
    StoreLock lock;
    id = TheStore().member_slots.add(this) | kMemberBit;
}

MemberDef::~MemberDef()
{
    StoreLock lock;
    TheStore().member_slots.release(id & ~kMemberBit);
}

QXGUID AllOnesGuid()
{
    QXGUID g;
    qx_guid_set_anonymous(&g);
    return g;
}

// Folds the two halves into one value. The multiplier keeps them from cancelling: with a plain
// XOR, every GUID whose halves are equal would hash alike. The copies avoid any demand on the
// alignment of the bytes.
std::size_t GuidHash::operator()(const QXGUID& g) const noexcept
{
    std::uint64_t a, b;
    std::memcpy(&a, g.bytes, 8);
    std::memcpy(&b, g.bytes + 8, 8);
    return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
}

bool GuidEqual::operator()(const QXGUID& a, const QXGUID& b) const noexcept
{
    return std::memcmp(a.bytes, b.bytes, 16) == 0;
}

Store& TheStore()
{
    static Store store;
    static std::once_flag once;
    std::call_once(once, [] {
        qx_result r = qx_mutex_recursive_init(&store.mutex);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to initialize the VPDef mutex Result is %_r (%_z)",
                   &r, &r);
    });
    return store;
}

// The handle is the id dressed as a pointer, not an address, so it must never be dereferenced.
VP_POOL_HANDLE HandleOf(const PoolDef* pool)
{
    return pool ? reinterpret_cast<VP_POOL_HANDLE>(static_cast<std::uintptr_t>(pool->id)) : nullptr;
}

VP_MEMBER_HANDLE HandleOf(const MemberDef* member)
{
    return member ? reinterpret_cast<VP_MEMBER_HANDLE>(static_cast<std::uintptr_t>(member->id)) : nullptr;
}

// Refuses, in this order, member handles, stale ids and records that are not linked, such as a
// pool still being read. The result is good only until the pool is unlinked and freed, so hold the
// lock while using it.
PoolDef* PoolHandleIsValid(VP_POOL_HANDLE handle, bool log)
{
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    PoolDef* pool = (value & kMemberBit) ? nullptr : TheStore().pool_slots.find(value);
    if (pool != nullptr && pool->linked)
        return pool;
    if (log)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Pool handle %p is invalid", static_cast<void*>(handle));
    return nullptr;
}

MemberDef* MemberHandleIsValid(VP_MEMBER_HANDLE handle, bool log)
{
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    MemberDef* member = (value & kMemberBit) ? TheStore().member_slots.find(value & ~kMemberBit) : nullptr;
    if (member != nullptr && member->linked)
        return member;
    if (log)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Member handle %p is invalid", static_cast<void*>(handle));
    return nullptr;
}

// The member stores the pool's id instead of a pointer. A pool removed in the meantime therefore
// resolves to null and not to freed memory.
PoolDef* MemberPoolOf(const MemberDef* member)
{
    if (member->member_pool_id == 0)
        return nullptr;
    return PoolHandleIsValid(
        reinterpret_cast<VP_POOL_HANDLE>(static_cast<std::uintptr_t>(member->member_pool_id)), false);
}

std::unique_ptr<PoolDef> AllocatePoolDef()
{
    return std::make_unique<PoolDef>();
}

std::unique_ptr<MemberDef> AllocateMemberDef()
{
    return std::make_unique<MemberDef>();
}

// Takes ownership and appends to the list. The kept iterator lets UnlinkPool erase without a
// search, and the sequence number records link order for GetPoolDefByName.
PoolDef* LinkPool(std::unique_ptr<PoolDef> pool)
{
    Store& s = TheStore();
    PoolDef* p = pool.get();
    s.pools.push_back(std::move(pool));
    p->self = std::prev(s.pools.end());
    p->linked = true;
    p->sequence = s.next_sequence++;
    s.pools_by_guid.emplace(p->guid, p);
    if (p->name)
        s.pools_by_name.emplace(*p->name, p);
    for (auto& m : p->members)
        m->linked = true;
    return p;
}

// Hands ownership back to the caller; ignoring the result destroys the record. A pool that is not
// linked gives null.
std::unique_ptr<PoolDef> UnlinkPool(PoolDef* pool)
{
    Store& s = TheStore();
    if (!pool->linked)
        return nullptr;
    // The owner is moved out first, because erasing the list node would otherwise destroy the pool
    // that the lines below still read.
    std::unique_ptr<PoolDef> owned = std::move(*pool->self);
    s.pools.erase(pool->self);
    pool->linked = false;
    const auto by_guid = s.pools_by_guid.find(pool->guid);
    if (by_guid != s.pools_by_guid.end() && by_guid->second == pool) {
        s.pools_by_guid.erase(by_guid);
        // The pool has already left the list, so this finds the earliest other pool with the same
        // GUID.
        for (auto& other : s.pools)
            if (qx_guid_equal(&other->guid, &pool->guid)) {
                s.pools_by_guid.emplace(other->guid, other.get());
                break;
            }
    }
    if (pool->name)
        unindex_name(pool);
    // The members live on inside the returned pool, but their handles must stop resolving together
    // with the pool's.
    for (auto& m : pool->members)
        m->linked = false;
    return owned;
}

// The member takes over the pool's linked state, so members of an unlinked pool stay unreachable
// until LinkPool. Among duplicates the one inserted first stays in the index, even if a later one
// is placed before it in the list.
MemberDef* InsertMember(PoolDef* pool, MemberList::iterator position, std::unique_ptr<MemberDef> member)
{
    MemberDef* m = member.get();
    m->parent = pool;
    m->self = pool->members.insert(position, std::move(member));
    m->linked = pool->linked;
    index_member(pool, m);
    return m;
}

MemberDef* AppendMember(PoolDef* pool, std::unique_ptr<MemberDef> member)
{
    return InsertMember(pool, pool->members.end(), std::move(member));
}

std::unique_ptr<MemberDef> UnlinkMember(MemberDef* member, MemberList::iterator* next)
{
    PoolDef* pool = member->parent;
    // Has to run before the owner is moved out: its scan reads through the list entries, and a
    // moved-from entry is null.
    unindex_member(pool, member);
    std::unique_ptr<MemberDef> owned = std::move(*member->self);
    auto after = pool->members.erase(member->self);
    if (next != nullptr)
        *next = after;
    member->linked = false;
    return owned;
}

void AddMemberToPoolMembersList(const QXGUID& guid)
{
    ++TheStore().pooled[guid];
}

void RemoveMemberFromPoolMembersList(const QXGUID& guid)
{
    TheStore().pooled.erase(guid);
}

bool PoolMembersListContainsMemberWithGUID(const QXGUID& guid)
{
    return TheStore().pooled.count(guid) != 0;
}

MemberDef* GetMemberDefFromPoolDefByGUID(PoolDef* pool, const QXGUID& guid)
{
    const auto it = pool->members_by_guid.find(guid);
    return it == pool->members_by_guid.end() ? nullptr : it->second;
}

PoolDef* GetPoolDefByGUID(const QXGUID& guid)
{
    Store& s = TheStore();
    const auto it = s.pools_by_guid.find(guid);
    return it == s.pools_by_guid.end() ? nullptr : it->second;
}

// Of several pools with this name, the one linked first wins: sequences 7 and 4 give the pool with
// 4. Renaming does not change a pool's sequence.
PoolDef* GetPoolDefByName(const std::string& name)
{
    PoolDef* first = nullptr;
    auto range = TheStore().pools_by_name.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        if (first == nullptr || it->second->sequence < first->sequence)
            first = it->second;
    return first;
}

void SetPoolNameInMemory(PoolDef* pool, OptString name)
{
    // The old entry must go before the name changes, because unindex_name searches under the
    // current name. An unlinked pool has no entry yet; LinkPool makes it.
    if (pool->linked && pool->name)
        unindex_name(pool);
    pool->name = std::move(name);
    if (pool->linked && pool->name)
        TheStore().pools_by_name.emplace(*pool->name, pool);
}

void RemoveReferencesFromPoolMembersToPool(const PoolDef* pool)
{
    for (auto& p : TheStore().pools)
        for (auto& m : p->members)
            if (m->member_pool_id == pool->id)
                m->member_pool_id = 0;
}

qx_result GetMachineGUID(QXGUID* guid)
{
    qx_guid_set_null(guid);
    return qx_success();
}

} // namespace vpstore

using namespace vpstore;

qx_result vpd_InitVPDef(const qx_char* folder)
{
    Store& s = TheStore();
    if (s.initialised) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The pool definition store is already initialised");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    qx_result r = vpd_SetVPDDirectory(folder);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to set the VPD dir, aborting VPDef init Result is %_r (%_z)", &r, &r);
        return r;
    }
    r = CreateRequiredDirs();
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to create required directories Result is %_r (%_z)",
               &r, &r);
        // Takes back the folder set above, so vpd_GetVPDDirectory gives null again and a later
        // init can start over.
        s.folder.clear();
        s.has_folder = false;
        return r;
    }
    RemoveLeftoverSaves(s.folder);
    xmlInitParser();
    // Set last, so after a failed init vpd_UninitVPDef does nothing.
    s.initialised = true;
    return qx_success();
}

void vpd_UninitVPDef()
{
    Store& s = TheStore();
    if (!s.initialised)
        return;
    vpd_Clear();
    s.folder.clear();
    s.has_folder = false;
    s.initialised = false;
}

void vpd_Clear()
{
    StoreLock lock;
    Store& s = TheStore();
    while (!s.pools.empty())
        UnlinkPool(s.pools.front().get()); // freed here, slots given back
    s.pools_by_guid.clear();
    s.pools_by_name.clear();
    // UnlinkPool does not touch this table, so it needs its own clearing.
    s.pooled.clear();
}

void vpd_AcquireVPDefLock()
{
    qx_mutex_recursive_lock(&TheStore().mutex);
}

void vpd_ReleaseVPDefLock()
{
    qx_mutex_recursive_unlock(&TheStore().mutex);
}

// The pointer leads into the store's own string and lasts only until the folder is set again or
// cleared.
const qx_char* vpd_GetVPDDirectory()
{
    const Store& s = TheStore();
    return s.has_folder ? s.folder.c_str() : nullptr;
}

qx_result vpd_SetVPDDirectory(const qx_char* folder)
{
    if (folder == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "NULL string passed as a VPD directory. VPDef must know where to store the VPDs in order to "
               "operate");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    Store& s = TheStore();
    s.folder = folder;
    s.has_folder = true;
    return qx_success();
}

// Start with a null handle and pass each result back in; null marks the end. A stale handle also
// ends the walk with success, so removing the current pool during a walk cuts it short without an
// error.
qx_result vpd_GetPool(VP_POOL_HANDLE* pool)
{
    if (pool == nullptr)
        return qx_success();
    StoreLock lock;
    Store& s = TheStore();
    if (*pool == nullptr) {
        *pool = s.pools.empty() ? nullptr : HandleOf(s.pools.front().get());
        return qx_success();
    }
    PoolDef* current = PoolHandleIsValid(*pool, false);
    if (current == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Passed pool handle %p is invalid, breaking pool enumeration", static_cast<void*>(*pool));
        *pool = nullptr;
        return qx_success();
    }
    const auto next = std::next(current->self);
    *pool = next == s.pools.end() ? nullptr : HandleOf(next->get());
    return qx_success();
}

// Walks like vpd_GetPool, except that a stale member handle is an error and leaves the output as
// it was.
qx_result vpd_GetMember(VP_POOL_HANDLE pool_handle, VP_MEMBER_HANDLE* member)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(pool_handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    if (member == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for output of pool member");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    if (*member == nullptr) {
        *member = pool->members.empty() ? nullptr : HandleOf(pool->members.front().get());
        return qx_success();
    }
    MemberDef* current = MemberHandleIsValid(*member, false);
    // Without the parent check, a member of another pool would be advanced in its own list and
    // then compared with the end of this one.
    if (current == nullptr || current->parent != pool) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Invalid member handle %p for pool %p",
               static_cast<void*>(*member), static_cast<void*>(pool_handle));
        return qx_error(QX_CODE_INVALID_HANDLE);
    }
    const auto next = std::next(current->self);
    *member = next == pool->members.end() ? nullptr : HandleOf(next->get());
    return qx_success();
}
