// The client against the stubs over the kernel-call node, in-process: the
// bytes each client function sends, what it takes from the answer, and every
// call end to end against the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx/qx_init.h"
#include "qx/qx_lpc.h"
#include "qx/qx_lpc_server.h"
#include "temp_root.h"
#include "vp_bd/vp_bd_blocks.h"
#include "vp_bd/vp_bd_lpc.h"
#include "vp_bd/vp_block_controller.h"
#include "vp_bd_test_util.h"

namespace {

using namespace vp_bd_test;
using talvek::bd::vp_block_controller_cls;
using talvek::bd::vp_block_device_cls;

// ---- the bytes on the wire --------------------------------------------------

// A stand-in server that keeps every block it is sent and answers from a script.
struct Capture {
    // Keyed by call id, so a second call with the same id replaces the first block. An empty map
    // means that no call reached the server.
    std::map<std::uint32_t, std::vector<std::uint8_t>> blocks;
    qx_result answer = 0;
    // Written into the block from this offset before it goes back.
    std::size_t reply_at = 0;
    // Left empty, the block goes back exactly as it came.
    std::vector<std::uint8_t> reply;
};
// Global because the stub is a plain function that cannot reach the fixture; SetUp resets it so
// that one test's blocks do not show up in the next.
Capture g_capture;

// Records the block first and overlays the reply afterwards, so blocks holds what the client sent
// and not what it gets back. The reply is written whatever the answer is, so a failing call also
// returns data that the client has to ignore.
qx_result capture_stub(void* context, std::uint32_t, std::uint64_t size, void* block)
{
    // The context is not an address: it carries the call id as a number, which lets one function
    // serve all the rows.
    auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context));
    auto* bytes = static_cast<std::uint8_t*>(block);
    g_capture.blocks[id].assign(bytes, bytes + size);
    // A reply that would run past the end of the block is dropped whole, so a wrong reply_at shows
    // up as an answer that never arrives, not as a write outside the block.
    if (!g_capture.reply.empty() && g_capture.reply_at + g_capture.reply.size() <= size)
        std::memcpy(bytes + g_capture.reply_at, g_capture.reply.data(), g_capture.reply.size());
    return g_capture.answer;
}

class ClientBytesTest : public ::testing::Test {
  protected:
    // The order matters: the temporary root has to exist before the server puts its node there,
    // and the client can only be initialised once that node is served.
    void SetUp() override
    {
        temp_.emplace();
        qx_thread_use();
        ASSERT_FALSE(qx_failed(qx_init()));
        std::vector<qx_lpc_stub_descriptor> rows;
        for (std::uint32_t id = 301; id <= 308; ++id)
            rows.push_back({id, 1, capture_stub, reinterpret_cast<void*>(std::uintptr_t{id})});
        ASSERT_EQ(qx_lpc_server_start_ex("kovabd", 8, rows.data()), qx_success());
        ASSERT_EQ(qx_lpc_vp_bd_client_init(), qx_success());
        // Cleared last, so that blocks holds only what the test body sends. The default answer
        // becomes a success here; tests that need a failure set their own.
        g_capture = Capture{};
        g_capture.answer = qx_success();
    }
    // Undoes SetUp in reverse, so the root goes only after the server that lives in it has
    // stopped.
    void TearDown() override
    {
        qx_lpc_server_stop();
        qx_cleanup();
        temp_.reset();
    }
    std::optional<talvek::testing::TempRoot> temp_;
};

