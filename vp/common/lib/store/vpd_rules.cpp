// What a definition may hold: the one table the reader loads by and every
// setter checks against, so the store never saves a file it would refuse.
#include <vector>

#include "qx/qx_log.h"
#include "vplib/vp_pool_name.h"
#include "vplib/vp_store_internal.h"

namespace vpstore {

namespace {

// Checks numbers, names and whole pools against what a definition may hold. A number's bounds come
// from one table indexed by DefinitionNumber, and both ends are allowed. Names go through
// VP::PoolNameFaultOf, which PoolNameIsAllowed judges more loosely than NewPoolNameIsAllowed.
// PoolSettingsAreOk separates settings that make a pool unusable from those that can be mended. A
// refusal is logged where it is found, so callers need only pass the answer on.
struct NumberRule {
    const char* element;
    std::uint32_t min;
    std::uint32_t max;
};

// Indexed by DefinitionNumber.
constexpr NumberRule kNumbers[] = {
    {"STRATEGY", 1, 0xFFFFFFFFu},
    {"SECONDARY_STRATEGY", 0, 0xFFFFFFFFu},
    {"AMBIGUITY_RESOLUTION", 1, 0xFFFFFFFFu},
    {"PRIORITY", 1, 0xFFFFFFFFu},
    {"SOFT_LIMIT", 0, 100},
    {"OPTIMIZATION_LIMIT", 0, 100},
    {"AMBIGUITY_CHECK_STATUS", 1, 4},
};
// Catches a missing or extra row; the order of the rows must still be kept in step with the enum
// by hand.
static_assert(std::size(kNumbers) == static_cast<std::size_t>(DefinitionNumber::Count));

// Does no range check: Count itself would index past the last row.
const NumberRule& rule_of(DefinitionNumber which)
{
    return kNumbers[static_cast<std::size_t>(which)];
}

} // namespace

std::uint32_t DefinitionNumberMax(DefinitionNumber which)
{
    return rule_of(which).max;
}

bool DefinitionNumberIsAllowed(DefinitionNumber which, std::uint32_t value)
{
    const NumberRule& rule = rule_of(which);
    if (value >= rule.min && value <= rule.max)
        return true;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Value %u is not allowed in %s (%u..%u)", value, rule.element,
           rule.min, rule.max);
    return false;
}

// Refuses only an empty name or one with a control character. Other faults pass, so a pool already
// carrying such a name still gets through PoolSettingsAreOk.
bool PoolNameIsAllowed(std::string_view name)
{
    const VP::PoolNameFault fault = VP::PoolNameFaultOf(name);
    if (fault != VP::PoolNameFault::Empty && fault != VP::PoolNameFault::ControlCharacter)
        return true;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "%s", VP::PoolNameFaultText(fault));
    return false;
}

bool NewPoolNameIsAllowed(std::string_view name)
{
    const VP::PoolNameFault fault = VP::PoolNameFaultOf(name);
    if (fault == VP::PoolNameFault::None)
        return true;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "%s", VP::PoolNameFaultText(fault));
    return false;
}

// False means the pool cannot be used. True with *repair set means it can, but a colour is missing
// or the priorities are broken.
bool PoolSettingsAreOk(const PoolDef* pool, bool* repair)
{
    *repair = false;
    if (!pool->name) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Name of pool %_g is not set", pool->guid.bytes);
        return false;
    }
    if (!PoolNameIsAllowed(*pool->name))
        return false;
    if (pool->strategy == 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Strategy of pool %_g is not set", pool->guid.bytes);
        return false;
    }
    if (pool->strategy == VP_POOL_STRATEGY_FILE_TYPE && pool->secondary_strategy == 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Secondary strategy of pool %_g is not set", pool->guid.bytes);
        return false;
    }
    if (pool->ambiguity_resolution == 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Ambiguity resolution of pool %_g is not set",
               pool->guid.bytes);
        return false;
    }
    const std::size_t count = pool->members.size();
    std::vector<bool> seen(count + 1, false);
    for (const auto& m : pool->members) {
        if (m->type == 0) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Type of member %_g in pool %_g is not set", m->guid.bytes,
                   pool->guid.bytes);
            return false;
        }
        if (!m->colour)
            *repair = true;
        // N members have N slots to fill, so a duplicate or out-of-range priority must leave a
        // gap: 1, 1, 3 leaves 2 unseen, and 1, 2, 7 leaves 3.
        if (m->priority >= 1 && m->priority <= count)
            seen[m->priority] = true;
    }
    // The priorities must be exactly 1..N.
    for (std::size_t p = 1; p <= count; ++p)
        if (!seen[p]) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to find a member with priority %lu in pool %_g",
                   static_cast<std::uint64_t>(p), pool->guid.bytes);
            *repair = true;
            break;
        }
    return true;
}

// For the file type strategy the secondary must be non-zero; for others it is not looked at, and
// its range is not checked here.
bool StrategiesAreAllowed(std::uint32_t strategy, std::uint32_t secondary)
{
    if (!DefinitionNumberIsAllowed(DefinitionNumber::Strategy, strategy))
        return false;
    if (strategy == VP_POOL_STRATEGY_FILE_TYPE && secondary == 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The file type strategy needs a secondary strategy");
        return false;
    }
    return true;
}

} // namespace vpstore
