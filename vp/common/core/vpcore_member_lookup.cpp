// Finding an object on the members: opening it on one member, deciding which
// member's copy a pool shows when several hold the name, gathering the
// same-named copies, and creating an object with its parent folders.
#include <string>

#include <sys/stat.h>

#include "cp/cp_path.h"
#include "cp/qx_cp_posix.h"
#include "cp/qx_cp_records.h"
#include "pool_rules/vp_pool_rules.h"
#include "vpcore_log.h"
#include "vpcore_member_lookup.h"
#include "vpcore_pool.h"
#include "vpcore_posix.h"

namespace {

// One place a name may be found: a member's root, or one native file of a parent.
struct Candidate {
    vpcore_native_volume* volume;
    qx_cp_handle parent;
};

// Index i in the result is the index the resolvers report as chosen_index and first_index, and the
// slot they use in `opened`. With a parent it counts that parent's native files, not the pool's
// member table. A pool without a member table gives an empty list, so the resolvers answer
// QX_CODE_ON_NO_MEMBER.
std::vector<Candidate> candidates_of(vpcore_pool_volume* pool, const vpcore_pool_file* parent)
{
    std::vector<Candidate> out;
    if (parent != nullptr) {
        for (const auto& nf : parent->native_files)
            out.push_back({nf.volume, nf.handle});
    } else if (pool->native_volumes) {
        // The invalid handle as parent stands for the member's root. The pointer goes into the
        // pool's own table, so a candidate must not outlive that table.
        for (auto& e : pool->native_volumes->entries)
            out.push_back({&e, qx_g_handle_invalid_value});
    }
    return out;
}

// The walk's answer when nothing was found: 168 until a member says more.
void note_failure(qx_result* result, qx_result failure)
{
    if (qx_is_code(failure, QX_CODE_ON_NO_MEMBER))
        return;
    // A plain "does not exist" may replace only the starting answer, so it cannot hide a harder
    // failure. If member 0 fails with an I/O error and member 1 lacks the name, the I/O error
    // stays; in the other order it replaces "does not exist". Among several harder failures the
    // last one is kept.
    if (qx_is_code(failure, QX_CODE_DOES_NOT_EXIST) && !qx_is_code(*result, QX_CODE_ON_NO_MEMBER))
        return;
    *result = failure;
}

} // namespace