// Each block: its fields at their offsets (addresses are the caller's own),
// reserved bytes 0, then the inline data in field order.
TEST_F(ClientBytesTest, BlocksAreSentByteForByte)
{
    const QXGUID guid = guid_of(0xA);
    const char name[] = "Movies"; // six letters travel as seven bytes
    // Deliberately left unset: calls 303 and 307 are expected to send zeros for the answer's room,
    // not the caller's old bytes.
    char buffer[24];
    std::uint32_t count = 0;
    QXGUID out{};

    struct Case {
        std::uint32_t id;
        std::function<qx_result()> call;
        // For 303 this is 16 bytes of GUID, 8 of address, 4 of capacity, 4 reserved and 24 zeros
        // for the answer, 56 in all.
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {301, [&] { return qx_lpc_vp_bd_create_disk(&guid, name, 0x0102030405060708ull); },
         Bytes().guid(guid).ptr(name).u32(7).zeros(4).u64(0x0102030405060708ull).text("Movies")},
        {302, [&] { return qx_lpc_vp_bd_destroy_disk(&guid); }, Bytes().guid(guid)},
        {303, [&] { return qx_lpc_vp_bd_get_bsdname(&guid, buffer, 24); },
         Bytes().guid(guid).ptr(buffer).u32(24).zeros(4).zeros(24)},
        {304, [&] { return qx_lpc_vp_bd_get_device_count(&count); }, Bytes().ptr(&count).zeros(4)},
        {305, [&] { return qx_lpc_vp_bd_is_vp_disk("kovabd3", 8); },
         Bytes().ptr(nullptr).u32(8).zeros(4).text("kovabd3")},
        {306, [&] { return qx_lpc_vp_bd_get_guid(name, 7, &out); },
         Bytes().ptr(name).u32(7).zeros(16).zeros(4).text("Movies")},
        {307, [&] { return qx_lpc_vp_bd_get_diskname(name, 7, buffer, 24); },
         Bytes().ptr(name).u32(7).zeros(4).ptr(buffer).u32(24).zeros(4).text("Movies").zeros(24)},
        {308, [&] { return qx_lpc_vp_bd_set_disksize(&guid, 1048576); }, Bytes().guid(guid).u64(1048576)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.call(), qx_success()) << c.id;
        std::vector<std::uint8_t> expected = c.expected;
        // Copying the sent address into the expectation makes the comparison ignore those 8 bytes;
        // the check after the loop at least requires them not to be null.
        if (c.id == 305) // the literal's address is the client's to know
            std::memcpy(expected.data(), g_capture.blocks[305].data(), 8);
        EXPECT_EQ(g_capture.blocks[c.id], expected) << "call " << c.id;
    }
    EXPECT_NE(qx_get_le64(g_capture.blocks[305].data()), 0u);
}

// Answers are taken from the inline regions (and 306's GUID field) only on
// success; a failed call leaves the caller's memory alone.
TEST_F(ClientBytesTest, AnswersAreCopiedOutOnlyOnSuccess)
{
    const QXGUID guid = guid_of(1);
    struct Case {
        qx_result answer;
        bool copied;
    } cases[] = {{qx_success(), true}, {qx_success(QX_CODE_YES), true}, {qx_error(QX_CODE_GENERIC), false}};
    // The middle case shows that a success carrying a code other than the plain one still counts
    // as a success.
    for (const Case& c : cases) {
        g_capture.answer = c.answer;
        // Ten bytes, as many as the buffer holds, so the reply exactly fills the answer's room at
        // the end of the block.
        g_capture.reply = {'k', 'o', 'v', 'a', 'b', 'd', '7', 0, 0, 0};

        char buffer[10];
        std::memset(buffer, 'x', sizeof buffer);
        g_capture.reply_at = VP_BD_GET_BSDNAME_ARGS_SIZE;
        EXPECT_EQ(qx_lpc_vp_bd_get_bsdname(&guid, buffer, sizeof buffer), c.answer);
        EXPECT_EQ(std::string(buffer, 7) == "kovabd7", c.copied);

        std::memset(buffer, 'x', sizeof buffer);
        // The answer's room follows the inline input name, and "kovabd7" with its NUL takes 8
        // bytes.
        g_capture.reply_at = VP_BD_GET_DISKNAME_ARGS_SIZE + 8;
        EXPECT_EQ(qx_lpc_vp_bd_get_diskname("kovabd7", 8, buffer, sizeof buffer), c.answer);
        EXPECT_EQ(std::string(buffer, 7) == "kovabd7", c.copied);

        std::uint32_t count = 99;
        // The number 5 as four little-endian bytes, placed right behind the 8-byte address.
        g_capture.reply = {5, 0, 0, 0};
        g_capture.reply_at = VP_BD_GET_DEVICE_COUNT_ARGS_SIZE;
        EXPECT_EQ(qx_lpc_vp_bd_get_device_count(&count), c.answer);
        EXPECT_EQ(count, c.copied ? 5u : 99u);

        QXGUID out = guid_of(9);
        g_capture.reply.assign(guid.bytes, guid.bytes + 16);
        // The GUID field of 306 lies inside the fixed part: 8 bytes of address and 4 of length
        // come before it.
        g_capture.reply_at = 12;
        EXPECT_EQ(qx_lpc_vp_bd_get_guid("kovabd7", 8, &out), c.answer);
        EXPECT_EQ(std::memcmp(out.bytes, c.copied ? guid.bytes : guid_of(9).bytes, 16), 0);
    }
}

