// Category masks, their defaults and names, and the level letters.
#include <strings.h>

#include "log_internal.h"

// Keeps one atomic mask of level bits per log category, with the default masks, category names and
// level letters. The starting values here repeat the defaults of kCategories, so the two must be
// edited together. qx_log_set_level also recomputes g_formatting_mode, which qx_log_va reads to
// choose a layout. The atomics are relaxed: a change reaches other threads but orders no other
// data.
std::atomic<std::uint32_t> qx_g_log_levels[QX_LOG_CATEGORY_COUNT] = {3, 3, 7, 3, 3, 1, 1, 3, 0, 3, 3, 3, 3, 7,
                                                                     7, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

namespace talvek::qx::logging {

std::atomic<int> g_formatting_mode{0};
std::atomic<std::uint32_t> g_min_profile_msec{0};

namespace {

struct CategoryRow {
    const char* name;
    std::uint32_t number;
    std::uint32_t default_mask;
};

// In the order the names are looked up.
constexpr CategoryRow kCategories[] = {
    {"main", 2, 7},      {"messaging", 3, 3},      {"cache", 4, 3},          {"printf", 5, 1},
    {"sync", 6, 1},      {"settings", 7, 3},       {"socket", 8, 0},         {"block_device", 9, 3},
    {"rpclib", 10, 3},   {"dp_net_client", 11, 3}, {"dp_net_server", 12, 3}, {"vplib", 13, 7},
    {"vpoptlib", 14, 7}, {"rpc", 15, 3},           {"devctl", 16, 3},        {"devopen", 17, 3},
    {"devpnp", 18, 3},   {"volumes", 19, 3},       {"ldm", 20, 3},           {"dm_balance", 21, 3},
    {"sancfg", 22, 3},   {"install", 23, 3},       {"sleep", 24, 3},         {"lpc", 25, 3},
    {"vfs2cp", 26, 3},   {"other", 1, 3},
};

// Indexed by the level value itself: 0 is F, 1 E, 2 W, 4 I, 8 D and 16 C. The gaps are values that
// are not a single bit.
constexpr char kLetters[] = "FEW?I???D???????C";

} // namespace

char level_letter(std::uint32_t level)
{
    // Levels with the user or exit bit (0x4001, 0x8010) are far beyond the table.
    return level < sizeof(kLetters) - 1 ? kLetters[level] : '?';
}

std::uint32_t default_mask(std::uint32_t category)
{
    for (const auto& row : kCategories)
        if (row.number == category)
            return row.default_mask;
    // Category 0 has no row in the table, so it gets this mask.
    return 3;
}

std::uint32_t category_by_name(const char* name)
{
    for (const auto& row : kCategories)
        if (strcasecmp(row.name, name) == 0)
            return row.number;
    return 0;
}

// Stores the masks only; g_formatting_mode keeps its old value until recompute_formatting_mode
// runs.
void set_default_masks()
{
    for (std::uint32_t c = 0; c < QX_LOG_CATEGORY_COUNT; ++c)
        qx_g_log_levels[c].store(default_mask(c), std::memory_order_relaxed);
}

void recompute_formatting_mode()
{
    // One tracing category is enough to switch the layout for the others too. The loop starts at 1
    // because raw lines of category 0 have no layout.
    int mode = 0;
    for (std::uint32_t c = 1; c < QX_LOG_CATEGORY_COUNT; ++c)
        if (qx_g_log_levels[c].load(std::memory_order_relaxed) & QX_LOG_CALL)
            mode = 2;
    g_formatting_mode.store(mode, std::memory_order_relaxed);
}

} // namespace talvek::qx::logging

qx_result qx_log_set_level(std::uint32_t category, std::uint32_t mask)
{
    if (category >= QX_LOG_CATEGORY_COUNT)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Replaces the whole mask rather than adding to it: 7 sets the bits of levels 1, 2 and 4 and
    // clears the rest.
    qx_g_log_levels[category].store(mask, std::memory_order_relaxed);
    talvek::qx::logging::recompute_formatting_mode();
    return qx_success();
}

qx_result qx_log_set_min_profile_msec(std::uint32_t milliseconds)
{
    talvek::qx::logging::g_min_profile_msec.store(milliseconds, std::memory_order_relaxed);
    return qx_success();
}
