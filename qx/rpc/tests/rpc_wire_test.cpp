// The RPC header on the wire, against a raw TCP peer written here: what a
// request looks like, and how replies in any order, short messages, orphans
// and marshalling failures are taken.
#include <poll.h>

#include <atomic>
#include <set>
#include <thread>

#include "qx/qx_le.h"
#include "rpc_fixture.h"

namespace rpc_test {
namespace {

// A plain TCP listener on 127.0.0.1 that speaks frames by hand.
class RawPeer {
  public:
    RawPeer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        socklen_t size = sizeof a;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), size), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    ~RawPeer()
    {
        if (conn_ >= 0)
            close(conn_);
        close(listener_);
    }
    std::uint16_t port() const { return port_; }

    // Keeps the first connection; a later one is only counted and closed.
    bool accept_one(int timeout_ms = 10000)
    {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return false;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ >= 0) {
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        }
        conn_ = fd;
        return conn_ >= 0;
    }

    bool read_exact(std::uint8_t* out, std::size_t size)
    {
        while (size > 0) {
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                return false;
            ssize_t n = read(conn_, out, size);
            if (n <= 0)
                return false;
            out += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    struct Frame {
        std::uint8_t header[16];
        Bytes data1, data2;
    };
    // The next frame that is not one of the transport's own packets.
    bool read_frame(Frame* f)
    {
        for (;;) {
            if (!read_exact(f->header, 16))
                return false;
            std::uint32_t n1 = qx_get_le32(f->header + 8), n2 = qx_get_le32(f->header + 12);
            f->data1.resize(n1);
            f->data2.resize(n2);
            if (!read_exact(f->data1.data(), n1) || !read_exact(f->data2.data(), n2))
                return false;
            if ((f->header[1] & QX_MESSAGE_FLAG_SYSTEM) == 0)
                return true;
        }
    }

    // `cut` leaves the last bytes of the frame for send_rest.
    void send_frame(std::uint8_t mport, const Bytes& data1, const Bytes& data2 = {}, std::size_t cut = 0)
    {
        Bytes frame(16 + data1.size() + data2.size());
        frame[0] = mport;
        frame[1] = 0x82;
        qx_put_le32(frame.data() + 8, static_cast<std::uint32_t>(data1.size()));
        qx_put_le32(frame.data() + 12, static_cast<std::uint32_t>(data2.size()));
        std::copy(data1.begin(), data1.end(), frame.begin() + 16);
        std::copy(data2.begin(), data2.end(), frame.begin() + 16 + static_cast<std::ptrdiff_t>(data1.size()));
        rest_.assign(frame.end() - static_cast<std::ptrdiff_t>(cut), frame.end());
        frame.erase(frame.end() - static_cast<std::ptrdiff_t>(cut), frame.end());
        write_all(frame);
    }
    void send_rest() { write_all(rest_); }

    void write_all(const Bytes& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(conn_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }

  private:
    int listener_ = -1;
    int conn_ = -1;
    std::uint16_t port_ = 0;
    Bytes rest_;
};

Bytes rpc_data1(std::uint64_t sequence, std::uint32_t function_id, std::uint32_t flags, const Bytes& payload)
{
    Bytes b(16 + payload.size());
    qx_put_le64(b.data(), sequence);
    qx_put_le32(b.data() + 8, function_id);
    qx_put_le32(b.data() + 12, flags);
    std::copy(payload.begin(), payload.end(), b.begin() + 16);
    return b;
}

TEST(RpcHeader, IsSixteenLittleEndianBytes)
{
    const qx_rpc_header h{0x0102030405060708ull, 0x11223344u, 0xC0000003u};
    std::uint8_t bytes[16];
    qx_rpc_header_write(&h, bytes);
    const std::uint8_t expected[16] = {8, 7, 6, 5, 4, 3, 2, 1, 0x44, 0x33, 0x22, 0x11, 3, 0, 0, 0xC0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 16));
    qx_rpc_header back{};
    qx_rpc_header_read(bytes, &back);
    EXPECT_EQ(back.sequence, h.sequence);
    EXPECT_EQ(back.function_id, h.function_id);
    EXPECT_EQ(back.flags, h.flags);
}

TEST_F(RpcTest, RequestsCarryTheHeaderAndRepliesMatchBySequence)
{
    RawPeer peer;
    Client client(peer.port());
    // Two first calls at once: they share one connection to the peer.
    const Bytes inputs[2] = {{'a', 'b', 'c'}, {'x', 'y', 'z'}};
    Bytes outputs[2];
    qx_result results[2] = {QX_RESULT_INVALID, QX_RESULT_INVALID};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&, i] { results[i] = client.call(9, inputs[i], {}, &outputs[i]); });
    ASSERT_TRUE(peer.accept_one());

    RawPeer::Frame requests[2];
    std::set<std::uint64_t> sequences;
    qx_rpc_header h{};
    for (auto& f : requests) {
        ASSERT_TRUE(peer.read_frame(&f));
        EXPECT_EQ(f.header[0], kMport);
        EXPECT_EQ(f.header[1], 0x82); // normal priority
        ASSERT_EQ(f.data1.size(), 16u + 3u);
        EXPECT_TRUE(f.data2.empty());
        qx_rpc_header_read(f.data1.data(), &h);
        EXPECT_EQ(h.function_id, 9u);
        EXPECT_EQ(h.flags, 0u); // a request from a native caller
        sequences.insert(h.sequence);
    }
    EXPECT_EQ(sequences, (std::set<std::uint64_t>{0, 1})); // the mport's counter starts at 0
    EXPECT_FALSE(peer.accept_one(300));

    // Answer in reverse order; each reply echoes its request's payload.
    for (int i = 1; i >= 0; --i) {
        qx_rpc_header_read(requests[i].data1.data(), &h);
        Bytes payload(requests[i].data1.begin() + 16, requests[i].data1.end());
        payload.push_back('!');
        peer.send_frame(kMport, rpc_data1(h.sequence, 0, QX_RPC_FLAG_REPLY, payload));
    }
    for (auto& t : callers)
        t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i], qx_success());
        Bytes expected = inputs[i];
        expected.push_back('!');
        EXPECT_EQ(outputs[i], expected);
    }

    // A short message and a reply nobody waits for are dropped; the
    // marshalling-failure reply completes the call with QX_CODE_SERVER_MARSHALING.
    qx_result failed = QX_RESULT_INVALID;
    std::thread caller([&] { failed = client.call(9, {'q'}, {}, nullptr); });
    RawPeer::Frame request;
    ASSERT_TRUE(peer.read_frame(&request));
    qx_rpc_header_read(request.data1.data(), &h);
    EXPECT_EQ(h.sequence, 2u);
    peer.send_frame(kMport, Bytes(8, 0));
    peer.send_frame(kMport, rpc_data1(h.sequence + 100, 0, QX_RPC_FLAG_REPLY, {}));
    peer.send_frame(kMport, rpc_data1(h.sequence, 0, QX_RPC_FLAG_REPLY | QX_RPC_FLAG_MARSHALING_FAILURE, {}));
    caller.join();
    EXPECT_TRUE(is_code(failed, QX_CODE_SERVER_MARSHALING)) << std::hex << failed;
}

