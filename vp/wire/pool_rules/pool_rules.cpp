// The pool's member order, its visible copy and its reserved root names.
#include "pool_rules/vp_pool_rules.h"

#include <algorithm>
#include <numeric>

#include "qx/qx_qsort.h"
#include "qx/qx_string.h"

namespace talvek::pool_rules {
namespace {

struct Ranked {
    std::uint32_t priority;
    std::size_t position;
};

int by_priority(const void* a, const void* b)
{
    const auto* x = static_cast<const Ranked*>(a);
    const auto* y = static_cast<const Ranked*>(b);
    // The difference as a signed 32-bit number, as the service's order expects.
    return static_cast<std::int32_t>(x->priority - y->priority);
}

} // namespace

std::vector<std::size_t> member_order(std::span<const std::uint32_t> priorities)
{
    std::vector<Ranked> ranked;
    ranked.reserve(priorities.size());
    for (std::size_t i = 0; i < priorities.size(); ++i)
        ranked.push_back({priorities[i], i});
    if (!ranked.empty())
        qx_qsort(ranked.data(), ranked.size(), sizeof(Ranked), by_priority);
    std::vector<std::size_t> order;
    order.reserve(ranked.size());
    for (const Ranked& r : ranked)
        order.push_back(r.position);
    return order;
}

bool VisibleCopy::offer(std::uint32_t index, bool folder, std::uint32_t change_time)
{
    if (final_ || !known_rule())
        return true;
    if (rule_ == kShowFirst || folder) {
        chosen_ = index;
        folder_ = folder;
        final_ = true;
        return true;
    }
    // Strictly later wins, so equal times keep the earlier copy; a time of 0
    // is a real time.
    if (!chosen_ || change_time > best_time_) {
        chosen_ = index;
        best_time_ = change_time;
    }
    return false;
}

std::optional<std::size_t> visible_copy(std::span<const Copy> copies, std::uint32_t rule)
{
    VisibleCopy choice(rule);
    if (!choice.known_rule())
        return std::nullopt;
    std::vector<std::size_t> in_order(copies.size());
    std::iota(in_order.begin(), in_order.end(), std::size_t{0});
    std::stable_sort(in_order.begin(), in_order.end(),
                     [&](std::size_t a, std::size_t b) { return copies[a].place < copies[b].place; });
    for (std::size_t k : in_order)
        if (choice.offer(static_cast<std::uint32_t>(k), copies[k].folder, copies[k].change_time))
            break;
    return choice.chosen();
}

bool reserved_at_root(std::string_view name)
{
    for (std::string_view own : {".VolumeGUID.vpg", ".Spotlight-V100_Talvek", ".VolumeIcon.icns"})
        if (qx_ascii_equal_i(name, own))
            return true;
    return false;
}

} // namespace talvek::pool_rules
