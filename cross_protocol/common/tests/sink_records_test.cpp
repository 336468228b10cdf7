// The sink interface's records byte for byte, the table's slot order, the
// buffer-descriptor rules, and the C++ adaptor that fakes are built on.
#include <gtest/gtest.h>

#include <sys/uio.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "cp/qx_cp_buffer.h"
#include "cp/qx_cp_records.h"
#include "cp/qx_cp_sink.h"
#include "cp/qx_cp_sink_object.h"
#include "qx/qx_memory.h"
#include "qx/qx_uio.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the object's memory as it lies, padding included, so a comparison with golden bytes also
// pins the padding. The caller must pass an n that the object really covers.
Bytes bytes_of(const void* p, std::size_t n)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    return Bytes(b, b + n);
}

// Little-endian helpers for writing golden records by hand.
void le(Bytes& out, std::uint64_t v, int width)
{
    // Low byte first: le(out, 0x01020304, 4) appends 04 03 02 01. The width must not exceed 8,
    // since a shift by 64 bits or more is undefined for a 64-bit value.
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void text(Bytes& out, const char* s)
{
    // The + 1 takes the terminating NUL along, because the name sizes in the records count it:
    // "ab" adds 3 bytes.
    out.insert(out.end(), s, s + std::strlen(s) + 1);
}

// The table is a binary interface, so its layout is pinned at compile time: 17 operations in
// 8-byte steps, from offset 8 to rename at 136. Inserting or moving a slot would make callers
// built against the old order call the wrong operation; here it stops the build instead.
static_assert(offsetof(qx_cp_sink, get_extension) == 8);
static_assert(offsetof(qx_cp_sink, volume_connect) == 16);
static_assert(offsetof(qx_cp_sink, volume_disconnect) == 24);
static_assert(offsetof(qx_cp_sink, volume_check_extension) == 32);
static_assert(offsetof(qx_cp_sink, get_vol_attr) == 40);
static_assert(offsetof(qx_cp_sink, set_vol_attr) == 48);
static_assert(offsetof(qx_cp_sink, open) == 56);
static_assert(offsetof(qx_cp_sink, close) == 64);
static_assert(offsetof(qx_cp_sink, create) == 72);
static_assert(offsetof(qx_cp_sink, remove) == 80);
static_assert(offsetof(qx_cp_sink, read) == 88);
static_assert(offsetof(qx_cp_sink, write) == 96);
static_assert(offsetof(qx_cp_sink, get_attr) == 104);
static_assert(offsetof(qx_cp_sink, set_attr) == 112);
static_assert(offsetof(qx_cp_sink, enumerate) == 120);
static_assert(offsetof(qx_cp_sink, rewind) == 128);
static_assert(offsetof(qx_cp_sink, rename) == 136);
// The extension tables are pinned at two slots each. For eattr these are the first and last
// operation, 8 and 32, so a slot added or dropped between them is noticed, but two middle slots
// trading places would not be.
static_assert(offsetof(qx_cp_mac_sink, open_by_id) == 16);
static_assert(offsetof(qx_cp_mac_sink, searchfs) == 64);
static_assert(offsetof(qx_cp_eattr_sink, get_eattr) == 8);
static_assert(offsetof(qx_cp_eattr_sink, remove_eattr) == 32);
// word64 at 8 although word32 needs 4 bytes: the gap is padding, which the byte comparison of the
// null handle below also expects to be zero.
static_assert(offsetof(qx_cp_handle, word64) == 8 && offsetof(qx_cp_handle, object) == 16);
static_assert(offsetof(qx_cp_buffer, address) == 8 && offsetof(qx_cp_buffer, size) == 16);

TEST(SinkRecordsTest, HandleAndBuffer)
{
    // Comparing sizeof(qx_cp_handle) bytes with 24 zeros fixes both the size of the handle and its
    // null form, so a zero-filled handle counts as null.
    EXPECT_EQ(bytes_of(&qx_g_handle_invalid_value, sizeof(qx_cp_handle)), Bytes(24, 0));
    EXPECT_TRUE(qx_cp_handle_is_null(qx_g_handle_invalid_value));
    int object = 0;
    // Just the object pointer distinguishes this handle from null; the two number words stay 0.
    const qx_cp_handle h = qx_cp_make_handle(&object);
    EXPECT_FALSE(qx_cp_handle_is_null(h));
    EXPECT_EQ(h.word32, 0u);
    EXPECT_EQ(h.word64, 0u);
}

TEST(SinkRecordsTest, AttributeRecordGoldenBytes)
{
    // Each byte within a field differs from its neighbours, so a swapped field or a reversed byte
    // order shows up in the comparison.
    qx_cp_attr_info info{0x01020304, 0x11121314, 0x21222324, 0x31323334, 0x0102030405060708ull, 3, "ab"};
    Bytes expected;
    // The fields before the name take 56 bytes, yet the record size is counted from 64. With 3
    // name bytes the content ends at 59 and 8 bytes of slack remain up to 67.
    le(expected, 67, 8); // 64 + name size 3
    le(expected, 0x01020304, 4);
    le(expected, 0x11121314, 4);
    le(expected, 0x21222324, 4);
    le(expected, 0x31323334, 4);
    le(expected, 0x0102030405060708ull, 8);
    // Offset of the name from the start of the record: 8 + 4 * 4 + 8 + 4 + 4 + 8 + 4 + 4 = 56.
    le(expected, 56, 4);
    // Padding that brings the 8-byte name size to offset 40. The encoder has to write it as zero.
    le(expected, 0, 4);
    // Name size with its NUL, so 3 for "ab".
    le(expected, 3, 8);
    le(expected, 3, 4);
    le(expected, 0, 4);
    text(expected, "ab");
    expected.resize(67, 0); // slack behind the name

    // The 0xEE fill exposes bytes the encoder skips: padding or slack left unwritten would differ
    // from the expected zeros.
    Bytes buffer(67, 0xEE);
    std::uint64_t written = 0;
    ASSERT_FALSE(qx_failed(qx_cp_attr_encode(buffer.data(), buffer.size(), &info, &written)));
    EXPECT_EQ(written, 67u);
    EXPECT_EQ(buffer, expected);
    // One byte short of the 67 needed is an error; the record is not cut to fit.
    EXPECT_TRUE(qx_is_code(qx_cp_attr_encode(buffer.data(), 66, &info, &written), QX_CODE_OUT_OF_RANGE));

    qx_cp_attr_info back{};
    std::uint64_t size = 0;
    // Decoding starts from the handwritten bytes, not from the encoder's output, so an error made
    // alike in both directions can't cancel out.
    ASSERT_FALSE(qx_failed(qx_cp_attr_decode(expected.data(), expected.size(), &back, &size)));
    EXPECT_EQ(size, 67u);
    EXPECT_EQ(back.modification_time, 0x31323334u);
    EXPECT_EQ(back.data_size, 0x0102030405060708ull);
    EXPECT_EQ(back.object_type, 3u);
    EXPECT_STREQ(back.name, "ab");

    // Without a name: 64 bytes, name size 0.
    info.name = nullptr;
    // A null name differs from an empty one: null gives 64 bytes and decodes to null, while ""
    // still carries its NUL and takes 65.
    EXPECT_EQ(qx_cp_attr_record_size(nullptr), 64u);
    ASSERT_FALSE(qx_failed(qx_cp_attr_encode(buffer.data(), buffer.size(), &info, &written)));
    EXPECT_EQ(written, 64u);
    // The length passed is 64, not buffer.size(): the last 3 bytes of the buffer are left over
    // from the first record.
    ASSERT_FALSE(qx_failed(qx_cp_attr_decode(buffer.data(), 64, &back, &size)));
    EXPECT_EQ(back.name, nullptr);
}

TEST(SinkRecordsTest, VolumeRecordsGoldenBytes)
{
    qx_cp_vol_attr* attr = nullptr;
    ASSERT_FALSE(qx_failed(qx_cp_vol_attr_allocate(1000, 250, "Vol", &attr)));
    Bytes expected;
    // The volume record follows the same pattern with a shorter head: the name starts at 40, "Vol"
    // and its NUL end at 44, and 8 zero bytes fill it up to 52.
    le(expected, 52, 8); // 49 + 3
    le(expected, 1000, 8);
    le(expected, 250, 8);
    le(expected, 40, 4);
    le(expected, 0, 4);
    le(expected, 4, 8);
    text(expected, "Vol");
    expected.resize(52, 0);
    // The expected size is used here rather than sizeof, because the name lies behind the fixed
    // fields.
    EXPECT_EQ(bytes_of(attr, 52), expected);
    EXPECT_EQ(attr->total_bytes, 1000u); // the struct view agrees
    std::uint64_t total = 0, free_bytes = 0;
    const qx_char* name = nullptr;
    ASSERT_FALSE(qx_failed(qx_cp_vol_attr_decode(attr, attr->record_size, &total, &free_bytes, &name)));
    EXPECT_EQ(free_bytes, 250u);
    EXPECT_STREQ(name, "Vol");
    qx_memory_deallocate(attr);

    qx_cp_vol_properties* properties = nullptr;
    ASSERT_FALSE(qx_failed(
        qx_cp_vol_properties_allocate(QX_CP_VOL_CASE_SENSITIVE | QX_CP_VOL_JOURNALED, "ext4", &properties)));
    expected.clear();
    // Head of 32 bytes, "ext4" with its NUL up to 37, then 8 bytes of slack: 45.
    le(expected, 45, 8); // 41 + 4
    // The two flags of the call above, combined into one word.
    le(expected, 9, 4);
    le(expected, 0, 4);
    le(expected, 32, 4);
    le(expected, 0, 4);
    le(expected, 5, 8);
    text(expected, "ext4");
    expected.resize(45, 0);
    EXPECT_EQ(bytes_of(properties, 45), expected);
    std::uint32_t flags = 0;
    ASSERT_FALSE(qx_failed(qx_cp_vol_properties_decode(properties, 45, &flags, &name)));
    EXPECT_EQ(flags, 9u);
    EXPECT_STREQ(name, "ext4");
    qx_memory_deallocate(properties);
}

TEST(SinkRecordsTest, MalformedRecordsAreRefused)
{
    qx_cp_attr_info info{1, 2, 3, 4, 5, 1, "name"};
    // "name" takes 5 bytes with its NUL, so the good record is 69 bytes long and the name ends at
    // 61. The cases below are measured against these numbers.
    Bytes good(qx_cp_attr_record_size("name"));
    ASSERT_FALSE(qx_failed(qx_cp_attr_encode(good.data(), good.size(), &info, nullptr)));

    struct Case {
        const char* what;
        std::size_t offset;
        std::uint64_t value;
        int width;
        std::uint64_t available;
    };
    // Each case damages one field: the record size at 0, the name offset at 32 or the name size at
    // 40. "Huge name size" is there for overflow: 56 + ~0 wraps to 55, so a check that adds first
    // and compares afterwards would accept it.
    const Case cases[] = {
        {"record larger than the buffer", 0, 1000, 8, good.size()},
        {"record smaller than its head", 0, 40, 8, good.size()},
        {"name past the record", 40, 100, 8, good.size()},
        {"name offset inside the head", 32, 8, 4, good.size()},
        {"name without its NUL", 40, 4, 8, good.size()},
        {"huge name size", 40, ~0ull, 8, good.size()},
        {"buffer shorter than a head", 0, 68, 8, 30},
    };
    for (const Case& c : cases) {
        // A fresh copy per case, so that a refusal can be traced to the one field changed here.
        Bytes bad = good;
        for (int i = 0; i < c.width; ++i)
            bad[c.offset + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
        qx_cp_attr_info out{};
        EXPECT_TRUE(
            qx_is_code(qx_cp_attr_decode(bad.data(), c.available, &out, nullptr), QX_CODE_INVALID_ARGUMENT))
            << c.what;
    }
}

TEST(SinkRecordsTest, EnumerateBuffersHoldUnalignedRecordsBackToBack)
{
    // The lengths 1, 6, 0, 3 and 8 give records of 66, 71, 65, 68 and 73 bytes. The second starts
    // at 66 and the third at 137, so a reader can't rely on aligned fields. The empty name and the
    // control character must survive unchanged.
    const char* names[] = {"a", "folder", "", "x\x01y", "last one"};
    qx_cp_attr_list list{};
    for (std::uint32_t i = 0; i < 5; ++i) {
        qx_cp_attr_info info{i, i, i, i, i * 100ull, i % 2 ? 2u : 1u, names[i]};
        ASSERT_FALSE(qx_failed(qx_cp_attr_list_append(&list, &info)));
    }
    std::uint32_t count = 0;
    std::uint64_t size = 0;
    void* buffer = nullptr;
    // Release hands the buffer over and leaves the list without one. From here on the test owns
    // the memory and has to deallocate it.
    qx_cp_attr_list_release(&list, &count, &size, &buffer);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(list.buffer, nullptr);

    std::uint64_t offset = 0;
    std::uint64_t expected_size = 0;
    qx_cp_attr_info info{};
    for (std::uint32_t i = 0; i < 5; ++i) {
        // The reader moves offset on to the next record itself; the caller starts it at 0 and
        // passes it back untouched.
        ASSERT_EQ(qx_cp_attr_next(buffer, size, &offset, &info), qx_success()) << i;
        EXPECT_STREQ(info.name, names[i]);
        EXPECT_EQ(info.data_size, i * 100ull);
        // An independent sum of the record sizes, ending at 343. It proves that no padding is put
        // between records.
        expected_size += 64 + std::strlen(names[i]) + 1;
        EXPECT_EQ(offset, expected_size);
    }
    EXPECT_EQ(size, expected_size);
    // The end is reported as a success with a code, so a loop that tests qx_failed alone would not
    // stop here.
    EXPECT_EQ(qx_cp_attr_next(buffer, size, &offset, &info), qx_success(QX_CODE_NO_MORE_ENTRIES));
    qx_memory_deallocate(buffer);
}

TEST(SinkRecordsTest, NameAndTypeRecordsAreTheGeneralRecordsAndReadBackWithTheirSize)
{
    // A listing of names and types writes its records from the name's size;
    // they must be the bytes the general encoder writes for the same entry,
    // also when the name is not NUL-terminated where it lies.
    const std::string_view names[] = {"a", "folder", "\xff\xfe not UTF-8", std::string_view("cut here", 3)};
    qx_cp_attr_list general{};
    qx_cp_attr_list named{};
    for (std::uint32_t i = 0; i < 4; ++i) {
        // The general encoder takes a C string, hence the terminated copy. It dies with this
        // iteration, before the lists are compared, so the lists must hold the name's bytes
        // themselves.
        const std::string terminated(names[i]);
        qx_cp_attr_info info{};
        info.object_type = 1 + i % 3;
        info.name = terminated.c_str();
        ASSERT_FALSE(qx_failed(qx_cp_attr_list_append(&general, &info)));
        ASSERT_FALSE(qx_failed(qx_cp_attr_list_append_name(&named, names[i], info.object_type)));
    }
    // Count and size are asserted first because memcmp reads named.size bytes from both buffers.
    ASSERT_EQ(named.count, general.count);
    ASSERT_EQ(named.size, general.size);
    // The general records were made from a zeroed info, so the short form must write zeros for the
    // times and sizes it isn't given.
    EXPECT_EQ(std::memcmp(named.buffer, general.buffer, named.size), 0);

    std::uint64_t offset = 0;
    qx_cp_attr_entry entry{};
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(qx_cp_attr_next_entry(named.buffer, named.size, &offset, &entry), qx_success()) << i;
        EXPECT_EQ(entry.name, names[i]);
        // The view leaves the NUL out, but it must lie right behind it, so that name.data() can be
        // passed on as a C string.
        EXPECT_EQ(entry.name.data()[entry.name.size()], '\0');
        EXPECT_EQ(entry.object_type, 1 + i % 3);
        // The entry's own bounds have to agree with the offset the reader moved to: the end of
        // this record is the start of the next.
        EXPECT_EQ(entry.record + entry.record_size, named.buffer + offset);
    }
    EXPECT_EQ(qx_cp_attr_next_entry(named.buffer, named.size, &offset, &entry),
              qx_success(QX_CODE_NO_MORE_ENTRIES));
    qx_cp_attr_list_free(&general);
    qx_cp_attr_list_free(&named);
}

TEST(SinkRecordsTest, ListingReaderRefusesRecordsWithoutAWholeName)
{
    // The reader takes the name's size from the record: a name cut short by
    // a NUL inside it, or none at all, would list as another name. The NUL
    // is looked for a word at a time: every position of names short and
    // long (the last word overlapping the one before) is tried.
    std::vector<Bytes> bad;
    for (std::size_t length = 1; length <= 20; ++length) {
        const std::string name(length, 'n');
        qx_cp_attr_info info{1, 2, 3, 4, 5, 1, name.c_str()};
        Bytes whole(qx_cp_attr_record_size(name.c_str()));
        ASSERT_FALSE(qx_failed(qx_cp_attr_encode(whole.data(), whole.size(), &info, nullptr)));
        std::uint64_t offset = 0;
        qx_cp_attr_entry entry{};
        // The undamaged record must be readable first; otherwise the refusals below could have
        // another cause than the added NUL.
        ASSERT_EQ(qx_cp_attr_next_entry(whole.data(), whole.size(), &offset, &entry), qx_success()) << length;
        EXPECT_EQ(entry.name, name);
        for (std::size_t at = 0; at < length; ++at) {
            bad.push_back(whole);
            // The name starts at 56. Its size field and its real terminator stay as they were, so
            // the early NUL is the one thing wrong.
            bad.back()[56 + at] = 0;
        }
    }
    qx_cp_attr_info info{1, 2, 3, 4, 5, 1, nullptr};
    Bytes nameless(qx_cp_attr_record_size(nullptr));
    ASSERT_FALSE(qx_failed(qx_cp_attr_encode(nameless.data(), nameless.size(), &info, nullptr)));
    // A record without a name is valid for qx_cp_attr_decode, as tested above, but not for a
    // listing, where an entry has to be called something.
    bad.push_back(nameless);
    for (const Bytes& record : bad) {
        std::uint64_t offset = 0;
        qx_cp_attr_entry entry{};
        // 210 records with an early NUL (1 + 2 + ... + 20) and the nameless one. The index printed
        // on failure tells which it was.
        EXPECT_TRUE(qx_is_code(qx_cp_attr_next_entry(record.data(), record.size(), &offset, &entry),
                               QX_CODE_INVALID_ARGUMENT))
            << &record - bad.data();
    }
}

TEST(SinkRecordsTest, GetAttrFormHoldsNamesUpTo1032Bytes)
{
    // 1031 characters and the NUL make exactly 1032 bytes; one character more is over the limit.
    const std::string fits(1031, 'n');
    const std::string too_long(1032, 'n');
    qx_cp_attr_info info{0, 0, 0, 0, 0, 1, fits.c_str()};
    qx_cp_attr* record = nullptr;
    ASSERT_FALSE(qx_failed(qx_cp_attr_allocate(&info, true, &record)));
    // The longest record is 1096 bytes, 8 more than the 1088 of the fixed block (56 + 1032),
    // because record sizes count from 64. A block of the fixed size would be too short for it.
    EXPECT_EQ(record->record_size, 64u + 1032u);
    EXPECT_EQ(record->name_size, 1032u);
    // The block covers the whole record size (ASan flags a shorter one).
    std::memset(reinterpret_cast<std::uint8_t*>(record) + 1088, 0, 8);
    qx_memory_deallocate(record);
    // Short names get the fixed 1088-byte block.
    info.name = "n";
    ASSERT_FALSE(qx_failed(qx_cp_attr_allocate(&info, true, &record)));
    // The record size describes the used part, 64 + 2, and not the block: the write below touches
    // bytes 1080 to 1087, far behind the record.
    EXPECT_EQ(record->record_size, 66u);
    std::memset(reinterpret_cast<std::uint8_t*>(record) + 1080, 0, 8);
    qx_memory_deallocate(record);
    info.name = too_long.c_str();
    EXPECT_TRUE(qx_is_code(qx_cp_attr_allocate(&info, true, &record), QX_CODE_OUT_OF_RANGE));
}

TEST(SinkRecordsTest, ExtensionFlags)
{
    // The flags are single bits, so several can be combined in one number. Names match by exact
    // case, and an unknown or null name gives 0, which sets no bit.
    EXPECT_EQ(qx_cp_extension_flag("mac"), 1);
    EXPECT_EQ(qx_cp_extension_flag("eattr"), 4);
    EXPECT_EQ(qx_cp_extension_flag("stream"), 8);
    EXPECT_EQ(qx_cp_extension_flag("symlink"), 16);
    EXPECT_EQ(qx_cp_extension_flag("Mac"), 0);
    EXPECT_EQ(qx_cp_extension_flag(nullptr), 0);
}

// A fake that implements two operations; the rest keep their defaults.
class OneFileSink : public talvek::cp::SinkObject, public talvek::cp::EattrSinkObject {
  public:
    // Knows one object, "file" at the top of the volume. On an error it returns before writing
    // *handle.
    qx_result open(qx_cp_volume_handle volume, qx_cp_context, const qx_char* name, std::uint32_t flags,
                   qx_cp_handle* handle, qx_cp_handle parent) override
    {
        // Noted before any check, so a test can see what arrived even when the open is refused.
        seen_volume = volume;
        seen_flags = flags;
        // A null name skips the comparison and opens the same object.
        if (name != nullptr && std::strcmp(name, "file") != 0)
            return qx_error(QX_CODE_DOES_NOT_EXIST);
        if (!qx_cp_handle_is_null(parent))
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        *handle = qx_cp_make_handle(&object);
        return qx_success();
    }
    qx_result get_extension(const qx_char* name, void** table) override
    {
        // The table comes from the EattrSinkObject base; the caller gets it as its own and must
        // deallocate it.
        if (qx_cp_extension_flag(name) == QX_CP_EXTENSION_FLAG_EATTR)
            return allocate_table(table);
        // The qualified call reaches the default answer of the base. Without the qualifier this
        // function would call itself.
        return SinkObject::get_extension(name, table);
    }
    qx_result remove_eattr(qx_cp_volume_handle, qx_cp_context, const qx_char* name, qx_cp_handle) override
    {
        // Stored as a string, so the test can compare it after the call without relying on the
        // caller's pointer.
        removed = name;
        return qx_success();
    }

    // Its address serves as the handle's object pointer; its value is not used.
    int object = 0;
    qx_cp_volume_handle seen_volume = nullptr;
    std::uint32_t seen_flags = 0;
    std::string removed;
};

TEST(SinkObjectTest, TableRoutesToTheObjectAndDefaultsAnswerAsSpecified)
{
    OneFileSink sink;
    const qx_cp_sink table = sink.table();
    // The class has two bases, whose addresses inside it may differ. The context has to be the
    // SinkObject part, since that is what the table's functions work on. It is a plain pointer, so
    // the sink must outlive the table.
    EXPECT_EQ(table.context, static_cast<talvek::cp::SinkObject*>(&sink));
    int volume = 0;

    qx_cp_handle h = qx_g_handle_invalid_value;
    ASSERT_FALSE(qx_failed(
        qx_cp_open(&table, &volume, nullptr, "file", QX_CP_OPEN_READ, &h, qx_g_handle_invalid_value)));
    // The open went through the C table and came back with this object's own address, which proves
    // the routing in both directions.
    EXPECT_EQ(h.object, &sink.object);
    EXPECT_EQ(sink.seen_volume, &volume);
    EXPECT_EQ(sink.seen_flags, QX_CP_OPEN_READ);
    EXPECT_TRUE(qx_is_code(qx_cp_open(&table, &volume, nullptr, "other", 3, &h, qx_g_handle_invalid_value),
                           QX_CODE_DOES_NOT_EXIST));

    // Not overridden: "Function not implemented"; unknown extensions: QX_CODE_GENERIC.
    EXPECT_TRUE(qx_is_code(qx_cp_close(&table, &volume, nullptr, h), QX_CODE_NOT_IMPLEMENTED));
    void* ext = nullptr;
    const qx_result unknown = qx_cp_get_extension(&table, "stream", &ext);
    // Both halves are needed, as a success can carry a code too (QX_CODE_NO_MORE_ENTRIES is one).
    EXPECT_TRUE(qx_failed(unknown) && qx_is_code(unknown, QX_CODE_GENERIC));
    EXPECT_TRUE(qx_is_code(qx_cp_volume_check_extension(&table, &volume, "nope"), QX_CODE_GENERIC));

    // The extension table belongs to the caller and reaches the same object.
    ASSERT_FALSE(qx_failed(qx_cp_get_extension(&table, "eattr", &ext)));
    auto* eattr = static_cast<qx_cp_eattr_sink*>(ext);
    // The extension has its own context, which goes with its functions; passing table.context here
    // would hand them the wrong base.
    EXPECT_FALSE(qx_failed(eattr->remove_eattr(eattr->context, &volume, nullptr, "user.x", h)));
    EXPECT_EQ(sink.removed, "user.x");
    // get_eattr is not overridden, so the extension table has defaults as well.
    EXPECT_TRUE(
        qx_is_code(eattr->get_eattr(eattr->context, &volume, nullptr, "user.x", 201, nullptr, h, nullptr),
                   QX_CODE_NOT_IMPLEMENTED));
    qx_memory_deallocate(ext);

    // A table with an empty slot, or no table, answers QX_CODE_NOT_IMPLEMENTED instead of crashing.
    qx_cp_sink partial = table;
    // Emptied in a copy, so the full table stays as it was.
    partial.rename = nullptr;
    EXPECT_TRUE(qx_is_code(qx_cp_rename(&partial, &volume, nullptr, "n", 0, h, qx_g_handle_invalid_value),
                           QX_CODE_NOT_IMPLEMENTED));
    EXPECT_TRUE(qx_is_code(qx_cp_rewind(nullptr, &volume, nullptr, h), QX_CODE_NOT_IMPLEMENTED));
}

} // namespace

