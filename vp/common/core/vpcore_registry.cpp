// The pool core object and its registry of pool records: create and destroy,
// add, remove, find and release, and replacing a pool's content.
#include <cstring>
#include <new>

#include "cp/cp_path.h"
#include "qx/qx_memory.h"
#include "qx/qx_rwlock.h"
#include "qx/qx_spinlock.h"
#include "vpcore/vpcore_sink.h"
#include "vpcore_content_switch.h"
#include "vpcore_log.h"
#include "vpcore_pool.h"
#include "vpcore_registry_internal.h"

namespace {

// Frees a record in any state of construction: locks, map, table, record.
void free_pool_record(vpcore_pool_volume* pool)
{
    if (pool == nullptr)
        return;
    // The member table goes first, while the record's locks still exist.
    pool->native_volumes.reset();
    // Creation can stop halfway, so a lock that was not made yet is null here and is skipped.
    for (qx_rwlock* lock :
         {pool->pool_lock, pool->namespace_lock, pool->listing_lock, pool->revalidation_lock})
        if (lock != nullptr)
            qx_rwlock_destroy(lock);
    qx_spinlock_uninit(pool->files_lock);
    qx_spinlock_uninit(pool->generation_lock);
    qx_spinlock_uninit(pool->native_volume_lock);
    if (pool->id_map != nullptr)
        qx_object_id_map_destroy(pool->id_map);
    std::unique_ptr<vpcore_pool_volume> owned(pool);
}

// Lets PoolRecord clean up with free_pool_record, so an early return during creation gives back
// the locks and the map along with the memory.
struct PoolRecordFree {
    void operator()(vpcore_pool_volume* pool) const { free_pool_record(pool); }
};
using PoolRecord = std::unique_ptr<vpcore_pool_volume, PoolRecordFree>;

// Builds a record that is not yet in the registry. out is set only when every part exists; on
// failure the local PoolRecord frees whatever was made so far.
qx_result alloc_and_init_pool(qx_vpcore_context* core, const QXGUID& guid, PoolRecord* out)
{
    PoolRecord pool(new (std::nothrow) vpcore_pool_volume);
    if (!pool) {
        qx_result r = qx_error(QX_CODE_OUT_OF_MEMORY);
        VPCORE_LOG_E("qx_memory_allocate() failed! for vpcore_pool_volume with guid %_g Result is %_r (%_z)",
                     &guid, &r, &r);
        return r;
    }
    pool->core = core;
    qx_guid_set_null(&pool->connecting_guid);
    pool->pool_guid = guid;
    // Linux members are case-sensitive: names map to ids exactly, so "Readme"
    // and "README" are two objects.
    qx_result r = qx_object_id_map_create(core->id_factory, guid.bytes, QX_OBJECT_ID_ROOT,
                                          QX_OBJECT_ID_MAP_CASE_SENSITIVE, &pool->id_map);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_object_id_map_attach() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    // The table pairs each lock with the priority its creation needs: pool_lock and
    // revalidation_lock get 1, the other two get 0.
    struct {
        qx_rwlock** lock;
        std::uint32_t shared_priority;
    } rwlocks[] = {{&pool->pool_lock, 1},
                   {&pool->namespace_lock, 0},
                   {&pool->listing_lock, 0},
                   {&pool->revalidation_lock, 1}};
    for (auto& l : rwlocks) {
        r = qx_rwlock_create_ex(l.lock, l.shared_priority);
        if (qx_failed(r)) {
            VPCORE_LOG_E("qx_rwlock_create() failed. Result is %_r (%_z)", &r, &r);
            return r;
        }
    }
    for (qx_spinlock** lock : {&pool->native_volume_lock, &pool->generation_lock, &pool->files_lock}) {
        r = qx_spinlock_init(lock);
        if (qx_failed(r)) {
            // Whatever code the spin lock's creation gave, the caller sees out of memory.
            r = qx_error(QX_CODE_OUT_OF_MEMORY);
            VPCORE_LOG_E("qx_spinlock_init() failed. Result is %_r (%_z)", &r, &r);
            return r;
        }
    }
    *out = std::move(pool);
    return qx_success();
}

qx_vpcore_context* core_of(qx_cp_sink* pool_sink)
{
    // The sink's context is the core it was created for in qx_vpcore_create. A null sink gives
    // null, which the entry points turn into an invalid argument.
    return pool_sink == nullptr ? nullptr : static_cast<qx_vpcore_context*>(pool_sink->context);
}

// Needs the list mutex. A record without prev is the head, so the list's start moves instead of a
// neighbour's link.
void unlink_pool_locked(qx_vpcore_context* core, vpcore_pool_volume* pool)
{
    if (pool->prev != nullptr)
        pool->prev->next = pool->next;
    else
        core->pools = pool->next;
    if (pool->next != nullptr)
        pool->next->prev = pool->prev;
    // The record may live on with its last holder, so it must not keep pointers to neighbours that
    // can be freed before it.
    pool->next = pool->prev = nullptr;
}

} // namespace

