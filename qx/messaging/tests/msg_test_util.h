// Test helpers of the message transport: the runtime started with the
// transport, a raw TCP peer on loopback that reads and writes frames byte
// by byte, and small waiting helpers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "temp_root.h"

namespace msg_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kLoopback = 0x7F000001;

inline void put_le(Bytes& out, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline std::uint64_t get_le(const std::uint8_t* p, int size)
{
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// A frame as raw bytes, written field by field.
inline Bytes frame(std::uint8_t mport, std::uint8_t flags, std::uint16_t counter, const Bytes& data1,
                   const Bytes& data2 = {}, std::uint32_t version = 0)
{
    Bytes out{mport, flags};
    put_le(out, counter, 2);
    put_le(out, version, 4);
    put_le(out, data1.size(), 4);
    put_le(out, data2.size(), 4);
    out.insert(out.end(), data1.begin(), data1.end());
    out.insert(out.end(), data2.begin(), data2.end());
    return out;
}

inline Bytes system_body(std::uint16_t command, std::uint64_t argument)
{
    Bytes out;
    put_le(out, command, 2);
    put_le(out, 0, 6);
    put_le(out, argument, 8);
    return out;
}

// A frame read from the wire.
struct Frame {
    std::uint8_t mport = 0;
    std::uint8_t flags = 0;
    std::uint16_t counter = 0;
    std::uint32_t version = 0;
    Bytes header;
    Bytes data1;
    Bytes data2;
    bool system() const { return (flags & 0x40) != 0; }
    std::uint16_t command() const { return static_cast<std::uint16_t>(get_le(data1.data(), 2)); }
    std::uint64_t argument() const { return get_le(data1.data() + 8, 8); }
};

// One end of a raw TCP connection.
class RawConnection {
public:
    explicit RawConnection(int fd = -1) : fd_(fd) {}
    RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RawConnection& operator=(RawConnection&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~RawConnection() { close_now(); }
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    static RawConnection connect_to(std::uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        address.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return RawConnection();
        }
        return RawConnection(fd);
    }

    bool write_all(const Bytes& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads exactly `count` bytes; false on end of stream or time-out.
    bool read_exact(std::uint8_t* out, std::size_t count, std::chrono::milliseconds timeout = 10s)
    {
        auto deadline = Clock::now() + timeout;
        std::size_t done = 0;
        while (done < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left)) <= 0)
                continue;
            ssize_t n = recv(fd_, out + done, count - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool read_frame(Frame* f, std::chrono::milliseconds timeout = 10s)
    {
        f->header.assign(16, 0);
        if (!read_exact(f->header.data(), 16, timeout))
            return false;
        f->mport = f->header[0];
        f->flags = f->header[1];
        f->counter = static_cast<std::uint16_t>(get_le(&f->header[2], 2));
        f->version = static_cast<std::uint32_t>(get_le(&f->header[4], 4));
        f->data1.assign(get_le(&f->header[8], 4), 0);
        f->data2.assign(get_le(&f->header[12], 4), 0);
        return read_exact(f->data1.data(), f->data1.size(), timeout) &&
               read_exact(f->data2.data(), f->data2.size(), timeout);
    }

    // The next frame that is not a PING.
    bool read_message(Frame* f, std::chrono::milliseconds timeout = 10s)
    {
        while (read_frame(f, timeout))
            if (!(f->system() && f->command() == MSG_SYSTEM_PING))
                return true;
        return false;
    }

    // True when the peer closed (or reset) the connection within the time.
    bool closed_within(std::chrono::milliseconds timeout)
    {
        auto deadline = Clock::now() + timeout;
        std::uint8_t scratch[4096];
        while (Clock::now() < deadline) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            if (recv(fd_, scratch, sizeof scratch, 0) <= 0)
                return true;
        }
        return false;
    }

    void set_receive_buffer(int size) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size); }

    // Closes with a reset, as a crashed peer would look.
    void reset_now()
    {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close_now();
    }
    void close_now()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A raw listener on 127.0.0.1 at a port the system chooses (or a given one).
class RawListener {
public:
    explicit RawListener(std::uint16_t port = 0, int receive_buffer = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (receive_buffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        address.sin_port = htons(port);
        socklen_t size = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~RawListener() { close(fd_); }
    std::uint16_t port() const { return port_; }
    RawConnection accept_one(std::chrono::milliseconds timeout = 10s)
    {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
            return RawConnection();
        return RawConnection(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port that nothing listens on right now (the system picks it).
inline std::uint16_t free_port()
{
    RawListener probe;
    return probe.port();
}

// Waits until `done` holds or the time is up.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline qx_time ms(std::uint64_t count)
{
    qx_time t{};
    qx_time_setMilliseconds(&t, count);
    return t;
}

inline Bytes text_bytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Sets TALVEK_ROOT to a fresh folder and starts the runtime with the
// transport (protocol version as given).
class Runtime {
public:
    explicit Runtime(std::uint32_t version = 0)
    {
        qx_log_use("none");
        qx_messaging_use(0, version);
        started_ = qx_succeeded(qx_init());
    }
    ~Runtime() { stop(); }
    void stop()
    {
        if (started_)
            qx_cleanup();
        started_ = false;
    }
    bool started() const { return started_; }

private:
    talvek::testing::TempRoot root_;
    bool started_ = false;
};

// What the call-backs of one message port saw.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    struct Message {
        std::uint32_t ipv4;
        std::uint16_t port;
        Bytes data1;
        bool data1_present;
        Bytes data2;
        qx_result status;
    };
    std::vector<Message> messages;
    std::vector<std::uint32_t> connects;
    std::vector<std::uint32_t> disconnects;
    std::uint32_t keep = 0; // what the receiver answers
    std::vector<void*> kept;

    template <typename F>
    bool wait_for(F condition, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return condition(*this); });
    }

    static qx_result receiver(void* context, std::uint32_t ipv4, std::uint16_t port, std::uint32_t size1, void* data1,
                              std::uint32_t size2, qx_memtype, void* data2, void*, qx_result status)
    {
        auto* self = static_cast<Inbox*>(context);
        std::lock_guard guard(self->mutex);
        Message m{ipv4, port, {}, data1 != nullptr, {}, status};
        if (data1 != nullptr)
            m.data1.assign(static_cast<std::uint8_t*>(data1), static_cast<std::uint8_t*>(data1) + size1);
        if (data2 != nullptr && qx_succeeded(status))
            m.data2.assign(static_cast<std::uint8_t*>(data2), static_cast<std::uint8_t*>(data2) + size2);
        self->messages.push_back(std::move(m));
        if (self->keep == QX_MESSAGING_KEEP_DATA1 && data1 != nullptr)
            self->kept.push_back(data1);
        self->changed.notify_all();
        return qx_success(self->keep);
    }
    static void on_connect(void* context, std::uint32_t ipv4)
    {
        auto* self = static_cast<Inbox*>(context);
        std::lock_guard guard(self->mutex);
        self->connects.push_back(ipv4);
        self->changed.notify_all();
    }
    static void on_disconnect(void* context, std::uint32_t ipv4)
    {
        auto* self = static_cast<Inbox*>(context);
        std::lock_guard guard(self->mutex);
        self->disconnects.push_back(ipv4);
        self->changed.notify_all();
    }
    qx_result register_on(std::uint32_t mport)
    {
        return qx_messaging_register_callbacks(mport, nullptr, receiver, on_connect, on_disconnect, this);
    }
};

// Release call-backs of asynchronous sends, counted.
struct Releases {
    std::mutex mutex;
    std::vector<std::pair<int, void*>> seen; // is_data1, buffer
    static void release(int is_data1, void* user, std::uint32_t, qx_memtype, void* buffer)
    {
        auto* self = static_cast<Releases*>(user);
        std::lock_guard guard(self->mutex);
        self->seen.emplace_back(is_data1, buffer);
    }
    std::size_t count()
    {
        std::lock_guard guard(mutex);
        return seen.size();
    }
};

inline qx_result send_sync(std::uint16_t port, std::uint32_t mport, std::uint32_t priority, const Bytes& data1,
                           const Bytes& data2 = {})
{
    return qx_messaging_send_message_ex(kLoopback, port, mport, priority, QX_MEMTYPE_PROCESS,
                                        static_cast<std::uint32_t>(data1.size()), data1.data(), QX_MEMTYPE_PROCESS,
                                        static_cast<std::uint32_t>(data2.size()), data2.data(), nullptr);
}

} // namespace msg_test
