// The strategy manager: feeds the placement decision from a pool's native
// volume table, the parent folder's native files and the members' volume
// attributes (read fresh for every decision).
#include <new>
#include <vector>

#include "cp/qx_cp_records.h"
#include "qx/qx_memory.h"
#include "vpcore_log.h"
#include "vpcore_native_volumes.h"
#include "vpcore_placement.h"
#include "vpcore_pool.h"

namespace {

struct Facts {
    std::vector<vpcore_member_facts> members;
    std::vector<std::uint32_t> parent_members;
};

Facts facts_of(const vpcore_pool_volume* pool, const vpcore_pool_file* parent)
{
    // Row i of members describes entries[i], so a position means the same member in both lists and
    // in parent_members. With three entries and a parent whose native files lie on the third and
    // then the first, parent_members becomes {2, 0}.
    Facts f;
    const auto& entries = pool->native_volumes->entries;
    f.members.reserve(entries.size());
    for (const auto& e : entries)
        f.members.push_back({e.flags, e.soft_limit, e.affinity});
    if (parent != nullptr) {
        for (const auto& nf : parent->native_files) {
            // A native file's volume is matched by address, so the pointer must lead into this
            // very table; an equal copy elsewhere would not match. A file without a match still
            // adds its marker, which keeps one element per native file.
            std::uint32_t index = VPCORE_PLACEMENT_NOT_IN_TABLE;
            for (std::uint32_t i = 0; i < entries.size(); ++i)
                if (&entries[i] == nf.volume)
                    index = i;
            f.parent_members.push_back(index);
        }
    }
    return f;
}

// The returned callable keeps the bare sink and pool pointers, so it must not be used after either
// is gone. Space is read when the callable is invoked, not when it is made.
vpcore_space_query space_of(const qx_cp_sink* sink, vpcore_pool_volume* pool)
{
    return [sink, pool](std::uint32_t index, std::uint64_t* total, std::uint64_t* free) {
        return vpcore_member_space(sink, pool, index, total, free);
    };
}

template <class Place>
qx_result distribute(const qx_cp_sink* sink, vpcore_pool_volume* pool, const vpcore_pool_file* parent,
                     const qx_char* name, std::uint32_t* index, Place place)
{
    if (!pool->native_volumes || pool->native_volumes->count() == 0)
        return qx_error(QX_CODE_VOLUME_NOT_FOUND);
    // Filling the vectors can throw when memory runs out, so gathering the facts and placing both
    // run inside the guard. The facts are a local of the lambda and stay alive until place
    // returns.
    return qx_guard_allocation([&] {
        const Facts facts = facts_of(pool, parent);
        vpcore_placement_request request;
        request.strategy = pool->settings.strategy;
        request.secondary_strategy = pool->settings.secondary_strategy;
        request.members = facts.members;
        // A null parent counts as not being the root and leaves parent_members empty.
        request.parent_is_root = parent != nullptr && (parent->flags & VPCORE_POOL_FILE_ROOT) != 0;
        request.parent_members = facts.parent_members;
        // Folder placement passes a null name, and a string_view must not be built from a null
        // pointer, so null becomes an empty view.
        request.name = name == nullptr ? std::string_view{} : std::string_view(name);
        return place(request, space_of(sink, pool), index);
    });
}

} // namespace

qx_result vpcore_strategy_manager_get_file_distribution(const qx_cp_sink* sink, vpcore_pool_volume* pool,
                                                        const vpcore_pool_file* parent, const qx_char* name,
                                                        std::uint32_t* index)
{
    return distribute(sink, pool, parent, name, index, vpcore_place_file);
}

qx_result vpcore_strategy_manager_get_folder_distribution(const qx_cp_sink* sink, vpcore_pool_volume* pool,
                                                          const vpcore_pool_file* parent,
                                                          std::uint32_t* index)
{
    return distribute(sink, pool, parent, nullptr, index, vpcore_place_folder);
}

// The answer is the code of a successful result: yes and no both succeed, so a caller has to
// compare the code after ruling out failure. An unknown strategy is the failing case.
qx_result vpcore_strategy_manager_does_strategy_require_parent(std::uint32_t strategy)
{
    switch (strategy) {
    case VPCORE_STRATEGY_HARMONIZE:
    case VPCORE_STRATEGY_AFFINITY:
        return qx_success(QX_CODE_YES);
    case VPCORE_STRATEGY_SEQUENTIAL:
    case VPCORE_STRATEGY_NEARLINE:
        return qx_success(QX_CODE_NO);
    default:
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
}

qx_result vpcore_strategy_manager_does_pool_strategies_require_parent(const vpcore_pool_volume* pool)
{
    qx_result r = vpcore_strategy_manager_does_strategy_require_parent(pool->settings.strategy);
    if (qx_failed(r))
        VPCORE_LOG_E("vp_strategy_manager_does_strategy_require_parent() failed. Result is %_r (%_z)", &r,
                     &r);
    return r;
}
