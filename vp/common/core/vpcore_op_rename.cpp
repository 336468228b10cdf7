// Renaming pool objects: every member that holds the source renames its own
// copy (an object never moves between members), after a check that the
// rename can succeed on every member concerned.
#include "vpcore_listing.h"
#include "vpcore_op_common.h"
#include "vpcore_rename_probe_hook.h"
#include "vpcore_rename_record.h"
#include "vpcore_revalidate.h"

using namespace talvek::vpcore::ops;

namespace {

// Where a rename goes: the new path from the root, its parent's path (empty
// for the root), the parent's object id and the raw new name.
struct Destination {
    std::string path;
    std::string parent_path;
    std::uint64_t parent_id = QX_OBJECT_ID_ROOT;
    std::string name;
};

// A member's own file at the root, and the pool's own names anywhere, are
// never renamed onto.
bool reserved_destination(const Destination& to)
{
    return (to.parent_id == QX_OBJECT_ID_ROOT && vpcore_member_identity_name(to.name)) ||
           vpcore_pool_own_name(to.name);
}

// Removes what a probe left under its name in `folder` when its process died
// between making and removing it. The name is the pool's own (no item of a
// user's bears it), and only an empty folder or an empty file goes (the
// member refuses a folder that holds something): anything else was put on
// the member by hand and stays.
qx_result remove_probe_leftover(const qx_cp_sink* sink, const vpcore_native_volume& member,
                                qx_cp_context call, qx_cp_handle folder)
{
    const qx_cp_volume_handle volume = member.volume;
    const qx_char* name = VPCORE_RENAME_PROBE_NAME;
    qx_cp_handle left = qx_g_handle_invalid_value;
    qx_result r = qx_cp_open(sink, volume, call, name, QX_CP_OPEN_READ_WRITE, &left, folder);
    if (qx_failed(r))
        return r;
    qx_cp_attr* attr = nullptr;
    r = qx_cp_get_attr(sink, volume, nullptr, &attr, left);
    const bool empty = qx_succeeded(r) && attr != nullptr &&
                       (attr->object_type == QX_CP_OBJECT_FOLDER ||
                        (attr->object_type == QX_CP_OBJECT_FILE && attr->data_size == 0));
    qx_memory_deallocate(attr);
    if (qx_succeeded(r))
        r = empty ? qx_cp_remove(sink, volume, call, left) : qx_error(QX_CODE_ALREADY_EXISTS);
    qx_cp_close(sink, volume, call, left);
    if (qx_succeeded(r))
        VPCORE_LOG_W("Removed the rename probe '%_s' an earlier run left behind.", name);
    else
        VPCORE_LOG_W("The rename probe's name '%_s' is taken on member %_g by an item that is no probe's "
                     "leftover: renames into that folder are refused until it is removed from the member. "
                     "Result is %_r (%_z)",
                     name, &member.guid, &r, &r);
    return r;
}

// Create, open, remove and close one probe object in `folder` on one member:
// the first failing step's result. A probe object left by a crash is removed
// first, so that nothing a crash leaves blocks a rename.
qx_result probe_in(const qx_cp_sink* sink, const vpcore_native_volume& member, qx_cp_context call,
                   qx_cp_handle folder, std::uint32_t kind)
{
    const qx_cp_volume_handle volume = member.volume;
    const qx_char* name = VPCORE_RENAME_PROBE_NAME;
    qx_result r = qx_cp_create(sink, volume, call, name, kind, folder);
    if (qx_is_code(r, QX_CODE_ALREADY_EXISTS) &&
        qx_succeeded(remove_probe_leftover(sink, member, call, folder)))
        r = qx_cp_create(sink, volume, call, name, kind, folder);
    if (qx_failed(r))
        return r;
    vpcore_rename_probe_made();
    qx_cp_handle probe = qx_g_handle_invalid_value;
    r = qx_cp_open(sink, volume, call, name, QX_CP_OPEN_READ_WRITE, &probe, folder);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_cp_open() failed after successfull create() in create_target_fail_check(). Result "
                     "is %_r (%_z)",
                     &r, &r);
        return r;
    }
    r = qx_cp_remove(sink, volume, call, probe);
    if (qx_failed(r)) {
        VPCORE_LOG_E(
            "qx_cp_remove() failed after successfull open with delete permisions. Result is %_r (%_z)", &r,
            &r);
        qx_cp_close(sink, volume, call, probe);
        return r;
    }
    r = qx_cp_close(sink, volume, call, probe);
    if (qx_failed(r))
        VPCORE_LOG_E("qx_cp_close() failed after successfull open and delete. Result is %_r (%_z)", &r, &r);
    return r;
}

