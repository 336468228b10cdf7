// Sends and receives: whole buffers, deadlines, peer close and reset,
// receive pieces and statistics, and the typed variants.
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "qx/qx_memory.h"
#include "socket_fixture.h"

namespace socket_test {
namespace {

// Moves bytes between a connected pair and checks the data, the result code and the counters.
// Every test starts from connect_pair() and so has one client and one accepted server on the
// fixture's listener. Sends and receives deal in whole buffers: they succeed only when all bytes
// have moved, and otherwise report a close, a time-out or a system error while the part already
// moved stays moved. Where both directions or large buffers are involved, helper threads keep one
// end reading while the other sends, and are joined before their results are read.
TEST_F(SocketTest, ReceiveGathersPiecesOfBoundedSize)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    // Three full pieces and 1000 bytes more: three receive calls of at most one piece each cannot
    // cover it, which is why at least four are expected below.
    const std::size_t size = 3 * QX_SOCKET_RECEIVE_PIECE + 1000;
    std::vector<std::uint8_t> out(size), in(size);
    // The values wrap at 256, so byte i holds i mod 256 and lost or shifted bytes show up in the
    // comparison.
    std::iota(out.begin(), out.end(), 0);
    // Starts as an error so that only a result stored by the sender can pass the check.
    qx_result sent = qx_error(QX_CODE_GENERIC);
    // Sent from a second thread because the buffer may be larger than what the sockets hold; the
    // send could then not finish until the receive below drains it.
    std::thread sender([&] { sent = qx_socket_send(client, out.data(), size); });
    qx_result received = qx_socket_receive(server, in.data(), size);
    // sent is a plain variable, so it may be read only after the join.
    sender.join();
    ASSERT_EQ(sent, qx_success());
    ASSERT_EQ(received, qx_success());
    EXPECT_EQ(in, out);

    qx_socket_statistics stats{};
    ASSERT_EQ(qx_socket_get_statistics(&stats), qx_success());
    EXPECT_EQ(stats.bytes_sent, size);
    EXPECT_EQ(stats.sends_completed, 1u);
    // Only a lower bound, as the system may take the buffer in one call or in several.
    EXPECT_GE(stats.send_calls, 1u);
    EXPECT_EQ(stats.bytes_received, size);
    EXPECT_EQ(stats.receives_completed, 1u);
    EXPECT_GE(stats.receive_calls, 4u);

    ASSERT_EQ(qx_socket_reset_statistics(), qx_success());
    ASSERT_EQ(qx_socket_get_statistics(&stats), qx_success());
    EXPECT_EQ(stats.bytes_received, 0u);
}

TEST_F(SocketTest, ReceiveAnswers73WhenThePeerClosesEarly)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    ASSERT_EQ(qx_socket_send(client, "abcd", 4), qx_success());
    ASSERT_EQ(qx_socket_disconnect(client), qx_success());
    char buffer[10] = {};
    // Ten bytes are asked for and four arrive before the end of the stream. The receive fails as a
    // whole without telling how many came, yet those four are in the buffer.
    EXPECT_TRUE(qx_is_code(qx_socket_receive(server, buffer, 10), QX_CODE_REMOTE_CLOSED));
    EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0) << "what arrived stays";
}

TEST_F(SocketTest, ReceiveAnswers73WhenThePeerResets)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    // connect_pair() tracks the client first, so it is the front entry; it is taken out so that
    // TearDown does not destroy it again.
    owned_.erase(owned_.begin()); // destroyed here: linger {on, 0} resets the connection
    qx_socket_destroy(client);
    char buffer[4];
    // A reset gives the same code as an orderly close, not a system error as on the sending side.
    EXPECT_TRUE(qx_is_code(qx_socket_receive(server, buffer, 4), QX_CODE_REMOTE_CLOSED));
}

