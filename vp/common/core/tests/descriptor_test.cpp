// The pool descriptor reader: what the service builds is read back field for
// field, and every way a block can lie about its own bytes is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ids_and_paths.h"
#include "vpcore/vpcore_descriptor.h"

namespace {

using talvek::vpcore::test::seeded_guid;

void put_u32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        d[at + i] = std::uint8_t(v >> (8 * i));
}

void put_u64(std::vector<std::uint8_t>& d, std::size_t at, std::uint64_t v)
{
    put_u32(d, at, std::uint32_t(v));
    put_u32(d, at + 4, std::uint32_t(v >> 32));
}

std::uint64_t get_u64(const std::vector<std::uint8_t>& d, std::size_t at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | d[at + i];
    return v;
}

vpcore_pool_outline two_member_pool()
{
    vpcore_pool_outline s;
    s.pool_guid = seeded_guid(0x10);
    s.name = "Media";
    s.settings = {3, 2, VPCORE_AMBIGUITY_SHOW_LATEST, 1, 0};
    s.force = 1;
    s.members.push_back({seeded_guid(0x40), "/mnt/a", 2, 1, 0, 90, ".mov .mp4 .m"});
    s.members.push_back({seeded_guid(0x80), "/mnt/b", 1, 2, VPCORE_MEMBER_FLAG_NO_NEW_FILES, 75, ""});
    return s;
}

std::vector<std::uint8_t> built(const vpcore_pool_outline& s)
{
    std::vector<std::uint8_t> d;
    EXPECT_FALSE(qx_failed(vpcore_descriptor_build(s, &d)));
    return d;
}

// Offsets of the first and second record from the descriptor start.
constexpr std::size_t kTable = talvek::vpcore::desc::kTable;
std::size_t record_at(const std::vector<std::uint8_t>& d, std::size_t i)
{
    return kTable + get_u64(d, kTable + 8 + 8 * i);
}

TEST(PoolDescriptor, ReadsBackEveryFieldTheServiceWrites)
{
    const auto outline = two_member_pool();
    const auto d = built(outline);
    // 320 + 8 for the second slot + 300 + 12 + 300 + 0.
    ASSERT_EQ(d.size(), 940u);
    // The record with an 11-byte-or-longer affinity ends its text with a NUL
    // right after it, and the next record follows at 300 + L.
    EXPECT_EQ(record_at(d, 0), kTable + 24);
    EXPECT_EQ(record_at(d, 1), record_at(d, 0) + 312);
    EXPECT_EQ(d[record_at(d, 0) + 296 + 12], 0);

    vpcore_pool_descriptor_view v;
    ASSERT_FALSE(qx_failed(vpcore_descriptor_parse(d, &v)));
    EXPECT_EQ(v.declared_size, 940u);
    EXPECT_TRUE(vpcore_guid_equal(v.pool_guid, outline.pool_guid));
    EXPECT_EQ(v.name, "Media");
    EXPECT_EQ(v.settings, outline.settings);
    EXPECT_EQ(v.force, 1u);
    ASSERT_EQ(v.members.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& want = outline.members[i];
        const auto& got = v.members[i];
        EXPECT_TRUE(vpcore_guid_equal(got.guid, want.guid));
        EXPECT_EQ(got.mount_path, want.mount_path);
        EXPECT_EQ(got.priority, want.priority);
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.flags, want.flags);
        EXPECT_EQ(got.soft_limit, want.soft_limit);
        EXPECT_EQ(got.affinity, want.affinity);
    }
}

