// The pool sink's seventeen operations: each takes the pool lock and enters
// the pool core's body; the pool's name rules are applied on the way in
// (open, create) and out (get_attr).
#include <cstring>
#include <memory>

#include "cp/qx_cp_records.h"
#include "qx/qx_memory.h"
#include "vpcore/vpcore_sink.h"
#include "vpcore_log.h"
#include "vpcore_op_common.h"
#include "vpcore_ops.h"
#include "vpcore_pool.h"
#include "vpcore_registry_internal.h"
#include "vpcore_sink_names.h"
#include "vpcore_sink_operations.h"

using talvek::vpcore::ops::ReadLock;
using talvek::vpcore::ops::WriteLock;

namespace {

using MappedName = qx_memory_ptr<qx_char>;

// The context is the pool core that vpcore_sink_create stored in the sink record.
qx_vpcore_context* core_of(void* context)
{
    return static_cast<qx_vpcore_context*>(context);
}
// The volume handle is the plain address of the pool, as vpcore_volume_connect hands it out.
vpcore_pool_volume* pool_of(qx_cp_volume_handle volume)
{
    return static_cast<vpcore_pool_volume*>(volume);
}
// Gives null for a handle without an object. For a parent this is a valid value and means that
// there is none; for the object of an operation missing_object refuses it.
vpcore_pool_file* file_of(const qx_cp_handle& handle)
{
    return static_cast<vpcore_pool_file*>(handle.object);
}

qx_result invalid()
{
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

// The bodies dereference the pool file: an operation on an object refuses
// the null handle instead of passing "no object" on.
bool missing_object(void* context, qx_cp_volume_handle volume, const qx_cp_handle& handle)
{
    return context == nullptr || volume == nullptr || file_of(handle) == nullptr;
}

// The flag is set by vpcore_volume_check_extension. In a pool without it, create and enumerate
// refuse a call that carries a stream name.
bool has_stream_flag(const vpcore_pool_volume* pool)
{
    return (pool->extension_flags & QX_CP_EXTENSION_FLAG_STREAM) != 0;
}

// The shadow-folder mapping of open and create; QX_CODE_UNEXPECTED when out of memory.
qx_result map_name(const qx_char* name, bool full_path, MappedName* mapped)
{
    // May still be null after a successful mapping, and `mapped` is then empty. Callers must fall
    // back to the name they were given in that case.
    qx_char* out = nullptr;
    qx_result r = vpcore_map_shadow_folder(name, full_path, &out);
    if (qx_failed(r)) {
        VPCORE_LOG_W("spotlight_map_real_to_shadow_dir failed.");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    mapped->reset(out);
    return qx_success();
}

} // namespace

// The pool sink record: its context is the pool core object; the operation
// slots belong to the pool sink's own module.
qx_result vpcore_sink_create(qx_vpcore_context* core, qx_cp_sink** sink)
{
    // The caller's `*sink` is written only once the allocation has succeeded, so it keeps its
    // former value on failure. On success the caller owns the record.
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, sizeof(qx_cp_sink));
    if (qx_failed(r)) {
        VPCORE_LOG_E(
            "qx_memory_allocate() failed to allocate memory for struct qx_cp_sink Result is %_r (%_z)", &r,
            &r);
        return r;
    }
    // Cleared first, so a field that neither the context line nor vpcore_sink_fill_operations sets
    // is zero and not leftover memory.
    std::memset(memory, 0, sizeof(qx_cp_sink));
    *sink = static_cast<qx_cp_sink*>(memory);
    (*sink)->context = core;
    vpcore_sink_fill_operations(*sink);
    return qx_success();
}

// Sets the operation slots and nothing else; the context must be set by the caller, as
// vpcore_sink_create does.
void vpcore_sink_fill_operations(qx_cp_sink* sink)
{
    sink->get_extension = vpcore_get_extension;
    sink->volume_connect = vpcore_volume_connect;
    sink->volume_disconnect = vpcore_volume_disconnect;
    sink->volume_check_extension = vpcore_volume_check_extension;
    sink->get_vol_attr = vpcore_get_vol_attr;
    sink->set_vol_attr = vpcore_set_vol_attr;
    sink->open = vpcore_open;
    sink->close = vpcore_close;
    sink->create = vpcore_create;
    sink->remove = vpcore_remove;
    sink->read = vpcore_read;
    sink->write = vpcore_write;
    sink->get_attr = vpcore_get_attr;
    sink->set_attr = vpcore_set_attr;
    sink->enumerate = vpcore_enumerate;
    sink->rewind = vpcore_rewind;
    sink->rename = vpcore_rename;
}

// Finds the pool by its guid, connects it under the write lock and returns its address as the
// volume handle. Each successful connect holds one reference to the pool, which
// vpcore_volume_disconnect gives back.
qx_result vpcore_volume_connect(void* context, const std::uint8_t* volume_guid, qx_cp_context call,
                                const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                                qx_cp_vol_properties** properties)
{
    qx_vpcore_context* core = core_of(context);
    if (core == nullptr || volume_guid == nullptr || volume == nullptr)
        return invalid();
    QXGUID guid{};
    std::memcpy(guid.bytes, volume_guid, sizeof guid.bytes);
    // The machine guid is optional: without one, the body is given a guid of zeros and not a null
    // pointer.
    QXGUID machine{};
    if (machine_guid != nullptr)
        std::memcpy(machine.bytes, machine_guid, sizeof machine.bytes);
    VPCORE_LOG_D("vpcore_volume_connect() called for pool with guid '%_g'.", guid.bytes);

    vpcore_pool_volume* pool = nullptr;
    // A successful find returns the pool with a reference taken, so each way out below must either
    // keep it or release it.
    qx_result r = vpcore_find_pool(core, &guid, &pool);
    if (qx_failed(r)) {
        VPCORE_LOG_E("vpcore_find_pool() failed for pool with guid '%_g'. Result is %_r (%_z)", guid.bytes,
                     &r, &r);
        return r;
    }
    {
        // The lock is held only for this block. The failure path below calls vpcore_release_pool,
        // the variant for callers that do not hold the lock.
        WriteLock lock(pool->pool_lock);
        r = vpcore_volume_connect_internal(core, pool, call, &machine, properties);
    }
    if (qx_failed(r)) {
        VPCORE_LOG_E("vpcore_volume_connect_internal() failed. Result is %_r (%_z)", &r, &r);
        // The connection did not come about, so the reference from the find goes back and
        // `*volume` is left unwritten.
        vpcore_release_pool(pool);
        return r;
    }
    // The reference of the find stays with the connection until disconnect.
    *volume = pool;
    VPCORE_LOG_D("Volume with guid '%_g' has been successfully connected.", guid.bytes);
    return r;
}

// Ends a connection and drops the reference that the connect left with it. The volume handle must
// not be used after this call, whatever the body reported.
qx_result vpcore_volume_disconnect(void* context, qx_cp_volume_handle volume, qx_cp_context call)
{
    qx_vpcore_context* core = core_of(context);
    vpcore_pool_volume* pool = pool_of(volume);
    if (core == nullptr || pool == nullptr)
        return invalid();
    bool last = false;
    {
        WriteLock lock(pool->pool_lock);
        qx_result r = vpcore_volume_disconnect_internal(core, pool, call);
        // A failure is logged but stops nothing: the reference is dropped all the same and the
        // caller gets success, since it could not keep the connection anyway.
        if (qx_failed(r))
            VPCORE_LOG_E("vpcore_volume_disconnect_internal() failed. Result is %_r (%_z)", &r, &r);
        // Uses the variant for callers that hold the pool lock and only notes whether this was the
        // last reference.
        last = vpcore_release_pool_locked(pool);
    }
    // The lock is part of the pool, so the pool may be freed only after the block above has
    // released it. Freeing it inside would have the guard unlock memory that is gone.
    if (last)
        vpcore_free_detached_pool(pool);
    return qx_success();
}

// Asks whether the pool can offer the named extension and, if so, notes it in the pool's flags,
// where later operations look it up.
qx_result vpcore_volume_check_extension(void* context, qx_cp_volume_handle volume, const qx_char* name)
{
    qx_vpcore_context* core = core_of(context);
    vpcore_pool_volume* pool = pool_of(volume);
    if (core == nullptr || pool == nullptr || name == nullptr)
        return invalid();
    // "mac" carries the other platform's kernel records: never offered here.
    const std::uint8_t flag = qx_cp_extension_flag(name);
    // A flag of 0 means that the name is not a known extension. It gets the same answer as "mac",
    // so the caller only learns that the extension is not available.
    if (flag == 0 || flag == QX_CP_EXTENSION_FLAG_MAC)
        return qx_error(QX_CODE_GENERIC);
    // Asked before the lock is taken, so other operations are not held up meanwhile. The write
    // lock is needed only for the change of the flags.
    qx_result r = vpcore_pool_check_extension(core->member_sink, pool, name);
    if (qx_failed(r))
        return r;
    WriteLock lock(pool->pool_lock);
    // The flags are a bit set, so asking for an extension twice changes nothing and one extension
    // does not displace another.
    pool->extension_flags |= flag;
    return qx_success();
}

qx_result vpcore_get_vol_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              qx_cp_vol_attr** record)
{
    vpcore_pool_volume* pool = pool_of(volume);
    if (context == nullptr || pool == nullptr || record == nullptr)
        return invalid();
    // A read lock is enough, since the record is only fetched; the queries and the operations on
    // objects can run side by side.
    ReadLock lock(pool->pool_lock);
    return vpcore_get_vol_attr_internal(core_of(context), pool, call, record);
}

