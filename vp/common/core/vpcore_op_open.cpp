// Opening and closing pool files, and the owner lookup built on them.
#include <new>

#include "vpcore_listing.h"
#include "vpcore_op_common.h"
#include "vpcore_posix.h"
#include "vpcore_revalidate.h"

using namespace talvek::vpcore::ops;

namespace {

// Where one candidate is opened: a member's root, or a native file of the parent.
struct Candidate {
    vpcore_native_volume* volume;
    qx_cp_handle parent;
    std::uint32_t type; // the parent's native file's own type
};

// The object id of what was opened, and the pool-file flags that follow from the names alone.
qx_result object_id_of(vpcore_pool_volume* pool, const vpcore_pool_file* parent, const qx_char* name,
                       const qx_char* stream, std::uint64_t* id, std::uint32_t* flags)
{
    *flags = 0;
    qx_result r = qx_success();
    if (name == nullptr && parent == nullptr) {
        *id = QX_OBJECT_ID_ROOT;
        *flags = VPCORE_POOL_FILE_ROOT;
    } else if (name == nullptr) {
        *id = parent->object_id;
        *flags = parent->flags;
    } else if (parent == nullptr) {
        r = qx_object_id_map_get_id_by_path(pool->id_map, name, id);
        if (qx_failed(r))
            VPCORE_LOG_E("qx_object_id_map_get_id_by_path() failed. Result is %_r (%_z)", &r, &r);
    } else if (std::strcmp(name, "..") == 0) {
        r = qx_object_id_map_get_parent_id_by_id(pool->id_map, parent->object_id, id);
        if (qx_failed(r))
            VPCORE_LOG_E("qx_object_id_map_get_parent_id_by_id() failed. Result is %_r (%_z)", &r, &r);
    } else {
        r = qx_object_id_map_get_id_by_name(pool->id_map, parent->object_id, name, id);
        if (qx_failed(r))
            VPCORE_LOG_E("qx_object_id_map_get_id_by_name() failed. Result is %_r (%_z)", &r, &r);
    }
    if (qx_failed(r) || stream == nullptr)
        return r;
    // A stream is named under its object.
    r = qx_object_id_map_get_id_by_name(pool->id_map, *id, stream, id);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_object_id_map_get_id_by_name() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    *flags = VPCORE_POOL_FILE_STREAM;
    return r;
}

std::uint32_t type_flag(std::uint32_t type)
{
    switch (type) {
    case QX_CP_OBJECT_FILE:
        return VPCORE_POOL_FILE_FILE;
    case QX_CP_OBJECT_FOLDER:
        return VPCORE_POOL_FILE_FOLDER;
    case QX_CP_OBJECT_SYMLINK:
        return VPCORE_POOL_FILE_LINK;
    default:
        VPCORE_LOG_E("Invalid file type %l_u", static_cast<unsigned long>(type));
        return 0;
    }
}

} // namespace

