// Reading and building the pool descriptor. Every read is bounded by the
// descriptor's own size, so a short or lying block can never make the core
// read outside it.
#include "vpcore/vpcore_descriptor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "qx/qx_le.h"
#include "qx/qx_memory.h"
#include "vpcore_log.h"

namespace {

// A NUL-terminated text inside a fixed field: the text, or false when the
// field holds no NUL.
bool text_in_field(const std::uint8_t* field, std::size_t width, std::string_view* out)
{
    const void* nul = std::memchr(field, 0, width);
    if (nul == nullptr)
        return false;
    *out = std::string_view(reinterpret_cast<const char*>(field),
                            static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field));
    return true;
}

qx_result refuse(const char* what)
{
    qx_result r = qx_error(QX_CODE_INVALID_ARGUMENT);
    VPCORE_LOG_E("Pool descriptor refused: %s. Result is %_r (%_z)", what, &r, &r);
    return r;
}

// One member record at `start` (from the descriptor's start) within `limit`.
qx_result parse_member(std::span<const std::uint8_t> d, std::uint64_t start, std::size_t limit,
                       vpcore_member_record_view* m)
{
    using namespace talvek::vpcore::desc;
    if (start > limit || limit - start < kMemberFixed)
        return refuse("member record outside the descriptor");
    const std::uint8_t* rec = d.data() + start;
    std::memcpy(m->guid.bytes, rec + kMemberGuid, 16);
    if (!text_in_field(rec + kMemberPath, kMemberPathField, &m->mount_path))
        return refuse("member mount path without NUL");
    m->priority = qx_get_le32(rec + kMemberPriority);
    m->type = qx_get_le32(rec + kMemberType);
    m->flags = qx_get_le32(rec + kMemberFlags);
    m->soft_limit = qx_get_le32(rec + kMemberSoftLimit);
    const std::uint64_t length = qx_get_le32(rec + kMemberAffinityLength);
    // The record is 300 + L bytes and must lie inside the descriptor.
    if (limit - start - kMemberFixed < length)
        return refuse("member record outside the descriptor");
    const char* text = reinterpret_cast<const char*>(rec + kMemberAffinity);
    // Exactly L text bytes, then the NUL.
    if (text[length] != '\0' || std::memchr(text, 0, length) != nullptr) {
        qx_result r = qx_error(QX_CODE_INVALID_ARGUMENT);
        VPCORE_LOG_E("Affinity length is wrong. Result is %_r (%_z)", &r, &r);
        return r;
    }
    m->affinity = std::string_view(text, length);
    return qx_success();
}

} // namespace

qx_result vpcore_descriptor_parse(std::span<const std::uint8_t> d, vpcore_pool_descriptor_view* out)
{
    using namespace talvek::vpcore::desc;
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *out = vpcore_pool_descriptor_view{};
    if (d.size() < kTable + kTableSlots)
        return refuse("shorter than its fixed part");
    const std::uint32_t declared = qx_get_le32(d.data() + kSize);
    // The block's own size field bounds everything; it may not claim more
    // bytes than were handed over, nor fewer than its fixed part.
    if (declared > d.size() || declared < kTable + kTableSlots)
        return refuse("size field does not match the bytes given");
    const std::size_t limit = declared;

    vpcore_pool_descriptor_view v;
    v.declared_size = declared;
    std::memcpy(v.pool_guid.bytes, d.data() + kPoolGuid, 16);
    if (!text_in_field(d.data() + kName, kNameField, &v.name))
        return refuse("pool name without NUL");
    v.settings.strategy = qx_get_le32(d.data() + kSettings);
    v.settings.secondary_strategy = qx_get_le32(d.data() + kSettings + 4);
    v.settings.ambiguity_resolution = qx_get_le32(d.data() + kSettings + 8);
    v.settings.delete_all_ambiguous = qx_get_le32(d.data() + kSettings + 12);
    v.settings.rename_all_ambiguous = qx_get_le32(d.data() + kSettings + 16);
    v.force = qx_get_le32(d.data() + kForce);

    const std::uint64_t count = qx_get_le32(d.data() + kTable + kTableCount);
    const std::uint64_t table_room = limit - kTable;
    if ((table_room - kTableSlots) / 8 < count)
        return refuse("member count larger than the offset slots");
    // Records come after the slots they are named in.
    const std::uint64_t first_free = kTableSlots + 8 * count;
    // Record extents (start, end) and GUIDs, sorted below: records may not
    // share a byte, so the count is bounded by the size, and both checks stay
    // O(n log n) however many members a block claims.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    std::vector<QXGUID> guids;
    if (qx_result r = qx_guard_allocation([&] {
            v.members.resize(count);
            extents.reserve(count);
            guids.reserve(count);
        });
        qx_failed(r))
        return r;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t offset = qx_get_le64(d.data() + kTable + kTableSlots + 8 * i);
        if (offset < first_free || offset > table_room)
            return refuse("member offset outside the descriptor");
        qx_result r = parse_member(d, kTable + offset, limit, &v.members[i]);
        if (qx_failed(r))
            return r;
        extents.emplace_back(offset, offset + kMemberFixed + v.members[i].affinity.size());
        guids.push_back(v.members[i].guid);
    }
    std::sort(extents.begin(), extents.end());
    for (std::size_t i = 1; i < extents.size(); ++i)
        if (extents[i].first < extents[i - 1].second)
            return refuse("member records overlap");
    // The slots count every member of the pool, the records only those present.
    if (!extents.empty())
        v.left_out = std::uint32_t((extents.front().first - kTableSlots) / 8 - count);
    std::sort(guids.begin(), guids.end(), [](const QXGUID& a, const QXGUID& b) {
        return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
    });
    for (std::size_t i = 1; i < guids.size(); ++i)
        if (vpcore_guid_equal(guids[i - 1], guids[i]))
            return refuse("member listed twice");
    *out = std::move(v);
    return qx_success();
}

