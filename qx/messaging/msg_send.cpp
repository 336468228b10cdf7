// Sending: queueing a message, cancelling it, and the send thread that
// takes items by priority, frames them and pings an idle peer.
#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>

#include "msg_internal.h"
#include "qx/internal/msg_inline_send.h"
#include "qx/internal/socket_send_now.h"

namespace qx_msg {

namespace {

// Data parts up to this size are copied behind the header in one chunk.
constexpr std::uint32_t kCopyLimit = 112;
// A synchronous sender that finds the pair idle writes a frame up to this
// size itself rather than waking the send thread: one thread switch less
// per message, and the socket has room for it.
constexpr std::uint64_t kDirectLimit = 128 * 1024;

// The next ticket of an asynchronous send; process-wide and never reset, so
// a handle kept across a restart of the module names nothing either.
std::atomic<std::uint64_t> g_next_ticket{1};

// What the caller's async handle holds: the ticket, not the item's address.
qx_messaging_send_item* handle_of(std::uint64_t ticket)
{
    return reinterpret_cast<qx_messaging_send_item*>(static_cast<std::uintptr_t>(ticket));
}
std::uint64_t ticket_of(const qx_messaging_send_item* handle)
{
    return reinterpret_cast<std::uintptr_t>(handle);
}

std::int64_t now_ticks()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

bool queues_empty(const Pair* p)
{
    return p->queues[0].head == nullptr && p->queues[1].head == nullptr && p->queues[2].head == nullptr;
}

bool plain_type(qx_memtype type)
{
    return type == QX_MEMTYPE_PROCESS || type == QX_MEMTYPE_FILL || type == QX_MEMTYPE_MESSAGING;
}

struct Piece {
    const void* bytes;
    std::uint64_t size;
};

// A memory vector that references the pieces in order.
qx_result build_vector(std::initializer_list<Piece> pieces, qx_memvec_cursor** out)
{
    std::uint64_t total = 0;
    for (const Piece& piece : pieces)
        total += piece.size;
    qx_memvec_cursor* base = nullptr;
    qx_result r = qx_memvec_create(total, &base);
    if (qx_failed(r))
        return r;
    std::uint64_t offset = 0;
    for (const Piece& piece : pieces) {
        if (piece.size == 0)
            continue;
        qx_memvec_cursor* at = base;
        if (offset != 0)
            r = qx_memvec_offset(base, static_cast<std::int64_t>(offset), &at);
        if (qx_succeeded(r))
            r = qx_memvec_chunk(at, piece.size);
        if (qx_succeeded(r))
            r = qx_memvec_memcpy_or_ref(QX_MEMTYPE_MEMVEC, at, QX_MEMTYPE_PROCESS, piece.bytes, piece.size);
        if (at != base)
            qx_memvec_release_handle(at);
        if (qx_failed(r)) {
            qx_memvec_destroy(base);
            return r;
        }
        offset += piece.size;
    }
    *out = base;
    return qx_success();
}

void on_written(void* context, qx_result result)
{
    item_complete(static_cast<Item*>(context), result);
}

// True when the frame is one piece of memory: the header in front of a
// messaging buffer, or a small part copied behind it in a header chunk.
bool contiguous(const Item* item)
{
    const bool first_is_1 = item->size1 != 0;
    if (first_is_1 && item->size2 != 0)
        return false;
    return (first_is_1 ? item->type1 : item->type2) == QX_MEMTYPE_MESSAGING ||
           (first_is_1 ? item->size1 : item->size2) <= kCopyLimit;
}

// Writes the item's header and gathers its frame: one piece, or a memory
// vector kept in the item.
qx_result build_frame(Item* item, const void** frame, qx_memtype* frame_type)
{
    qx_message_header header{};
    header.mport = item->mport;
    header.flags =
        static_cast<std::uint8_t>(QX_MESSAGE_FLAG_ALWAYS | (item->system ? QX_MESSAGE_FLAG_SYSTEM : 0) |
                                  (item->queue & QX_MESSAGE_PRIORITY_MASK));
    header.counter = item->counter;
    header.version = g.version;
    header.data1_size = item->size1;
    header.data2_size = item->size2;

    // The part that follows the header directly, and what comes after it.
    const bool first_is_1 = item->size1 != 0;
    const void* first = first_is_1 ? item->data1 : item->data2;
    const std::uint32_t first_size = first_is_1 ? item->size1 : item->size2;
    const qx_memtype first_type = first_is_1 ? item->type1 : item->type2;
    const Piece rest{first_is_1 ? item->data2 : nullptr, first_is_1 ? item->size2 : 0};

    *frame_type = QX_MEMTYPE_PROCESS;
    if (first_type == QX_MEMTYPE_MESSAGING) {
        // Room for the header lies in front of a messaging buffer.
        auto* h = static_cast<std::uint8_t*>(const_cast<void*>(first)) - QX_MESSAGE_HEADER_SIZE;
        qx_message_header_write(&header, h);
        if (rest.size == 0) {
            *frame = h;
            return qx_success();
        }
        *frame_type = QX_MEMTYPE_MEMVEC;
        qx_result r = build_vector({{h, QX_MESSAGE_HEADER_SIZE + first_size}, rest}, &item->vector);
        *frame = item->vector;
        return r;
    }
    // A frame begun by a direct sender already has its chunk.
    if (item->header_chunk == nullptr) {
        qx_result r = chunk_allocate(item);
        if (qx_failed(r))
            return r;
    }
    auto* h = static_cast<std::uint8_t*>(item->header_chunk);
    qx_message_header_write(&header, h);
    if (rest.size == 0 && first_size <= kCopyLimit) {
        std::memcpy(h + QX_MESSAGE_HEADER_SIZE, first, first_size);
        *frame = h;
        return qx_success();
    }
    *frame_type = QX_MEMTYPE_MEMVEC;
    qx_result r = build_vector({{h, QX_MESSAGE_HEADER_SIZE}, {first, first_size}, rest}, &item->vector);
    *frame = item->vector;
    return r;
}

void log_build_failure(qx_result r)
{
    QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR, "Cannot build message frame. Result is %_r (%_z)", &r, &r);
}

// Frames the item and hands it to the socket; the item is completed either
// way. True when the connection failed under it.
bool send_frame(Pair* p, Item* item)
{
    const void* frame = nullptr;
    qx_memtype frame_type = QX_MEMTYPE_PROCESS;
    qx_result r = build_frame(item, &frame, &frame_type);
    if (qx_failed(r)) {
        log_build_failure(r);
        item_complete(item, r);
        return false;
    }
    std::uint64_t total = frame_size(item);
    if (item->sent != 0) {
        // The rest of a frame a direct sender began (always one piece).
        frame = static_cast<const std::uint8_t*>(frame) + item->sent;
        total -= item->sent;
    }
    p->last_write = qx_success();
    r = qx_socket_send_ex(p->socket, frame_type, frame, total, on_written, item);
    if (qx_failed(r)) {
        // The socket refused it without calling the completion.
        item_complete(item, r);
        return true;
    }
    return qx_failed(p->last_write);
}

// An asynchronous sender that finds the pair idle writes its frame itself,
// as far as the socket takes it without waiting, and leaves the rest to the
// send thread: most messages then cost no wake-up of that thread, and the
// sender still never blocks. The item is taken; the pair lock is not held.
void send_direct_async(Pair* p, Item* item)
{
    const void* frame = nullptr;
    qx_memtype frame_type = QX_MEMTYPE_PROCESS;
    qx_result r = build_frame(item, &frame, &frame_type);
    const std::uint64_t total = frame_size(item);
    std::uint64_t moved = 0;
    bool broken = false;
    if (qx_failed(r)) {
        log_build_failure(r);
    } else {
        r = qx_socket_detail::send_now(p->socket, frame, total, &moved);
        // A failed write leaves the stream unreadable: the pair must go.
        broken = qx_failed(r);
        if (moved != 0)
            p->last_write_time = now_ticks();
    }
    if (qx_failed(r) || moved == total)
        item_complete(item, r);
    std::unique_lock lock(p->lock);
    p->writer_busy = false;
    if (qx_succeeded(r) && moved != total) {
        item->sent = static_cast<std::uint32_t>(moved);
        if (p->send_running) {
            // A running send thread also fails it should the pair close first.
            p->resume = item;
            p->send_wake.notify_one();
            return;
        }
        lock.unlock();
        item_complete(item, qx_error(QX_CODE_TCP_CONNECTION));
        return;
    }
    if (broken)
        pair_disconnect_locked(p, lock);
    if (p->send_waits_for_writer || !queues_empty(p))
        p->send_wake.notify_one();
}

// After a frame written with the socket's time-out: a write that failed
// ends the pair; one that timed out means the peer takes nothing, and it is
// cut off (pair lock held).
void end_broken_locked(Pair* p, std::unique_lock<std::mutex>& lock, bool broken)
{
    if (!broken)
        return;
    if (qx_is_code(p->last_write, QX_CODE_TIMEOUT))
        pair_abort_locked(p, lock);
    else
        pair_disconnect_locked(p, lock);
}

Item* take_next_locked(Pair* p)
{
    if (p->writer_busy)
        return nullptr;
    if (Item* item = p->resume) {
        p->resume = nullptr;
        p->writer_busy = true;
        return item;
    }
    for (Queue& q : p->queues) {
        if (Item* item = q.head) {
            dequeue_locked(p, q, item);
            item->taken = true;
            ++p->active;
            p->writer_busy = true;
            return item;
        }
    }
    return nullptr;
}

} // namespace