TEST_F(SocketTest, ShortReceiveTimeoutAnswers74WithoutReading)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    ASSERT_EQ(qx_socket_send(client, "data", 4), qx_success());
    // The last 100 ms of a time-out are not waited for, so 50 ms leaves no time at all and the
    // receive times out even though four bytes were sent.
    qx_time short_time = ms(50);
    ASSERT_EQ(qx_socket_set_receive_timeout(server, &short_time), qx_success());
    char buffer[4] = {};
    EXPECT_TRUE(qx_is_code(qx_socket_receive(server, buffer, 4), QX_CODE_TIMEOUT));

    qx_time normal = ms(5000);
    ASSERT_EQ(qx_socket_set_receive_timeout(server, &normal), qx_success());
    // Getting the same four bytes now shows that the failed call took nothing from the stream.
    ASSERT_EQ(qx_socket_receive(server, buffer, 4), qx_success());
    EXPECT_EQ(std::memcmp(buffer, "data", 4), 0) << "the timed-out receive read nothing";
}

TEST_F(SocketTest, ReceiveFromASilentPeerEndsAtItsDeadline)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    qx_time timeout = ms(400);
    ASSERT_EQ(qx_socket_set_receive_timeout(server, &timeout), qx_success());
    char buffer[1];
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(qx_is_code(qx_socket_receive(server, buffer, 1), QX_CODE_TIMEOUT));
    // Of the 400 ms about 300 are really waited; 250 leaves some slack.
    EXPECT_GE(Clock::now() - start, 250ms); // the last 100 ms are not waited for
}

TEST_F(SocketTest, SendToAPeerThatDoesNotReadEndsAtItsDeadline)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    qx_time timeout = ms(500);
    ASSERT_EQ(qx_socket_set_send_timeout(client, &timeout), qx_success());
    std::vector<std::uint8_t> big(64u << 20); // far beyond the loopback buffers
    // With nobody reading, the send fills the buffers of both ends and then waits until its 500 ms
    // are used up.
    EXPECT_TRUE(qx_is_code(qx_socket_send(client, big.data(), static_cast<std::uint32_t>(big.size())),
                           QX_CODE_TIMEOUT));
    qx_socket_statistics stats{};
    ASSERT_EQ(qx_socket_get_statistics(&stats), qx_success());
    EXPECT_GT(stats.bytes_sent, 0u) << "data already moved stays moved";
    // bytes_sent counts what the system took, while sends_completed counts only whole buffers, so
    // a timed-out send raises the first and not the second.
    EXPECT_EQ(stats.sends_completed, 0u);
}

TEST_F(SocketTest, SendToAGonePeerAnswersTheSystemError)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    // The server was tracked last; removing it leaves its destruction to the next line alone.
    owned_.pop_back();
    qx_socket_destroy(server); // reset
    qx_result result = qx_success();
    char byte = 'x';
    // The first sends may still succeed, because the system accepts a byte before the reset has
    // been noticed. Up to 50 tries with 5 ms between them give it about 250 ms to show.
    for (int i = 0; i < 50 && qx_succeeded(result); ++i) {
        result = qx_socket_send(client, &byte, 1);
        std::this_thread::sleep_for(5ms);
    }
    // Which of the two errors comes depends on timing: a pending reset gives ECONNRESET, a
    // connection already known to be gone gives EPIPE.
    EXPECT_TRUE(is_errno(result, EPIPE) || is_errno(result, ECONNRESET)) << std::hex << result;
}

// One thread receives while another sends on the same socket.
TEST_F(SocketTest, SendAndReceiveRunAtTheSameTimeOnOneSocket)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    constexpr std::uint32_t kSize = 1u << 20;
    // Each direction has its own fill byte, so data that ended up on the wrong side would be seen.
    std::vector<std::uint8_t> a(kSize, 0xA5), b(kSize, 0x5A), got_a(kSize), got_b(kSize);
    // The client sends its whole megabyte before it reads, so the server's send may stall on full
    // buffers in the meantime. The server must still be able to receive, or both ends would wait
    // for each other.
    std::thread echo([&] { EXPECT_EQ(qx_socket_receive(server, got_a.data(), kSize), qx_success()); });
    std::thread back([&] { EXPECT_EQ(qx_socket_send(server, b.data(), kSize), qx_success()); });
    EXPECT_EQ(qx_socket_send(client, a.data(), kSize), qx_success());
    EXPECT_EQ(qx_socket_receive(client, got_b.data(), kSize), qx_success());
    echo.join();
    back.join();
    EXPECT_EQ(got_a, a);
    EXPECT_EQ(got_b, b);
}