qx_result vpcore_descriptor_build(const vpcore_pool_outline& outline, std::vector<std::uint8_t>* out)
{
    using namespace talvek::vpcore::desc;
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::size_t n = outline.members.size() + outline.left_out;
    std::size_t size = kMinimumBuilt + (n >= 2 ? 8 * (n - 1) : 0) + kMemberFixed * outline.left_out;
    for (const auto& m : outline.members) {
        if (m.mount_path.size() >= kMemberPathField)
            return qx_error(QX_CODE_BUFFER_TOO_SMALL);
        size += kMemberFixed + m.affinity.size();
    }
    if (size > 0xFFFFFFFFu)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<std::uint8_t> d(size, 0);
    std::uint8_t* p = d.data();
    qx_put_le32(p + kSize, std::uint32_t(size));
    std::memcpy(p + kPoolGuid, outline.pool_guid.bytes, 16);
    std::memcpy(p + kName, outline.name.data(), std::min(outline.name.size(), kNameField - 1));
    qx_put_le32(p + kSettings, outline.settings.strategy);
    qx_put_le32(p + kSettings + 4, outline.settings.secondary_strategy);
    qx_put_le32(p + kSettings + 8, outline.settings.ambiguity_resolution);
    qx_put_le32(p + kSettings + 12, outline.settings.delete_all_ambiguous);
    qx_put_le32(p + kSettings + 16, outline.settings.rename_all_ambiguous);
    qx_put_le32(p + kForce, outline.force);
    qx_put_le32(p + kTable + kTableCount, std::uint32_t(outline.members.size()));
    std::uint64_t offset = kTableSlots + 8 * std::max<std::size_t>(n, 1);
    for (std::size_t i = 0; i < outline.members.size(); ++i) {
        const auto& m = outline.members[i];
        qx_put_le64(p + kTable + kTableSlots + 8 * i, offset);
        std::uint8_t* rec = p + kTable + offset;
        std::memcpy(rec + kMemberGuid, m.guid.bytes, 16);
        std::memcpy(rec + kMemberPath, m.mount_path.data(), m.mount_path.size());
        qx_put_le32(rec + kMemberPriority, m.priority);
        qx_put_le32(rec + kMemberType, m.type);
        qx_put_le32(rec + kMemberFlags, m.flags);
        qx_put_le32(rec + kMemberSoftLimit, m.soft_limit);
        qx_put_le32(rec + kMemberAffinityLength, std::uint32_t(m.affinity.size()));
        std::memcpy(rec + kMemberAffinity, m.affinity.data(), m.affinity.size());
        offset += kMemberFixed + m.affinity.size();
    }
    *out = std::move(d);
    return qx_success();
}
