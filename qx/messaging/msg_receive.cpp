// The receive thread: reads frames, answers the transport's own packets and
// hands messages to the call-backs of their message port.
#include <algorithm>

#include "msg_internal.h"
#include "qx/qx_le.h"

namespace qx_msg {

namespace {

// Turns the byte stream of one connection back into frames, each a fixed-size header followed by
// up to two data parts. receive_thread calls receive_one until the pair closes or a step returns
// false; receive_one reads the header and passes the rest to handle_system, discard or deliver. A
// step that returns true has consumed exactly the bytes the header announced, since otherwise the
// next header would be read from the middle of a payload. The id below is set when the thread
// starts, so call-backs run on it can learn their connection through current_connection; other
// threads read 0.
thread_local std::uint64_t t_connection = 0;

// Reads and drops `size` bytes (a frame nobody takes).
qx_result discard(Pair* p, std::uint64_t size)
{
    // A fixed buffer keeps the sender's claimed size from driving memory use: 10000 bytes are
    // dropped in pieces of 4096, 4096 and 1808.
    std::uint8_t scratch[4096];
    while (size > 0) {
        auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, sizeof(scratch)));
        qx_result r = qx_socket_receive(p->socket, scratch, piece);
        if (qx_failed(r))
            return r;
        p->bytes_received.fetch_add(piece);
        size -= piece;
    }
    return qx_success();
}

// False when the connection must end.
bool handle_system(Pair* p, const qx_message_header& h)
{
    // A packet of the wrong shape is skipped by its announced sizes, so the connection survives
    // it. The sum is widened to 64 bits first because two 32-bit sizes can overflow 32.
    if (h.data1_size != QX_MESSAGE_SYSTEM_SIZE || h.data2_size != 0) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
               "Malformed system packet (%u and %u bytes) received from %_k", h.data1_size, h.data2_size,
               p->ipv4);
        return qx_succeeded(discard(p, std::uint64_t{h.data1_size} + h.data2_size));
    }
    std::uint8_t body[QX_MESSAGE_SYSTEM_SIZE];
    if (qx_failed(qx_socket_receive(p->socket, body, sizeof(body))))
        return false;
    p->bytes_received.fetch_add(sizeof(body));
    const std::uint16_t command = qx_get_le16(body);
    const std::uint32_t t = qx_get_le32(body + 8);
    switch (command) {
    // Needs no reply: the arriving bytes have already ended a socket wait that is bounded by
    // disconnect_ms.
    case MSG_SYSTEM_PING:
        return true;
    case MSG_SYSTEM_SET_DISCONNECT_TIMEOUT:
    case MSG_SYSTEM_CONFIRM_DISCONNECT_TIMEOUT:
        // A zero time-out would make this side ping without pause or give up at once.
        if (t == 0) {
            QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR, "Zero disconnect timeout received from %_k", p->ipv4);
            return true;
        }
        // So would one whose keepalive (two fifths of it) falls under 100 ms.
        if (2ull * t / 5 < 100) {
            // The division rounds down, so 249 gives 99 and is refused, while 250 gives 100 and
            // passes.
            QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
                   "Disconnect timeout of %u msec received from %_k is too short", t, p->ipv4);
            return true;
        }
        // A confirmation changes how long this side waits for bytes; a request changes how often
        // it pings, and only once the confirmation is queued. A request of 5000 gives a keepalive
        // of 2000, leaving room for two pings within the peer's window.
        if (command == MSG_SYSTEM_CONFIRM_DISCONNECT_TIMEOUT) {
            p->disconnect_ms = t;
        } else {
            std::lock_guard guard(p->lock);
            if (qx_succeeded(queue_system_locked(p, MSG_SYSTEM_CONFIRM_DISCONNECT_TIMEOUT, t)))
                p->keepalive_ms = static_cast<std::uint32_t>(2ull * t / 5);
        }
        return true;
    default: {
        qx_result r = qx_error(QX_CODE_UNEXPECTED);
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
               "Unknown system command %d received from %_k Result is %_r (%_z)", static_cast<int>(command),
               p->ipv4, &r, &r);
        return true;
    }
    }
}

