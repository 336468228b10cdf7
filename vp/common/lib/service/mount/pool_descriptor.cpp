// Building the pool descriptor of a loaded pool. The bytes are laid out by
// the pool core's builder, the one writer of that layout.
#include <cstring>
#include <string>
#include <vector>

#include "pool_mount_support_internal.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "store_hold.h"
#include "vpcore/vpcore_descriptor.h"
#include "vplib/vp_pool_descriptor.h"
#include "vplib/vp_service_contract.h" // member status
#include "vplib/vp_settings.h"

namespace {

using namespace talvek::vpcore::desc;

// Turns a loaded pool into one block of bytes: its settings and a record for each online member.
// The entry point vp_GetPoolTableFromPoolDef reads the pool's facts, then the members' stats, and
// hands both to pool_descriptor_of, which fills an outline, has the core's builder lay it out and
// copies the result into a zeroed allocation. The block's size is worked out apart from the
// outline and counts offline members too, by the same sum that vp_CalculateRequiredPoolTableSize
// makes on its own walk of the members. A StoreHold covers each of these reads of the store.
constexpr std::uint32_t kHarmonize = 1;
constexpr std::uint32_t kFillUp = 2;

using talvek::service::MemberFacts;
using talvek::service::StoreHold;

// An allocated text of the store as a string (empty for none).
template <class Get> qx_result text_of(Get get, std::string* out)
{
    // Starts as null, so a getter that fails without setting it leaves nothing to free. The
    // pointer is owned before the result is looked at, and a text set beside a failure is freed
    // too. An empty string alone doesn't tell "none" from "failed"; the returned result does.
    qx_char* raw = nullptr;
    const qx_result r = get(&raw);
    qx_memory_ptr<qx_char> owned(raw);
    out->assign(owned ? owned.get() : "");
    return r;
}

// The longest prefix of `name` of at most 259 bytes that ends on a UTF-8
// character boundary.
std::string cut_name(std::string name)
{
    // The test is "less than", so a name of 259 bytes stays whole and one of 260 is cut.
    if (name.size() < kNameField)
        return name;
    std::size_t end = kNameField - 1;
    // name[end] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), its
    // character began before the cut, so the cut moves back to that character's lead byte. With a
    // three-byte character at 257 to 259, end goes from 259 to 257 and the whole character is
    // dropped.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    name.resize(end);
    return name;
}

// Logs its own failure, so callers just pass the result on. Both size calculations go through it,
// which keeps their affinity lengths alike.
qx_result member_affinity(VP_MEMBER_HANDLE member, std::string* affinity)
{
    const qx_result r = text_of([&](qx_char** t) { return vpd_GetMemberAffinity(member, t); }, affinity);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the affinity of member %p Result is %_r (%_z)",
               static_cast<void*>(member), &r, &r);
    return r;
}

// The table's size before the members' own records.
std::uint64_t table_size_of(std::uint32_t members)
{
    // The minimum already covers a table of none or one; each further member adds 8 bytes, so
    // three members add 16. The test for two or more keeps members - 1 from wrapping at zero, and
    // 8ull makes the product 64 bits wide.
    return kMinimumBuilt + (members >= 2 ? 8ull * (members - 1) : 0);
}

// A member's record; its affinity is already read.
qx_result fill_info_for_member(VP_MEMBER_HANDLE member, std::string affinity, vpcore_member_outline* m)
{
    const void* who = member;
    qx_result r = vpd_GetMemberGUID(member, &m->guid);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the guid of member %p Result is %_r (%_z)", who,
               &r, &r);
        return r;
    }
    if (qx_failed(r = vpd_GetMemberPriority(member, &m->priority))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the priority of member %p Result is %_r (%_z)",
               who, &r, &r);
        return r;
    }
    if (qx_failed(r = vpd_GetMemberType(member, &m->type))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the type of member %p Result is %_r (%_z)", who,
               &r, &r);
        return r;
    }
    if (qx_failed(r = vpd_GetMemberSoftLimit(member, &m->soft_limit))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the soft limit of member %p Result is %_r (%_z)", who, &r, &r);
        return r;
    }
    m->affinity = std::move(affinity);
    qx_char* raw = nullptr;
    r = vpd_GetMemberMountPath(member, &raw);
    qx_memory_ptr<qx_char> path(raw);
    // Success with no path counts as "not online". This also keeps the assignment below from
    // building a string from a null pointer.
    if (qx_succeeded(r) && !path)
        r = qx_error(QX_CODE_NOT_ONLINE);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the mount path of member %p. Result is %_r (%_z)", who, &r, &r);
        return r;
    }
    m->mount_path = path.get();
    // The longest path taken is kMemberPathField - 1 bytes. Unlike the pool's name, a longer one
    // is refused and not cut, since a shortened path would name another place.
    if (m->mount_path.size() >= kMemberPathField) {
        r = qx_error(QX_CODE_BUFFER_TOO_SMALL);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to copy the member mount_path to the pool table Result is %_r (%_z)", &r, &r);
        return r;
    }
    std::int32_t releasing = 0;
    if (qx_failed(r = vpd_GetMemberBeingReleased(member, &releasing))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the 'being released' status of member %p Result is %_r (%_z)", who, &r, &r);
        return r;
    }
    // Assigned whole, not or-ed in: a member being released gets exactly this flag, any other gets
    // 0.
    m->flags = releasing != 0 ? VPCORE_MEMBER_FLAG_NO_NEW_FILES : 0;
    return qx_success();
}