// Opens on `nf`'s member the nearest ancestor of `id` (itself included) that
// exists there.
qx_result open_nearest_ancestor(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
                                const vpcore_native_file& nf, std::uint64_t id, qx_cp_handle* handle)
{
    for (;;) {
        qx_result r;
        if (id == QX_OBJECT_ID_ROOT) {
            r = qx_cp_open(sink, nf.volume->volume, call, nullptr, QX_CP_OPEN_READ_WRITE, handle,
                           qx_g_handle_invalid_value);
            if (qx_failed(r))
                VPCORE_LOG_E(
                    "qx_cp_open() failed for root in create_target_fail_check(). Result is %_r (%_z)", &r,
                    &r);
            return r;
        }
        std::string path;
        r = path_of_id(pool, id, &path);
        if (qx_failed(r)) {
            VPCORE_LOG_E(
                "qx_object_id_map_get_path_by_id() failed in create_target_fail_check(). Result is %_r (%_z)",
                &r, &r);
            return r;
        }
        r = qx_cp_open(sink, nf.volume->volume, call, path.c_str(), QX_CP_OPEN_READ_WRITE, handle,
                       qx_g_handle_invalid_value);
        if (qx_succeeded(r))
            return r;
        if (!qx_is_code(r, QX_CODE_DOES_NOT_EXIST)) {
            VPCORE_LOG_E("qx_cp_open() failed for target path '%_s' in create_target_fail_check(). Result is "
                         "%_r (%_z)",
                         path.c_str(), &r, &r);
            return r;
        }
        r = qx_object_id_map_get_parent_id_by_id(pool->id_map, id, &id);
        if (qx_failed(r)) {
            VPCORE_LOG_E(
                "qx_object_id_map_get_parent_id_by_id() failed in create_target_fail_check(). Result is %_r "
                "(%_z)",
                &r, &r);
            return r;
        }
    }
}

