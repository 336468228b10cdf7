// Revalidation of pool files against the members.
#include "vpcore_revalidate.h"

#include <algorithm>
#include <cassert>

#include "cp/cp_path.h"
#include "qx/qx_memory.h"
#include "qx/qx_rwlock.h"
#include "vpcore_log.h"
#include "vpcore_member_lookup.h"
#include "vpcore_pool.h"

namespace {

// Either bit is enough, so the root counts as a folder here even if only its own flag is set.
bool is_folder(const vpcore_pool_file* file)
{
    return (file->flags & (VPCORE_POOL_FILE_FOLDER | VPCORE_POOL_FILE_ROOT)) != 0;
}

// Owned runtime strings and the stream context of one revalidation.
struct Scratch {
    // All three start as null and stay so until a lookup or a create fills them. For the root,
    // `path` is never filled, and a null path then stands for the root.
    qx_char* path = nullptr;
    qx_char* name = nullptr;
    qx_cp_context call = nullptr;
    // Runs on each way out of a revalidation, so the early returns need no cleanup of their own.
    // The stream name is dropped from the context before the context itself is destroyed.
    ~Scratch()
    {
        if (call != nullptr) {
            qx_cp_context_drop(call, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME);
            qx_cp_context_destroy(call);
        }
        qx_memory_deallocate(path);
        qx_memory_deallocate(name);
    }
};

} // namespace

qx_bool vpcore_pool_file_is_valid(const vpcore_pool_file* file)
{
    return vpcore_pool_file_is_stale(file) ? 0 : 1;
}

// The answer is in the success code, QX_CODE_YES or QX_CODE_NO, so callers must test it with
// qx_is_code and not with qx_succeeded.
qx_result qx_vpcore_handle_needs_revalidate(vpcore_pool_volume* pool, const vpcore_pool_file* file)
{
    if (file->generation != qx_vpcore_get_pool_generation_number(pool))
        return qx_success(QX_CODE_YES);
    // One member that is not local is enough to have a folder looked at again on each call, even
    // when the generation matches. Files depend on the generation alone.
    if (is_folder(file) && pool->native_volumes) {
        for (const auto& e : pool->native_volumes->entries)
            if (e.type != VPCORE_MEMBER_TYPE_LOCAL)
                return qx_success(QX_CODE_YES);
    }
    return qx_success(QX_CODE_NO);
}

// Revalidates a folder and then looks for copies of it on members that it has no native file for.
// Files are answered with QX_CODE_NOTHING_TO_REVALIDATE and left as they are.
qx_result qx_vpcore_pool_dir_smart_revalidate(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                              vpcore_pool_file* file)
{
    if (!is_folder(file))
        return qx_success(QX_CODE_NOTHING_TO_REVALIDATE);
    const qx_result r = qx_vpcore_revalidate_pool_handle(pool, sink, file, 0);
    // This must come after the revalidation has returned: both take the pool's revalidation_lock,
    // and nesting them would have one thread take it twice.
    if (qx_succeeded(r))
        vpcore_recheck_folder_copies(pool, sink, file);
    return r;
}