qx_result qx_vpcore_create(const QXGUID* /*machine_guid*/, qx_cp_sink* member_sink,
                           void* native_volume_context, vpcore_native_volume_callback add,
                           vpcore_native_volume_callback remove, qx_cp_sink** pool_sink)
{
    // add and remove are not checked here and are stored as given; only the two sinks are
    // required.
    if (pool_sink == nullptr || member_sink == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *pool_sink = nullptr;
    std::unique_ptr<qx_vpcore_context> core(new (std::nothrow) qx_vpcore_context);
    if (!core) {
        qx_result r = qx_error(QX_CODE_OUT_OF_MEMORY);
        VPCORE_LOG_E("qx_allocate_memory failed! Result is %_r (%_z)", &r, &r);
        return r;
    }
    qx_result r =
        qx_object_id_map_create_factory(0, QX_CP_PATH_SEPARATOR, QX_CP_PATH_ESCAPE, &core->id_factory);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_object_id_map_create_factory() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    // From here on each failure undoes the earlier steps by hand, in reverse order, because the
    // unique_ptr frees only the core's own memory.
    r = qx_mutex_init(&core->pool_list_mutex);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_mutex_init() failed. Result is %_r (%_z)", &r, &r);
        qx_object_id_map_destroy_factory(core->id_factory);
        return r;
    }
    r = vpcore_sink_create(core.get(), &core->pool_sink);
    if (qx_failed(r)) {
        VPCORE_LOG_E("vpcore_sink_create() failed. Result is %_r (%_z)", &r, &r);
        qx_result u = qx_mutex_uninit(&core->pool_list_mutex);
        if (qx_failed(u))
            VPCORE_LOG_E("qx_mutex_uninit() failed. Result is %_r (%_z)", &u, &u);
        qx_object_id_map_destroy_factory(core->id_factory);
        return r;
    }
    core->member_sink = member_sink;
    core->native_volume_context = native_volume_context;
    core->native_volume_add = add;
    core->native_volume_remove = remove;
    *pool_sink = core->pool_sink;
    // Ownership passes to the caller through the sink; qx_vpcore_destroy takes it back.
    core.release();
    return qx_success();
}