namespace {

TEST(SinkBufferTest, SinkAllocatedReadBuffersFollowTheRules)
{
    // Address 0: the sink allocates; nothing read: it frees and resets.
    qx_cp_buffer empty{0, 0, 0, 16};
    // Acquire reports here whether it allocated, and settle needs the same answer to know whether
    // it may free.
    bool mine = false;
    ASSERT_FALSE(qx_failed(qx_cp_buffer_acquire(&empty, &mine)));
    EXPECT_TRUE(mine);
    // The descriptor came in with type 0 and must now describe the memory it received, so that
    // later copies treat it as such.
    EXPECT_EQ(empty.type, QX_CP_MEMTYPE_KERNEL);
    EXPECT_NE(empty.address, 0u);
    // 0 bytes read: after this the address is 0 again and the caller has nothing to deallocate.
    qx_cp_buffer_settle(&empty, mine, 0);
    EXPECT_EQ(empty.address, 0u);

    // Something read: the caller gets the memory.
    qx_cp_buffer filled{0, 0, 0, 8};
    ASSERT_FALSE(qx_failed(qx_cp_buffer_acquire(&filled, &mine)));
    ASSERT_FALSE(qx_failed(qx_cp_buffer_store(&filled, 2, "abc", 3)));
    // 5 is the end of the data, offset 2 plus 3 bytes. Any count above 0 would keep the block;
    // here it passes to the caller.
    qx_cp_buffer_settle(&filled, mine, 5);
    ASSERT_NE(filled.address, 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(filled.address) + 2, "abc", 3), 0);
    // 6 + 3 = 9 exceeds the size of 8, so the store is refused as a whole instead of being cut.
    EXPECT_TRUE(
        qx_is_code(qx_cp_buffer_store(&filled, 6, "abc", 3), QX_CODE_INVALID_ARGUMENT)); // past the size
    qx_memory_deallocate(reinterpret_cast<void*>(filled.address));