TEST(PoolDescriptor, LayoutEdgesTheServiceProduces)
{
    // No members: 320 bytes, count 0, one unused slot.
    vpcore_pool_outline empty;
    empty.name = std::string(300, 'n'); // cut to 259 bytes and a NUL
    auto d = built(empty);
    EXPECT_EQ(d.size(), 320u);
    vpcore_pool_descriptor_view v;
    ASSERT_FALSE(qx_failed(vpcore_descriptor_parse(d, &v)));
    EXPECT_TRUE(v.members.empty());
    EXPECT_EQ(v.name, std::string(259, 'n'));

    // One member left out (offline): count 2, three slots, and the size still
    // counts the third member's 300 bytes.
    auto outline = two_member_pool();
    outline.left_out = 1;
    d = built(outline);
    EXPECT_EQ(d.size(), 320u + 16 + 312 + 300 + 300);
    EXPECT_EQ(record_at(d, 0), kTable + 32);
    ASSERT_FALSE(qx_failed(vpcore_descriptor_parse(d, &v)));
    EXPECT_EQ(v.members.size(), 2u);
    EXPECT_EQ(v.left_out, 1u) << "told by the slots no record uses";

    // More bytes than the size field claims: only the declared bytes count.
    d = built(two_member_pool());
    d.resize(d.size() + 64, 0xEE);
    ASSERT_FALSE(qx_failed(vpcore_descriptor_parse(d, &v)));
    EXPECT_EQ(v.declared_size, 940u);

    // A mount path of 259 bytes fits; 260 does not.
    outline = two_member_pool();
    outline.members[0].mount_path = std::string(259, 'p');
    EXPECT_FALSE(qx_failed(vpcore_descriptor_build(outline, &d)));
    outline.members[0].mount_path.push_back('p');
    EXPECT_TRUE(qx_is_code(vpcore_descriptor_build(outline, &d), QX_CODE_BUFFER_TOO_SMALL));
}

struct Malformed {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
};