// A memory vector of a 16-byte header chunk and an adopted data chunk goes
// out as one byte stream and comes back into another vector's chunks.
TEST_F(SocketTest, TypedSendAndReceiveOfMemoryVectors)
{
    qx_socket *client = nullptr, *server = nullptr;
    connect_pair(&client, &server);
    std::vector<std::uint8_t> data(5000);
    std::iota(data.begin(), data.end(), 7);

    qx_memvec_cursor* out = nullptr;
    ASSERT_EQ(qx_memvec_create(16 + data.size(), &out), qx_success());
    // Only the header chunk gets memory here; the rest of the 5016 bytes is filled in through the
    // cursor at offset 16.
    ASSERT_EQ(qx_memvec_ensure_allocated(out, 16), qx_success());
    ASSERT_EQ(qx_memvec_copy_from_generic(out, "0123456789abcdef", 16), qx_success());
    qx_memvec_cursor* tail = nullptr;
    ASSERT_EQ(qx_memvec_offset(out, 16, &tail), qx_success());
    // The data chunk is adopted rather than copied, so data must stay alive and unchanged until
    // the vector has been sent.
    ASSERT_EQ(qx_memvec_memcpy_or_ref(QX_MEMTYPE_MEMVEC, tail, QX_MEMTYPE_PROCESS, data.data(), data.size()),
              qx_success());
    qx_memvec_release_handle(tail);

    // Starts as an error, so the check after the send passes only if the callback ran. It is read
    // without waiting, which means the callback must have run before the call returned.
    qx_result completed = qx_error(QX_CODE_UNEXPECTED);
    auto on_done = [](void* context, qx_result result) { *static_cast<qx_result*>(context) = result; };
    EXPECT_EQ(qx_socket_send_ex(client, QX_MEMTYPE_MEMVEC, out, 16 + data.size(), on_done, &completed),
              qx_success());
    EXPECT_EQ(completed, qx_success());

    qx_memvec_cursor* in = nullptr;
    ASSERT_EQ(qx_memvec_create(16 + data.size(), &in), qx_success());
    // The receiving vector is split at 100, not at 16: its chunks hold 100 and 4916 bytes. The
    // first 84 data bytes thus land behind the header in one chunk, which shows that the sender's
    // chunk borders do not travel with the stream.
    ASSERT_EQ(qx_memvec_ensure_allocated(in, 100), qx_success());
    qx_memvec_cursor* rest = nullptr;
    ASSERT_EQ(qx_memvec_offset(in, 100, &rest), qx_success());
    ASSERT_EQ(qx_memvec_ensure_allocated(rest, 16 + data.size() - 100), qx_success());
    qx_memvec_release_handle(rest);
    ASSERT_EQ(qx_socket_receive_ex(server, QX_MEMTYPE_MEMVEC, in, 16 + data.size()), qx_success());

    // Copied into one flat buffer so that header and data can be compared without regard to
    // chunks.
    std::vector<std::uint8_t> flat(16 + data.size());
    ASSERT_EQ(qx_memvec_copy_to_generic(flat.data(), in, flat.size()), qx_success());
    EXPECT_EQ(std::memcmp(flat.data(), "0123456789abcdef", 16), 0);
    EXPECT_EQ(std::memcmp(flat.data() + 16, data.data(), data.size()), 0);
    qx_memvec_destroy(out);
    qx_memvec_destroy(in);

    char plain[3];
    // Plain memory goes through the same calls, and the completion callback may be left out.
    ASSERT_EQ(qx_socket_send_ex(client, QX_MEMTYPE_PROCESS, "xyz", 3, nullptr, nullptr), qx_success());
    ASSERT_EQ(qx_socket_receive_ex(server, QX_MEMTYPE_PROCESS, plain, 3), qx_success());
    EXPECT_EQ(std::memcmp(plain, "xyz", 3), 0);
    // A memory type that the send does not handle is refused with its own code.
    EXPECT_TRUE(
        qx_is_code(qx_socket_send_ex(client, 7, plain, 3, nullptr, nullptr), QX_CODE_NOT_IMPLEMENTED));
}

} // namespace
} // namespace socket_test
