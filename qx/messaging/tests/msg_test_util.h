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

#include "loopback.h"
#include "qx/qx_init.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "temp_root.h"

namespace msg_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

using talvek::testing::net::kLoopback;

// Encodes all eight bytes, low byte first, and appends the first `size` of them, so `size` must be
// 0 to 8 and higher bytes are dropped. For example, 0x0102 with size 2 appends 02 01.
inline void put_le(Bytes& out, std::uint64_t value, int size)
{
    std::uint8_t bytes[8];
    qx_put_le64(bytes, value);
    out.insert(out.end(), bytes, bytes + size);
}

// A frame as raw bytes, written field by field.
inline Bytes frame(std::uint8_t mport, std::uint8_t flags, std::uint16_t counter, const Bytes& data1,
                   const Bytes& data2 = {}, std::uint32_t version = 0)
{
    // Built without qx_message_header_write, so that a mistake there cannot cancel itself out in a
    // test. frame(3, 0, 0, text_bytes("new")) gives 19 bytes: 03, seven zeros, 03 00 00 00, four
    // zeros, then the three letters.
    Bytes out{mport, flags};
    put_le(out, counter, 2);
    put_le(out, version, 4);
    put_le(out, data1.size(), 4);
    put_le(out, data2.size(), 4);
    out.insert(out.end(), data1.begin(), data1.end());
    out.insert(out.end(), data2.begin(), data2.end());
    return out;
}

// Builds the 16 bytes that go into data1 of a system frame: the command at offset 0, six zero
// bytes, the argument at offset 8. Frame::command() and Frame::argument() read the same offsets.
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
    // 0xC3 has bit 0x40 set and is a system frame; 0x82 does not and is a message.
    bool system() const { return (flags & 0x40) != 0; }
    // Needs at least 2 bytes in data1, and argument() needs 16, so use them on system frames.
    std::uint16_t command() const { return qx_get_le16(data1.data()); }
    std::uint64_t argument() const { return qx_get_le64(data1.data() + 8); }
};

// One end of a raw TCP connection that also reads frames.
class RawConnection : public talvek::testing::net::TcpConnection {
  public:
    using TcpConnection::TcpConnection;
    // Lets the connections that the base classes return turn into a RawConnection, which
    // connect_to and accept_one below rely on. The socket moves along with the object.
    RawConnection(TcpConnection&& other) : TcpConnection(std::move(other)) {}

    static RawConnection connect_to(std::uint16_t port) { return TcpConnection::connect_to(port); }

    bool read_frame(Frame* f, std::chrono::milliseconds timeout = 10s)
    {
        // Starts from a clean header, so one Frame can be reused for many reads.
        f->header.assign(16, 0);
        // The time-out applies to each of the three reads, not to the frame as a whole. After a
        // false return the frame may be partly filled.
        if (!read_exact(f->header.data(), 16, timeout))
            return false;
        f->mport = f->header[0];
        f->flags = f->header[1];
        f->counter = qx_get_le16(&f->header[2]);
        f->version = qx_get_le32(&f->header[4]);
        // The buffers get the sizes announced in the header before their bytes arrive; data1 comes
        // first on the wire.
        f->data1.assign(qx_get_le32(&f->header[8]), 0);
        f->data2.assign(qx_get_le32(&f->header[12]), 0);
        return read_exact(f->data1.data(), f->data1.size(), timeout) &&
               read_exact(f->data2.data(), f->data2.size(), timeout);
    }

    // The next frame that is not a PING.
    bool read_message(Frame* f, std::chrono::milliseconds timeout = 10s)
    {
        // system() is asked first, so command() is not applied to the data of an ordinary message.
        // Each PING that is skipped starts a new time-out.
        while (read_frame(f, timeout))
            if (!(f->system() && f->command() == MSG_SYSTEM_PING))
                return true;
        return false;
    }
};

// A raw listener on 127.0.0.1 whose connections read frames.
class RawListener : public talvek::testing::net::TcpListener {
  public:
    using TcpListener::TcpListener;
    RawConnection accept_one(std::chrono::milliseconds timeout = 10s)
    {
        return TcpListener::accept_one(timeout);
    }
};

using talvek::testing::net::free_port;

