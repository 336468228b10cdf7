// The disk registry called in-process: reference counting, BSD names, the
// searches by BSD name and the media object's properties.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vp_bd/vp_block_controller.h"

namespace {

using talvek::bd::vp_block_controller_cls;
using talvek::bd::vp_block_device_cls;

// Each seed from 0 to 15 gets a byte range of its own: seed 1 gives 10 to 1F in hex, seed 10 gives
// A0 to AF. From 16 on the values wrap, and seed 16 equals seed 0.
QXGUID guid_of(std::uint8_t seed)
{
    QXGUID guid{};
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = static_cast<std::uint8_t>(seed * 16 + i);
    return guid;
}

// Checks the failure bit and the code separately, because a result can carry a code without being
// a failure, as destroy_disk does with QX_CODE_NO.
bool is(qx_result result, bool failure, std::uint32_t code)
{
    return qx_failed(result) == failure && qx_is_code(result, code);
}

// A failed lookup becomes an empty string, which matches none of the names expected in these
// tests, so the caller's comparison reports it.
std::string bsdname_of(vp_block_controller_cls& controller, const QXGUID& guid)
{
    char name[64] = {};
    if (qx_failed(controller.get_bsdname(&guid, name, sizeof name)))
        return {};
    return name;
}

std::uint32_t count_of(vp_block_controller_cls& controller)
{
    // 99 is more disks than any test here creates, so a count that is never written cannot pass
    // for a right one.
    std::uint32_t count = 99;
    EXPECT_TRUE(is(controller.get_device_count(&count), false, QX_CODE_GENERIC));
    return count;
}

// Sequences of creations and destructions, with the answer of each step and
// the number of disks after it.
TEST(DiskRegistry, CreateDestroySequences)
{
    enum Op { create, destroy };
    // One call and what must hold after it. The code is compared together with the failure bit,
    // and disks_after counts pools with a live disk, however many references each has.
    struct Step {
        Op op;
        std::uint8_t pool;
        bool failure;
        std::uint32_t code;
        std::uint32_t disks_after;
    };
    const std::vector<std::vector<Step>> sequences = {
        // two references to one disk: 32 keeps it, 31 ends it, then QX_CODE_UNEXPECTED without the failure
        // bit
        {{create, 1, false, 0, 1},
         {create, 1, false, 0, 1},
         {destroy, 1, false, QX_CODE_NO, 1},
         {destroy, 1, false, QX_CODE_YES, 0},
         {destroy, 1, false, QX_CODE_UNEXPECTED, 0}},
        // disks of two pools are counted, not their references
        {{create, 1, false, 0, 1},
         {create, 2, false, 0, 2},
         {create, 2, false, 0, 2},
         {destroy, 2, false, QX_CODE_NO, 2},
         {destroy, 1, false, QX_CODE_YES, 1},
         {destroy, 2, false, QX_CODE_YES, 0}},
        // destroying a pool that never had a disk changes nothing
        {{destroy, 3, false, QX_CODE_UNEXPECTED, 0},
         {create, 3, false, 0, 1},
         {destroy, 3, false, QX_CODE_YES, 0}},
    };
    for (std::size_t s = 0; s < sequences.size(); ++s) {
        // A new registry for each sequence, so every one starts from 0 disks and no references.
        vp_block_controller_cls controller;
        ASSERT_TRUE(controller.init());
        for (std::size_t i = 0; i < sequences[s].size(); ++i) {
            const Step& step = sequences[s][i];
            QXGUID guid = guid_of(step.pool);
            qx_result result = step.op == create ? controller.create_disk(&guid, "Pool", 1 << 20)
                                                 : controller.destroy_disk(&guid);
            EXPECT_TRUE(is(result, step.failure, step.code))
                << "sequence " << s << " step " << i << ": 0x" << std::hex << result;
            EXPECT_EQ(count_of(controller), step.disks_after) << "sequence " << s << " step " << i;
        }
    }
}

TEST(DiskRegistry, SecondCreationKeepsNameAndSize)
{
    vp_block_controller_cls controller;
    QXGUID guid = guid_of(1);
    ASSERT_EQ(controller.create_disk(&guid, "First", 4096), qx_success());
    // The second call only adds a reference: its name and size are ignored, and it still answers
    // success.
    ASSERT_EQ(controller.create_disk(&guid, "Second", 8192), qx_success());
    char name[32];
    ASSERT_EQ(controller.get_diskname("kovabd0", name, sizeof name), qx_success());
    EXPECT_STREQ(name, "First");
    std::uint64_t size = 0;
    // The size starts at 0, so a callback that does not run fails the comparison with 4096.
    controller.with_disk(&guid, [&](vp_block_device_cls& disk) { size = disk.size(); });
    EXPECT_EQ(size, 4096u);

    ASSERT_EQ(controller.set_disksize(&guid, 8192), qx_success());
    // The new size must show in both places: the disk itself and the property of its media.
    controller.with_disk(&guid, [&](vp_block_device_cls& disk) {
        EXPECT_EQ(disk.size(), 8192u);
        EXPECT_EQ(disk.getMedia()->properties().number("Size"), 8192u);
    });
    QXGUID other = guid_of(2);
    // An unknown pool is a real failure here, unlike in destroy_disk, which answers
    // QX_CODE_UNEXPECTED without the failure bit.
    EXPECT_TRUE(is(controller.set_disksize(&other, 1), true, QX_CODE_VOLUME_NOT_FOUND));
}

TEST(DiskRegistry, MediaCarriesItsProperties)
{
    vp_block_controller_cls controller;
    // Seed 10 gives the bytes A0 to AF, so the GUID text below shows byte order, upper case and
    // the absence of separators at once.
    QXGUID guid = guid_of(10);
    ASSERT_EQ(controller.create_disk(&guid, "Pool", 1 << 20), qx_success());
    // The expectations sit inside the callback; without this assertion a disk that was not found
    // would skip them all and the test would still pass.
    ASSERT_TRUE(controller.with_disk(&guid, [](vp_block_device_cls& disk) {
        const auto& p = disk.getMedia()->properties();
        EXPECT_EQ(p.text("Content Hint"), "Talvek");
        EXPECT_EQ(p.truth("Ejectable"), false);
        EXPECT_EQ(p.truth("Removable"), false);
        EXPECT_EQ(p.truth("Writable"), false);
        EXPECT_EQ(p.text("GUID"), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
        EXPECT_EQ(p.text("Talvek_BD"), "vp_block_device_cls");
        EXPECT_EQ(p.text("BSD Name"), "kovabd0");
        EXPECT_EQ(p.number("Size"), 1u << 20);
        // Eight is exactly the number of properties checked above, so an extra one fails here.
        EXPECT_EQ(p.size(), 8u);
        EXPECT_STREQ(disk.getName(), "Pool");
    }));
}

// N is the smallest number no live disk holds: a freed number is reused first.
TEST(DiskRegistry, BsdNamesTakeTheSmallestFreeNumber)
{
    vp_block_controller_cls controller;
    QXGUID a = guid_of(1), b = guid_of(2), c = guid_of(3), d = guid_of(4);
    // The three disks take numbers 0, 1 and 2 in order of creation.
    for (QXGUID* g : {&a, &b, &c})
        ASSERT_EQ(controller.create_disk(g, "P", 4096), qx_success());
    EXPECT_EQ(bsdname_of(controller, a), "kovabd0");
    EXPECT_EQ(bsdname_of(controller, c), "kovabd2");
    ASSERT_TRUE(is(controller.destroy_disk(&b), false, QX_CODE_YES));
    // Destroying b freed number 1, which is below the next unused one, 3, so d gets it.
    ASSERT_EQ(controller.create_disk(&d, "P", 4096), qx_success());
    EXPECT_EQ(bsdname_of(controller, d), "kovabd1");
    // Disks are found by GUID: b is gone, and the disk now holding its old number must not be
    // destroyed in its place.
    ASSERT_TRUE(is(controller.destroy_disk(&b), false, QX_CODE_UNEXPECTED));
    ASSERT_EQ(controller.create_disk(&b, "P", 4096), qx_success());
    // Numbers 0, 1 and 2 are held by a, d and c, so b comes back under a different name than it
    // had.
    EXPECT_EQ(bsdname_of(controller, b), "kovabd3");
}

TEST(DiskRegistry, GetBsdnameCapacity)
{
    vp_block_controller_cls controller;
    QXGUID guid = guid_of(1);
    ASSERT_EQ(controller.create_disk(&guid, "P", 4096), qx_success());
    const std::size_t length = std::strlen("kovabd0");
    char out[16];
    // The name has 7 characters and needs 8 bytes with its NUL, so a capacity of 7 is the largest
    // that must be refused.
    for (std::uint32_t capacity : {0u, 1u, static_cast<std::uint32_t>(length)}) {
        std::memset(out, 'x', sizeof out);
        EXPECT_TRUE(is(controller.get_bsdname(&guid, out, capacity), true, QX_CODE_BUFFER_TOO_SMALL))
            << capacity;
        EXPECT_EQ(out[0], 'x') << "a refused answer writes nothing";
    }
    std::memset(out, 'x', sizeof out);
    // The smallest capacity that fits, 8: bytes 0 to 7 are written and byte 8 keeps its marker.
    ASSERT_EQ(controller.get_bsdname(&guid, out, length + 1), qx_success());
    EXPECT_STREQ(out, "kovabd0");
    EXPECT_EQ(out[length + 1], 'x') << "nothing past the capacity";
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(controller.get_bsdname(&guid, out, sizeof out), qx_success());
    // Starts at the NUL, index 7, and runs to 15: the whole rest of the buffer is cleared, not
    // just one byte.
    for (std::size_t i = length; i < sizeof out; ++i)
        EXPECT_EQ(out[i], 0) << "zero-filled to the capacity at " << i;

    QXGUID other = guid_of(2);
    EXPECT_TRUE(is(controller.get_bsdname(&other, out, sizeof out), true, QX_CODE_VOLUME_NOT_FOUND));
}

TEST(DiskRegistry, SearchesByBsdName)
{
    vp_block_controller_cls controller;
    QXGUID guid = guid_of(5);
    ASSERT_EQ(controller.create_disk(&guid, "Media Pool", 4096), qx_success());

    // The match is on the whole name, byte for byte: a path prefix, another case, a missing number
    // and an empty string all miss.
    struct Case {
        const char* bsd_name;
        bool found;
    } cases[] = {{"kovabd0", true}, {"/dev/kovabd0", false}, {"KOVABD0", false}, {"kovabd1", false},
                 {"sda", false},    {"kovabd", false},       {"", false}};
    for (const Case& c : cases) {
        // The two searches report a miss differently: is_vp_disk succeeds and puts the answer in
        // the code, while get_guid_by_bsdname fails.
        EXPECT_TRUE(is(controller.is_vp_disk(c.bsd_name), false, c.found ? QX_CODE_YES : QX_CODE_NO))
            << c.bsd_name;
        // A marker different from the disk's own GUID, so both a missing write and an unwanted one
        // are noticed.
        QXGUID out = guid_of(9);
        qx_result result = controller.get_guid_by_bsdname(c.bsd_name, &out);
        EXPECT_EQ(qx_failed(result), !c.found) << c.bsd_name;
        // The code is the same for a hit and a miss; only the failure bit tells them apart.
        EXPECT_TRUE(qx_is_code(result, QX_CODE_GENERIC));
        QXGUID expected = c.found ? guid : guid_of(9);
        EXPECT_EQ(std::memcmp(out.bytes, expected.bytes, 16), 0) << "GUID left alone when not found";
    }

    // The volume name is cut to capacity - 1 bytes and zero-filled; a capacity of 0 is refused.
    char name[16];
    std::memset(name, 'x', sizeof name);
    // Capacity 6 leaves room for 5 bytes and the NUL, which cuts "Media Pool" to "Media".
    // get_bsdname refuses a short buffer instead of cutting.
    ASSERT_EQ(controller.get_diskname("kovabd0", name, 6), qx_success());
    EXPECT_STREQ(name, "Media");
    EXPECT_EQ(name[6], 'x');
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(controller.get_diskname("kovabd0", name, sizeof name), qx_success());
    EXPECT_STREQ(name, "Media Pool");
    EXPECT_EQ(name[15], 0);
    std::memset(name, 'x', sizeof name);
    EXPECT_TRUE(is(controller.get_diskname("kovabd0", name, 0), true, QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(name[0], 'x');
    // An unknown BSD name gives the generic code, not the QX_CODE_VOLUME_NOT_FOUND that an unknown
    // GUID gets.
    EXPECT_TRUE(is(controller.get_diskname("kovabd9", name, sizeof name), true, QX_CODE_GENERIC));
}

// Creations and destructions of one pool from many threads settle on the
// balance of references; other pools are never disturbed.
TEST(DiskRegistry, ConcurrentReferencesBalance)
{
    vp_block_controller_cls controller;
    QXGUID shared = guid_of(1), bystander = guid_of(2);
    // This reference is held throughout the threads' work, so the count never drops below 1 and
    // each destruction in them must answer QX_CODE_NO.
    ASSERT_EQ(controller.create_disk(&shared, "S", 4096), qx_success());
    ASSERT_EQ(controller.create_disk(&bystander, "B", 4096), qx_success());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each round takes one reference and gives it back: 8 threads of 200 rounds make 1600
            // balanced pairs.
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(controller.create_disk(&shared, "S", 4096), qx_success());
                EXPECT_TRUE(is(controller.destroy_disk(&shared), false, QX_CODE_NO));
                char name[16];
                // Looks up the bystander, which was created second and so holds number 1, while
                // the other pool's count is changing.
                EXPECT_EQ(controller.get_diskname("kovabd1", name, sizeof name), qx_success());
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(count_of(controller), 2u);
    // Only the reference taken before the threads started is left, so this one call must end the
    // disk.
    EXPECT_TRUE(is(controller.destroy_disk(&shared), false, QX_CODE_YES));
    EXPECT_EQ(bsdname_of(controller, bystander), "kovabd1");
}

} // namespace