void send_thread(void* context)
{
    auto* p = static_cast<Pair*>(context);
    qx_log_add_thread_tag("MSG_SEND");
    std::unique_lock lock(p->lock);
    while (!p->closing.load()) {
        Item* item = take_next_locked(p);
        if (item == nullptr && p->writer_busy) {
            // A direct sender writes; it wakes us when done.
            p->send_waits_for_writer = true;
            p->send_wake.wait(lock);
            p->send_waits_for_writer = false;
            continue;
        }
        if (item == nullptr) {
            // Ping after a full keepalive interval without a frame going out.
            auto interval = std::chrono::milliseconds(p->keepalive_ms.load());
            auto idle = std::chrono::steady_clock::duration(now_ticks() - p->last_write_time.load());
            if (idle < interval) {
                p->send_wake.wait_for(lock, interval - idle);
                continue;
            }
            queue_system_locked(p, MSG_SYSTEM_PING, 0);
            continue;
        }
        lock.unlock();
        bool broken = send_frame(p, item);
        p->last_write_time = now_ticks();
        lock.lock();
        p->writer_busy = false;
        // A frame cut short leaves the stream unreadable: the pair must go,
        // at once for a peer that took nothing for the send time-out.
        end_broken_locked(p, lock, broken);
    }
    // Whatever is still queued fails now, so no sender waits for a thread
    // that is gone.
    p->send_running = false;
    queues_fail_locked(p);
    qx_log_remove_thread_tag();
    pair_thread_done_locked(p);
}