// Whether `nf`'s member lets an object of its kind be made in the target
// folder `target_parent`, tried with a probe object under the pool's own name.
qx_result create_target_fail_check(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
                                   const vpcore_native_file& nf, const vpcore_pool_file* target_parent)
{
    std::uint32_t kind;
    switch (nf.type) {
    case QX_CP_OBJECT_FOLDER:
        kind = QX_CP_OBJECT_FOLDER;
        break;
    case QX_CP_OBJECT_FILE:
    case QX_CP_OBJECT_SYMLINK:
        kind = QX_CP_OBJECT_FILE;
        break;
    default:
        VPCORE_LOG_E("Invalid file type in create_target_fail_check().");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    for (const auto& folder : target_parent->native_files)
        if (folder.volume == nf.volume)
            return probe_in(sink, *nf.volume, call, folder.handle, kind);

    // The target folder is not on this member: the rename will make the
    // folder chain there, so a folder must be makeable at the nearest
    // ancestor the member has.
    qx_cp_handle ancestor = qx_g_handle_invalid_value;
    qx_result r = open_nearest_ancestor(pool, sink, call, nf, target_parent->object_id, &ancestor);
    if (qx_failed(r))
        return r;
    r = probe_in(sink, *nf.volume, call, ancestor, QX_CP_OBJECT_FOLDER);
    if (qx_succeeded(r) && kind != QX_CP_OBJECT_FOLDER)
        r = probe_in(sink, *nf.volume, call, ancestor, kind);
    qx_result closed = qx_cp_close(sink, nf.volume->volume, call, ancestor);
    if (qx_failed(closed))
        VPCORE_LOG_W("qx_cp_close() failed! Result is %_r (%_z)", &closed, &closed);
    return r;
}

// The target folder's own folder on `nf`'s member; null when it has none there.
const vpcore_native_file* folder_on(const vpcore_pool_file* target_parent, const vpcore_native_file& nf)
{
    if (target_parent == nullptr)
        return nullptr;
    for (const auto& folder : target_parent->native_files)
        if (folder.volume == nf.volume && folder.type == QX_CP_OBJECT_FOLDER)
            return &folder;
    return nullptr;
}

// Renames one native file on its own member: into the target folder's own
// folder there when the pool file has one, else by path from the member's
// root, making the new parent folder chain there first.
qx_result rename_native_file(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
                             const vpcore_native_file& nf, const Destination& to, std::uint32_t flags,
                             const vpcore_pool_file* target_parent = nullptr)
{
    if (const vpcore_native_file* folder = folder_on(target_parent, nf)) {
        const qx_result r =
            qx_cp_rename(sink, nf.volume->volume, call, to.name.c_str(), flags, nf.handle, folder->handle);
        // That folder gone from the member underneath: the path is made again below.
        if (!qx_is_code(r, QX_CODE_STALE) && !qx_is_code(r, QX_CODE_DOES_NOT_EXIST)) {
            if (qx_failed(r))
                VPCORE_LOG_E("qx_cp_rename() failed! Result is %_r (%_z)", &r, &r);
            return r;
        }
    }
    if (!to.parent_path.empty()) {
        qx_result r = create_folders_by_full_path(pool, sink, nf.volume->volume, to.parent_path.c_str());
        if (qx_failed(r))
            VPCORE_LOG_D("create_folders_by_full_path() failed. Result is %_r (%_z)", &r, &r);
    }
    qx_result r = qx_cp_rename(sink, nf.volume->volume, call, to.path.c_str(), flags, nf.handle,
                               qx_g_handle_invalid_value);
    if (qx_failed(r))
        VPCORE_LOG_E("qx_cp_rename() failed! Result is %_r (%_z)", &r, &r);
    return r;
}

// The id of the folder `parent_path` (opened once so that the map knows it).
qx_result check_and_get_parent_id_by_path(qx_vpcore_context* core, vpcore_pool_volume* pool,
                                          const std::string& parent_path, std::uint64_t* id)
{
    if (parent_path.empty()) {
        *id = QX_OBJECT_ID_ROOT;
        return qx_success();
    }
    PoolFileGuard parent(core, pool);
    qx_result r = vpcore_open_internal(core, pool, nullptr, nullptr, parent_path.c_str(),
                                       QX_CP_OPEN_READ_WRITE, parent.out());
    if (qx_failed(r)) {
        VPCORE_LOG_E("vpcore_open_internal() failed for path '%s' Result is %_r (%_z)", parent_path.c_str(),
                     &r, &r);
        return r;
    }
    r = qx_object_id_map_get_id_by_path(pool->id_map, parent_path.c_str(), id);
    if (qx_failed(r))
        VPCORE_LOG_E(
            "qx_object_id_map_get_id_by_path() failed for path '%s' after successfull open of that path. "
            "Result is %_r (%_z)",
            parent_path.c_str(), &r, &r);
    return r;
}

qx_result destination_of(qx_vpcore_context* core, vpcore_pool_volume* pool, vpcore_pool_file* target_parent,
                         const qx_char* new_name, Destination* to)
{
    qx_result r;
    if (target_parent != nullptr) {
        r = child_path(pool, target_parent->object_id, new_name, &to->path, &to->parent_path);
        if (qx_failed(r))
            return r;
        to->parent_id = target_parent->object_id;
        to->name = new_name;
        return reserved_destination(*to) ? qx_error(QX_CODE_ACCESS_DENIED) : r;
    }
    r = split_path(new_name, &to->parent_path, &to->name);
    if (qx_failed(r)) {
        VPCORE_LOG_E(
            "qx_cp_get_parent_path_and_name_from_cp_path() failed for path '%_s' Result is %_r (%_z)",
            new_name, &r, &r);
        return r;
    }
    to->path = without_leading_separators(new_name);
    r = check_and_get_parent_id_by_path(core, pool, to->parent_path, &to->parent_id);
    if (qx_failed(r))
        VPCORE_LOG_E("check_and_get_parent_id_by_path() failed for path '%s' Result is %_r (%_z)",
                     to->parent_path.c_str(), &r, &r);
    else if (reserved_destination(*to))
        r = qx_error(QX_CODE_ACCESS_DENIED);
    return r;
}

// Same-named objects of other members, closed when the rename is done with them.
struct SameNamedCopies {
    SameNamedCopies(vpcore_pool_volume* p, const qx_cp_sink* s, qx_cp_context c) : pool(p), sink(s), call(c)
    {
    }
    ~SameNamedCopies() { cleanup_dirty_objects(pool, sink, call, &files); }
    SameNamedCopies(const SameNamedCopies&) = delete;
    SameNamedCopies& operator=(const SameNamedCopies&) = delete;
    vpcore_pool_volume* pool;
    const qx_cp_sink* sink;
    qx_cp_context call;
    std::vector<vpcore_native_file> files;
};

// Whether the pool object lies on its one member only: no copy on another
// member (a folder's copies are its native files, a file's are found).
qx_result on_one_member(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
                        const vpcore_pool_file* file, bool* one)
{
    *one = file->native_files.size() == 1;
    if (!*one)
        return qx_success();
    std::vector<vpcore_native_file> copies;
    qx_result r = get_open_file_brothers_and_cousins(pool, sink, call, file, &copies);
    *one = copies.empty();
    cleanup_dirty_objects(pool, sink, call, &copies);
    return r;
}

// The exchange of `source` with the existing `new_name`: one renameat2
// RENAME_EXCHANGE on the member that holds both, so it happens whole or not
// at all; the ids follow their objects. Called under the namespace lock with
// the existing target open (null: none).
qx_result exchange(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                   vpcore_pool_file* source, PoolFileGuard& target, vpcore_pool_file* target_parent,
                   const qx_char* new_name)
{
    const qx_cp_sink* sink = core->member_sink;
    if (target.get() == nullptr)
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    Destination to;
    qx_result r = destination_of(core, pool, target_parent, new_name, &to);
    if (qx_failed(r))
        return r;
    std::uint64_t source_parent = 0;
    qx_char* raw_name = nullptr;
    r = qx_object_id_map_get_parent_id_by_id(pool->id_map, source->object_id, &source_parent);
    if (qx_succeeded(r))
        r = qx_object_id_map_get_name_by_id(pool->id_map, source->object_id, &raw_name);
    QxText source_name(raw_name);
    if (qx_failed(r))
        return r;

    ReadLock revalidation(pool->revalidation_lock);
    if (vpcore_pool_file_is_stale(source) || vpcore_pool_file_is_stale(target.get()))
        return qx_error(QX_CODE_STALE);
    if (source->object_id == target.get()->object_id)
        return qx_success();
    bool source_alone = false;
    bool target_alone = false;
    r = on_one_member(pool, sink, call, source, &source_alone);
    if (qx_succeeded(r))
        r = on_one_member(pool, sink, call, target.get(), &target_alone);
    if (qx_failed(r))
        return r;
    const vpcore_native_file& nf = source->native_files.front();
    if (!source_alone || !target_alone || nf.volume != target.get()->native_files.front().volume)
        return qx_errno_failure(EXDEV);
    r = qx_cp_rename(sink, nf.volume->volume, call, to.path.c_str(), QX_CP_RENAME_EXCHANGE, nf.handle,
                     qx_g_handle_invalid_value);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_cp_rename() failed to exchange! Result is %_r (%_z)", &r, &r);
        return r;
    }
    const std::uint64_t target_id = target.get()->object_id;
    // The target's copy now sits at the source's old place: its handle's
    // place is stale, so it is closed rather than used again.
    target.reset();
    r = qx_object_id_map_rename(pool->id_map, source->object_id, to.parent_id, to.name.c_str());
    if (qx_succeeded(r))
        r = qx_object_id_map_rename(pool->id_map, target_id, source_parent, source_name.get());
    if (qx_failed(r))
        VPCORE_LOG_E(
            "UNEXPECTED ERROR qx_object_id_map_rename() failed after a successful exchange. Result is "
            "%_r (%_z)",
            &r, &r);
    return qx_success();
}

} // namespace