// Fills everything in the outline but the members. The first failing read ends it with that error,
// leaving the outline partly filled, so the caller must drop it then.
qx_result pool_settings(const talvek::service::PoolFacts& facts, vpcore_pool_outline* outline)
{
    VP_POOL_HANDLE pool = facts.pool;
    const void* who = pool;
    outline->pool_guid = facts.guid;
    // The name was read along with the other facts; its result was kept there and is judged only
    // here, where the name is needed.
    qx_result r = facts.name_read;
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "vpd_GetPoolName() failed! Result is %_r (%_z)", &r, &r);
        return r;
    }
    outline->name = cut_name(facts.name);
    vpcore_pool_settings& s = outline->settings;
    if (qx_failed(r = vpd_GetPoolStrategy(pool, &s.strategy))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the strategy of pool %p Result is %_r (%_z)",
               who, &r, &r);
        return r;
    }
    if (qx_failed(r = vpd_GetPoolSecondaryStrategy(pool, &s.secondary_strategy))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the secondary strategy of pool %p Result is %_r (%_z)", who, &r, &r);
        return r;
    }
    // Replaces the secondary strategy just read, so it has to come after that read. Only the
    // outline changes; the store keeps its own value.
    if (s.strategy == kHarmonize && VP::GetHarmonizeRootCreationPolicySetting())
        s.secondary_strategy = kFillUp;
    s.ambiguity_resolution = VP::GetAmbiguityResolutionSetting();
    s.delete_all_ambiguous = VP::GetDeleteAllAmbiguousFilesSetting() ? 1 : 0;
    s.rename_all_ambiguous = VP::GetRenameAllAmbiguousFilesSetting() ? 1 : 0;
    outline->force = 0;
    return qx_success();
}

} // namespace

// Sums the size from the store alone, without member status or mount paths, so it also answers for
// a pool whose members are offline. A null `size` is allowed and leaves just the check that the
// members can be read.
qx_result vp_CalculateRequiredPoolTableSize(VP_POOL_HANDLE pool, std::uint64_t* size)
{
    StoreHold hold;
    std::uint32_t n = 0;
    qx_result r = vpd_GetNumberOfMembers(pool, &n);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get the number of members in pool %p Result is %_r (%_z)", static_cast<void*>(pool),
               &r, &r);
        return r;
    }
    std::uint64_t total = table_size_of(n);
    // The handle is both cursor and result: it goes in as null for the first member, then as the
    // last one returned, and null coming back ends the walk.
    VP_MEMBER_HANDLE member = nullptr;
    for (;;) {
        if (qx_failed(r = vpd_GetMember(pool, &member))) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to iterate the members of the pool Result is %_r (%_z)", &r, &r);
            return r;
        }
        if (member == nullptr)
            break;
        std::string affinity;
        if (qx_failed(r = member_affinity(member, &affinity)))
            return r;
        total += kMemberFixed + affinity.size();
    }
    if (size != nullptr)
        *size = total;
    return qx_success();
}

// The 16 bytes grow by 8 for each member after the first, the same step as in table_size_of: a
// count of 0 or 1 gives 16, a count of 3 gives 32. The offset of the table itself, kTable, is not
// added to the result.
std::uint64_t vp_GetOffsetOfFirstNativeVolumeInVolumeTable(const std::uint8_t* descriptor)
{
    const std::uint32_t count = qx_get_le32(descriptor + kTable + kTableCount);
    return count < 2 ? 16 : 16 + 8ull * (count - 1);
}