qx_result vpcore_set_vol_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              std::uint32_t selector, const qx_cp_vol_attr* record)
{
    vpcore_pool_volume* pool = pool_of(volume);
    if (context == nullptr || pool == nullptr)
        return invalid();
    // Attributes of the volume concern the whole pool, so this takes the write lock and waits
    // until the running operations have left. The selector and the record go to the body as they
    // came.
    WriteLock lock(pool->pool_lock);
    return vpcore_set_vol_attr_internal(core_of(context), pool, call, selector, record);
}

// Opens by full path when there is no parent, or by a name within the parent. The name is mapped
// first, then checked against the hidden volume icon, and only then passed to the body.
qx_result vpcore_open(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                      std::uint32_t flags, qx_cp_handle* handle, qx_cp_handle parent)
{
    vpcore_pool_volume* pool = pool_of(volume);
    if (context == nullptr || pool == nullptr || handle == nullptr)
        return invalid();
    vpcore_pool_file* parent_file = file_of(parent);
    MappedName mapped;
    // The second argument tells the mapping which form the name has: a full path without a parent,
    // a single name with one. It works on the name alone and so needs no pool lock.
    qx_result r = map_name(name, parent_file == nullptr, &mapped);
    if (qx_failed(r))
        return r;
    // This may point into `mapped`, which must therefore live until the body has returned.
    const qx_char* effective = mapped ? mapped.get() : name;

    ReadLock lock(pool->pool_lock);
    // The icon can be reached in two ways, and both must be caught: by its full path without a
    // parent, or by its bare name with the root as the parent. The same name in any other folder
    // is an ordinary file and is opened. The null test is there because strcmp must not be given a
    // null name.
    const bool hidden = parent_file == nullptr
                            ? vpcore_is_volume_icon_path(effective)
                            : (parent_file->flags & VPCORE_POOL_FILE_ROOT) != 0 && effective != nullptr &&
                                  std::strcmp(effective, VPCORE_VOLUME_ICON_NAME) == 0;
    if (hidden) {
        VPCORE_LOG_D("Hiding volume icon path %_s", effective);
        // The answer is the one for a name that does not exist, so the caller cannot tell that the
        // icon is being hidden.
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    }
    vpcore_pool_file* file = nullptr;
    r = vpcore_open_internal(core_of(context), pool, call, parent_file, effective, flags, &file);
    // The handle is written only on success; after a failure the caller's value is unchanged.
    if (qx_succeeded(r))
        *handle = qx_cp_make_handle(file);
    return r;
}

