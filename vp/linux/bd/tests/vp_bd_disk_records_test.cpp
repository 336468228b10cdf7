// kovabd's disk records: their text, and a registry read back from the file
// another registry wrote (what a restart after a crash sees).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_root.h"
#include "vp_bd/vp_bd_disk_records.h"
#include "vp_bd/vp_block_controller.h"
#include "vp_bd_test_util.h"

namespace {

using talvek::bd::decode_disk_records;
using talvek::bd::DiskRecord;
using talvek::bd::encode_disk_records;
using talvek::bd::vp_block_controller_cls;
using talvek::bd::vp_block_device_cls;
using namespace vp_bd_test;

// Compares field by field, the references included, so a round trip that loses a single value
// fails.
bool same(const DiskRecord& a, const DiskRecord& b)
{
    return qx_guid_equal(&a.guid, &b.guid) && a.bsd_name == b.bsd_name && a.name == b.name &&
           a.size == b.size && a.references == b.references;
}

// Encodes and decodes records at the edges of what the format has to carry.
TEST(DiskRecords, AnyNameBytesSurviveTheText)
{
    // The second name holds a space and a newline, the characters that separate fields and lines,
    // as well as bytes that are not valid UTF-8. The third has the longest name accepted, 1023
    // bytes, and the largest size and reference count.
    const std::vector<DiskRecord> records = {
        {guid_of(1), "kovabd0", "Movies", 1048576, 1},
        {guid_of(2), "kovabd7", std::string("a b\n\xff\xfe\x01 "), 0, 3},
        {guid_of(3), "kovabd12", std::string(1023, 'x'), UINT64_MAX, UINT32_MAX},
    };
    std::size_t skipped = 99;
    const std::vector<DiskRecord> back = decode_disk_records(encode_disk_records(records), &skipped);
    EXPECT_EQ(skipped, 0u);
    ASSERT_EQ(back.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_TRUE(same(back[i], records[i])) << i;
    // An empty list still decodes with nothing skipped, unlike an empty text, which the next test
    // expects to count as one skipped line.
    EXPECT_TRUE(decode_disk_records(encode_disk_records({}), &skipped).empty());
    EXPECT_EQ(skipped, 0u);
}

// A line that is not a whole record is left out; the others are kept.
TEST(DiskRecords, LinesThatAreNotWholeRecordsAreLeftOut)
{
    const std::string guid = "000102030405060708090A0B0C0D0E0F";
    // GUID, BSD name, size, references and the name in hex: 4D is "M".
    const std::string good = guid + " kovabd0 4096 1 4D\n";
    // Each line has one fault and is otherwise acceptable, so a skip can be put down to that
    // fault. The size 18446744073709551616 is one more than UINT64_MAX, and 2048 hex digits make a
    // name of 1024 bytes. The last line lacks only its newline, as a write that was broken off
    // would leave it.
    struct Case {
        const char* what;
        std::string line;
    } cases[] = {
        {"short GUID", "0001 kovabd1 4096 1 4D\n"},
        {"GUID not hex", std::string(32, 'G') + " kovabd1 4096 1 4D\n"},
        {"foreign BSD name", "101112131415161718191A1B1C1D1E1F sda 4096 1 4D\n"},
        {"BSD name with a leading zero", "101112131415161718191A1B1C1D1E1F kovabd01 4096 1 4D\n"},
        {"size with a sign", "101112131415161718191A1B1C1D1E1F kovabd1 -4096 1 4D\n"},
        {"size past 64 bits", "101112131415161718191A1B1C1D1E1F kovabd1 18446744073709551616 1 4D\n"},
        {"no references", "101112131415161718191A1B1C1D1E1F kovabd1 4096 0 4D\n"},
        {"odd hex name", "101112131415161718191A1B1C1D1E1F kovabd1 4096 1 4D5\n"},
        {"empty name", "101112131415161718191A1B1C1D1E1F kovabd1 4096 1 \n"},
        {"NUL in the name", "101112131415161718191A1B1C1D1E1F kovabd1 4096 1 4D00\n"},
        {"name of 1024 bytes",
         "101112131415161718191A1B1C1D1E1F kovabd1 4096 1 " + std::string(2048, 'A') + "\n"},
        {"a field too many", "101112131415161718191A1B1C1D1E1F kovabd1 4096 1 4D 4D\n"},
        {"a field missing", "101112131415161718191A1B1C1D1E1F kovabd1 4096 4D\n"},
        {"two spaces", "101112131415161718191A1B1C1D1E1F  kovabd1 4096 1 4D\n"},
        {"the GUID again", guid + " kovabd1 4096 1 4D\n"},
        {"the BSD name again", "101112131415161718191A1B1C1D1E1F kovabd0 4096 1 4D\n"},
        {"cut short", "101112131415161718191A1B1C1D1E1F kovabd1 4096 1 4D"},
    };
    for (const Case& c : cases) {
        std::size_t skipped = 0;
        const std::vector<DiskRecord> back =
            decode_disk_records("kovabd disks 1\n" + good + c.line, &skipped);
        EXPECT_EQ(skipped, 1u) << c.what;
        ASSERT_EQ(back.size(), 1u) << c.what;
        // The record that came first is the one kept, which decides the two cases that repeat its
        // GUID or its BSD name.
        EXPECT_EQ(back[0].bsd_name, "kovabd0") << c.what;
        EXPECT_EQ(back[0].name, "M") << c.what;
    }
    // Without the exact first line nothing is read, not even a good record after it, and the whole
    // text counts as one skip.
    for (const std::string& text : {std::string(), "kovabd disks 2\n" + good, good}) {
        std::size_t skipped = 0;
        EXPECT_TRUE(decode_disk_records(text, &skipped).empty()) << text;
        EXPECT_EQ(skipped, 1u) << text;
    }
}

// Gives an empty string when the registry does not know the GUID, so the tests can check for a
// disk that is gone with a plain comparison.
std::string bsdname_of(vp_block_controller_cls& controller, const QXGUID& guid)
{
    char name[64] = {};
    if (qx_failed(controller.get_bsdname(&guid, name, sizeof name)))
        return {};
    return name;
}

// Every change reaches the file; a registry that reads it back (a restart
// after a crash) has the same disks under the same names, names, sizes and
// references, and gives a new disk a number none of them holds. A registry
// that ends (a clean stop) leaves the file as it was.
TEST(DiskRecords, ARegistryReadsBackTheDisksAnotherWrote)
{
    talvek::testing::TempRoot root;
    const std::string path = root.join("kovabd.disks");
    const QXGUID a = guid_of(1), b = guid_of(2), c = guid_of(3), d = guid_of(4);
    // Nine bytes with no NUL among them, so c_str() hands over the whole name, newline and invalid
    // UTF-8 included.
    const std::string odd("Mov\xff ies\n", 9);
    {
        // Creates a, b and c as kovabd0, kovabd1 and kovabd2, then destroys a, which leaves number
        // 0 free. The inner scope ends this registry before the next one reads the file.
        vp_block_controller_cls first;
        ASSERT_TRUE(first.init(path));
        for (const QXGUID* g : {&a, &b, &c})
            ASSERT_TRUE(ok(first.create_disk(g, g == &c ? odd.c_str() : "Pool", 4096)));
        // Only adds a reference to c; its name and size stay as they were.
        ASSERT_TRUE(ok(first.create_disk(&c, "Ignored", 1)));
        ASSERT_TRUE(is(first.destroy_disk(&a), false, QX_CODE_YES));
        ASSERT_TRUE(ok(first.set_disksize(&b, 1 << 20)));
    }
    vp_block_controller_cls second;
    ASSERT_TRUE(second.init(path));
    std::uint32_t count = 0;
    ASSERT_TRUE(ok(second.get_device_count(&count)));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bsdname_of(second, a), "");
    EXPECT_EQ(bsdname_of(second, b), "kovabd1");
    EXPECT_EQ(bsdname_of(second, c), "kovabd2");
    QXGUID found{};
    ASSERT_TRUE(ok(second.get_guid_by_bsdname("kovabd2", &found)));
    EXPECT_TRUE(qx_guid_equal(&found, &c));
    char name[64] = {};
    ASSERT_TRUE(ok(second.get_diskname("kovabd2", name, sizeof name)));
    EXPECT_EQ(std::string(name), odd);
    second.with_disk(&b, [](vp_block_device_cls& disk) {
        EXPECT_EQ(disk.size(), 1u << 20);
        EXPECT_EQ(disk.getMedia()->properties().number("Size"), 1u << 20);
    });
    // The new disk gets the lowest free number, 0, not the one after the highest in use.
    ASSERT_TRUE(ok(second.create_disk(&d, "New", 4096)));
    EXPECT_EQ(bsdname_of(second, d), "kovabd0");
    // c had two references.
    EXPECT_TRUE(is(second.destroy_disk(&c), false, QX_CODE_NO));
    EXPECT_TRUE(is(second.destroy_disk(&c), false, QX_CODE_YES));

    // The second registry is still alive here, so what the third reads was written at each change
    // and not when a registry ends. That is what lets the disks outlast a crash.
    vp_block_controller_cls third;
    ASSERT_TRUE(third.init(path));
    EXPECT_EQ(bsdname_of(third, b), "kovabd1");
    EXPECT_EQ(bsdname_of(third, c), "");
    EXPECT_EQ(bsdname_of(third, d), "kovabd0");
}

// Without a file there is nothing to read back; one the process cannot
// understand is left out line by line.
TEST(DiskRecords, AMissingOrForeignFileGivesWhatItCan)
{
    talvek::testing::TempRoot root;
    const std::string path = root.join("kovabd.disks");
    vp_block_controller_cls empty;
    ASSERT_TRUE(empty.init(path));
    std::uint32_t count = 99;
    ASSERT_TRUE(ok(empty.get_device_count(&count)));
    EXPECT_EQ(count, 0u);

    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next registry reads it.
    std::ofstream(path) << "kovabd disks 1\n"
                        << "000102030405060708090A0B0C0D0E0F kovabd3 4096 1 4D\n"
                        << "garbage\n";
    vp_block_controller_cls read;
    ASSERT_TRUE(read.init(path));
    ASSERT_TRUE(ok(read.get_device_count(&count)));
    EXPECT_EQ(count, 1u);
    // The GUID in the text is the one guid_of(0) makes. The disk keeps number 3 although lower
    // ones are free.
    EXPECT_EQ(bsdname_of(read, guid_of(0)), "kovabd3");
}

} // namespace