// The call times out while the second part of its reply is still being
// read into the buffer made for it: the reply, once complete, still counts,
// and the call does not leave before the buffer is filled.
TEST_F(RpcTest, TimeOutDuringASecondPartWaitsForTheReply)
{
    RawPeer peer;
    Client client(peer.port());
    Bytes out1, out2;
    qx_result result = QX_RESULT_INVALID;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        // Long enough for a loaded machine's receiver to start on the
        // reply's second part before the time-out.
        result = client.call(9, {'p'}, {}, &out1, &out2, 2000);
        returned = true;
    });
    ASSERT_TRUE(peer.accept_one());
    RawPeer::Frame request;
    ASSERT_TRUE(peer.read_frame(&request));
    qx_rpc_header h{};
    qx_rpc_header_read(request.data1.data(), &h);

    const Bytes second = pattern(200000, 5);
    peer.send_frame(kMport, rpc_data1(h.sequence, 0, QX_RPC_FLAG_REPLY, {'o', 'k'}), second, 1000);
    std::this_thread::sleep_for(3000ms); // well past the call's time-out
    EXPECT_FALSE(returned.load());
    peer.send_rest();
    caller.join();
    EXPECT_EQ(result, qx_success()) << std::hex << result;
    EXPECT_EQ(out1, (Bytes{'o', 'k'}));
    EXPECT_EQ(out2, second);
}

} // namespace
} // namespace rpc_test