// Lengths and capacities the node would refuse never leave the client.
TEST_F(ClientBytesTest, ClientRefusesWhatTheNodeWouldRefuse)
{
    const QXGUID guid = guid_of(1);
    // Much smaller than the capacity of 1025 claimed below, so the refusal has to come before
    // anything is written to it.
    char buffer[8];
    QXGUID out{};
    std::string long_name(1024, 'n'); // 1025 bytes with its NUL
    const qx_result results[] = {
        qx_lpc_vp_bd_create_disk(&guid, long_name.c_str(), 1),
        qx_lpc_vp_bd_create_disk(nullptr, "P", 1),
        qx_lpc_vp_bd_get_bsdname(&guid, buffer, 0),
        qx_lpc_vp_bd_get_bsdname(&guid, buffer, 1025),
        qx_lpc_vp_bd_is_vp_disk("kovabd0", 0),
        qx_lpc_vp_bd_get_guid("kovabd0", 1025, &out),
        qx_lpc_vp_bd_get_diskname("kovabd0", 8, buffer, 0),
        qx_lpc_vp_bd_get_device_count(nullptr),
    };
    for (qx_result r : results)
        EXPECT_TRUE(is(r, true, QX_CODE_INVALID_ARGUMENT)) << std::hex << r;
    // The stub would have answered with success, and it would have left a block here, so the
    // refusals came from the client itself.
    EXPECT_TRUE(g_capture.blocks.empty());
}

// Initialising the client needs a served node: in a fresh root there is none, and the call reports
// an error instead of waiting for one.
TEST(ClientInit, FailsWhileNobodyServesTheNode)
{
    talvek::testing::TempRoot temp;
    EXPECT_TRUE(is(qx_lpc_vp_bd_client_init(), true, QX_CODE_INVALID_ARGUMENT));
}

// ---- every call against the registry -----------------------------------------

class ClientServerTest : public ::testing::Test {
  protected:
    // Here the real registry serves the node in the test's own process. It must be initialised and
    // started before the client looks for the node.
    void SetUp() override
    {
        temp_.emplace();
        qx_thread_use();
        ASSERT_FALSE(qx_failed(qx_init()));
        controller_ = std::make_unique<vp_block_controller_cls>();
        ASSERT_TRUE(controller_->init());
        ASSERT_TRUE(controller_->start());
        ASSERT_EQ(qx_lpc_vp_bd_client_init(), qx_success());
    }
    void TearDown() override
    {
        controller_.reset();
        qx_cleanup();
        temp_.reset();
    }
    std::optional<talvek::testing::TempRoot> temp_;
    // Held by pointer so that it can be built after qx_init() and destroyed before qx_cleanup()
    // and the root.
    std::unique_ptr<vp_block_controller_cls> controller_;
};

