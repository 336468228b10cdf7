// The placement decision: harmonize, sequential fill-up (and near-line, which
// places the same way), and file-type affinity with its fallbacks.
#include "vpcore_placement.h"

#include <optional>
#include <vector>

#include "cp/cp_path.h"
#include "qx/qx_string.h"
#include "vpcore_log.h"

namespace {

// Only the lowest bit of flags matters here; a member with it set is skipped by the scans below,
// which never ask for its space figures.
bool no_new_files(const vpcore_member_facts& m)
{
    return (m.flags & 0x1u) != 0;
}

// One decision: the request plus the space figures read so far (each member
// is asked at most once per decision).
class Decision {
  public:
    Decision(const vpcore_placement_request& request, const vpcore_space_query& space)
        : request_(request), space_(space), figures_(request.members.size())
    {
    }

    // The index goes straight into the figures table without a range check, so callers must pass a
    // position below the member count. On failure the output is left untouched.
    qx_result fill(std::uint32_t index, std::uint32_t* fill)
    {
        std::uint64_t total = 0, free = 0;
        qx_result r = figures(index, &total, &free);
        if (qx_failed(r))
            return r;
        *fill = vpcore_fill_percentage(total, free);
        return r;
    }

    // The limit itself still counts as usable: with a soft limit of 80, a fill of 80 passes and 81
    // does not.
    bool usable(std::uint32_t index, std::uint32_t fill) const
    {
        const auto& m = request_.members[index];
        return !no_new_files(m) && fill <= m.soft_limit;
    }

    // Every member open to new files is queried, and one failed query fails the whole scan. Soft
    // limits play no part, so the result can serve as a fallback when all members are above
    // theirs.
    qx_result most_free(std::uint32_t* index)
    {
        std::uint32_t best = 0;
        std::uint64_t best_free = 0;
        for (std::uint32_t i = 0; i < request_.members.size(); ++i) {
            if (no_new_files(request_.members[i]))
                continue;
            std::uint64_t total = 0, free = 0;
            qx_result r = figures(i, &total, &free);
            if (qx_failed(r)) {
                VPCORE_LOG_E("get_volume_with_most_free_space failed! Result is %_r (%_z)", &r, &r);
                return r;
            }
            // The strict comparison lets the earlier member win a tie. If no open member reports
            // free space, the result stays at 0, which is a valid index because place() turns away
            // an empty table.
            if (free > best_free) {
                best_free = free;
                best = i;
            }
        }
        *index = best;
        return qx_success();
    }

    // The first usable member in table order, if any.
    qx_result first_usable(std::optional<std::uint32_t>* found)
    {
        for (std::uint32_t i = 0; i < request_.members.size(); ++i) {
            if (no_new_files(request_.members[i]))
                continue;
            std::uint32_t f = 0;
            qx_result r = fill(i, &f);
            if (qx_failed(r)) {
                VPCORE_LOG_E("get_volume_fill_level failed! Result is %_r (%_z)", &r, &r);
                return r;
            }
            if (f <= request_.members[i].soft_limit) {
                *found = i;
                return qx_success();
            }
        }
        // Finding nothing is still success; the empty optional tells the caller to use its own
        // fallback.
        found->reset();
        return qx_success();
    }

    // Fills members in table order and overflows to the one with the most free space. The fallback
    // is worked out first, so the figures are already cached when first_usable() runs and no
    // second query is made.
    qx_result sequential(std::uint32_t* index)
    {
        std::uint32_t fallback = 0;
        qx_result r = most_free(&fallback);
        if (qx_failed(r))
            return r;
        std::optional<std::uint32_t> found;
        r = first_usable(&found);
        if (qx_failed(r))
            return r;
        *index = found.value_or(fallback);
        return qx_success();
    }

    // Tries the root rule, then the parent's members, then any usable member, then the fallback.
    // The flag switches off the root rule, so a call from affinity() goes on to the parent's
    // members even for a file in the root.
    qx_result harmonize(bool flag, std::uint32_t* index)
    {
        std::uint32_t fallback = 0;
        qx_result r = most_free(&fallback);
        if (qx_failed(r))
            return r;
        // New files in the root go to the member with the most room.
        if (request_.parent_is_root && !flag) {
            *index = fallback;
            return qx_success();
        }
        // Keep the file with its folder.
        for (std::uint32_t i : request_.parent_members) {
            // An unknown or out-of-range parent member ends the decision with an error, even if a
            // later entry would be usable. The check must come before fill(), which indexes
            // without one.
            if (i == VPCORE_PLACEMENT_NOT_IN_TABLE || i >= request_.members.size()) {
                r = qx_error(QX_CODE_VOLUME_NOT_FOUND);
                VPCORE_LOG_E("get_volume_index() failed! Result is %_r (%_z)", &r, &r);
                return r;
            }
            // The fill is read before the flag is looked at, so a parent member closed to new
            // files is queried too, and a failure there ends the decision.
            std::uint32_t f = 0;
            r = fill(i, &f);
            if (qx_failed(r)) {
                VPCORE_LOG_E("get_volume_fill_level failed! Result is %_r (%_z)", &r, &r);
                return r;
            }
            if (usable(i, f)) {
                *index = i;
                return qx_success();
            }
        }
        std::optional<std::uint32_t> found;
        r = first_usable(&found);
        if (qx_failed(r))
            return r;
        *index = found.value_or(fallback);
        return qx_success();
    }