qx_result rename_fail_check(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                            vpcore_pool_file* source, vpcore_pool_file* target,
                            vpcore_pool_file* target_parent, const qx_char* new_name, std::uint32_t flags)
{
    const qx_cp_sink* sink = core->member_sink;
    if (target != nullptr && (flags & QX_CP_RENAME_REPLACE) == 0)
        return qx_error(QX_CODE_ALREADY_EXISTS);

    if (target != nullptr) {
        ReadLock revalidation(pool->revalidation_lock);
        if (vpcore_pool_file_is_stale(source) || vpcore_pool_file_is_stale(target))
            return qx_error(QX_CODE_STALE);
        const vpcore_native_file& shown = target->native_files.front();
        const vpcore_native_volume* source_member = source->native_files.front().volume;
        if (shown.type != QX_CP_OBJECT_FOLDER && shown.volume != source_member) {
            // The target shown lies elsewhere; a hidden copy of it on the
            // source's member would be replaced in its stead.
            std::vector<vpcore_native_file> copies;
            qx_result r = get_open_file_brothers_and_cousins(pool, sink, call, target, &copies);
            if (qx_failed(r)) {
                VPCORE_LOG_W("Unable to open target file brothers and cousins. Result is %_r (%_z)", &r, &r);
                return r;
            }
            r = qx_success();
            for (const auto& copy : copies) {
                if (copy.volume != source_member)
                    continue;
                r = qx_error(QX_CODE_ACCESS_DENIED);
                VPCORE_LOG_W(
                    "Can not rename the source file to '%_s' because the source file exists in          "
                    "                           the most priority pool member and in the member where the "
                    "source file is located. Result is %_r (%_z)",
                    new_name, &r, &r);
            }
            cleanup_dirty_objects(pool, sink, call, &copies);
            if (qx_failed(r))
                return r;
        }
    }

    PoolFileGuard opened_parent(core, pool);
    vpcore_pool_file* folder = target_parent;
    if (folder == nullptr) {
        std::string parent_path;
        std::string leaf;
        qx_result r = split_path(new_name, &parent_path, &leaf);
        if (qx_failed(r)) {
            VPCORE_LOG_E(
                "qx_cp_get_parent_path_and_name_from_cp_path() failed for path '%_s' Result is %_r (%_z)",
                new_name, &r, &r);
            return r;
        }
        r = vpcore_open_internal(core, pool, nullptr, nullptr,
                                 parent_path.empty() ? nullptr : parent_path.c_str(), QX_CP_OPEN_READ_WRITE,
                                 opened_parent.out());
        if (qx_failed(r)) {
            VPCORE_LOG_E("vpcore_open() failed for target parent path '%_s'. Result is %_r (%_z)",
                         parent_path.c_str(), &r, &r);
            return r;
        }
        folder = opened_parent.get();
    }

    ReadLock revalidation(pool->revalidation_lock);
    if (vpcore_pool_file_is_stale(source) || vpcore_pool_file_is_stale(folder))
        return qx_error(QX_CODE_STALE);
    std::vector<vpcore_native_file> copies;
    if (pool->settings.rename_all_ambiguous != 0) {
        qx_result r = get_open_file_brothers_and_cousins(pool, sink, call, source, &copies);
        if (qx_failed(r)) {
            VPCORE_LOG_D("Failure - native source file access check failed. Result is %_r (%_z)", &r, &r);
            return r;
        }
    }
    // One rename on one member into a folder it has is all or nothing, and
    // the member's own refusal is the answer: no probe is needed. A probe
    // keeps several members' renames (or a folder chain to make first) from
    // stopping half done.
    if (source->native_files.size() == 1 && copies.empty() &&
        folder_on(folder, source->native_files.front()) != nullptr)
        return qx_success();
    // A probe's own answer is the rename's: "no space" or "read-only" must
    // reach the caller as such.
    for (const auto& nf : source->native_files) {
        qx_result r = create_target_fail_check(pool, sink, call, nf, folder);
        if (qx_failed(r)) {
            cleanup_dirty_objects(pool, sink, call, &copies);
            return r;
        }
    }
    qx_result r = qx_success();
    for (const auto& copy : copies) {
        r = create_target_fail_check(pool, sink, call, copy, folder);
        if (qx_failed(r))
            break;
    }
    cleanup_dirty_objects(pool, sink, call, &copies);
    return r;
}