// Adds native files for members on which the folder was missing before, without touching those it
// already has. It works in three steps: list the members without a copy under the read lock, open
// the folder there with no revalidation lock held, then merge under the write lock. As the file
// can change between the steps, the last one checks everything again.
void vpcore_recheck_folder_copies(vpcore_pool_volume* pool, const qx_cp_sink* sink, vpcore_pool_file* file)
{
    // The root is on every member.
    if ((file->flags & VPCORE_POOL_FILE_FOLDER) == 0 || (file->flags & VPCORE_POOL_FILE_ROOT) != 0 ||
        !pool->native_volumes)
        return;
    const std::int64_t now = vpcore_steady_now_ns();
    std::int64_t last = file->copies_checked_at.load(std::memory_order_relaxed);
    // The exchange succeeds only if nobody has moved the stamp since it was read. When two callers
    // read the same old value, one stores `now` and goes on, and the other returns. The stamp is
    // set before the work, so a look that finds nothing also uses up the interval. Relaxed order
    // is enough, because the stamp only limits how often this runs; the native files are guarded
    // by the lock.
    if (now - last < VPCORE_FOLDER_COPIES_RECHECK_NS ||
        !file->copies_checked_at.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return; // looked at lately, or by another caller right now

    // Pointers into the pool's member table. A native file belongs to a member when its `volume`
    // is the address of that entry, and the comparisons in this function and in the revalidation
    // rest on this.
    std::vector<vpcore_native_volume*> without;
    std::uint32_t open_flags = 0;
    {
        qx_rwlock_read_guard revalidation(pool->revalidation_lock);
        if (vpcore_pool_file_is_stale(file))
            return;
        for (auto& e : pool->native_volumes->entries)
            if (std::none_of(file->native_files.begin(), file->native_files.end(),
                             [&](const vpcore_native_file& nf) { return nf.volume == &e; }))
                without.push_back(&e);
        // Copied while the lock is held, as the opens below run after it is released.
        open_flags = std::uint32_t(file->open_flags);
    }
    if (without.empty())
        return;
    Scratch s;
    // The path is asked for only now, when there is a member to look at, so the usual case of a
    // folder with nothing missing costs no lookup.
    if (qx_failed(qx_object_id_map_get_path_by_id(pool->id_map, file->object_id, &s.path)))
        return; // gone from the pool meanwhile
    const qx_char* path = s.path;
    if (path[0] == QX_CP_PATH_SEPARATOR)
        ++path;
    std::vector<vpcore_native_file> found;
    for (vpcore_native_volume* e : without) {
        vpcore_native_file nf;
        // A failed open is no error here: the member simply has no copy to add.
        if (qx_failed(get_native_file(sink, e, nullptr, path, open_flags, &nf, qx_g_handle_invalid_value)))
            continue;
        // Something other than a folder may carry the same path on this member. It cannot be a
        // copy of the folder, so its handle is closed at once.
        if (nf.type == QX_CP_OBJECT_FOLDER)
            found.push_back(nf);
        else
            vpcore_close_native_quietly(sink, nf, nullptr);
    }
    if (found.empty())
        return;

    qx_rwlock_write_guard revalidation(pool->revalidation_lock);
    std::vector<vpcore_native_file> merged;
    // If the file went stale during the opens, nothing is merged, each `volume` in `found` stays
    // set, and the loop at the end closes all the new handles.
    if (!vpcore_pool_file_is_stale(file)) {
        // In member order, as an open or a revalidation lists them; a copy
        // taken meanwhile (by a revalidation) stays as it is.
        for (auto& e : pool->native_volumes->entries) {
            // Example with members A, B and C: the file holds A and C, and B was found, so
            // `merged` becomes A, B, C. If a revalidation has added B meanwhile, that B is kept
            // and the one opened here is closed below.
            auto has = [&](const vpcore_native_file& nf) { return nf.volume == &e; };
            auto kept = std::find_if(file->native_files.begin(), file->native_files.end(), has);
            auto fresh = std::find_if(found.begin(), found.end(), has);
            if (kept != file->native_files.end()) {
                merged.push_back(*kept);
            } else if (fresh != found.end()) {
                merged.push_back(*fresh);
                // A null volume marks the handle as handed over to the pool file; without it the
                // loop below would close a handle that is in use.
                fresh->volume = nullptr;
            }
        }
        // After the swap `merged` holds the former array. It is dropped without closing anything,
        // since its handles live on in the new one.
        file->native_files.swap(merged);
    }
    for (const auto& nf : found)
        if (nf.volume != nullptr)
            vpcore_close_native_quietly(sink, nf, nullptr);
}

// Brings one pool file up to date with the members: finds its present path by its object id,
// resolves that path as an open would, and lets the folder or the file variant renew the native
// files. A path that no longer resolves, or that now leads to the other kind of object, gives
// QX_CODE_STALE. `force` skips both checks of whether the work is needed.
qx_result qx_vpcore_revalidate_pool_handle(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                           vpcore_pool_file* file, std::uint32_t force)
{
    if (!force && qx_is_code(qx_vpcore_handle_needs_revalidate(pool, file), QX_CODE_NO))
        return qx_success();
    if (!pool->native_volumes || pool->native_volumes->count() == 0)
        return qx_error(QX_CODE_STALE);

    Scratch s;
    std::uint64_t id = file->object_id;
    qx_result r;
    if (file->flags & VPCORE_POOL_FILE_STREAM) {
        // The stream is found through its file: look the file up, with the
        // stream's name in the call context.
        std::uint64_t parent = 0;
        r = qx_object_id_map_get_parent_id_by_id(pool->id_map, id, &parent);
        if (qx_failed(r)) {
            VPCORE_LOG_E(
                "qx_object_id_map_get_parent_id_by_id() failed for handle with id %ll_u Result is %_r (%_z)",
                id, &r, &r);
            return r;
        }
        r = qx_object_id_map_get_name_by_id(pool->id_map, id, &s.name);
        if (qx_failed(r)) {
            VPCORE_LOG_E(
                "qx_object_id_map_get_name_by_id() failed for handle with id %ll_u Result is %_r (%_z)", id,
                &r, &r);
            return r;
        }
        r = qx_cp_context_create(&s.call);
        if (qx_failed(r)) {
            s.call = nullptr;
            VPCORE_LOG_E("qx_cp_context_create() failed. Result is %_r (%_z)", &r, &r);
            return r;
        }
        // The context goes with the resolution and with each member open below, which is how they
        // learn that the stream is meant and not the file.
        r = qx_cp_context_set_string(s.call, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME, s.name);
        if (qx_failed(r)) {
            VPCORE_LOG_E("qx_cp_context_set() failed. Result is %_r (%_z)", &r, &r);
            return r;
        }
        // From here on the id, and so the path, are those of the file that holds the stream.
        id = parent;
    }
    // The root is not looked up; its path stays null, which is why the log calls below put an
    // empty text in its place.
    if (id != QX_OBJECT_ID_ROOT) {
        r = qx_object_id_map_get_path_by_id(pool->id_map, id, &s.path);
        if (qx_failed(r)) {
            VPCORE_LOG_E(
                "qx_object_id_map_get_path_by_id() failed for handle with id %ll_u Result is %_r (%_z)", id,
                &r, &r);
            return r;
        }
    }
    // The leading separator is skipped in a second pointer, because `s.path` must keep the start
    // of the allocation for the destructor to free.
    const qx_char* path = s.path;
    if (path != nullptr && path[0] == QX_CP_PATH_SEPARATOR)
        ++path;

    qx_rwlock_write_guard revalidating(pool->revalidation_lock);
    // Concurrent callers revalidate a pool file once.
    if (!force && qx_is_code(qx_vpcore_handle_needs_revalidate(pool, file), QX_CODE_NO))
        return qx_success();
    vpcore_open_resolution where;
    r = resolve_open_request(pool, sink, s.call, nullptr, path, &where);
    if (qx_failed(r) || !where.found) {
        // Whatever made the resolution fail, the caller sees QX_CODE_STALE; the original code is
        // not kept.
        r = qx_error(QX_CODE_STALE);
    } else if (is_folder(file)) {
        // The path of a folder must resolve to all members. If it resolves to a single one,
        // something else has taken the folder's name and the handle no longer fits.
        if (!where.all_members) {
            r = qx_error(QX_CODE_STALE);
        } else {
            r = qx_vpcore_revalidate_pool_dir(pool, sink, s.call, file, path, force);
            if (qx_failed(r))
                VPCORE_LOG_W(
                    "qx_vpcore_revalidate_pool_dir() failed for file with path '%_s'. Result is %_r (%_z)",
                    path == nullptr ? "" : path, &r, &r);
        }
    } else if (where.all_members) {
        r = qx_error(QX_CODE_STALE);
    } else {
        r = qx_vpcore_revalidate_pool_file(pool, where.chosen_index, sink, s.call, file, path);
        if (qx_failed(r))
            VPCORE_LOG_W(
                "qx_vpcore_revalidate_pool_file() failed for file with path '%_s'. Result is %_r (%_z)",
                path == nullptr ? "" : path, &r, &r);
    }
    if (qx_succeeded(r)) {
        // F2: a file revalidated as current has its member objects.
        assert(!vpcore_pool_file_is_stale(file));
        // Only success records the new generation. After a failure the old number stays, so the
        // next call tries again.
        file->generation = qx_vpcore_get_pool_generation_number(pool);
        // Replaces QX_CODE_RECHECKED from the two variants with plain success, the same answer as
        // when no work was needed.
        r = qx_success();
    }
    return r;
}

// Rebuilds the folder's native files in member order. It changes `native_files` without locking,
// so the caller must hold revalidation_lock for writing, as qx_vpcore_revalidate_pool_handle does.
qx_result qx_vpcore_revalidate_pool_dir(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
                                        vpcore_pool_file* file, const qx_char* path, std::uint32_t force)
{
    if (force) {
        // Every member is opened afresh; the old array is emptied here, so
        // nothing below closes or frees it a second time.
        cleanup_dirty_objects(pool, sink, call, &file->native_files);
    }
    if (!pool->native_volumes || pool->native_volumes->count() == 0) {
        cleanup_dirty_objects(pool, sink, call, &file->native_files);
        return qx_error(QX_CODE_STALE);
    }
    std::vector<vpcore_native_file> old;
    // The file's array is empty from here until the swap at the end. Each handle in `old` must be
    // either moved to `kept` or closed, and a null volume marks those already dealt with.
    old.swap(file->native_files);
    std::vector<vpcore_native_file> kept;
    kept.reserve(pool->native_volumes->count());
    for (auto& e : pool->native_volumes->entries) {
        auto it = std::find_if(old.begin(), old.end(),
                               [&](const vpcore_native_file& nf) { return nf.volume == &e; });
        if (it != old.end()) {
            // A handle on a local member is taken over as it is, while one on any other member is
            // closed and opened anew. With local A, remote B and a new member C, an old list of A
            // and B gives A unchanged, B reopened, and C opened for the first time.
            if (e.type == VPCORE_MEMBER_TYPE_LOCAL) {
                kept.push_back(*it);
                it->volume = nullptr; // taken over
                continue;
            }
            vpcore_close_native_quietly(sink, *it, call);
            it->volume = nullptr;
        }
        vpcore_native_file nf;
        // A member on which the folder cannot be opened is left out, and the others still count.
        // Whether enough is left is decided by the stale check at the end.
        if (qx_failed(get_native_file(sink, &e, call, path, std::uint32_t(file->open_flags), &nf,
                                      qx_g_handle_invalid_value)))
            continue;
        if (nf.type == QX_CP_OBJECT_FOLDER)
            kept.push_back(nf);
        else
            vpcore_close_native_quietly(sink, nf, call);
    }
    // Native files on members no longer in the table.
    for (const auto& nf : old)
        if (nf.volume != nullptr)
            vpcore_close_native_quietly(sink, nf, call);
    file->native_files.swap(kept);
    // A full pass has just looked at each member, so the stamp keeps vpcore_recheck_folder_copies
    // from doing the same again until its interval has passed.
    file->copies_checked_at.store(vpcore_steady_now_ns(), std::memory_order_relaxed);
    if (vpcore_pool_file_is_stale(file))
        return qx_error(QX_CODE_STALE);
    return qx_success(QX_CODE_RECHECKED);
}

// Makes the file's native file the one on the chosen member. As with the folder variant, the
// caller must hold revalidation_lock for writing.
qx_result qx_vpcore_revalidate_pool_file(vpcore_pool_volume* pool, std::uint32_t chosen_index,
                                         const qx_cp_sink* sink, qx_cp_context call, vpcore_pool_file* file,
                                         const qx_char* path)
{
    if (!pool->native_volumes || chosen_index >= pool->native_volumes->count())
        return qx_error(QX_CODE_STALE);
    vpcore_native_volume* chosen = &pool->native_volumes->entries[chosen_index];
    // The file already lies on the chosen member, so its open handle is kept and no member is
    // asked.
    if (!vpcore_pool_file_is_stale(file) && file->native_files.front().volume == chosen)
        return qx_success(QX_CODE_RECHECKED);
    vpcore_native_file nf;
    qx_result r = get_native_file(sink, chosen, call, path, std::uint32_t(file->open_flags), &nf,
                                  qx_g_handle_invalid_value);
    if (qx_failed(r)) {
        VPCORE_LOG_E(
            "Failed to open native file '%_s' after successful open request resolution. Result is %_r (%_z)",
            path == nullptr ? "" : path, &r, &r);
        return qx_error(QX_CODE_STALE);
    }
    std::uint32_t expected = QX_CP_OBJECT_FILE;
    // Works out which object type the member must report. A pool file with none of the known type
    // flags is logged and then held to the type of a plain file.
    if (is_folder(file))
        expected = QX_CP_OBJECT_FOLDER;
    else if (file->flags & VPCORE_POOL_FILE_LINK)
        expected = QX_CP_OBJECT_SYMLINK;
    else if (!(file->flags & VPCORE_POOL_FILE_FILE))
        VPCORE_LOG_E("Invalid pool file type. flags (0x%X)", file->flags);
    if (nf.type != expected) {
        vpcore_close_native_quietly(sink, nf, call);
        return qx_error(QX_CODE_STALE);
    }
    // The old handle is closed only now, after the new one is open and its type has been checked.
    // An earlier return therefore leaves the file with the handle it had.
    if (!vpcore_pool_file_is_stale(file)) {
        vpcore_close_native_quietly(sink, file->native_files.front(), call);
        file->native_files.front() = nf;
    } else {
        file->native_files.push_back(nf);
    }
    return qx_success(QX_CODE_RECHECKED);
}