// Refuses with busy while a pool is listed or a detached record is still held, and changes nothing
// in that case, so the caller can try again later.
qx_result qx_vpcore_destroy(qx_cp_sink* pool_sink)
{
    qx_vpcore_context* core = core_of(pool_sink);
    if (core == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_mutex_guard list(&core->pool_list_mutex);
    // Detached records are no longer in the list but still point to this core: their last release
    // locks its mutex and lowers this count. The core must outlive them.
    if (core->pools != nullptr || core->detached_pools != 0) {
        list.unlock();
        VPCORE_LOG_E("Can not destroy qx_vpcore_context() because pools list is not empty.");
        return qx_error(QX_CODE_BUSY);
    }
    qx_memory_deallocate(core->member_mac);
    qx_memory_deallocate(core->member_eattr);
    qx_memory_deallocate(core->member_posix);
    // The guard has to let go before the mutex is torn down, or it would unlock a destroyed mutex
    // on return.
    list.unlock();
    qx_mutex_uninit(&core->pool_list_mutex);
    qx_object_id_map_destroy_factory(core->id_factory);
    qx_memory_deallocate(core->pool_sink);
    std::unique_ptr<qx_vpcore_context> owned(core);
    return qx_success();
}

// Needs the list mutex, and takes no reference: the answer holds only as long as the caller keeps
// that mutex.
qx_bool vpcore_is_pool_added_locked(qx_vpcore_context* core, const QXGUID* pool_guid)
{
    for (auto* p = core->pools; p != nullptr; p = p->next)
        if (vpcore_guid_equal(p->pool_guid, *pool_guid))
            return 1;
    return 0;
}

// Needs the list mutex. On success the caller owns one reference and must give it back, normally
// through vpcore_release_pool; on failure pool is not written.
qx_result vpcore_find_pool_locked(qx_vpcore_context* core, const QXGUID* pool_guid, vpcore_pool_volume** pool)
{
    for (auto* p = core->pools; p != nullptr; p = p->next) {
        if (vpcore_guid_equal(p->pool_guid, *pool_guid)) {
            {
                // References are dropped under pool_lock without the list mutex, so the count must
                // be raised under pool_lock too. The order is list mutex first, then pool_lock.
                qx_rwlock_write_guard hold(p->pool_lock);
                ++p->refs;
            }
            *pool = p;
            return qx_success();
        }
    }
    return qx_error(QX_CODE_VOLUME_NOT_FOUND);
}

qx_result vpcore_find_pool(qx_vpcore_context* core, const QXGUID* pool_guid, vpcore_pool_volume** pool)
{
    // Holding the mutex until the reference is taken keeps qx_vpcore_remove_pool from freeing the
    // record between finding and holding it.
    qx_mutex_guard list(&core->pool_list_mutex);
    return vpcore_find_pool_locked(core, pool_guid, pool);
}

// Needs pool_lock held for writing. True tells the caller to free the record, after letting go of
// that lock.
bool vpcore_release_pool_locked(vpcore_pool_volume* pool)
{
    if (pool->refs <= 0)
        return false;
    --pool->refs;
    // A record still in the registry stays alive with no references; only a detached one is freed
    // by its last holder.
    return pool->detached && pool->refs == 0;
}

// Must be called without pool_lock: the list mutex comes before it in the lock order, and the lock
// is destroyed with the record.
void vpcore_free_detached_pool(vpcore_pool_volume* pool)
{
    qx_vpcore_context* core = pool->core;
    {
        // This also waits for a qx_vpcore_remove_pool that is still unlinking the record, since it
        // holds the mutex until the unlinking and the counting are done.
        qx_mutex_guard list(&core->pool_list_mutex);
        --core->detached_pools;
    }
    free_pool_record(pool);
}

void vpcore_release_pool(vpcore_pool_volume* pool)
{
    // The answer is carried out of the block so that the guard has unlocked pool_lock before the
    // record, and the lock with it, is freed.
    bool last = false;
    {
        qx_rwlock_write_guard hold(pool->pool_lock);
        last = vpcore_release_pool_locked(pool);
    }
    if (last)
        vpcore_free_detached_pool(pool);
}

// Needs pool_lock held for writing. Settings and name are overwritten before the members are set,
// so a caller that keeps the pool after a failure must put them back itself.
qx_result vpcore_set_pool_content_internal(qx_vpcore_context* core, vpcore_pool_volume* pool,
                                           const vpcore_pool_descriptor_view& descriptor)
{
    pool->settings = descriptor.settings;
    // Clearing the whole array and copying at most its size less one leaves a closing zero, also
    // when a long name is cut short.
    std::memset(pool->name, 0, sizeof pool->name);
    std::memcpy(pool->name, descriptor.name.data(), std::min(descriptor.name.size(), sizeof pool->name - 1));
    qx_result r = vpcore_set_native_volumes(core, descriptor.members, descriptor.force, pool);
    if (qx_failed(r))
        VPCORE_LOG_E("vpcore_set_native_volumes failed. Result is %_r (%_z)", &r, &r);
    else
        pool->members_left_out = descriptor.left_out;
    return r;
}

// The descriptor is parsed before any lock is taken. The list mutex is then held from the
// duplicate check to the linking, so two calls with the same guid cannot both add it.
qx_result qx_vpcore_add_pool(qx_cp_sink* pool_sink, std::span<const std::uint8_t> bytes)
{
    qx_vpcore_context* core = core_of(pool_sink);
    if (core == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    vpcore_pool_descriptor_view descriptor;
    qx_result r = vpcore_descriptor_parse(bytes, &descriptor);
    if (qx_failed(r))
        return r;

    qx_mutex_guard list(&core->pool_list_mutex);
    if (vpcore_is_pool_added_locked(core, &descriptor.pool_guid)) {
        list.unlock();
        VPCORE_LOG_E("Pool with guid '%_g' is already added.", &descriptor.pool_guid);
        return qx_error(QX_CODE_ALREADY_EXISTS);
    }
    VPCORE_LOG_D("Adding pool with guid '%_g'.", &descriptor.pool_guid);
    PoolRecord pool;
    r = alloc_and_init_pool(core, descriptor.pool_guid, &pool);
    if (qx_failed(r)) {
        list.unlock();
        VPCORE_LOG_E("vpcore_alloc_and_init_new_pool() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    {
        // Nobody else can reach the new record yet; the lock is taken because
        // vpcore_set_pool_content_internal expects it.
        qx_rwlock_write_guard hold(pool->pool_lock);
        r = vpcore_set_pool_content_internal(core, pool.get(), descriptor);
    }
    if (qx_failed(r)) {
        list.unlock();
        VPCORE_LOG_E("vpcore_set_pool_content_internal() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    // From here the registry owns the record. On the failures above, PoolRecord still owned it and
    // freed it.
    vpcore_pool_volume* added = pool.release();
    added->next = core->pools;
    if (added->next != nullptr)
        added->next->prev = added;
    core->pools = added;
    return qx_success();
}

qx_result qx_vpcore_remove_pool(qx_cp_sink* pool_sink, const QXGUID* pool_guid)
{
    qx_vpcore_context* core = core_of(pool_sink);
    if (core == nullptr || pool_guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_mutex_guard list(&core->pool_list_mutex);
    vpcore_pool_volume* pool = nullptr;
    // The search takes a reference of its own, which each path below has to drop.
    qx_result r = vpcore_find_pool_locked(core, pool_guid, &pool);
    if (qx_failed(r)) {
        list.unlock();
        VPCORE_LOG_E("vpcore_find_pool_locked() failed to find pool with guid '%_g'. Result is %_r (%_z)",
                     pool_guid, &r, &r);
        return r;
    }
    VPCORE_LOG_D("Removing pool with guid '%_g'.", pool_guid);

    // A connected pool is still mounted: it stays. Anyone else holding the
    // record (a kernel call in flight) must not keep it registered, or the
    // next mount of this pool would find it and fail: the record leaves the
    // registry now and its last holder frees it.
    bool connected = false;
    bool held = false;
    {
        qx_rwlock_write_guard hold(pool->pool_lock);
        connected = pool->connected != 0;
        // With one other holder the count goes from 1 to 2 in the search and back to 1 here, so
        // the record is held and becomes detached. With none it goes 0, 1, 0 and is freed below.
        --pool->refs; // the remover's own reference
        held = pool->refs > 0;
        if (!connected && held)
            pool->detached = true;
    }
    if (connected)
        return qx_error(QX_CODE_BUSY);
    // If the last holder lets go at this moment, it waits for the list mutex before freeing, so
    // the record is still valid here and is counted before that holder lowers the count.
    unlink_pool_locked(core, pool);
    if (held)
        ++core->detached_pools;
    list.unlock();
    // The record is out of the list and has no holder, so it can be freed without the mutex.
    if (!held)
        free_pool_record(pool);
    return qx_success(QX_CODE_VOLUME_REMOVED);
}

// Replaces settings, name and members of a registered pool. The reference from vpcore_find_pool
// keeps the record alive throughout, and is dropped on success and failure alike.
qx_result qx_vpcore_set_pool_content(qx_cp_sink* pool_sink, const QXGUID* pool_guid,
                                     std::span<const std::uint8_t> bytes)
{
    qx_vpcore_context* core = core_of(pool_sink);
    if (core == nullptr || pool_guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    vpcore_pool_volume* pool = nullptr;
    qx_result r = vpcore_find_pool(core, pool_guid, &pool);
    if (qx_failed(r)) {
        VPCORE_LOG_E("vpcore_volume_find() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    vpcore_pool_descriptor_view descriptor;
    r = vpcore_descriptor_parse(bytes, &descriptor);
    if (qx_succeeded(r) && !vpcore_guid_equal(descriptor.pool_guid, *pool_guid))
        r = qx_error(QX_CODE_INVALID_ARGUMENT); // a descriptor of another pool
    if (qx_succeeded(r)) {
        // The old values are saved and restored under the same write lock, so readers never see
        // the settings or name of a change that failed.
        qx_rwlock_lock_write(pool->pool_lock);
        const vpcore_pool_settings saved_settings = pool->settings;
        char saved_name[sizeof pool->name];
        std::memcpy(saved_name, pool->name, sizeof saved_name);
        r = vpcore_set_pool_content_internal(core, pool, descriptor);
        if (qx_failed(r)) {
            VPCORE_LOG_E("vpcore_set_pool_content_internal() failed. Result is %_r (%_z)", &r, &r);
            // The count of left-out members needs no restoring, since it is written only on
            // success.
            pool->settings = saved_settings;
            std::memcpy(pool->name, saved_name, sizeof saved_name);
        }
        qx_rwlock_unlock_write(pool->pool_lock);
    }
    // If the pool was removed meanwhile, this may be the last reference, so the record must not be
    // touched afterwards.
    vpcore_release_pool(pool);
    return r;
}