qx_result vpcore_rename_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                 vpcore_pool_file* source, vpcore_pool_file* target_parent,
                                 const qx_char* new_name, std::uint32_t flags)
{
    const qx_cp_sink* sink = core->member_sink;
    if (new_name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // No create or other rename of this pool runs meanwhile.
    WriteLock names(pool->namespace_lock);

    qx_result r = qx_vpcore_pool_dir_smart_revalidate(pool, sink, source);
    if (qx_failed(r))
        return r;
    if (target_parent != nullptr) {
        r = qx_vpcore_pool_dir_smart_revalidate(pool, sink, target_parent);
        if (qx_failed(r))
            return r;
    }

    PoolFileGuard target(core, pool);
    r = vpcore_open_internal(core, pool, nullptr, target_parent, new_name, QX_CP_OPEN_READ_WRITE,
                             target.out());
    if (qx_failed(r) && !qx_is_code(r, QX_CODE_DOES_NOT_EXIST) && !qx_is_code(r, QX_CODE_ON_NO_MEMBER)) {
        VPCORE_LOG_W("Unable to open target file on rename. Result is %_r (%_z)", &r, &r);
        return r;
    }
    if ((flags & QX_CP_RENAME_EXCHANGE) != 0)
        return exchange(core, pool, call, source, target, target_parent, new_name);

    r = rename_fail_check(core, pool, call, source, target.get(), target_parent, new_name, flags);
    if (qx_failed(r))
        return r;

    Destination to;
    r = destination_of(core, pool, target_parent, new_name, &to);
    if (qx_failed(r))
        return r;

    qx_result result = qx_success();
    {
        ReadLock revalidation(pool->revalidation_lock);
        if (vpcore_pool_file_is_stale(source) ||
            (target.get() != nullptr && vpcore_pool_file_is_stale(target.get())))
            return qx_error(QX_CODE_STALE);
        // The source's same-named objects on the other members, renamed after its own.
        SameNamedCopies copies(pool, sink, call);
        if (pool->settings.rename_all_ambiguous != 0) {
            r = get_open_file_brothers_and_cousins(pool, sink, call, source, &copies.files);
            if (qx_failed(r)) {
                VPCORE_LOG_E(
                    "Opening remaining unrenamed native files failed after successful fail check! Result is "
                    "%_r (%_z)",
                    &r, &r);
                keep_first_failure(&result, r);
            }
        }
        // A rename that changes several members is recorded on each of them
        // first, so that a crash between two of them is finished at the next
        // start rather than leaving the object under both names.
        std::vector<RenamePart> parts;
        for (const auto& nf : source->native_files)
            parts.push_back({nf.volume, flags});
        for (const auto& copy : copies.files)
            parts.push_back({copy.volume, flags & ~QX_CP_RENAME_REPLACE});
        const bool spans_members = parts.size() > 1;
        RenameRecords records(core);
        if (spans_members) {
            std::string from;
            r = path_of_id(pool, source->object_id, &from);
            if (qx_succeeded(r))
                r = records.write(parts, from, to.path, to.parent_path);
            if (qx_failed(r))
                return r;
        }
        for (const auto& nf : source->native_files) {
            r = rename_native_file(pool, sink, call, nf, to, flags, target_parent);
            if (qx_failed(r)) {
                VPCORE_LOG_E("Renaming native file failed after successful fail check. Result is %_r (%_z)",
                             &r, &r);
                return r;
            }
            if (spans_members)
                vpcore_rename_member_done();
        }

        if (vpcore_pool_file* replaced = target.get()) {
            // The source's member replaced its own copy; the copy that was
            // shown on another member would otherwise stay as a duplicate.
            const vpcore_native_file& shown = replaced->native_files.front();
            if (shown.type != QX_CP_OBJECT_FOLDER && shown.volume != source->native_files.front().volume) {
                r = qx_cp_remove(sink, shown.volume->volume, call, shown.handle);
                if (qx_failed(r)) {
                    VPCORE_LOG_W("Unable to delete target file after successful rename. Result is %_r (%_z)",
                                 &r, &r);
                    keep_first_failure(&result, r);
                }
            }
        }
        target.reset();

        for (const auto& copy : copies.files) {
            r = rename_native_file(pool, sink, call, copy, to, flags & ~QX_CP_RENAME_REPLACE);
            if (qx_failed(r)) {
                VPCORE_LOG_E("Renaming native file failed after successful fail check! Result is %_r (%_z)",
                             &r, &r);
                keep_first_failure(&result, r);
            }
        }
    }

    r = qx_object_id_map_rename(pool->id_map, source->object_id, to.parent_id, to.name.c_str());
    if (qx_failed(r))
        VPCORE_LOG_E("UNEXPECTED ERROR qx_object_id_map_rename() failed after successfull native rename. "
                     "Result is %_r "
                     "(%_z)",
                     &r, &r);
    return result;
}
