// Creating pool objects: the existence check, placement on one member, the
// object with its missing parent folders there; and named streams.
#include <memory>
#include <mutex>
#include <optional>

#include "cp/qx_cp_posix.h"
#include "vpcore_listing.h"
#include "vpcore_op_common.h"
#include "vpcore_placement.h"
#include "vpcore_revalidate.h"

using namespace talvek::vpcore::ops;

namespace {

// Whether the parent's copies other than the one on `chosen` hold `name`:
// success when none does, QX_CODE_ALREADY_EXISTS when one does, else the
// first member's failure (QX_CODE_STALE: a copy went away underneath).
qx_result held_elsewhere(const qx_cp_sink* sink, qx_cp_context lookup, const vpcore_pool_file* parent,
                         const vpcore_native_volume* chosen, const qx_char* name)
{
    qx_result failure = qx_success();
    for (const auto& nf : parent->native_files) {
        if (nf.volume == chosen)
            continue;
        qx_cp_handle found = qx_g_handle_invalid_value;
        const qx_result r =
            qx_cp_open(sink, nf.volume->volume, lookup, name, QX_CP_OPEN_READ, &found, nf.handle);
        if (qx_succeeded(r)) {
            vpcore_close_native_quietly(sink, {nf.volume, found, 0}, lookup);
            return qx_error(QX_CODE_ALREADY_EXISTS);
        }
        if (!qx_is_code(r, QX_CODE_DOES_NOT_EXIST) && !qx_is_code(r, QX_CODE_ON_NO_MEMBER) &&
            !qx_failed(failure))
            failure = r;
    }
    return failure;
}

// The create in the parent's own folder on the member placement chooses,
// the name sought only on the parent's other members: the chosen member's
// exclusive create answers for that member itself (it refuses a name made
// there, meanwhile or before, and a folder removed underneath refuses any
// new name). Nothing when the full road must decide: placement failing, no
// copy of the parent on the chosen member, or a copy found gone (the full
// road opens the folder afresh first). The caller holds the namespace lock:
// read-locked with the parent's create lock, or write-locked.
std::optional<qx_result> create_in_own_folder(const qx_cp_sink* sink, vpcore_pool_volume* pool,
                                              qx_cp_context call, qx_cp_context lookup,
                                              const vpcore_pool_file* parent, const qx_char* name,
                                              std::uint32_t type, std::uint32_t* index)
{
    ReadLock revalidation(pool->revalidation_lock);
    if (vpcore_pool_file_is_stale(parent))
        return qx_error(QX_CODE_STALE);
    if (qx_failed(vpcore_strategy_manager_get_file_distribution(sink, pool, parent, name, index)) ||
        !pool->native_volumes || *index >= pool->native_volumes->count())
        return std::nullopt;
    const vpcore_native_volume* chosen = &pool->native_volumes->entries[*index];
    qx_cp_handle in_folder = qx_g_handle_invalid_value;
    for (const auto& nf : parent->native_files)
        if (nf.volume == chosen && nf.type == QX_CP_OBJECT_FOLDER)
            in_folder = nf.handle;
    if (qx_cp_handle_is_null(in_folder))
        return std::nullopt;
    qx_result r = held_elsewhere(sink, lookup, parent, chosen, name);
    if (qx_is_code(r, QX_CODE_ALREADY_EXISTS))
        return r;
    if (qx_failed(r))
        return std::nullopt;
    r = qx_cp_create(sink, chosen->volume, call, name, type, in_folder);
    if (qx_is_code(r, QX_CODE_STALE))
        return std::nullopt;
    if (qx_failed(r) && !qx_is_code(r, QX_CODE_ALREADY_EXISTS))
        VPCORE_LOG_E("qx_cp_create() failed for object '%_s'. Result is %_r (%_z)", name, &r, &r);
    return r;
}

// The context of a create's look-ups: lookup only, made on demand.
class LookupContext {
  public:
    qx_result make()
    {
        qx_cp_context made = nullptr;
        qx_result r = qx_cp_context_create(&made);
        context_.reset(made);
        if (qx_succeeded(r))
            r = qx_cp_context_set_flag(made, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
        return r;
    }
    qx_cp_context get() const { return context_.get(); }

  private:
    std::unique_ptr<qx_cp_dict, decltype(&qx_cp_context_destroy)> context_{nullptr, qx_cp_context_destroy};
};

} // namespace

qx_result vpcore_create_internal(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                                 vpcore_pool_file* parent, const qx_char* name, std::uint32_t type)
{
    const qx_cp_sink* sink = core->member_sink;
    if (name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Asked for the new object open: the member's handle becomes a pool
    // file's, handed back in the same slot.
    qx_cp_posix_created* created = qx_cp_posix_created_of(call);
    if (created != nullptr)
        created->handle = qx_g_handle_invalid_value;
    const auto hand_back = [&](std::uint32_t index) {
        if (created == nullptr || qx_cp_handle_is_null(created->handle))
            return;
        const vpcore_native_file made{&pool->native_volumes->entries[index], created->handle, type};
        created->handle = qx_g_handle_invalid_value;
        vpcore_pool_file* file = nullptr;
        // The object is made either way; without its pool file the caller opens it.
        if (qx_succeeded(vpcore_adopt_created(core, pool, parent, name, made, created->flags, &file)))
            created->handle = qx_cp_make_handle(file);
    };

    // The full path from the root, the parent's path and the name placement sees.
    std::string full;
    std::string parent_path;
    std::string leaf;
    qx_result r;
    if (parent != nullptr) {
        r = qx_vpcore_pool_dir_smart_revalidate(pool, sink, parent);
        if (qx_failed(r))
            return r;
        r = child_path(pool, parent->object_id, name, &full, &parent_path);
        if (qx_failed(r))
            return r;
        leaf = name;
    } else {
        r = split_path(name, &parent_path, &leaf);
        if (qx_failed(r)) {
            VPCORE_LOG_E("qx_get_parent_path_and_name_from_path() failed. Result is %_r (%_z)", &r, &r);
            return r;
        }
        full = without_leading_separators(name);
    }
    if ((parent_path.empty() && vpcore_member_identity_name(leaf)) || vpcore_pool_own_name(leaf))
        return qx_error(QX_CODE_ACCESS_DENIED);

    // Two creates of one new name must not both find it free and land on two
    // members. A create in the parent's own folder on the chosen member holds
    // the names read-locked and the parent's create lock: creates in other
    // folders go on beside it, renames wait. Any other create (a folder to
    // make on the member, no parent) holds the names write-locked: from the
    // existence check to the member's create no other create or rename runs.
    // Not the create's context for the look-ups: its own keys (link text,
    // attributes) are not theirs; names are referenced only.
    LookupContext lookup;
    const auto in_own_folder = [&]() -> std::optional<qx_result> {
        std::uint32_t index = 0;
        const auto made =
            create_in_own_folder(sink, pool, call, lookup.get(), parent, leaf.c_str(), type, &index);
        if (made && qx_succeeded(*made)) {
            ReadLock revalidation(pool->revalidation_lock);
            hand_back(index);
        }
        return made;
    };
    if (parent != nullptr) {
        r = lookup.make();
        if (qx_failed(r))
            return r;
        ReadLock names(pool->namespace_lock);
        std::lock_guard<std::mutex> same_folder(
            pool->create_locks[parent->object_id % pool->create_locks.size()]);
        if (const auto made = in_own_folder())
            return *made;
    }
    WriteLock names(pool->namespace_lock);

    QXGUID owner;
    // Under a parent the name is looked for where the parent is (a member
    // without the folder cannot hold the name).
    if (parent != nullptr) {
        if (const auto made = in_own_folder())
            return *made;
        r = vpcore_object_get_owner(core, pool, lookup.get(), parent, leaf.c_str(), &owner);
    } else {
        r = vpcore_object_get_owner(core, pool, nullptr, nullptr, full.c_str(), &owner);
    }
    if (qx_succeeded(r)) {
        VPCORE_LOG_D("vpcore_object_get_owner() succeeded.");
        return qx_error(QX_CODE_ALREADY_EXISTS);
    }
    // Only "on no member" lets the create go on; any other answer means the
    // members could not say, and a second copy must not be made blindly.
    if (!qx_is_code(r, QX_CODE_DOES_NOT_EXIST) && !qx_is_code(r, QX_CODE_ON_NO_MEMBER))
        return r;

    PoolFileGuard opened_parent(core, pool);
    vpcore_pool_file* place_parent = parent;
    if (parent == nullptr) {
        r = vpcore_strategy_manager_does_pool_strategies_require_parent(pool);
        if (qx_failed(r)) {
            VPCORE_LOG_E(
                "vpcore_strategy_manager_does_pool_strategies_require_parent() failed. Result is %_r (%_z)",
                &r, &r);
            return r;
        }
        if (qx_is_code(r, QX_CODE_YES)) {
            r = vpcore_open_internal(core, pool, nullptr, nullptr,
                                     parent_path.empty() ? nullptr : parent_path.c_str(),
                                     QX_CP_OPEN_READ_WRITE, opened_parent.out());
            if (qx_failed(r)) {
                VPCORE_LOG_E("Failed to open file with path '%s'. Result is %_r (%_z)", parent_path.c_str(),
                             &r, &r);
                return r;
            }
            place_parent = opened_parent.get();
        }
    }

    std::uint32_t index = 0;
    // The parent's own folder on the chosen member, when it has one there:
    // the object is made in it, without a walk from the member's root.
    qx_cp_handle in_folder = qx_g_handle_invalid_value;
    {
        ReadLock revalidation(pool->revalidation_lock);
        if (place_parent != nullptr && vpcore_pool_file_is_stale(place_parent))
            return qx_error(QX_CODE_STALE);
        r = vpcore_strategy_manager_get_file_distribution(sink, pool, place_parent, leaf.c_str(), &index);
        if (qx_failed(r)) {
            VPCORE_LOG_E("vpcore_strategy_manager_get_file_distribution failed. Result is %_r (%_z)", &r, &r);
            return r;
        }
        if (!pool->native_volumes || index >= pool->native_volumes->count())
            return qx_error(QX_CODE_VOLUME_NOT_FOUND);
        if (parent != nullptr) {
            for (const auto& nf : parent->native_files)
                if (nf.volume == &pool->native_volumes->entries[index] && nf.type == QX_CP_OBJECT_FOLDER)
                    in_folder = nf.handle;
        }
        if (!qx_cp_handle_is_null(in_folder)) {
            r = qx_cp_create(sink, pool->native_volumes->entries[index].volume, call, leaf.c_str(), type,
                             in_folder);
            // A folder gone from that member underneath is made again below.
            if (!qx_is_code(r, QX_CODE_STALE)) {
                if (qx_failed(r) && !qx_is_code(r, QX_CODE_ALREADY_EXISTS))
                    VPCORE_LOG_E("qx_cp_create() failed for object with path '%_s'. Result is %_r (%_z)",
                                 full.c_str(), &r, &r);
                if (qx_succeeded(r))
                    hand_back(index);
                return r;
            }
        }
    }
    r = create_object_by_full_path(pool, sink, pool->native_volumes->entries[index].volume, call,
                                   full.c_str(), type);
    if (qx_failed(r)) {
        VPCORE_LOG_E("create_object_by_full_name() failed! Result is %_r (%_z)", &r, &r);
        return r;
    }
    // The parent's folder was made (or made again) on that member just now:
    // the parent takes in the new copy, so its times move with the create.
    if (parent != nullptr) {
        const qx_result again = qx_vpcore_revalidate_pool_handle(pool, sink, parent, 1);
        if (qx_failed(again))
            VPCORE_LOG_W("qx_vpcore_revalidate_pool_handle() failed after the folder was made on another "
                         "member. Result is %_r (%_z)",
                         &again, &again);
    }
    ReadLock revalidation(pool->revalidation_lock);
    hand_back(index);
    return qx_success();
}

qx_result vpcore_create_stream(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call,
                               vpcore_pool_file* file, const qx_char* name, std::uint32_t type)
{
    const qx_cp_sink* sink = core->member_sink;
    // The places to try, in order: the object's members, or every member's root.
    std::vector<std::pair<qx_cp_volume_handle, qx_cp_handle>> places;
    ReadLock revalidation(pool->revalidation_lock);
    if (file != nullptr) {
        if (vpcore_pool_file_is_stale(file))
            return qx_error(QX_CODE_STALE);
        for (const auto& nf : file->native_files)
            places.emplace_back(nf.volume->volume, nf.handle);
    } else if (pool->native_volumes) {
        for (const auto& e : pool->native_volumes->entries)
            places.emplace_back(e.volume, qx_g_handle_invalid_value);
    }
    qx_result r = qx_success();
    for (const auto& [volume, parent] : places) {
        r = qx_cp_create(sink, volume, call, name, type, parent);
        if (qx_succeeded(r))
            return r;
    }
    if (qx_failed(r))
        VPCORE_LOG_E("qx_cp_create() failed to create stream objcet. Result is %_r (%_z)", &r, &r);
    return r;
}