    // The caller's own buffer is never freed by settle.
    char own[4] = {};
    qx_cp_buffer caller{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(own), sizeof own};
    ASSERT_FALSE(qx_failed(qx_cp_buffer_acquire(&caller, &mine)));
    EXPECT_FALSE(mine);
    // The same count of 0 that freed the block above leaves this one alone, because mine is false.
    qx_cp_buffer_settle(&caller, mine, 0);
    EXPECT_EQ(caller.address, reinterpret_cast<std::uint64_t>(own));
}

TEST(SinkBufferTest, ScatterListBuffersMoveThroughTheRequest)
{
    char a[2], b[3];
    iovec iov[] = {{a, sizeof a}, {b, sizeof b}};
    qx_uio uio;
    // Two segments of 2 and 3 bytes, 5 in total, the size given to the descriptor below.
    qx_uio_init(&uio, iov, 2);
    qx_cp_buffer buffer{QX_CP_MEMTYPE_UIO, 0, reinterpret_cast<std::uint64_t>(&uio), 5};
    // Both stores pass offset 0, since the uio keeps the position: "xyz" fills a and the first
    // byte of b, and "uv" goes on from there.
    ASSERT_FALSE(qx_failed(qx_cp_buffer_store(&buffer, 0, "xyz", 3)));
    ASSERT_FALSE(qx_failed(qx_cp_buffer_store(&buffer, 0, "uv", 2)));
    EXPECT_EQ(std::string(a, 2) + std::string(b, 3), "xyzuv");
    // All 5 bytes are used up, so even one more can't be placed.
    EXPECT_TRUE(qx_is_code(qx_cp_buffer_store(&buffer, 0, "q", 1), QX_CODE_COPY_FAILED));

    // Load doesn't handle this type and must say so before using the address: 1 is no readable
    // memory.
    qx_cp_buffer other{202, 0, 1, 5};
    char out[1];
    EXPECT_TRUE(qx_is_code(qx_cp_buffer_load(&other, 0, out, 1), QX_CODE_NOT_IMPLEMENTED));
}

} // namespace