qx_result qx_vpcore_open_pool_handle(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                     vpcore_pool_file* parent, const qx_char* name, std::uint64_t open_flags,
                                     vpcore_pool_file* file)
{
    const qx_cp_sink* sink = core->member_sink;
    const qx_char* stream = stream_name_of(call);
    if (stream != nullptr && (pool->extension_flags & QX_CP_EXTENSION_FLAG_STREAM) == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);

    // The pool's root has no parent on any member: ".." there would climb
    // out of the member volumes.
    if (parent != nullptr && parent->object_id == QX_OBJECT_ID_ROOT && name != nullptr &&
        std::strcmp(name, "..") == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (parent != nullptr && parent->object_id == QX_OBJECT_ID_ROOT && name != nullptr &&
        vpcore_member_identity_name(name))
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    if (parent != nullptr && name != nullptr && vpcore_pool_own_name(name))
        return qx_error(QX_CODE_DOES_NOT_EXIST);

    // A second handle on a file's own object needs no choice among the
    // members: it is opened where the file has it, with the type it has. A
    // folder takes the decision again: a member's copy replaced underneath
    // must be found afresh, not answered as gone.
    const bool same_object = parent != nullptr && name == nullptr && stream == nullptr && !is_folder(parent);
    vpcore_open_resolution where;
    // What the caller asks to learn of the object (key 305) is what the
    // open of the copy the pool shows read (get_stat's first copy); a second
    // handle's one open fills it itself.
    qx_cp_posix_seen* wanted = same_object ? nullptr : qx_cp_posix_seen_of(call);
    qx_cp_posix_seen front_seen;
    // What the decision opened read-only serves a read-only open as it is.
    std::vector<vpcore_native_file> found;
    std::vector<qx_cp_posix_seen> found_seen;
    struct FoundCloser {
        vpcore_pool_volume* pool;
        const qx_cp_sink* sink;
        qx_cp_context call;
        std::vector<vpcore_native_file>* files;
        ~FoundCloser()
        {
            for (auto& nf : *files)
                if (nf.volume != nullptr && !qx_cp_handle_is_null(nf.handle))
                    vpcore_close_native_quietly(sink, nf, call);
        }
    } found_closer{pool, sink, call, &found};
    qx_result r = qx_success();
    if (same_object) {
        where.found = 1;
        where.all_members = 0;
    } else {
        const bool take = open_flags == QX_CP_OPEN_READ;
        r = resolve_open_request(pool, sink, call, parent, name, &where, take ? &found : nullptr,
                                 take && wanted != nullptr ? &found_seen : nullptr);
        if (qx_failed(r))
            return r;
        if (!where.found)
            return qx_error(QX_CODE_ON_NO_MEMBER);
    }

    std::vector<Candidate> candidates;
    std::vector<vpcore_native_file> kept;
    r = qx_guard_allocation([&] {
        if (parent != nullptr) {
            for (const auto& nf : parent->native_files)
                candidates.push_back({nf.volume, nf.handle, nf.type});
        } else if (pool->native_volumes) {
            for (auto& e : pool->native_volumes->entries)
                candidates.push_back({&e, qx_g_handle_invalid_value, 0});
        }
        kept.reserve(candidates.size());
    });
    if (qx_failed(r))
        return r;
    const std::size_t begin = where.all_members ? where.first_index : where.chosen_index;
    const std::size_t end = where.all_members ? candidates.size() : std::size_t(where.chosen_index) + 1;

    qx_result last = qx_error(QX_CODE_ON_NO_MEMBER);
    for (std::size_t i = begin; i < end && i < candidates.size(); ++i) {
        vpcore_native_file nf;
        qx_cp_posix_seen seen;
        if (i < found.size() && found[i].volume != nullptr) {
            nf = found[i];
            found[i] = {};
            if (i < found_seen.size())
                seen = found_seen[i];
            r = qx_success();
        } else if (same_object) {
            nf.volume = candidates[i].volume;
            nf.type = candidates[i].type;
            r = qx_cp_open(sink, nf.volume->volume, call, nullptr, std::uint32_t(open_flags), &nf.handle,
                           candidates[i].parent);
            if (qx_failed(r) && !qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
                VPCORE_LOG_E("qx_cp_open() failed. Result is %_r (%_z)", &r, &r);
        } else {
            r = get_native_file(sink, candidates[i].volume, call, name, std::uint32_t(open_flags), &nf,
                                candidates[i].parent, wanted != nullptr ? &seen : nullptr);
        }
        if (qx_failed(r)) {
            if (qx_is_code(r, QX_CODE_ON_NO_MEMBER) || qx_is_code(r, QX_CODE_DOES_NOT_EXIST)) {
                last = r;
                continue;
            }
            cleanup_dirty_objects(pool, sink, call, &kept);
            return r;
        }
        // Only folders are merged over several members.
        if (where.all_members && nf.type != QX_CP_OBJECT_FOLDER) {
            vpcore_close_native_quietly(sink, nf, call);
            continue;
        }
        if (kept.empty())
            front_seen = seen;
        else if (front_seen.filled && seen.filled)
            vpcore_posix_take_later_times(front_seen.record, seen.record); // as get_stat of a folder
        kept.push_back(nf);
    }
    if (kept.empty())
        return last;

    std::uint64_t id = 0;
    std::uint32_t flags = 0;
    r = object_id_of(pool, parent, name, stream, &id, &flags);
    if (qx_failed(r)) {
        cleanup_dirty_objects(pool, sink, call, &kept);
        return r;
    }
    file->object_id = id;
    file->flags = flags | type_flag(kept.front().type);
    file->open_flags = open_flags;
    file->native_files.swap(kept);
    file->listing_cache.clear();
    file->listing_position = 0;
    file->generation = qx_vpcore_get_pool_generation_number(pool);
    // A folder's copies were found under the parent's, which are as fresh as
    // the parent's last look (the root is on every member). A folder opened
    // again (a listing) looks for copies made underneath at its first use,
    // so a listing read from the members lists what they hold now.
    std::int64_t checked = vpcore_steady_now_ns();
    if (parent != nullptr && name == nullptr)
        checked = 0;
    else if (parent != nullptr && parent->object_id != QX_OBJECT_ID_ROOT)
        checked = parent->copies_checked_at.load(std::memory_order_relaxed);
    file->copies_checked_at.store(checked, std::memory_order_relaxed);
    vpcore_pool_file_link(pool, file);
    if (wanted != nullptr && front_seen.filled)
        *wanted = front_seen;
    return qx_success();
}

qx_result vpcore_open_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                               vpcore_pool_file* parent, const qx_char* name, std::uint64_t open_flags,
                               vpcore_pool_file** file)
{
    std::unique_ptr<vpcore_pool_file> made(new (std::nothrow) vpcore_pool_file);
    if (!made) {
        qx_result r = qx_error(QX_CODE_OUT_OF_MEMORY);
        VPCORE_LOG_E("qx_memory_allocate() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    if (parent != nullptr) {
        qx_result r = qx_vpcore_pool_dir_smart_revalidate(pool, core->member_sink, parent);
        if (qx_failed(r))
            return r;
    }
    auto open = [&] {
        ReadLock revalidation(pool->revalidation_lock);
        if (parent != nullptr && vpcore_pool_file_is_stale(parent))
            return qx_error(QX_CODE_STALE);
        return qx_vpcore_open_pool_handle(core, pool, call, parent, name, open_flags, made.get());
    };
    qx_result r = open();
    // A member's part of the parent folder went away underneath: the folder
    // is opened afresh on the members that still have it (none left is a
    // stale folder) and the name is looked for there.
    if (qx_is_code(r, QX_CODE_STALE) && parent != nullptr && is_folder(parent) &&
        qx_succeeded(qx_vpcore_revalidate_pool_handle(pool, core->member_sink, parent, 1)))
        r = open();
    if (qx_failed(r))
        return r;
    *file = made.release();
    return qx_success();
}

qx_result vpcore_adopt_created(qx_vpcore_context* core, vpcore_pool_volume* pool, vpcore_pool_file* parent,
                               const qx_char* name, const vpcore_native_file& made, std::uint64_t open_flags,
                               vpcore_pool_file** file)
{
    *file = nullptr;
    std::unique_ptr<vpcore_pool_file> adopted(new (std::nothrow) vpcore_pool_file);
    std::uint64_t id = 0;
    std::uint32_t flags = 0;
    qx_result r =
        adopted ? object_id_of(pool, parent, name, nullptr, &id, &flags) : qx_error(QX_CODE_OUT_OF_MEMORY);
    if (qx_succeeded(r))
        r = qx_guard_allocation([&] { adopted->native_files.push_back(made); });
    if (qx_failed(r)) {
        vpcore_close_native_quietly(core->member_sink, made, nullptr);
        return r;
    }
    adopted->object_id = id;
    adopted->flags = flags | type_flag(made.type);
    adopted->open_flags = open_flags;
    adopted->generation = qx_vpcore_get_pool_generation_number(pool);
    adopted->copies_checked_at.store(vpcore_steady_now_ns(), std::memory_order_relaxed);
    vpcore_pool_file_link(pool, adopted.get());
    *file = adopted.release();
    return qx_success();
}

qx_result vpcore_close_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context /*call*/,
                                vpcore_pool_file* file)
{
    // Out of the list at once; the native files are closed by the last
    // holder (a walker of the list may still be working on it).
    vpcore_pool_file_unlink(pool, file);
    vpcore_pool_file_release(core, pool, file);
    return qx_success();
}

qx_result vpcore_object_get_owner(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                  vpcore_pool_file* parent, const qx_char* path, QXGUID* owner)
{
    vpcore_pool_file* file = nullptr;
    qx_result r = vpcore_open_internal(core, pool, call, parent, path, QX_CP_OPEN_READ, &file);
    if (qx_failed(r)) {
        // "Nowhere" is the everyday answer of a create's existence check.
        if (!qx_is_code(r, QX_CODE_DOES_NOT_EXIST) && !qx_is_code(r, QX_CODE_ON_NO_MEMBER))
            VPCORE_LOG_E("vpcore_open() failed! Result is %_r (%_z)", &r, &r);
        return r;
    }
    *owner = file->native_files.front().volume->guid;
    vpcore_close_internal(core, pool, call, file);
    return qx_success();
}