TEST(PoolDescriptor, RefusesEveryBlockThatDoesNotFitWithCode12)
{
    const std::vector<Malformed> cases = {
        {"no bytes at all", [](auto& d) { d.clear(); }},
        {"shorter than the fixed part",
         [](auto& d) {
             d.resize(311);
             put_u32(d, 0, 311);
         }},
        {"size field larger than the bytes given",
         [](auto& d) { put_u32(d, 0, std::uint32_t(d.size() + 1)); }},
        {"size field below the fixed part", [](auto& d) { put_u32(d, 0, 100); }},
        {"bytes cut short of the size field", [](auto& d) { d.resize(d.size() - 1); }},
        {"pool name without its NUL", [](auto& d) { std::memset(&d[20], 'x', 260); }},
        {"count larger than the slots that fit", [](auto& d) { put_u32(d, kTable, 0x20000000); }},
        {"count of u32 max", [](auto& d) { put_u32(d, kTable, 0xFFFFFFFF); }},
        {"offset into the slot array", [](auto& d) { put_u64(d, kTable + 8, 8); }},
        {"offset past the end", [](auto& d) { put_u64(d, kTable + 16, d.size()); }},
        {"offset that wraps around", [](auto& d) { put_u64(d, kTable + 16, ~std::uint64_t(0) - 100); }},
        {"record cut by the end", [](auto& d) { put_u64(d, kTable + 16, d.size() - kTable - 299); }},
        {"affinity text running past the end",
         [](auto& d) { put_u32(d, record_at(d, 0) + 292, std::uint32_t(d.size())); }},
        {"affinity length of u32 max", [](auto& d) { put_u32(d, record_at(d, 0) + 292, 0xFFFFFFFF); }},
        {"affinity shorter than its length (says 3, text .mov)",
         [](auto& d) {
             auto r = record_at(d, 0);
             put_u32(d, r + 292, 3);
             std::memcpy(&d[r + 296], ".mov", 5);
         }},
        {"affinity longer than its text (NUL inside the length)",
         [](auto& d) { put_u32(d, record_at(d, 0) + 292, 20); }},
        {"last record's affinity NUL overwritten", [](auto& d) { d[record_at(d, 1) + 296] = 'x'; }},
        {"mount path without its NUL", [](auto& d) { std::memset(&d[record_at(d, 1) + 16], 'p', 260); }},
        {"one member listed twice", [](auto& d) { put_u64(d, kTable + 16, get_u64(d, kTable + 8)); }},
        {"two records with one GUID",
         [](auto& d) { std::memcpy(&d[record_at(d, 1)], &d[record_at(d, 0)], 16); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = built(two_member_pool());
        c.damage(d);
        vpcore_pool_descriptor_view v;
        v.name = "stale";
        const qx_result r = vpcore_descriptor_parse(d, &v);
        EXPECT_TRUE(qx_failed(r));
        EXPECT_TRUE(qx_is_code(r, QX_CODE_INVALID_ARGUMENT));
        EXPECT_TRUE(v.members.empty());
        EXPECT_TRUE(v.name.empty());
    }
}

TEST(PoolDescriptor, RecordEndingExactlyAtTheLastByteIsAccepted)
{
    auto outline = two_member_pool();
    outline.members.pop_back();
    outline.members[0].affinity = ".a";
    auto d = built(outline);
    // The record is the block's last 302 bytes; the text's NUL is 3 bytes
    // before the end, the unused tail inside.
    ASSERT_EQ(record_at(d, 0) + 302, d.size());
    vpcore_pool_descriptor_view v;
    ASSERT_FALSE(qx_failed(vpcore_descriptor_parse(d, &v)));
    ASSERT_EQ(v.members.size(), 1u);
    EXPECT_EQ(v.members[0].affinity, ".a");
    // One byte less and the record no longer fits.
    d.pop_back();
    put_u32(d, 0, std::uint32_t(d.size()));
    EXPECT_TRUE(qx_is_code(vpcore_descriptor_parse(d, &v), QX_CODE_INVALID_ARGUMENT));
}

// `count` members of 300 bytes each, `stride` bytes apart, every one with a
// GUID of its own (a marker at its bytes 4 and 5) and otherwise zero bytes,
// which read as valid fields: an empty mount path and an empty affinity.
std::vector<std::uint8_t> strided_members(std::uint32_t count, std::size_t stride)
{
    const std::size_t first = 8 + 8 * std::size_t{count};
    std::vector<std::uint8_t> d(kTable + first + stride * (count - 1) + 300, 0);
    put_u32(d, 0, std::uint32_t(d.size()));
    put_u32(d, kTable, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t offset = first + stride * i;
        put_u64(d, kTable + 8 + 8 * i, offset);
        d[kTable + offset + 4] = std::uint8_t(i + 1);
        d[kTable + offset + 5] = std::uint8_t((i + 1) >> 8);
    }
    return d;
}

TEST(PoolDescriptor, RecordsThatShareBytesAreRefused)
{
    vpcore_pool_descriptor_view v;
    // Back to back: every member is read.
    ASSERT_FALSE(qx_failed(vpcore_descriptor_parse(strided_members(40, 300), &v)));
    EXPECT_EQ(v.members.size(), 40u);
    // 14 bytes apart, so a block could claim a member per 14 bytes.
    EXPECT_TRUE(qx_is_code(vpcore_descriptor_parse(strided_members(40, 14), &v), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(v.members.empty());
    // One byte of overlap is enough, in whatever slot order.
    auto d = strided_members(3, 299);
    EXPECT_TRUE(qx_is_code(vpcore_descriptor_parse(d, &v), QX_CODE_INVALID_ARGUMENT));
    d = strided_members(3, 300);
    const std::uint64_t first = get_u64(d, kTable + 8);
    put_u64(d, kTable + 8, get_u64(d, kTable + 24));
    put_u64(d, kTable + 24, first);
    ASSERT_FALSE(qx_failed(vpcore_descriptor_parse(d, &v)));
    put_u64(d, kTable + 16, get_u64(d, kTable + 16) - 1);
    EXPECT_TRUE(qx_is_code(vpcore_descriptor_parse(d, &v), QX_CODE_INVALID_ARGUMENT));
}

} // namespace