// Reads both parts of a message and hands it to its port. False when the
// connection must end.
bool deliver(Pair* p, const qx_message_header& h, const Receivers& rc)
{
    void* data1 = nullptr;
    if (h.data1_size != 0) {
        qx_result r = buffer_allocate(&data1, h.data1_size);
        if (qx_failed(r))
            return false;
        if (qx_failed(qx_socket_receive(p->socket, data1, h.data1_size))) {
            buffer_deallocate(data1);
            return false;
        }
        p->bytes_received.fetch_add(h.data1_size);
    }
    qx_result status = qx_success();
    void* data2 = nullptr;
    qx_memtype type2 = QX_MEMTYPE_MESSAGING;
    bool own2 = false;
    void* cookie = nullptr;
    if (h.data2_size != 0) {
        // The first part is read before this call so that the allocator can inspect it when
        // choosing where the second goes. If it leaves data2 null, a messaging buffer is used
        // instead, and only that one is marked as owned here.
        if (rc.allocator != nullptr) {
            qx_result r =
                rc.allocator(rc.context, p->ipv4, h.data1_size, data1, h.data2_size, &type2, &data2, &cookie);
            if (qx_failed(r)) {
                QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
                       "Allocator has returned an error. Diconnecting... Result is %_r (%_z)", &r, &r);
                buffer_deallocate(data1);
                return false;
            }
        }
        if (data2 == nullptr) {
            type2 = QX_MEMTYPE_MESSAGING;
            if (qx_failed(buffer_allocate(&data2, h.data2_size))) {
                buffer_deallocate(data1);
                return false;
            }
            own2 = true;
        }
        qx_memtype read_type = type2 == QX_MEMTYPE_MEMVEC ? QX_MEMTYPE_MEMVEC : QX_MEMTYPE_PROCESS;
        // A failed read does not return at once: the receiver still gets the status along with the
        // allocator's buffer and cookie, and the connection ends afterwards.
        status = qx_socket_receive_ex(p->socket, read_type, data2, h.data2_size);
        if (qx_succeeded(status))
            p->bytes_received.fetch_add(h.data2_size);
    }
    bool keep1 = false;
    bool keep2 = false;
    if (rc.receiver != nullptr) {
        // The result code says which buffers the receiver takes over. Keeping data2 matters only
        // for a buffer allocated here, as the allocator's memory is never freed in this function.
        std::uint32_t keep = qx_result_code(rc.receiver(rc.context, p->ipv4, p->port, h.data1_size, data1,
                                                        h.data2_size, type2, data2, cookie, status));
        keep1 = keep == QX_MESSAGING_KEEP_DATA1 || keep == QX_MESSAGING_KEEP_BOTH;
        keep2 = keep == QX_MESSAGING_KEEP_DATA2 || keep == QX_MESSAGING_KEEP_BOTH;
    }
    if (!keep1)
        buffer_deallocate(data1);
    if (own2 && !keep2)
        buffer_deallocate(data2);
    return qx_succeeded(status);
}

// Both size limits are checked before any routing, so they bind system packets too. An oversized
// frame ends the connection instead of being skipped.
bool receive_one(Pair* p)
{
    std::uint8_t bytes[QX_MESSAGE_HEADER_SIZE];
    if (qx_failed(qx_socket_receive(p->socket, bytes, sizeof(bytes))))
        return false;
    p->bytes_received.fetch_add(QX_MESSAGE_HEADER_SIZE);
    p->messages_received.fetch_add(1);
    qx_message_header h{};
    qx_message_header_read(bytes, &h);
    // Sizes come from the peer: never allocate what it merely claims.
    if (h.data1_size > QX_MESSAGING_MAX_DATA || h.data2_size > QX_MESSAGING_MAX_DATA) {
        qx_result r = qx_error(QX_CODE_OVERFLOW);
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
               "Message of %u and %u bytes from %_k is too large. Result is %_r (%_z)", h.data1_size,
               h.data2_size, p->ipv4, &r, &r);
        return false;
    }
    if ((h.flags & QX_MESSAGE_FLAG_SYSTEM) != 0)
        return handle_system(p, h);
    // The port comes from the peer, so it is range-checked before it indexes the table.
    Receivers* rc =
        h.mport < QX_MESSAGING_PORTS ? g_receivers[h.mport].load(std::memory_order_acquire) : nullptr;
    if (rc == nullptr || (rc->allocator == nullptr && rc->receiver == nullptr)) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_WARNING, "message received on port %d without receivers",
               static_cast<int>(h.mport));
        return qx_succeeded(discard(p, std::uint64_t{h.data1_size} + h.data2_size));
    }
    return deliver(p, h, *rc);
}

} // namespace

std::uint64_t current_connection()
{
    return t_connection;
}

void receive_thread(void* context)
{
    auto* p = static_cast<Pair*>(context);
    t_connection = p->id; // call-backs that answer name their connection
    qx_log_add_thread_tag("MSG_RECV");
    // Announced here, before the first frame is read, so that receivers
    // always hear of a connection before any message that came over it.
    call_connect_callbacks(p->ipv4);
    std::uint32_t timeout_set = 0;
    while (!p->closing.load()) {
        // Read again before each frame because handle_system may have changed it; the socket is
        // touched only when the value differs.
        std::uint32_t t = p->disconnect_ms.load();
        if (t != timeout_set) {
            qx_time timeout{};
            qx_time_setMilliseconds(&timeout, t);
            if (qx_failed(qx_socket_set_receive_timeout(p->socket, &timeout)))
                break;
            timeout_set = t;
        }
        if (!receive_one(p))
            break;
    }
    QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_INFO, "Disconnecting peer %_k...", p->ipv4);
    qx_log_remove_thread_tag();
    std::unique_lock lock(p->lock);
    pair_disconnect_locked(p, lock);
    pair_thread_done_locked(p);
}

} // namespace qx_msg