// ---- Entry points ----

namespace {

struct Message {
    std::uint32_t mport;
    std::uint32_t priority;
    qx_memtype type1;
    std::uint32_t size1;
    const void* data1;
    qx_memtype type2;
    std::uint32_t size2;
    const void* data2;
    qx_messaging_async_handle* async;
    bool inline_release;                 // an asynchronous send may complete in this thread
    std::uint64_t* connection = nullptr; // receives the pair's id
};

qx_result check_message(const Message& m)
{
    if (g.shutting_down.load())
        return qx_error(QX_CODE_TCP_CONNECTION);
    // Port 0 carries only the transport's own packets.
    if (m.mport == 0 || m.mport >= QX_MESSAGING_PORTS || (m.size1 == 0 && m.size2 == 0) ||
        (m.size1 != 0 && m.data1 == nullptr) || (m.size2 != 0 && m.data2 == nullptr))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if ((m.size1 != 0 && !plain_type(m.type1)) || (m.size2 != 0 && !plain_type(m.type2)))
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    // Peers of this system refuse larger parts.
    if (m.size1 > QX_MESSAGING_MAX_DATA || m.size2 > QX_MESSAGING_MAX_DATA)
        return qx_error(QX_CODE_OVERFLOW);
    if (m.async != nullptr && m.async->release == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_success();
}

qx_result send_on_pair(Pair* p, std::unique_lock<std::mutex>& lock, const Message& m);

qx_result send_message(std::uint32_t ipv4, std::uint16_t port, const Message& m)
{
    CallGuard call;
    qx_result checked = check_message(m);
    if (qx_failed(checked))
        return checked;
    qx_messaging_async_handle* async = m.async;

    Pair* p = nullptr;
    std::unique_lock<std::mutex> lock;
    for (;;) {
        bool fresh = false;
        qx_result r = pair_find_or_add(ipv4, port, &p, &fresh);
        if (qx_failed(r))
            return r;
        if (fresh) {
            if (async == nullptr) {
                std::unique_lock connect_lock(p->lock);
                r = pair_connect_locked(p, connect_lock);
                if (qx_failed(r)) {
                    pair_fail_locked(p);
                    connect_lock.unlock();
                    pair_unref(p);
                    return r;
                }
            } else if (qx_failed(r = pair_start_async_connect(p))) {
                {
                    std::lock_guard guard(p->lock);
                    pair_fail_locked(p);
                }
                pair_unref(p);
                return r;
            }
        }
        lock = std::unique_lock(p->lock);
        // A pair another sender is still connecting: a synchronous sender
        // waits for the outcome as that sender does (the connect is bounded
        // by its time-out); an asynchronous one queues on it.
        if (!fresh && async == nullptr)
            p->state_wake.wait(lock, [p] { return p->connected || p->closing.load(); });
        if (!p->closing.load())
            break;
        // A pair that never connected is a refused connect, not one to retry.
        const bool refused = fresh || !p->connected;
        lock.unlock();
        pair_unref(p);
        if (refused)
            return qx_error(QX_CODE_CONNECTION_REFUSED);
    }
    return send_on_pair(p, lock, m);
}

// Queues the message on an open pair, or writes it at once when the pair is
// idle. The pair lock is held on entry, and the caller's reference is
// given up.
qx_result send_on_pair(Pair* p, std::unique_lock<std::mutex>& lock, const Message& m)
{
    const std::uint32_t mport = m.mport;
    const std::uint32_t priority = m.priority;
    const qx_memtype type1 = m.type1;
    const std::uint32_t size1 = m.size1;
    const void* data1 = m.data1;
    const qx_memtype type2 = m.type2;
    const std::uint32_t size2 = m.size2;
    const void* data2 = m.data2;
    qx_messaging_async_handle* async = m.async;
    const bool inline_release = m.inline_release;
    if (m.connection != nullptr)
        *m.connection = p->id;

    // A peer that lets this much pile up is not reading: it fails as a
    // broken connection does, and what it has queued completes with QX_CODE_TCP_CONNECTION. A
    // single message of any size still goes on an empty queue.
    const std::uint64_t frame_bytes = QX_MESSAGE_HEADER_SIZE + std::uint64_t{size1} + size2;
    if (p->queued_items != 0 && queued_cost_locked(p) + frame_bytes + kQueuedItemCost > kMaxQueuedBytes) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_ERROR,
               "Peer %_k / %h_u does not read: %ll_u bytes queued for it. Disconnecting...", p->ipv4, p->port,
               p->queued_bytes);
        pair_abort_locked(p, lock);
        lock.unlock();
        pair_unref(p);
        return qx_error(QX_CODE_TCP_CONNECTION);
    }

