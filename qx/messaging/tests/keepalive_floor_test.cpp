// A peer's disconnect time-out so short that the keepalive would fall under
// 100 ms is refused like zero: no confirmation, no ping storm, and the
// current time-out stays.
#include "msg_test_util.h"

using namespace msg_test;

namespace {

class KeepaliveFloorTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.started());
        ASSERT_TRUE(qx_succeeded(send_sync(peer_.port(), 9, 2, text_bytes("hello"))));
        conn_ = peer_.accept_one();
        ASSERT_TRUE(conn_.valid());
        Frame f;
        ASSERT_TRUE(conn_.read_message(&f));
    }

    // Frames the transport sends within `window`.
    int frames_within(std::chrono::milliseconds window)
    {
        int count = 0;
        Frame f;
        auto end = Clock::now() + window;
        while (Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || !conn_.read_frame(&f, left))
                break;
            ++count;
        }
        return count;
    }

    Runtime runtime_;
    RawListener peer_;
    RawConnection conn_;
};

TEST_F(KeepaliveFloorTest, TooShortRequestIsNeitherConfirmedNorApplied)
{
    // The 2 ms request exactly as a hostile peer sends it.
    const Bytes two_ms = {0x00, 0xc2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(conn_.write_all(two_ms));
    for (std::uint64_t t : {1, 249})
        ASSERT_TRUE(conn_.write_all(frame(0, 0xC3, 0, system_body(MSG_SYSTEM_SET_DISCONNECT_TIMEOUT, t))));
    // Keepalive stays at 12 s: nothing at all comes back for a while.
    EXPECT_EQ(frames_within(700ms), 0);

    // The shortest time-out that keeps the keepalive at 100 ms is taken.
    ASSERT_TRUE(conn_.write_all(frame(0, 0xC3, 0, system_body(MSG_SYSTEM_SET_DISCONNECT_TIMEOUT, 250))));
    Frame f;
    ASSERT_TRUE(conn_.read_frame(&f));
    EXPECT_EQ(f.command(), MSG_SYSTEM_CONFIRM_DISCONNECT_TIMEOUT);
    EXPECT_EQ(f.argument(), 250u);
    const int pings = frames_within(1000ms);
    EXPECT_GE(pings, 4);
    EXPECT_LE(pings, 12);
}

TEST_F(KeepaliveFloorTest, TooShortConfirmationKeepsTheCurrentTimeout)
{
    ASSERT_TRUE(conn_.write_all(frame(0, 0xC3, 0, system_body(MSG_SYSTEM_CONFIRM_DISCONNECT_TIMEOUT, 1))));
    // Taken, it would drop this silent peer within a few milliseconds.
    EXPECT_FALSE(conn_.closed_within(1000ms));
    ASSERT_TRUE(qx_succeeded(send_sync(peer_.port(), 9, 2, text_bytes("still here"))));
    Frame f;
    ASSERT_TRUE(conn_.read_message(&f));
    EXPECT_EQ(f.data1, text_bytes("still here"));
}

} // namespace
