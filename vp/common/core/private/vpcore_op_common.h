// Small pieces shared by the pool operations: owned runtime strings, lock
// guards, the stream name of a call, and the cp paths of pool objects.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cp/cp_path.h"
#include "cp/object_id_map.h"
#include "cp/qx_cp_context.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_memory.h"
#include "qx/qx_rwlock.h"
#include "vpcore_log.h"
#include "vpcore_member_lookup.h"
#include "vpcore_ops.h"
#include "vpcore_pool.h"
#include "vpcore_registry_internal.h"
#include "vpcore_revalidate.h"

namespace talvek::vpcore::ops {

// A string the runtime allocated for us.
using QxText = qx_memory_ptr<qx_char>;

using ReadLock = qx_rwlock_read_guard;
using WriteLock = qx_rwlock_write_guard;

// Closes a pool file opened inside an operation when the operation ends.
class PoolFileGuard {
  public:
    PoolFileGuard(qx_vpcore_context* core, vpcore_pool_volume* pool) : core_(core), pool_(pool) {}
    ~PoolFileGuard() { reset(); }
    PoolFileGuard(const PoolFileGuard&) = delete;
    PoolFileGuard& operator=(const PoolFileGuard&) = delete;
    vpcore_pool_file** out() { return &file_; }
    vpcore_pool_file* get() const { return file_; }
    // Closes now (close always succeeds).
    void reset()
    {
        if (file_ != nullptr)
            vpcore_close_internal(core_, pool_, nullptr, file_);
        file_ = nullptr;
    }

  private:
    qx_vpcore_context* core_;
    vpcore_pool_volume* pool_;
    vpcore_pool_file* file_ = nullptr;
};

// The pieces a function of an extension table ("eattr", "posix") needs:
// the pool core, the pool, the pool file and the member sink's table of that
// extension (`table`), checked; a generic failure when the member sink offers
// no such table.
template <class Table> struct ExtensionTarget {
    qx_vpcore_context* core = nullptr;
    vpcore_pool_volume* pool = nullptr;
    vpcore_pool_file* file = nullptr;
    const Table* member = nullptr;
};

template <class Table>
qx_result extension_target(void* context, qx_cp_volume_handle volume, const qx_cp_handle& handle,
                           Table* qx_vpcore_context::*table, ExtensionTarget<Table>* out)
{
    out->core = static_cast<qx_vpcore_context*>(context);
    out->pool = static_cast<vpcore_pool_volume*>(volume);
    out->file = static_cast<vpcore_pool_file*>(handle.object);
    if (out->core == nullptr || out->pool == nullptr || out->file == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    out->member = out->core->*table;
    if (out->member == nullptr)
        return qx_error(QX_CODE_GENERIC);
    return qx_success();
}

// extension_target bound to one extension's table, so that an extension
// names its table once.
template <class Table, Table* qx_vpcore_context::*Member>
qx_result extension_target_of(void* context, qx_cp_volume_handle volume, const qx_cp_handle& handle,
                              ExtensionTarget<Table>* out)
{
    return extension_target(context, volume, handle, Member, out);
}

inline bool is_folder(const vpcore_pool_file* file)
{
    return (file->flags & (VPCORE_POOL_FILE_FOLDER | VPCORE_POOL_FILE_ROOT)) != 0;
}

// Brings `file` up to date with its members, then holds the revalidation
// lock for reading so its native files stay put while the caller works on
// them. result() fails when the revalidation failed or the file has gone
// from every member (stale).
class FreshFile {
  public:
    FreshFile(vpcore_pool_volume* pool, const qx_cp_sink* sink, vpcore_pool_file* file)
        : result_(qx_vpcore_pool_dir_smart_revalidate(pool, sink, file))
    {
        if (qx_failed(result_))
            return;
        lock_.emplace(pool->revalidation_lock);
        if (vpcore_pool_file_is_stale(file))
            result_ = qx_error(QX_CODE_STALE);
    }
    FreshFile(const FreshFile&) = delete;
    FreshFile& operator=(const FreshFile&) = delete;
    qx_result result() const { return result_; }

  private:
    qx_result result_;
    std::optional<ReadLock> lock_;
};

// Reads go to the first member copy of an extension target's file: `use`
// gets that copy with the pool read-locked and the copies held still; stale
// when the file has none.
template <class Table, class Use> qx_result on_first_copy(const ExtensionTarget<Table>& t, Use&& use)
{
    ReadLock pool_lock(t.pool->pool_lock);
    ReadLock revalidation(t.pool->revalidation_lock);
    if (vpcore_pool_file_is_stale(t.file))
        return qx_error(QX_CODE_STALE);
    return use(t.file->native_files.front());
}

// Writes go to every member copy: `use` runs once the target's file is up to
// date with its members, the pool and its names read-locked and the copies
// held still.
template <class Table, class Use> qx_result on_fresh_copies(const ExtensionTarget<Table>& t, Use&& use)
{
    ReadLock pool_lock(t.pool->pool_lock);
    ReadLock namespace_lock(t.pool->namespace_lock);
    FreshFile fresh(t.pool, t.core->member_sink, t.file);
    if (qx_failed(fresh.result()))
        return fresh.result();
    return use();
}

// The stream name the call carries (key 100), or null.
inline const qx_char* stream_name_of(qx_cp_context call)
{
    if (call == nullptr)
        return nullptr;
    void* value = nullptr;
    std::uint64_t size = 0;
    if (!qx_cp_context_get(call, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME, &value, &size) ||
        value == nullptr || size == 0)
        return nullptr;
    return static_cast<const qx_char*>(value);
}

inline const qx_char* without_leading_separators(const qx_char* path)
{
    while (path != nullptr && *path == QX_CP_PATH_SEPARATOR)
        ++path;
    return path;
}

// The stored (escaped) cp path of an object id without its leading
// separator; empty for the root.
qx_result path_of_id(vpcore_pool_volume* pool, std::uint64_t id, std::string* out);

// The cp path of `name` (raw) under the pool object `parent_id`, and the
// path of that parent (both without leading separator; the parent's is empty
// for the root).
qx_result child_path(vpcore_pool_volume* pool, std::uint64_t parent_id, const qx_char* name,
                     std::string* path, std::string* parent_path);

// Splits a cp path from the root into its parent path (no leading or
// trailing separator; empty for the root) and its last name (raw).
qx_result split_path(const qx_char* path, std::string* parent_path, std::string* name);

// Keeps in `first` the first failure of a walk over several members.
inline void keep_first_failure(qx_result* first, qx_result r)
{
    if (qx_failed(r) && !qx_failed(*first))
        *first = r;
}

} // namespace talvek::vpcore::ops