    Item* item = nullptr;
    qx_result r = item_allocate(&item);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_WARNING,
               "cannot allocate send item from mempool Result is %_r (%_z)", &r, &r);
        lock.unlock();
        pair_unref(p);
        return r;
    }
    item->pair = p;
    item->mport = static_cast<std::uint8_t>(mport);
    int index = queue_index(priority);
    item->queue = queue_priority(index);
    item->type1 = type1;
    item->size1 = size1;
    item->data1 = size1 != 0 ? data1 : nullptr;
    item->type2 = type2;
    item->size2 = size2;
    item->data2 = size2 != 0 ? data2 : nullptr;
    item->result = qx_success();
    if (async == nullptr) {
        r = qx_event_create(&item->event);
        if (qx_failed(r)) {
            item_free(item);
            lock.unlock();
            pair_unref(p);
            return r;
        }
    } else {
        item->release = async->release;
        item->user_value = async->user_value;
        item->ticket = g_next_ticket.fetch_add(1, std::memory_order_relaxed);
        async->item = handle_of(item->ticket);
    }
    item->counter = p->counter++;
    const std::uint64_t total = frame_size(item);
    const bool idle = p->send_running && !p->writer_busy && p->resume == nullptr && queues_empty(p);
    if (idle && async != nullptr && inline_release && total <= kDirectLimit && contiguous(item)) {
        item->taken = true;
        ++p->active;
        p->writer_busy = true;
        lock.unlock();
        send_direct_async(p, item);
        pair_unref(p);
        return qx_success();
    }
    if (idle && async == nullptr && total <= kDirectLimit) {
        item->taken = true;
        ++p->active;
        p->writer_busy = true;
        lock.unlock();
        bool broken = send_frame(p, item); // completes the item
        p->last_write_time = now_ticks();
        lock.lock();
        p->writer_busy = false;
        end_broken_locked(p, lock, broken);
        if (p->send_waits_for_writer || !queues_empty(p))
            p->send_wake.notify_one();
        lock.unlock();
        pair_unref(p);
    } else {
        enqueue_locked(p, index, item);
        // A writer at work takes the queue on when it is done (the send
        // thread loops; a direct sender wakes it), so waking the send
        // thread now would only send it back to sleep.
        if (!p->writer_busy)
            p->send_wake.notify_one();
        lock.unlock();
        pair_unref(p);
        if (async != nullptr)
            return qx_success();
    }

    // Completion is certain: by the send thread, or when the pair closes.
    qx_event_wait(item->event);
    r = item->result;
    qx_event_destroy(item->event);
    item_free(item);
    return r;
}

} // namespace

