// The pool core's records: the pool core object, the pool records with their
// locks, and the pool files (open pool objects) that hang off them; the
// pool-file and generation-number functions (vpcore_pool_file.cpp).
//
// Lock order, outermost first: pool list mutex -> pool lock -> namespace
// lock -> a folder's create lock -> revalidation lock -> listing lock -> the
// pool's spin locks (pool-file list, generation, native volume). Spin locks
// are never held across a member-sink call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "cp/object_id_map.h"
#include "cp/qx_cp_posix.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_rwlock.h"
#include "qx/qx_spinlock.h"
#include "qx/qx_thread.h"
#include "vpcore/vpcore_descriptor.h"
#include "vpcore/vpcore_registry.h"
#include "vpcore_listing.h"
#include "vpcore_native_volumes.h"

// Pool-file flags.
inline constexpr std::uint32_t VPCORE_POOL_FILE_ROOT = 0x01;
inline constexpr std::uint32_t VPCORE_POOL_FILE_FOLDER = 0x04;
inline constexpr std::uint32_t VPCORE_POOL_FILE_FILE = 0x08;
inline constexpr std::uint32_t VPCORE_POOL_FILE_STREAM = 0x10;
inline constexpr std::uint32_t VPCORE_POOL_FILE_LINK = 0x20;

// One open pool object. Linked into its pool's list of open pool files while
// open; `refs` keeps it alive while a walker works on it outside the list
// lock: the opener holds one reference, every walker one more, and the last
// release closes its native files and frees it.
struct vpcore_pool_file {
    vpcore_pool_file* next = nullptr;
    vpcore_pool_file** back_link = nullptr; // null while not linked
    std::uint64_t open_flags = 0;
    std::uint64_t object_id = 0;
    vpcore_merged_listing listing_cache;
    std::uint32_t listing_position = 0; // the next entry handed out
    std::uint32_t flags = 0;
    // Written under the revalidation lock, but read without it on the fast
    // path that decides whether revalidation is needed at all.
    std::atomic<std::uint64_t> generation{0};
    // A folder's: when its members were last looked at for copies it lacks
    // (vpcore_steady_now_ns; vpcore_recheck_folder_copies).
    std::atomic<std::int64_t> copies_checked_at{0};
    std::vector<vpcore_native_file> native_files; // empty: the pool file is stale
    std::atomic<std::int32_t> refs{1};
};

// Pool file F2 (docs/life-cycles.md): a pool file with no member objects left
// is stale, and every operation on it answers QX_CODE_STALE. The one test of it.
inline bool vpcore_pool_file_is_stale(const vpcore_pool_file* file)
{
    return file->native_files.empty();
}

// Pool record: one per registered pool.
struct vpcore_pool_volume {
    vpcore_pool_volume* next = nullptr;
    vpcore_pool_volume* prev = nullptr;
    qx_vpcore_context* core = nullptr;      // owner, for the last release of a removed record
    qx_spinlock* files_lock = nullptr;      // guards open_files and every pool file's links
    vpcore_pool_file* open_files = nullptr; // newest first
    QXGUID connecting_guid{};               // null GUID until connected
    QXGUID pool_guid{};
    std::uint8_t extension_flags = 0; // QX_CP_EXTENSION_FLAG_*
    qx_object_id_map* id_map = nullptr;
    bool id_map_folds_case = false; // the case rule the id map was made with
    qx_spinlock* generation_lock = nullptr;
    std::uint64_t generation = 0;
    qx_spinlock* native_volume_lock = nullptr; // guards the disk-full records
    qx_rwlock* namespace_lock = nullptr;
    // Creates in one folder's own member folder, taken under the namespace
    // lock read-locked; folders share them by their object id.
    std::array<std::mutex, 64> create_locks;
    qx_rwlock* listing_lock = nullptr;
    qx_rwlock* revalidation_lock = nullptr;
    qx_rwlock* pool_lock = nullptr;
    std::int32_t refs = 0; // changed under the pool lock held for writing
    std::uint32_t connected = 0;
    bool detached = false; // removed from the registry, freed by the last release
    vpcore_pool_settings settings;
    std::unique_ptr<vpcore_native_volume_table> native_volumes;
    std::uint32_t members_left_out = 0; // the pool's members absent from the table (offline)
    char name[talvek::vpcore::desc::kNameField] = {};
};

// The pool core object, one per module.
struct qx_vpcore_context {
    qx_mutex pool_list_mutex;
    vpcore_pool_volume* pools = nullptr; // newest first
    std::uint32_t detached_pools = 0;    // removed but still held; destroy waits for them
    qx_object_id_map_factory* id_factory = nullptr;
    qx_cp_sink* member_sink = nullptr;
    qx_cp_mac_sink* member_mac = nullptr;
    // Guards the member sink's tables below. Taken under a pool's lock (a
    // create asks for "posix"), so it must not be the pool-list mutex, which
    // is held while a pool's lock is awaited: that order deadlocks.
    std::mutex member_tables_mutex;
    qx_cp_eattr_sink* member_eattr = nullptr;
    qx_cp_posix_sink* member_posix = nullptr;      // fetched at the first use of "posix"
    qx_result member_posix_refusal = qx_success(); // the member sink's answer when it offers none
    void* native_volume_context = nullptr;
    vpcore_native_volume_callback native_volume_add = nullptr;
    vpcore_native_volume_callback native_volume_remove = nullptr;
    qx_cp_sink* pool_sink = nullptr;
};

// The steady clock in nanoseconds.
std::int64_t vpcore_steady_now_ns();

// ---------------------------------------------------------------------------
// Generation number (generation lock).
void qx_vpcore_update_pool_generation_number(vpcore_pool_volume* pool);
std::uint64_t qx_vpcore_get_pool_generation_number(vpcore_pool_volume* pool);

// ---------------------------------------------------------------------------
// Pool files. Linking and unlinking take the pool-file list lock.
void vpcore_pool_file_link(vpcore_pool_volume* pool, vpcore_pool_file* file);
void vpcore_pool_file_unlink(vpcore_pool_volume* pool, vpcore_pool_file* file);
void vpcore_pool_file_retain(vpcore_pool_file* file);
// The last release closes the native files on their members and frees it.
// A close unlinks the pool file first and then gives the opener's reference
// back, so a linked pool file is always held by its opener.
void vpcore_pool_file_release(qx_vpcore_context* core, vpcore_pool_volume* pool, vpcore_pool_file* file);
// The pool files of the list, each with one more reference, taken under the
// list lock; `object_id` 0 takes them all.
std::vector<vpcore_pool_file*> vpcore_pool_file_snapshot(vpcore_pool_volume* pool, std::uint64_t object_id);