qx_result vpcore_close(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle)
{
    if (missing_object(context, volume, handle))
        return invalid();
    vpcore_pool_volume* pool = pool_of(volume);
    // Operations on single objects take the pool lock for reading, even those that change the
    // object. It keeps connect, disconnect and changes to the volume out while they run, but does
    // not order them among themselves.
    ReadLock lock(pool->pool_lock);
    return vpcore_close_internal(core_of(context), pool, call, file_of(handle));
}

// Creates the object without opening it: no handle is returned, and a caller that wants one opens
// the name afterwards.
qx_result vpcore_create(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                        std::uint32_t kind, qx_cp_handle parent)
{
    vpcore_pool_volume* pool = pool_of(volume);
    if (context == nullptr || pool == nullptr)
        return invalid();
    vpcore_pool_file* parent_file = file_of(parent);
    MappedName mapped;
    qx_result r = map_name(name, parent_file == nullptr, &mapped);
    if (qx_failed(r))
        return r;
    const qx_char* effective = mapped ? mapped.get() : name;

    ReadLock lock(pool->pool_lock);
    // A stream name in the call context turns this into the creation of a stream, and `effective`
    // then goes to the stream body. Without the stream flag the call is refused; going on to the
    // plain create would make a file where a stream was asked for.
    if (talvek::vpcore::ops::stream_name_of(call) != nullptr) {
        if (!has_stream_flag(pool))
            return invalid();
        return vpcore_create_stream(core_of(context), pool, call, parent_file, effective, kind);
    }
    return vpcore_create_internal(core_of(context), pool, call, parent_file, effective, kind);
}