// Follows one disk from creation to its last release, so the steps build on each other: the second
// create adds a reference, which the first destroy at the end takes away again.
TEST_F(ClientServerTest, EveryCallReachesTheRegistry)
{
    const QXGUID pool = guid_of(3);
    ASSERT_EQ(qx_lpc_vp_bd_create_disk(&pool, "Movies", 1048576), qx_success());
    // The same GUID again makes no second disk and keeps the first name, which is why the count
    // stays 1 and the disk name is still "Movies" below.
    ASSERT_EQ(qx_lpc_vp_bd_create_disk(&pool, "Other", 4096), qx_success());
    std::uint32_t count = 0;
    ASSERT_EQ(qx_lpc_vp_bd_get_device_count(&count), qx_success());
    EXPECT_EQ(count, 1u);

    char bsd[1024];
    // Filled with 'x' so that zeros can only come from the call: 1024 - 7 = 1017 of them show that
    // the answer is padded up to the capacity.
    std::memset(bsd, 'x', sizeof bsd);
    ASSERT_EQ(qx_lpc_vp_bd_get_bsdname(&pool, bsd, sizeof bsd), qx_success());
    EXPECT_STREQ(bsd, "kovabd0");
    EXPECT_EQ(std::count(bsd + 7, bsd + sizeof bsd, 0), static_cast<long>(sizeof bsd - 7));

    EXPECT_TRUE(is(qx_lpc_vp_bd_is_vp_disk("kovabd0", 8), false, QX_CODE_YES));
    // Only the bare BSD name matches; the device path, 12 characters and a NUL, is answered with
    // no, which is not an error.
    EXPECT_TRUE(is(qx_lpc_vp_bd_is_vp_disk("/dev/kovabd0", 13), false, QX_CODE_NO));
    QXGUID found{};
    ASSERT_EQ(qx_lpc_vp_bd_get_guid("kovabd0", 8, &found), qx_success());
    EXPECT_EQ(std::memcmp(found.bytes, pool.bytes, 16), 0);
    QXGUID untouched = guid_of(7);
    EXPECT_TRUE(is(qx_lpc_vp_bd_get_guid("sda", 4, &untouched), true, QX_CODE_GENERIC));
    EXPECT_EQ(std::memcmp(untouched.bytes, guid_of(7).bytes, 16), 0);

    char name[1024];
    ASSERT_EQ(qx_lpc_vp_bd_get_diskname("kovabd0", 8, name, sizeof name), qx_success());
    EXPECT_STREQ(name, "Movies");
    EXPECT_TRUE(is(qx_lpc_vp_bd_get_diskname("kovabd1", 8, name, sizeof name), true, QX_CODE_GENERIC));

    ASSERT_EQ(qx_lpc_vp_bd_set_disksize(&pool, 2 * 1048576), qx_success());
    // Looks into the registry directly, past the client, to see that the new size also reached the
    // property of the media object.
    controller_->with_disk(&pool, [](vp_block_device_cls& disk) {
        EXPECT_EQ(disk.getMedia()->properties().number("Size"), 2u * 1048576);
    });
    const QXGUID none = guid_of(4);
    EXPECT_TRUE(is(qx_lpc_vp_bd_set_disksize(&none, 1), true, QX_CODE_VOLUME_NOT_FOUND));
    EXPECT_TRUE(is(qx_lpc_vp_bd_get_bsdname(&none, bsd, sizeof bsd), true, QX_CODE_VOLUME_NOT_FOUND));

    // Two references were taken, so the first destroy answers no and the disk stays, and the
    // second answers yes and removes it. A third finds nothing and gets its own code, still as a
    // success.
    EXPECT_TRUE(is(qx_lpc_vp_bd_destroy_disk(&pool), false, QX_CODE_NO));
    EXPECT_TRUE(is(qx_lpc_vp_bd_is_vp_disk("kovabd0", 8), false, QX_CODE_YES));
    EXPECT_TRUE(is(qx_lpc_vp_bd_destroy_disk(&pool), false, QX_CODE_YES));
    EXPECT_TRUE(is(qx_lpc_vp_bd_destroy_disk(&pool), false, QX_CODE_UNEXPECTED));
    ASSERT_EQ(qx_lpc_vp_bd_get_device_count(&count), qx_success());
    EXPECT_EQ(count, 0u);
}

// A capacity equal to the name's length cannot hold its NUL; one more gives a
// terminated answer, zero-filled to the capacity.
TEST_F(ClientServerTest, BsdnameCapacityThroughTheCall)
{
    const QXGUID pool = guid_of(3);
    ASSERT_EQ(qx_lpc_vp_bd_create_disk(&pool, "Movies", 1048576), qx_success());
    char out[12];
    std::memset(out, 'x', sizeof out);
    EXPECT_TRUE(is(qx_lpc_vp_bd_get_bsdname(&pool, out, 7), true, QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(std::string(out, sizeof out), std::string(12, 'x'));
    ASSERT_EQ(qx_lpc_vp_bd_get_bsdname(&pool, out, 8), qx_success());
    // Built with an explicit length because of the NUL inside: 7 letters, the NUL, then 4 bytes
    // the call must not touch.
    EXPECT_EQ(std::string(out, sizeof out), std::string("kovabd0\0xxxx", 12));
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(qx_lpc_vp_bd_get_bsdname(&pool, out, 11), qx_success());
    EXPECT_EQ(std::string(out, sizeof out), std::string("kovabd0\0\0\0\0x", 12));
    // The volume name is cut to fit, still terminated.
    ASSERT_EQ(qx_lpc_vp_bd_get_diskname("kovabd0", 8, out, 4), qx_success());
    // The fifth byte is the 'b' of "kovabd0", left in the buffer by the call before.
    EXPECT_EQ(std::string(out, 5), std::string("Mov\0b", 5)) << "nothing past the capacity";
}

} // namespace