// On success the open handle in *out belongs to the caller, who must close it. On failure *out is
// left as it was and no handle stays with the caller. `call` may be null; then no attribute slot
// is asked for and the type comes from get_attr.
qx_result get_native_file(const qx_cp_sink* sink, vpcore_native_volume* volume, qx_cp_context call,
                          const qx_char* name, std::uint32_t open_flags, vpcore_native_file* out,
                          qx_cp_handle parent, qx_cp_posix_seen* seen_out)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_cp_handle handle = qx_g_handle_invalid_value;
    // The type from what the member's open read of the object anyway (key
    // 305, asked for this open only), else from get_attr. The caller's own
    // slot is set aside meanwhile: it is for the copy the pool shows, not for
    // whichever member is opened last.
    qx_cp_posix_seen seen;
    qx_cp_posix_seen* callers = qx_cp_posix_seen_of(call);
    // The key holds one slot at a time here, so the caller's is taken out before ours goes in and
    // is put back after the open, whether or not the open worked.
    if (callers != nullptr)
        qx_cp_context_drop(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_SEEN);
    const bool ask_seen =
        call != nullptr && qx_succeeded(qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_SEEN,
                                                          &seen, sizeof seen, 0));
    qx_result r = qx_cp_open(sink, volume->volume, call, name, open_flags, &handle, parent);
    // The slot is the local `seen`, so the context must let go of it before this function returns,
    // on the failure path too.
    if (ask_seen)
        qx_cp_context_drop(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_SEEN);
    // A slot that cannot be put back is only logged: the open's own result still decides what is
    // returned.
    if (callers != nullptr && qx_failed(qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_SEEN,
                                                          callers, sizeof *callers, 0)))
        VPCORE_LOG_W("The caller's attribute slot could not be set again.");
    // Attributes are handed out only with a successful open; after a failed one the caller gets an
    // empty slot, not what the member may have half filled.
    if (seen_out != nullptr)
        *seen_out = qx_succeeded(r) ? seen : qx_cp_posix_seen{};
    if (qx_failed(r)) {
        // A member that lacks the name is an ordinary answer while the members are walked one by
        // one, so it is returned without a log line.
        if (!qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
            VPCORE_LOG_E("qx_cp_open() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    if (seen.filled) {
        // S_IFMT keeps only the file type bits: mode 0100644 gives 0100000, which is S_IFREG.
        // Sockets, devices and other formats map to 0 and fall through to get_attr below.
        const std::uint32_t format = qx_cp_posix_stat_decode(seen.record).mode & S_IFMT;
        const std::uint32_t type = format == S_IFREG   ? QX_CP_OBJECT_FILE
                                   : format == S_IFDIR ? QX_CP_OBJECT_FOLDER
                                   : format == S_IFLNK ? QX_CP_OBJECT_SYMLINK
                                                       : 0;
        if (type != 0) {
            *out = {volume, handle, type};
            return qx_success();
        }
    }
    qx_cp_attr* attr = nullptr;
    // No call context: only the type is wanted, and a link's text handed
    // over in the caller's context would be nobody's to free.
    r = qx_cp_get_attr(sink, volume->volume, nullptr, &attr, handle);
    // Success without an attribute record is turned into a failure, since there is no type to
    // report. The handle is already open here, so it has to be closed before returning.
    if (qx_failed(r) || attr == nullptr) {
        if (!qx_failed(r))
            r = qx_error(QX_CODE_UNEXPECTED);
        VPCORE_LOG_E("qx_cp_get_attr() failed! Result is %_r (%_z)", &r, &r);
        vpcore_close_native_quietly(sink, {volume, handle, 0}, call);
        return r;
    }
    // *out is filled only now that nothing can fail, and the type is copied before the record
    // holding it is freed.
    out->volume = volume;
    out->handle = handle;
    out->type = attr->object_type;
    qx_memory_deallocate(attr);
    return qx_success();
}

qx_result resolve_open_request(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
                               const vpcore_pool_file* parent, const qx_char* name,
                               vpcore_open_resolution* out, std::vector<vpcore_native_file>* opened,
                               std::vector<qx_cp_posix_seen>* opened_seen)
{
    *out = {};
    // A named stream's objects are looked for only where the stream's parent lives.
    if (parent != nullptr && (parent->flags & VPCORE_POOL_FILE_STREAM) != 0) {
        // No member is opened for a stream parent, so `opened` and `opened_seen` stay as the
        // caller passed them, unlike in the two resolvers below, which size them to the
        // candidates.
        out->found = 1;
        return qx_success();
    }
    switch (pool->settings.ambiguity_resolution) {
    case VPCORE_AMBIGUITY_SHOW_FIRST:
        return resolve_open_request_show_first(pool, sink, call, parent, name, out, opened, opened_seen);
    case VPCORE_AMBIGUITY_SHOW_LATEST:
        return resolve_open_request_show_latest(pool, sink, call, parent, name, out, opened, opened_seen);
    default:
        // An unknown rule is refused, as create_complete_readdir_buffer refuses it, so that
        // opening and listing accept the same settings.
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
}

// Walks the candidates in order and stops at the first one that opens. A member that fails, for
// whatever reason, is passed over, and its failure is returned only if no later member opens the
// name.
qx_result resolve_open_request_show_first(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                          qx_cp_context call, const vpcore_pool_file* parent,
                                          const qx_char* name, vpcore_open_resolution* out,
                                          std::vector<vpcore_native_file>* opened,
                                          std::vector<qx_cp_posix_seen>* opened_seen)
{
    *out = {};
    qx_result result = qx_error(QX_CODE_ON_NO_MEMBER);
    const auto candidates = candidates_of(pool, parent);
    // One slot per candidate, so that slot i belongs to candidate i. Slots of members that failed
    // or were not reached keep an empty entry, which cleanup_dirty_objects skips.
    if (opened != nullptr)
        opened->assign(candidates.size(), vpcore_native_file{});
    if (opened_seen != nullptr)
        opened_seen->assign(candidates.size(), qx_cp_posix_seen{});
    for (std::uint32_t i = 0; i < candidates.size(); ++i) {
        vpcore_native_file nf;
        qx_cp_posix_seen seen;
        qx_result r = get_native_file(sink, candidates[i].volume, call, name, QX_CP_OPEN_READ, &nf,
                                      candidates[i].parent, &seen);
        if (qx_failed(r)) {
            note_failure(&result, r);
            continue;
        }
        // Decides; the caller opens, or takes what was opened here.
        if (opened_seen != nullptr)
            (*opened_seen)[i] = seen;
        if (opened != nullptr)
            (*opened)[i] = nf;
        else
            vpcore_close_native_quietly(sink, nf, call);
        // The walk ends here, so this copy is the only one offered and no change time is needed.
        // The rule object is still used so that the folder decision comes from the same place as
        // in the show-latest walk.
        talvek::pool_rules::VisibleCopy choice(talvek::pool_rules::kShowFirst);
        choice.offer(i, nf.type == QX_CP_OBJECT_FOLDER, 0);
        out->found = 1;
        out->all_members = choice.chosen_is_folder();
        out->chosen_index = out->first_index = *choice.chosen();
        return qx_success();
    }
    return result;
}

// Opens the name on each candidate in turn, since the latest copy is known only after all times
// are read. A folder ends the walk early, and so does a copy whose time cannot be read.
qx_result resolve_open_request_show_latest(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                           qx_cp_context call, const vpcore_pool_file* parent,
                                           const qx_char* name, vpcore_open_resolution* out,
                                           std::vector<vpcore_native_file>* opened,
                                           std::vector<qx_cp_posix_seen>* opened_seen)
{
    *out = {};
    qx_result result = qx_error(QX_CODE_ON_NO_MEMBER);
    // 0xFFFFFFFF means that no copy other than a folder has been opened yet.
    std::uint32_t first_index = 0xFFFFFFFFu;
    talvek::pool_rules::VisibleCopy choice(talvek::pool_rules::kShowLastModified);
    const auto candidates = candidates_of(pool, parent);
    if (opened != nullptr)
        opened->assign(candidates.size(), vpcore_native_file{});
    if (opened_seen != nullptr)
        opened_seen->assign(candidates.size(), qx_cp_posix_seen{});
    // Hands over, or closes, what was opened.
    auto keep = [&](std::uint32_t i, const vpcore_native_file& nf, const qx_cp_posix_seen& seen) {
        if (opened_seen != nullptr)
            (*opened_seen)[i] = seen;
        if (opened != nullptr)
            (*opened)[i] = nf;
        else
            vpcore_close_native_quietly(sink, nf, call);
    };
    for (std::uint32_t i = 0; i < candidates.size(); ++i) {
        vpcore_native_file nf;
        qx_cp_posix_seen seen;
        qx_result r = get_native_file(sink, candidates[i].volume, call, name, QX_CP_OPEN_READ, &nf,
                                      candidates[i].parent, &seen);
        if (qx_failed(r)) {
            note_failure(&result, r);
            continue;
        }
        // A folder settles the answer wherever it turns up. With a file on candidate 0 and a
        // folder on candidate 1, candidate 2 is not opened and all_members is set. The file opened
        // earlier stays in `opened` for the caller to close, and first_index takes the rule's
        // choice, not the file's index.
        if (nf.type == QX_CP_OBJECT_FOLDER) {
            keep(i, nf, seen);
            choice.offer(i, true, 0);
            out->found = 1;
            out->all_members = 1;
            out->chosen_index = out->first_index = *choice.chosen();
            return qx_success();
        }
        if (first_index == 0xFFFFFFFFu)
            first_index = i;
        // The change time from what the open read, else from get_attr.
        std::uint32_t time = 0;
        if (seen.filled) {
            time = static_cast<std::uint32_t>(qx_cp_posix_stat_decode(seen.record).change.seconds);
            keep(i, nf, seen);
        } else {
            qx_cp_attr* attr = nullptr;
            r = qx_cp_get_attr(sink, nf.volume->volume, nullptr, &attr, nf.handle);
            // Must follow get_attr, because keep() closes the handle when the caller passed no
            // `opened`. It must also come before the check below, so that on failure the handle is
            // either closed already or in `opened`, where the cleanup finds it.
            keep(i, nf, seen);
            if (qx_failed(r) || attr == nullptr) {
                if (!qx_failed(r))
                    r = qx_error(QX_CODE_UNEXPECTED);
                VPCORE_LOG_E("qx_cp_get_attr() failed. Result is %_r (%_z)", &r, &r);
                // A copy without a known time cannot be ranked, so the whole lookup fails here,
                // whereas a failed open only skips its member. The cleanup also empties `opened`,
                // so its slots no longer match the candidates.
                if (opened != nullptr)
                    cleanup_dirty_objects(pool, sink, call, opened);
                return r;
            }
            time = attr->change_time;
            qx_memory_deallocate(attr);
        }
        choice.offer(i, false, time);
    }
    if (!choice.chosen())
        return result;
    out->found = 1;
    out->chosen_index = *choice.chosen();
    // The two indexes can differ: if candidates 0 and 2 hold the file with change times 100 and
    // 200, first_index is 0 and chosen_index is 2.
    out->first_index = first_index;
    return qx_success();
}

// Looks the file's path up from the root of every other member and collects the files and symlinks
// found there. The handles in `copies` belong to the caller.
qx_result get_open_file_brothers_and_cousins(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                             qx_cp_context call, const vpcore_pool_file* file,
                                             std::vector<vpcore_native_file>* copies)
{
    // Clearing closes nothing, so the vector must not come in with handles that are still open.
    copies->clear();
    qx_char* path = nullptr;
    // For the root no path is looked up: `path` stays null, and the members are opened with a null
    // name.
    if (file->object_id != QX_OBJECT_ID_ROOT) {
        qx_result r = qx_object_id_map_get_path_by_id(pool->id_map, file->object_id, &path);
        if (qx_failed(r)) {
            VPCORE_LOG_E("qx_object_id_map_get_path_by_id() failed. Result is %_r (%_z)", &r, &r);
            return r;
        }
    }
    // Members are opened with a path relative to their root, so one leading separator is skipped.
    // `path` keeps the start of the string, as that is the pointer to be freed.
    const qx_char* relative = path;
    if (relative != nullptr && relative[0] == QX_CP_PATH_SEPARATOR)
        ++relative;
    // The member to leave out is found by address, so the file's volume must point into the pool's
    // table. A stale file has no member to leave out, and front() is not reached for it.
    const vpcore_native_volume* own =
        vpcore_pool_file_is_stale(file) ? nullptr : file->native_files.front().volume;
    const qx_result result = qx_guard_allocation(
        [&] {
            // Room is reserved before the first open, so that running out of memory shows while
            // there are no open handles to lose.
            copies->reserve(pool->native_volumes ? pool->native_volumes->count() : 0);
            if (pool->native_volumes) {
                for (auto& e : pool->native_volumes->entries) {
                    if (&e == own)
                        continue;
                    vpcore_native_file nf;
                    // Opened for writing too, unlike in the resolvers. A member on which that
                    // fails is left out of `copies`, and the result does not tell the caller.
                    if (qx_failed(get_native_file(sink, &e, call, relative, QX_CP_OPEN_READ_WRITE, &nf,
                                                  qx_g_handle_invalid_value)))
                        continue;
                    if (nf.type == QX_CP_OBJECT_FILE || nf.type == QX_CP_OBJECT_SYMLINK)
                        copies->push_back(nf);
                    else
                        vpcore_close_native_quietly(sink, nf, call);
                }
            }
        },
        [&](qx_result r) {
            VPCORE_LOG_E("qx_memory_allocate() failed! Result is %_r (%_z)", &r, &r);
            cleanup_dirty_objects(pool, sink, call, copies);
        });
    qx_memory_deallocate(path);
    return result;
}

namespace {

// The mode, owner and group of `folder` as the pool shows it: the first
// member in table order that holds it as a folder. 168 when none does.
qx_result shown_folder_stat(vpcore_pool_volume* pool, const qx_cp_sink* sink, const qx_cp_posix_sink* posix,
                            const qx_char* folder, qx_cp_posix_create* out)
{
    // Failed opens leave this answer alone; only a failed get_stat replaces it. make_folder treats
    // either failure alike and creates the folder plainly.
    qx_result result = qx_error(QX_CODE_ON_NO_MEMBER);
    for (auto& e : pool->native_volumes->entries) {
        vpcore_native_file nf;
        qx_result r =
            get_native_file(sink, &e, nullptr, folder, QX_CP_OPEN_READ, &nf, qx_g_handle_invalid_value);
        if (qx_failed(r))
            continue;
        if (nf.type != QX_CP_OBJECT_FOLDER) {
            vpcore_close_native_quietly(sink, nf, nullptr);
            continue;
        }
        std::uint8_t record[QX_CP_POSIX_STAT_SIZE];
        r = posix->get_stat(posix->context, e.volume, nullptr, nf.handle, record);
        // Closed before the result is looked at, so that both outcomes release the handle.
        vpcore_close_native_quietly(sink, nf, nullptr);
        if (qx_failed(r)) {
            // Gone since the open: the next member that holds it shows it now.
            VPCORE_LOG_W("get_stat() failed for \"%s\". Result is %_r (%_z)", folder, &r, &r);
            result = r;
            continue;
        }
        const qx_cp_posix_stat st = qx_cp_posix_stat_decode(record);
        *out = {st.mode, st.uid, st.gid};
        return qx_success();
    }
    return result;
}

// Makes `folder` on `volume`. With the member's "posix" table the folder
// takes the mode, owner and group of the folder the pool shows under that
// name, so that placing an object here does not change the pool's view.
qx_result make_folder(vpcore_pool_volume* pool, const qx_cp_sink* sink, const qx_cp_posix_sink* posix,
                      qx_cp_volume_handle volume, const qx_char* folder)
{
    if (posix == nullptr)
        return qx_cp_create(sink, volume, nullptr, folder, QX_CP_OBJECT_FOLDER, qx_g_handle_invalid_value);
    qx_cp_handle here = qx_g_handle_invalid_value;
    // Looks first whether the name is already there, which spares the search over all members for
    // a folder that needs no making. Whatever opens under the name counts, and make_folder_chain
    // takes the answer as no failure.
    if (qx_succeeded(
            qx_cp_open(sink, volume, nullptr, folder, QX_CP_OPEN_READ, &here, qx_g_handle_invalid_value))) {
        qx_result closed = qx_cp_close(sink, volume, nullptr, here);
        if (qx_failed(closed))
            VPCORE_LOG_W("qx_cp_close() failed! Result is %_r (%_z)", &closed, &closed);
        return qx_error(QX_CODE_ALREADY_EXISTS);
    }
    qx_cp_posix_create shown;
    if (qx_failed(shown_folder_stat(pool, sink, posix, folder, &shown)))
        return qx_cp_create(sink, volume, nullptr, folder, QX_CP_OBJECT_FOLDER, qx_g_handle_invalid_value);
    std::uint8_t record[QX_CP_POSIX_CREATE_SIZE];
    // The stat's mode includes the file type; 07777 keeps the permission, setuid, setgid and
    // sticky bits. A shown folder with mode 040755 is passed on as 0755.
    qx_cp_posix_create_encode({shown.mode & 07777u, shown.uid, shown.gid}, record);
    qx_cp_context call = nullptr;
    qx_result r = qx_cp_context_create(&call);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_cp_context_create() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    // `record` is a local array, and the context using it is destroyed below before the array goes
    // out of scope, also when setting the key failed.
    r = qx_cp_context_set(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATE, record, sizeof record, 1);
    if (qx_succeeded(r))
        r = qx_cp_create(sink, volume, call, folder, QX_CP_OBJECT_FOLDER, qx_g_handle_invalid_value);
    qx_cp_context_destroy(call);
    return r;
}

// Makes every folder of `path` that `volume` lacks, outermost first: the path
// up to each separator, and the whole path too when `whole` is set.
qx_result make_folder_chain(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_volume_handle volume,
                            const std::string& path, bool whole, bool* made_folder)
{
    // Asked for at the first folder to make. Without "posix" (a member sink
    // that keeps no modes) folders are made plainly.
    bool asked = false;
    const qx_cp_posix_sink* posix = nullptr;
    const auto end =
        talvek::cp::walk_cp_components(path, true, [&](std::string_view component, std::size_t start) {
            // End of this component, so the prefix up to here is the folder to make. For "a/b/c"
            // the ends are 1, 3 and 5, giving "a" and "a/b", and "a/b/c" only with `whole`. An end
            // of 0 is an empty prefix and is skipped.
            const std::size_t i = start + component.size();
            if (i == 0 || (i == path.size() && !whole))
                return true;
            const std::string folder = path.substr(0, i);
            if (!asked && pool->core != nullptr && qx_failed(vpcore_member_posix_table(pool->core, &posix)))
                posix = nullptr;
            asked = true;
            // A folder that cannot be made is logged and the walk goes on, so this result does not
            // reach the callers. An existing folder is expected and leaves *made_folder unset.
            qx_result r = make_folder(pool, sink, posix, volume, folder.c_str());
            if (qx_succeeded(r))
                *made_folder = true;
            else if (!qx_is_code(r, QX_CODE_ALREADY_EXISTS))
                VPCORE_LOG_E("qx_cp_create() failed to create path \"%s\". Result is %_r (%_z)",
                             folder.c_str(), &r, &r);
            return true;
        });
    if (end == talvek::cp::WalkEnd::bad_escape)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_success();
}

} // namespace

qx_result create_object_by_full_path(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                     qx_cp_volume_handle volume, qx_cp_context call, const qx_char* path,
                                     std::uint32_t kind)
{
    if (path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::string walk;
    if (qx_result r = qx_guard_allocation([&] { walk.assign(path); }); qx_failed(r)) {
        VPCORE_LOG_E("qx_string_duplicate() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    bool made_folder = false;
    // The last component is the object itself, so only the folders above it are made here.
    qx_result r = make_folder_chain(pool, sink, volume, walk, false, &made_folder);
    if (qx_failed(r))
        return r;
    // Done before the object is created, so that new folders are counted even when that create
    // fails.
    if (made_folder)
        qx_vpcore_update_pool_generation_number(pool);
    // The caller's context goes to this create alone; the parent folders are made without it.
    // "Already exists" is returned like any other failure, but not logged.
    r = qx_cp_create(sink, volume, call, walk.c_str(), kind, qx_g_handle_invalid_value);
    if (qx_failed(r) && !qx_is_code(r, QX_CODE_ALREADY_EXISTS))
        VPCORE_LOG_E("qx_cp_create() failed for object with path '%_s'. Result is %_r (%_z)", walk.c_str(),
                     &r, &r);
    return r;
}

qx_result create_folders_by_full_path(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                      qx_cp_volume_handle volume, const qx_char* path)
{
    if (path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::string walk;
    if (qx_result r = qx_guard_allocation([&] { walk.assign(path); }); qx_failed(r)) {
        VPCORE_LOG_E("qx_string_duplicate() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    bool made_folder = false;
    // Unlike for an object, the last component is a folder too, so the whole path is made.
    qx_result r = make_folder_chain(pool, sink, volume, walk, true, &made_folder);
    if (qx_failed(r))
        return r;
    if (made_folder)
        qx_vpcore_update_pool_generation_number(pool);
    return qx_success();
}

qx_result cleanup_dirty_objects(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
                                std::vector<vpcore_native_file>* files)
{
    // Takes the slot vectors the resolvers fill: entries without a volume or handle were not
    // opened and are skipped. Close failures are only logged, so the result is success in every
    // case, and the emptied list makes a second call harmless.
    for (const auto& nf : *files) {
        if (nf.volume != nullptr && !qx_cp_handle_is_null(nf.handle))
            vpcore_close_native_quietly(sink, nf, call);
    }
    files->clear();
    return qx_success();
}

// For handles whose close result changes nothing for the caller. nf.volume must be set, but the
// type is not read, which is why get_native_file can pass 0 for it.
void vpcore_close_native_quietly(const qx_cp_sink* sink, const vpcore_native_file& nf, qx_cp_context call)
{
    qx_result r = qx_cp_close(sink, nf.volume->volume, call, nf.handle);
    if (qx_failed(r))
        VPCORE_LOG_W("qx_cp_close() failed! Result is %_r (%_z)", &r, &r);
}