qx_result vpcore_remove(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle)
{
    if (missing_object(context, volume, handle))
        return invalid();
    vpcore_pool_volume* pool = pool_of(volume);
    // Held for reading, as for the other object operations, so a removal can run beside reads and
    // writes in the same pool.
    ReadLock lock(pool->pool_lock);
    return vpcore_remove_internal(core_of(context), pool, call, file_of(handle));
}

// Only the context, the volume and the handle are checked here. The offset, the buffer and the
// place for the count are passed to the body as they came.
qx_result vpcore_read(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                      qx_cp_buffer* buffer, std::uint64_t* bytes_read, qx_cp_handle handle)
{
    if (missing_object(context, volume, handle))
        return invalid();
    vpcore_pool_volume* pool = pool_of(volume);
    ReadLock lock(pool->pool_lock);
    return vpcore_read_internal(core_of(context), pool, call, file_of(handle), offset, buffer, bytes_read);
}

qx_result vpcore_write(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                       const qx_cp_buffer* buffer, qx_cp_handle handle)
{
    if (missing_object(context, volume, handle))
        return invalid();
    vpcore_pool_volume* pool = pool_of(volume);
    ReadLock lock(pool->pool_lock);
    return vpcore_write_internal(core_of(context), pool, call, file_of(handle), offset, buffer);
}

qx_result vpcore_get_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_attr** record,
                          qx_cp_handle handle)
{
    // The record pointer is checked here as well, because this function itself reads through it
    // after the body has filled it.
    if (missing_object(context, volume, handle) || record == nullptr)
        return invalid();
    vpcore_pool_volume* pool = pool_of(volume);
    ReadLock lock(pool->pool_lock);
    qx_result r = vpcore_get_attr_internal(core_of(context), pool, call, file_of(handle), record);
    if (qx_failed(r)) {
        VPCORE_LOG_W("vpcore_get_attr_internal failed.");
        return r;
    }
    // The way out of the name rules: open and create map the name on the way in, and the
    // attributes are adjusted here to match. It runs only after success, when there is a record to
    // adjust.
    vpcore_patch_shadow_folder_attr(*record);
    return r;
}

qx_result vpcore_set_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t mask,
                          const qx_cp_attr* record, qx_cp_handle handle)
{
    if (missing_object(context, volume, handle))
        return invalid();
    vpcore_pool_volume* pool = pool_of(volume);
    ReadLock lock(pool->pool_lock);
    // The mask and the record are passed on unchanged; no name rules apply to attributes on the
    // way in.
    return vpcore_set_attr_internal(core_of(context), pool, call, file_of(handle), mask, record);
}

qx_result vpcore_enumerate(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                           std::uint32_t* count, std::uint64_t* size, void** buffer, qx_cp_handle handle)
{
    if (missing_object(context, volume, handle))
        return invalid();
    vpcore_pool_volume* pool = pool_of(volume);
    ReadLock lock(pool->pool_lock);
    // The same switch as in vpcore_create: with a stream name in the call context the streams of
    // the object are listed, otherwise its entries. The stream flag is needed here too.
    if (talvek::vpcore::ops::stream_name_of(call) != nullptr) {
        if (!has_stream_flag(pool))
            return invalid();
        return vpcore_enumerate_streams(core_of(context), pool, call, file_of(handle), count, size, buffer);
    }
    return vpcore_enumerate_internal(core_of(context), pool, call, file_of(handle), count, size, buffer);
}

qx_result vpcore_rewind(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle)
{
    if (missing_object(context, volume, handle))
        return invalid();
    vpcore_pool_volume* pool = pool_of(volume);
    ReadLock lock(pool->pool_lock);
    // Goes through the same handle that vpcore_enumerate is given, so the body finds the pool file
    // whose listing is to start again.
    return vpcore_rewind_internal(core_of(context), pool, call, file_of(handle));
}

qx_result vpcore_rename(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                        const qx_char* new_name, std::uint32_t flags, qx_cp_handle handle,
                        qx_cp_handle new_parent)
{
    // Only the object to be renamed must be there. A new parent without an object is allowed and
    // reaches the body as a null pointer.
    if (missing_object(context, volume, handle))
        return invalid();
    vpcore_pool_volume* pool = pool_of(volume);
    ReadLock lock(pool->pool_lock);
    // The new name goes on as given, without the mapping that open and create apply. Note the
    // order of the arguments: the body takes both pool files before the name and the flags.
    return vpcore_rename_internal(core_of(context), pool, call, file_of(handle), file_of(new_parent),
                                  new_name, flags);
}
