// The bodies of the pool sink's operations: a request on a pool object
// becomes requests on the members that hold it (or, for a new object, on the
// member that placement chooses).
//
// Every body takes the pool core object, the pool record and the call context
// (may be null). The caller (the pool sink) holds the pool lock: for writing
// around connect, disconnect and set_vol_attr, for reading around every other
// body. The bodies take the namespace, revalidation and listing locks inside
// it, in that order.
//
// Results: member failures pass through unchanged (a member's "no space"
// stays 180, "access denied" 126, ...), so the file system above answers the
// right errno. Operations over several members are not atomic: they stop at,
// or pass over, a failing member and leave the members already handled
// changed; they never report success when a member failed.
#pragma once

#include <cstdint>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_records.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

struct qx_vpcore_context;
struct vpcore_pool_volume;
struct vpcore_pool_file;

// ---------------------------------------------------------------------------
// Open and close.

// A new pool file for `name`: one raw name under `parent`, a cp path from
// the pool's root when there is no parent, or null for the parent itself (a
// second pool file on it) or the root. QX_CODE_ON_NO_MEMBER when no member holds it
// (QX_CODE_DOES_NOT_EXIST when a member said so), QX_CODE_INVALID_ARGUMENT for a stream request on a pool
// without named streams, QX_CODE_STALE for a stale parent.
qx_result vpcore_open_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                               vpcore_pool_file* parent, const qx_char* name, std::uint64_t open_flags,
                               vpcore_pool_file** file);
// Fills `file` (native files, object id, flags, generation) and links it into
// the pool's list. The caller holds the revalidation lock for reading.
qx_result qx_vpcore_open_pool_handle(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                     vpcore_pool_file* parent, const qx_char* name, std::uint64_t open_flags,
                                     vpcore_pool_file* file);
// A new pool file over the one member object a create just made and opened
// (`made`, whose handle it takes, or closes on failure), for `name` as
// vpcore_open_internal names it. The caller holds the revalidation lock for
// reading.
qx_result vpcore_adopt_created(qx_vpcore_context* core, vpcore_pool_volume* pool, vpcore_pool_file* parent,
                               const qx_char* name, const vpcore_native_file& made, std::uint64_t open_flags,
                               vpcore_pool_file** file);
// Always success; the pool file is gone afterwards.
qx_result vpcore_close_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                vpcore_pool_file* file);
// The GUID of the member that holds `path` (the first one, for a folder).
qx_result vpcore_object_get_owner(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                  vpcore_pool_file* parent, const qx_char* path, QXGUID* owner);

// ---------------------------------------------------------------------------
// Create and remove.

// Creates `name` (raw, under `parent`) or the cp path `name` (no parent) as
// `type` (1 file, 2 folder, 3 link) on the member placement chooses, with
// its missing parent folders. QX_CODE_ALREADY_EXISTS when any member holds the name.
qx_result vpcore_create_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                 vpcore_pool_file* parent, const qx_char* name, std::uint32_t type);
// Creates a named stream (its name travels in the call context) on the
// first member that takes it.
qx_result vpcore_create_stream(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                               vpcore_pool_file* file, const qx_char* name, std::uint32_t type);
// A folder on every member that holds it; a file once, or every same-named
// copy when the pool deletes all ambiguous files.
qx_result vpcore_remove_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                 vpcore_pool_file* file);

// ---------------------------------------------------------------------------
// Rename.

// Renames on every member that holds the source; an object never moves
// between members. `new_name`: one raw name under `target_parent`, or a cp
// path from the root when there is none. Flag bit 0 (QX_CP_RENAME_REPLACE)
// lets it replace an existing target. Bit 1 (QX_CP_RENAME_EXCHANGE) swaps
// the source and the existing target in one step on the one member that
// holds both; either on another member, or held by several, answers EXDEV
// with nothing changed.
qx_result vpcore_rename_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                 vpcore_pool_file* source, vpcore_pool_file* target_parent,
                                 const qx_char* new_name, std::uint32_t flags);
// Decides, before any member is changed, whether the rename can succeed on
// every member concerned. `target`: the existing target or null.
qx_result rename_fail_check(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                            vpcore_pool_file* source, vpcore_pool_file* target,
                            vpcore_pool_file* target_parent, const qx_char* new_name, std::uint32_t flags);

// ---------------------------------------------------------------------------
// Forwarded operations (on the pool file's first native file).

qx_result vpcore_read_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                               vpcore_pool_file* file, std::uint64_t offset, qx_cp_buffer* buffer,
                               std::uint64_t* bytes_read);
// A member out of space (180) is recorded as full.
qx_result vpcore_write_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                vpcore_pool_file* file, std::uint64_t offset, const qx_cp_buffer* buffer);
qx_result vpcore_get_attr_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                   vpcore_pool_file* file, qx_cp_attr** record);
// On every native file; the first member failure is the result, the walk
// goes on past it.
qx_result vpcore_set_attr_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                   vpcore_pool_file* file, std::uint32_t mask, const qx_cp_attr* record);
qx_result vpcore_enumerate_streams(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                   vpcore_pool_file* file, std::uint32_t* count, std::uint64_t* size,
                                   void** buffer);

// ---------------------------------------------------------------------------
// Merged folder listing.

// `count`: in the most entries wanted, out the entries returned; `buffer`
// (the caller's, qx_memory_deallocate) holds `size` bytes of whole records.
qx_result vpcore_enumerate_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                    vpcore_pool_file* file, std::uint32_t* count, std::uint64_t* size,
                                    void** buffer);
qx_result vpcore_rewind_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                 vpcore_pool_file* file);

// ---------------------------------------------------------------------------
// The pool's volume (pool lock held for writing).

// Connects every member; success QX_CODE_ALREADY_CONNECTED when already connected. On failure
// the members connected so far are disconnected again.
qx_result vpcore_volume_connect_internal(qx_vpcore_context* core, vpcore_pool_volume* pool,
                                         qx_cp_context call, const QXGUID* connecting_guid,
                                         qx_cp_vol_properties** properties);
// Closes every pool file still open and disconnects every member. The pool
// is disconnected afterwards in every case; the result is the first member
// failure.
qx_result vpcore_volume_disconnect_internal(qx_vpcore_context* core, vpcore_pool_volume* pool,
                                            qx_cp_context call);
// Total and free bytes summed over the members, under the pool's name.
qx_result vpcore_get_vol_attr_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                       qx_cp_vol_attr** record);
// Always QX_CODE_ACCESS_DENIED: a pool's volume attributes are not set through it.
qx_result vpcore_set_vol_attr_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                       std::uint32_t selector, const qx_cp_vol_attr* record);