    // Takes the first matching member that is open and within its soft limit. Failing that, the
    // secondary strategy decides between sequential placement and the steps ending in harmonize().
    qx_result affinity(std::uint32_t* index)
    {
        bool matched = false;
        for (std::uint32_t i = 0; i < request_.members.size(); ++i) {
            const auto& m = request_.members[i];
            if (!has_affinity(m.affinity, request_.name))
                continue;
            // Set before the flag and fill checks, so a match on a closed or full member still
            // counts below.
            matched = true;
            if (no_new_files(m))
                continue;
            std::uint32_t f = 0;
            qx_result r = fill(i, &f);
            if (qx_failed(r)) {
                VPCORE_LOG_E("get_volume_fill_level failed! Result is %_r (%_z)", &r, &r);
                return r;
            }
            if (f <= m.soft_limit) {
                *index = i;
                return qx_success();
            }
        }
        if (request_.secondary_strategy == VPCORE_STRATEGY_SEQUENTIAL)
            return sequential(index);
        // A type that has its own members, none of them usable, goes to the first open member with
        // no affinity list. A type that matched nowhere skips this step.
        if (matched) {
            for (std::uint32_t i = 0; i < request_.members.size(); ++i) {
                if (request_.members[i].affinity.empty() && !no_new_files(request_.members[i])) {
                    *index = i;
                    return qx_success();
                }
            }
        }
        return harmonize(true, index);
    }

  private:
    struct Figures {
        bool known = false;
        std::uint64_t total = 0;
        std::uint64_t free = 0;
    };

    qx_result figures(std::uint32_t index, std::uint64_t* total, std::uint64_t* free)
    {
        auto& f = figures_[index];
        if (!f.known) {
            qx_result r = space_(index, &f.total, &f.free);
            if (qx_failed(r))
                return r;
            // Set only after a successful query, so figures from a failed call are never served
            // from the cache.
            f.known = true;
        }
        *total = f.total;
        *free = f.free;
        return qx_success();
    }

    // Both are held by reference, so the request and the query must outlive the Decision; place()
    // keeps it as a local for that reason.
    const vpcore_placement_request& request_;
    const vpcore_space_query& space_;
    std::vector<Figures> figures_;
};

} // namespace

std::uint32_t vpcore_fill_percentage(std::uint64_t total, std::uint64_t free)
{
    // A member that reports no capacity cannot take a file.
    if (total == 0)
        return VPCORE_FILL_FULL;
    if (free >= total)
        return 0;
    // The product is formed in 128 bits because free * 100 can overflow 64 bits on very large
    // volumes. The free share is rounded down, so the fill rounds up: total 1000 and free 255 give
    // a share of 25 and a fill of 75.
    const auto free_share = static_cast<std::uint64_t>((static_cast<unsigned __int128>(free) * 100) / total);
    return static_cast<std::uint32_t>(100 - free_share);
}

bool has_affinity(std::string_view affinity, std::string_view name)
{
    if (affinity.empty())
        return false;
    const auto dot = name.rfind('.');
    // Names without a dot or ending in one have no extension. A name that starts with its only dot
    // counts as all extension.
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return false;
    // The dot stays in the extension, so list entries must carry it too, as in ".jpg .png".
    const std::string_view extension = name.substr(dot);
    // A separator after the last dot means the dot belongs to a folder name, not to the file.
    if (extension.find(QX_CP_PATH_SEPARATOR) != std::string_view::npos)
        return false;
    // With ".jpg .png" and "a.png", the first pass compares ".jpg" and moves start to 5; the
    // second finds no space, so end is clamped to 9 and ".png" matches. Doubled spaces yield empty
    // entries, which cannot equal an extension of at least two characters.
    for (std::size_t start = 0; start <= affinity.size();) {
        const auto end = std::min(affinity.find(' ', start), affinity.size());
        if (qx_ascii_equal_i(affinity.substr(start, end - start), extension))
            return true;
        start = end + 1;
    }
    return false;
}

namespace {

// Files and folders follow the same rules but one: folders have no name
// extension to match, so the affinity strategy places them in sequence.
qx_result place(const vpcore_placement_request& request, const vpcore_space_query& space, bool folder,
                std::uint32_t* index)
{
    if (request.members.empty())
        return qx_error(QX_CODE_VOLUME_NOT_FOUND);
    Decision d(request, space);
    std::uint32_t chosen = 0;
    qx_result r;
    switch (request.strategy) {
    case VPCORE_STRATEGY_HARMONIZE:
        r = d.harmonize(false, &chosen);
        break;
    case VPCORE_STRATEGY_AFFINITY:
        r = folder ? d.sequential(&chosen) : d.affinity(&chosen);
        break;
    case VPCORE_STRATEGY_SEQUENTIAL:
    case VPCORE_STRATEGY_NEARLINE:
        r = d.sequential(&chosen);
        break;
    default:
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // The caller's index is written only on success.
    if (qx_succeeded(r))
        *index = chosen;
    return r;
}

} // namespace

qx_result vpcore_place_file(const vpcore_placement_request& request, const vpcore_space_query& space,
                            std::uint32_t* index)
{
    return place(request, space, false, index);
}

qx_result vpcore_place_folder(const vpcore_placement_request& request, const vpcore_space_query& space,
                              std::uint32_t* index)
{
    return place(request, space, true, index);
}