// Waits until `done` holds or the time is up.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    // The deadline is looked at only after `done` has failed, so the condition is tried at least
    // once, even with a time-out of zero.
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

// No terminating zero is added: "x" becomes the single byte 0x78.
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
        // `root_` is a member and thus already built when this body runs, so the folder is there
        // before qx_init. The log and transport choices also have to precede it.
        qx_log_use("none");
        qx_messaging_use(0, version);
        started_ = qx_succeeded(qx_init());
    }
    ~Runtime() { stop(); }
    // May be called repeatedly: `started_` lets qx_cleanup run once, and only after a successful
    // start. Tests call it early when their call-back targets must still exist.
    void stop()
    {
        if (started_)
            qx_cleanup();
        started_ = false;
    }
    bool started() const { return started_; }

  private:
    // Destroyed after the destructor body has run stop(), so the folder outlasts the runtime.
    talvek::testing::TempRoot root_;
    bool started_ = false;
};

// What the call-backs of one message port saw.
struct Inbox {
    // Guards all the fields below. The transport's threads fill them while the test reads them.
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

    // The condition runs with the mutex held, so it can read the fields directly but must not lock
    // the mutex again. The result is false if it still fails when the time is up.
    template <typename F> bool wait_for(F condition, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return condition(*this); });
    }

    // Copies the data while the call lasts, so that the test can compare it afterwards.
    static qx_result receiver(void* context, std::uint32_t ipv4, std::uint16_t port, std::uint32_t size1,
                              void* data1, std::uint32_t size2, qx_memtype, void* data2, void*,
                              qx_result status)
    {
        auto* self = static_cast<Inbox*>(context);
        std::lock_guard guard(self->mutex);
        Message m{ipv4, port, {}, data1 != nullptr, {}, status};
        if (data1 != nullptr)
            m.data1.assign(static_cast<std::uint8_t*>(data1), static_cast<std::uint8_t*>(data1) + size1);
        // data2 is copied only when the transfer succeeded; otherwise it stays empty in the
        // message, whereas data1 is copied whenever it is present.
        if (data2 != nullptr && qx_succeeded(status))
            m.data2.assign(static_cast<std::uint8_t*>(data2), static_cast<std::uint8_t*>(data2) + size2);
        self->messages.push_back(std::move(m));
        // The raw pointer is noted only when the answer below tells the transport that data1 is
        // kept. Nothing in Inbox gives it back; that is left to the test.
        if (self->keep == QX_MESSAGING_KEEP_DATA1 && data1 != nullptr)
            self->kept.push_back(data1);
        self->changed.notify_all();
        // `keep` is read before the guard lets go of the lock.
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
    // The transport gets a bare pointer to this object, so the inbox must outlive the runtime's
    // threads or be declared before the Runtime.
    qx_result register_on(std::uint32_t mport)
    {
        return qx_messaging_register_callbacks(mport, nullptr, receiver, on_connect, on_disconnect, this);
    }
};

// Release call-backs of asynchronous sends, counted.
struct Releases {
    std::mutex mutex;
    std::vector<std::pair<int, void*>> seen; // is_data1, buffer
    // Finds its object through `user`, which must be the Releases that was put into the async
    // handle.
    static void release(int is_data1, void* user, std::uint32_t, qx_memtype, void* buffer)
    {
        auto* self = static_cast<Releases*>(user);
        std::lock_guard guard(self->mutex);
        self->seen.emplace_back(is_data1, buffer);
    }
    // Takes the lock itself, so it must not be called with `mutex` held.
    std::size_t count()
    {
        std::lock_guard guard(mutex);
        return seen.size();
    }
};

// The null handle at the end makes the send synchronous: the result is the outcome of the send,
// and the buffers need to live only as long as the call.
inline qx_result send_sync(std::uint16_t port, std::uint32_t mport, std::uint32_t priority,
                           const Bytes& data1, const Bytes& data2 = {})
{
    return qx_messaging_send_message_ex(
        kLoopback, port, mport, priority, QX_MEMTYPE_PROCESS, static_cast<std::uint32_t>(data1.size()),
        data1.data(), QX_MEMTYPE_PROCESS, static_cast<std::uint32_t>(data2.size()), data2.data(), nullptr);
}

} // namespace msg_test