// Checks its arguments before touching the store, and clears the output so that a later failure
// leaves it null.
qx_result vp_GetPoolTableFromPoolDef(void* context, VP_POOL_HANDLE pool, std::uint8_t** table)
{
    if (pool == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Invalid pool handle");
        return qx_error(QX_CODE_INVALID_HANDLE);
    }
    if (table == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as an output for the pool table");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    *table = nullptr;
    StoreHold hold; // members, records and statuses from one state
    talvek::service::PoolFacts facts;
    qx_result r = talvek::service::read_pool_facts(pool, true, &facts);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the guid of pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    // Returns nothing to test here: each member carries its own outcome in stats_read, which
    // pool_descriptor_of checks member by member.
    talvek::service::read_member_stats(context, &facts.members, false);
    return talvek::service::pool_descriptor_of(facts, table);
}

// Needs facts whose member stats have been read, for a member without a status fails the whole
// call. On success the caller owns the block in `table`; on failure after the argument check it is
// null.
qx_result talvek::service::pool_descriptor_of(const PoolFacts& facts, std::uint8_t** table)
{
    if (table == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *table = nullptr;
    VP_POOL_HANDLE pool = facts.pool;
    qx_result r = facts.members_read;
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to iterate the members of the pool Result is %_r (%_z)", &r, &r);
        return r;
    }
    StoreHold hold; // the records from one state
    vpcore_pool_outline outline;
    if (qx_failed(r = pool_settings(facts, &outline)))
        return r;
    // The size counts the members left out with their affinities too.
    std::uint64_t size = table_size_of(static_cast<std::uint32_t>(facts.members.size()));
    r = qx_guard_allocation([&]() -> qx_result {
        for (const MemberFacts& m : facts.members) {
            // A member of unknown status can't be put down as online or left out, so it ends the
            // build instead of being skipped.
            if (!m.has_status()) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to get the status of member %p Result is %_r (%_z)",
                       static_cast<void*>(m.handle), &m.stats_read, &m.stats_read);
                return m.stats_read;
            }
            std::string affinity;
            qx_result step = member_affinity(m.handle, &affinity);
            if (qx_failed(step))
                return step;
            // Added before the status test, so offline members count. With three members, one of
            // them offline, the size has 16 bytes for the count and three times kMemberFixed plus
            // all three affinities, while the outline gets two records and left_out is 1.
            size += kMemberFixed + affinity.size();
            if (m.status != VP_MEMBER_ONLINE) {
                ++outline.left_out;
                continue;
            }
            vpcore_member_outline record;
            // The affinity is moved away here, so its length must have been added to the size
            // before.
            if (qx_failed(step = fill_info_for_member(m.handle, std::move(affinity), &record))) {
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                       "Unable to fill the properties of member %p Result is %_r (%_z)",
                       static_cast<void*>(m.handle), &step, &step);
                return step;
            }
            outline.members.push_back(std::move(record));
        }
        return qx_success();
    });
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Error getting members stats from pool %p Result is %_r (%_z)",
               static_cast<void*>(pool), &r, &r);
        return r;
    }
    std::vector<std::uint8_t> bytes;
    r = qx_guard_allocation([&] { return vpcore_descriptor_build(outline, &bytes); });
    if (qx_failed(r))
        return r;
    // The copy below needs room for all built bytes, and the size field holds only 32 bits. A size
    // that breaks either bound is refused before anything is allocated.
    if (size < bytes.size() || size > 0xFFFFFFFFu)
        return qx_error(QX_CODE_UNEXPECTED);
    void* memory = nullptr;
    if (qx_failed(r = qx_memory_allocate(&memory, size))) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to allocate the pool table Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    auto* out = static_cast<std::uint8_t*>(memory);
    // The built bytes may be fewer than the size, as when members were left out; zeroing first
    // gives that tail a defined content.
    std::memset(out, 0, size);
    std::memcpy(out, bytes.data(), bytes.size());
    // Must follow the copy, which brings the builder's own bytes at this place. The field then
    // tells the size of the whole block, tail included.
    qx_put_le32(out + kSize, static_cast<std::uint32_t>(size));
    *table = out;
    return qx_success();
}
