// Value codes: golden bytes, the size rules, and malformed values refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qx/qx_memory.h"
#include "vplib/vp_rpc_marshal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sizes the buffer by GetPackedSizeOf and fills it with 0xEE, so a byte that Pack skipped does not
// pass for a zero. The end check catches the two functions disagreeing about the size.
template <class V> Bytes packed(const V& value)
{
    Bytes out(VP::GetPackedSizeOf(value), 0xEE);
    char* end = VP::Pack(reinterpret_cast<char*>(out.data()), value);
    EXPECT_EQ(end, reinterpret_cast<char*>(out.data()) + out.size())
        << "Pack wrote what GetPackedSizeOf said";
    return out;
}

// Strings and tables are read in place, so bytes must outlive value. Null means refused; otherwise
// the result is the position after the value.
template <class V> const char* unpack(const Bytes& bytes, V& value)
{
    return VP::Unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size(), value);
}

// Built by shifts, independent of both the host's byte order and the code under test: 3 becomes a
// 3 and seven zeros.
Bytes le64(std::uint64_t v)
{
    Bytes b(8);
    for (int k = 0; k < 8; ++k)
        b[k] = static_cast<std::uint8_t>(v >> (8 * k));
    return b;
}

// Takes the first part by value, so it can grow without changing the caller's bytes.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Marshal, GoldenBytesOfFixedSizeValues)
{
    EXPECT_EQ(packed(true), (Bytes{1}));
    EXPECT_EQ(packed(false), (Bytes{0}));
    // Two's complement, low byte first: -2 is 0xFFFFFFFE.
    EXPECT_EQ(packed(-2), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(packed(0x01020304u), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(packed(std::uint64_t{0x0102030405060708}), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    // The same bytes as the line above but possibly another type: on 64-bit Linux uint64_t is
    // unsigned long, so the two can pick different overloads.
    EXPECT_EQ(packed(0x0102030405060708ull), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    auto* handle = reinterpret_cast<VP_POOL_HANDLE>(std::uintptr_t{0x1122334455667788});
    EXPECT_EQ(packed(static_cast<const void*>(handle)),
              (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(packed(static_cast<const void*>(nullptr)), Bytes(8, 0));
    QXGUID guid;
    for (int k = 0; k < 16; ++k)
        reinterpret_cast<std::uint8_t*>(&guid)[k] = static_cast<std::uint8_t>(0xA0 + k);
    Bytes g = packed(guid);
    // A GUID keeps its memory order; unlike the integers, its bytes are not rearranged.
    EXPECT_EQ(0, std::memcmp(g.data(), &guid, 16));
}

TEST(Marshal, FixedSizeValuesReadBackAndNeedTheirBytes)
{
    int i = 0;
    unsigned u = 0;
    std::uint64_t q = 0;
    VP_MEMBER_HANDLE m = nullptr;
    QXGUID g{};
    Bytes eight{8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_NE(unpack(eight, q), nullptr);
    EXPECT_EQ(q, 0x0102030405060708u);
    EXPECT_NE(unpack(eight, m), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m), 0x0102030405060708u);
    Bytes three{1, 2, 3};
    EXPECT_EQ(unpack(three, i), nullptr);
    EXPECT_EQ(unpack(three, u), nullptr);
    // Each buffer here is one byte short of its value: 7 of 8, then 15 of 16.
    EXPECT_EQ(unpack(Bytes(7), q), nullptr);
    EXPECT_EQ(unpack(Bytes(15), g), nullptr);
    // A null position fails the next read, so a chain is tested once.
    EXPECT_EQ(VP::Unpack(nullptr, 100, i), nullptr);
}

TEST(Marshal, BoolBytesOtherThanZeroOrOneAreRefused)
{
    bool b = false;
    EXPECT_NE(unpack(Bytes{1}, b), nullptr);
    EXPECT_TRUE(b);
    for (std::uint8_t byte : {2, 0x7F, 0xFF}) {
        SCOPED_TRACE(int{byte});
        EXPECT_EQ(unpack(Bytes{byte}, b), nullptr);
    }
    EXPECT_EQ(unpack(Bytes{}, b), nullptr);
}

TEST(Marshal, StringsNullEmptyAndText)
{
    EXPECT_EQ(packed(static_cast<const char*>(nullptr)), Bytes(8, 0));
    // The length counts the NUL, so an empty string has length 1 and a null one length 0, and the
    // two stay distinct on the wire.
    EXPECT_EQ(packed(""), cat(le64(1), Bytes{0}));
    EXPECT_EQ(packed("ab"), cat(le64(3), Bytes{'a', 'b', 0}));

    const char* text = "untouched";
    Bytes null_bytes(8, 0);
    // A null string takes up only its length field, and the earlier pointer is overwritten with
    // null.
    EXPECT_EQ(unpack(null_bytes, text), reinterpret_cast<const char*>(null_bytes.data()) + 8);
    EXPECT_EQ(text, nullptr);
    Bytes empty = cat(le64(1), Bytes{0});
    ASSERT_NE(unpack(empty, text), nullptr);
    EXPECT_STREQ(text, "");
    Bytes ab = cat(le64(3), Bytes{'a', 'b', 0});
    ASSERT_NE(unpack(ab, text), nullptr);
    EXPECT_EQ(text, reinterpret_cast<const char*>(ab.data()) + 8) << "read in place";
}

TEST(Marshal, MalformedStringsAreRefused)
{
    // The wrapping case uses 2^64 - 7. Added to the text's position, 8, it wraps round to 1, which
    // lies inside the buffer, so a check of the end pointer alone would accept it. The length has
    // to be compared with the bytes that remain.
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"length field cut", Bytes{3, 0, 0}},
        {"length past the end", cat(le64(4), Bytes{'a', 'b', 0})},
        {"huge length", cat(le64(~0ull), Bytes{'a', 0})},
        {"length that wraps a pointer sum", cat(le64(~0ull - 6), Bytes{'a', 0})},
        {"last counted byte not NUL", cat(le64(2), Bytes{'a', 'b'})},
        {"NUL beyond the counted bytes", cat(le64(2), Bytes{'a', 'b', 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* text = "untouched";
        EXPECT_EQ(unpack(c.bytes, text), nullptr);
    }
}

// The caller frees the table with qx_memory_deallocate. Each entry gets its own path and size, so
// entries that were swapped or dropped show up in a byte comparison.
QX_VP_VOLUMES_INFO_TABLE* make_table(std::uint32_t count)
{
    QX_VP_VOLUMES_INFO_TABLE* table = nullptr;
    EXPECT_EQ(qx_vp_AllocateVolumeTable(&table, count), qx_success());
    for (std::uint32_t k = 0; k < count; ++k) {
        std::snprintf(table->entries[k].mount_path, sizeof table->entries[k].mount_path, "/mnt/v%u", k);
        table->entries[k].total_bytes = 1000 + k;
        table->entries[k].volume_type = 1;
    }
    return table;
}

TEST(Marshal, VolumesTableSizes)
{
    EXPECT_EQ(packed(static_cast<const QX_VP_VOLUMES_INFO_TABLE*>(nullptr)), Bytes(8, 0));
    // Counts 0 and 1 pack to the same size because a table has room for at least one entry: 8 for
    // the length, then 8 + 1304. Each further entry adds 1304, so three give 3928.
    struct Case {
        std::uint32_t count;
        std::uint64_t packed_size;
    } cases[] = {{0, 1320}, {1, 1320}, {3, 8 + 1312 + 2 * 1304}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        QX_VP_VOLUMES_INFO_TABLE* table = make_table(c.count);
        Bytes b = packed(static_cast<const QX_VP_VOLUMES_INFO_TABLE*>(table));
        ASSERT_EQ(b.size(), c.packed_size);
        // The length field counts the table alone and not its own eight bytes: 1312 for a packed
        // size of 1320.
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), le64(c.packed_size - 8));
        EXPECT_EQ(0, std::memcmp(b.data() + 8, table, c.packed_size - 8));
        const QX_VP_VOLUMES_INFO_TABLE* read = nullptr;
        ASSERT_EQ(unpack(b, read), reinterpret_cast<const char*>(b.data()) + b.size());
        EXPECT_EQ(reinterpret_cast<const char*>(read), reinterpret_cast<const char*>(b.data()) + 8);
        qx_memory_deallocate(table);
    }
    EXPECT_EQ(qx_vp_volume_table_size(3), 3920u);
    EXPECT_EQ(offsetof(QX_VP_VOLUMES_INFO_TABLE, entries) + 2 * sizeof(QX_VP_VOLUME_INFO), 2616u);
}

TEST(Marshal, TablesWhoseLengthDisagreesWithTheirCountAreRefused)
{
    // Sets the stated length, the count and the bytes really present independently, so each case
    // can break one agreement. A length of 2616 is right for two entries, yet only 1312 bytes
    // follow it.
    auto table_bytes = [](std::uint64_t n, std::uint32_t count, std::size_t present) {
        Bytes b = le64(n);
        Bytes t(present, 0);
        if (present >= 4)
            std::memcpy(t.data(), &count, 4);
        return cat(b, t);
    };
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"N 1312 while the count says 2", table_bytes(1312, 2, 1312)},
        {"N below 1312", table_bytes(100, 0, 100)},
        {"N past the end", table_bytes(2616, 2, 1312)},
        {"huge N", table_bytes(~0ull, 0, 1312)},
        {"huge count, small N", table_bytes(1312, 0xFFFFFFFFu, 1312)},
        {"length field cut", Bytes{1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QX_VP_VOLUMES_INFO_TABLE* read = nullptr;
        EXPECT_EQ(unpack(c.bytes, read), nullptr);
    }
}

TEST(Marshal, CopyVolumeTableCopiesEveryEntryAndNull)
{
    // Starts as a bogus non-null address, so the null check below proves that the copy function
    // wrote to it.
    QX_VP_VOLUMES_INFO_TABLE* copy = reinterpret_cast<QX_VP_VOLUMES_INFO_TABLE*>(1);
    EXPECT_EQ(qx_vp_CopyVolumeTable(&copy, nullptr), qx_success());
    EXPECT_EQ(copy, nullptr);
    QX_VP_VOLUMES_INFO_TABLE* table = make_table(3);
    ASSERT_EQ(qx_vp_CopyVolumeTable(&copy, table), qx_success());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(0, std::memcmp(copy, table, qx_vp_volume_table_size(3)));
    EXPECT_STREQ(copy->entries[2].mount_path, "/mnt/v2");
    // The copy is a block of its own, so both tables are freed.
    qx_memory_deallocate(copy);
    qx_memory_deallocate(table);
}

} // namespace