qx_result api_send_message_ex(std::uint32_t ipv4, std::uint16_t port, std::uint32_t mport,
                              std::uint32_t priority, qx_memtype type1, std::uint32_t size1,
                              const void* data1, qx_memtype type2, std::uint32_t size2, const void* data2,
                              qx_messaging_async_handle* async)
{
    return send_message(ipv4, port,
                        {mport, priority, type1, size1, data1, type2, size2, data2, async, false});
}

qx_result api_send_message_inline_release(std::uint32_t ipv4, std::uint16_t port, std::uint32_t mport,
                                          std::uint32_t priority, qx_memtype type1, std::uint32_t size1,
                                          const void* data1, qx_memtype type2, std::uint32_t size2,
                                          const void* data2, qx_messaging_async_handle* async,
                                          std::uint64_t* connection)
{
    return send_message(ipv4, port,
                        {mport, priority, type1, size1, data1, type2, size2, data2, async, true, connection});
}

qx_result api_reply_inline_release(std::uint64_t connection, std::uint32_t mport, std::uint32_t priority,
                                   qx_memtype type1, std::uint32_t size1, const void* data1, qx_memtype type2,
                                   std::uint32_t size2, const void* data2, qx_messaging_async_handle* async)
{
    CallGuard call;
    const Message m{mport, priority, type1, size1, data1, type2, size2, data2, async, true};
    qx_result checked = check_message(m);
    if (qx_failed(checked))
        return checked;
    Pair* p = pair_find_connection(connection);
    if (p == nullptr)
        return qx_error(QX_CODE_TCP_CONNECTION);
    std::unique_lock lock(p->lock);
    if (p->closing.load() || !p->connected) {
        lock.unlock();
        pair_unref(p);
        return qx_error(QX_CODE_TCP_CONNECTION);
    }
    return send_on_pair(p, lock, m);
}

qx_result api_wait_for_room(std::uint64_t connection, std::uint64_t limit)
{
    CallGuard call;
    Pair* p = pair_find_connection(connection);
    if (p == nullptr)
        return qx_error(QX_CODE_TCP_CONNECTION);
    std::unique_lock lock(p->lock);
    ++p->room_waiters;
    p->room_wake.wait(lock, [&] { return p->closing.load() || queued_cost_locked(p) <= limit; });
    --p->room_waiters;
    const bool open = !p->closing.load();
    lock.unlock();
    pair_unref(p);
    return open ? qx_success() : qx_error(QX_CODE_TCP_CONNECTION);
}

qx_result api_cancel_send(qx_messaging_send_item* handle)
{
    CallGuard call;
    if (handle == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The handle names the send by its ticket: the item of a completed send
    // may already carry another sender's message, and must not be taken
    // back for it.
    const std::uint64_t ticket = ticket_of(handle);
    std::lock_guard guard(g.pair_list_mutex);
    for (Pair* p = g.head; p != nullptr; p = p->next) {
        std::lock_guard lock(p->lock);
        for (Queue& q : p->queues) {
            Item* item = q.find_ticket(ticket);
            if (item == nullptr)
                continue;
            dequeue_locked(p, q, item);
            item->cancelled = true;
            item_complete(item, qx_error(QX_CODE_CANCELLED));
            return qx_success(QX_CODE_CANCELLED);
        }
    }
    return qx_error(QX_CODE_MESSAGING_ALREADY_SENT);
}

} // namespace qx_msg

qx_result qx_messaging_send_message_inline_release(std::uint32_t ipv4, std::uint16_t port,
                                                   std::uint32_t mport, std::uint32_t priority,
                                                   qx_memtype type1, std::uint32_t size1, const void* data1,
                                                   qx_memtype type2, std::uint32_t size2, const void* data2,
                                                   qx_messaging_async_handle* async,
                                                   std::uint64_t* connection)
{
    // Outside the module's working life the public entry answers (its trap).
    if (qx_messaging_send_message_ex != qx_msg::api_send_message_ex)
        return qx_messaging_send_message_ex(ipv4, port, mport, priority, type1, size1, data1, type2, size2,
                                            data2, async);
    return qx_msg::api_send_message_inline_release(ipv4, port, mport, priority, type1, size1, data1, type2,
                                                   size2, data2, async, connection);
}

std::uint64_t qx_messaging_current_connection()
{
    return qx_msg::current_connection();
}

qx_result qx_messaging_reply_inline_release(std::uint64_t connection, std::uint32_t mport,
                                            std::uint32_t priority, qx_memtype type1, std::uint32_t size1,
                                            const void* data1, qx_memtype type2, std::uint32_t size2,
                                            const void* data2, qx_messaging_async_handle* async)
{
    // Outside the module's working life there is no connection to answer on.
    if (qx_messaging_send_message_ex != qx_msg::api_send_message_ex)
        return qx_error(QX_CODE_TCP_CONNECTION);
    return qx_msg::api_reply_inline_release(connection, mport, priority, type1, size1, data1, type2, size2,
                                            data2, async);
}

qx_result qx_messaging_wait_for_room(std::uint64_t connection, std::uint64_t limit)
{
    if (qx_messaging_send_message_ex != qx_msg::api_send_message_ex)
        return qx_error(QX_CODE_TCP_CONNECTION);
    return qx_msg::api_wait_for_room(connection, limit);
}
