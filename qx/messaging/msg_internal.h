// Shared state of the message transport's files: pairs, send items,
// listeners, the receiver table and the module's globals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "qx/qx_log.h"
#include "qx/qx_mempool.h"
#include "qx/qx_messaging.h"
#include "qx/qx_socket.h"
#include "qx/qx_thread.h"

namespace qx_msg {
struct Pair;
}

// One queued message (an item of the pool "msgsi").
struct qx_messaging_send_item {
    qx_messaging_send_item* prev;
    qx_messaging_send_item* next;
    qx_msg::Pair* pair;
    qx_memtype type1;
    std::uint32_t size1;
    const void* data1;
    qx_memtype type2;
    std::uint32_t size2;
    const void* data2;
    qx_event* event; // synchronous send
    qx_messaging_release_callback release;
    void* user_value;
    qx_result result;
    // Names an asynchronous send for a cancel (0 for others). Tickets are
    // never reused, unlike items, so a stale one matches nothing.
    std::uint64_t ticket;
    // Bytes of the frame already written by a sender that wrote it itself
    // (the send thread writes the rest).
    std::uint32_t sent;
    std::uint16_t counter;
    std::uint8_t mport;
    std::uint8_t queue; // 1 low, 2 normal, 3 high
    bool cancelled;
    bool taken;
    bool system;
    bool from_heap;           // the item came from general memory (its pool was full)
    bool chunk_from_heap;     // the header chunk did
    void* header_chunk;       // from "msgs" while being sent
    qx_memvec_cursor* vector; // while being sent
};
static_assert(sizeof(qx_messaging_send_item) <= 128, "a send item fits an item of \"msgsi\"");

namespace qx_msg {

using Item = qx_messaging_send_item;

// Queue index by priority: 0 high, 1 normal, 2 low.
inline int queue_index(std::uint32_t priority)
{
    return priority == QX_MESSAGE_PRIORITY_HIGH ? 0 : priority == QX_MESSAGE_PRIORITY_LOW ? 2 : 1;
}
inline std::uint8_t queue_priority(int index)
{
    return static_cast<std::uint8_t>(3 - index);
}

// Bytes queued on one pair beyond which the peer counts as failed and its
// connection is closed: a peer that does not read must not make the process
// hold unbounded memory.
inline constexpr std::uint64_t kMaxQueuedBytes = 64ull << 20;
// What a queued message costs beyond its frame (its item and the small
// buffer of a small part): counted against the bound, so that a flood of
// tiny replies meets it as soon as big ones do.
inline constexpr std::uint64_t kQueuedItemCost = 256;

// Bytes of the item's frame on the wire.
inline std::uint64_t frame_size(const Item* item)
{
    return QX_MESSAGE_HEADER_SIZE + std::uint64_t{item->size1} + item->size2;
}

struct Queue {
    Item* head = nullptr;
    Item* tail = nullptr;
    void push(Item* item);
    void unlink(Item* item);
    // The queued asynchronous send with this ticket (nonzero), if any.
    Item* find_ticket(std::uint64_t ticket) const;
};

struct Pair {
    Pair* prev = nullptr; // pair list links, under the pair-list mutex
    Pair* next = nullptr;
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    // Names the connection for replies; never reused, unlike the address.
    std::uint64_t id = 0;
    std::atomic<bool> closing{false}; // set under `lock`, never cleared
    // References of callers between finding the pair and leaving it, and of
    // a connect thread; a dead pair is freed only when no one holds one.
    std::atomic<std::uint32_t> refs{0};
    // Send, receive and disconnect-notification threads working on it.
    std::atomic<std::uint32_t> threads{0};

    // The pair lock: queues, counter, active packets, socket, thread state.
    std::mutex lock;
    std::condition_variable send_wake;  // the send thread waits here
    std::condition_variable state_wake; // thread count and active packets
    // Receive threads that wait for the queues to shrink (room_waiters of
    // them) wait here; woken as items leave the queues and at closing.
    std::condition_variable room_wake;
    std::uint32_t room_waiters = 0;
    // Ended because the peer did not read: what it held is given back to
    // the system once its threads are done.
    bool cut_off = false;
    qx_socket* socket = nullptr;
    Queue queues[3];
    std::uint64_t queued_bytes = 0; // frames on the queues (not those taken)
    std::uint64_t queued_items = 0; // messages on the queues
    std::uint16_t counter = 0;
    std::uint32_t active = 0; // taken and not completed
    bool send_running = false;
    bool writer_busy = false; // a frame is being written (send thread or a direct sender)
    // A frame a direct sender began and the socket had no room for the rest
    // of: it goes out next, before anything queued.
    Item* resume = nullptr;
    bool send_waits_for_writer = false;
    // When a frame last went out (steady clock ticks); pings only fill gaps.
    std::atomic<std::int64_t> last_write_time{0};
    bool connected = false;   // its threads were started
    qx_result last_write = 0; // result of the last frame written (by the writer of the moment)

    std::atomic<std::uint32_t> keepalive_ms{QX_MESSAGING_KEEPALIVE_MS};
    std::atomic<std::uint32_t> disconnect_ms{QX_MESSAGING_DISCONNECT_TIMEOUT_MS};

    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> messages_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> messages_received{0};
};

// What the queues of a pair cost against the bound (pair lock held).
inline std::uint64_t queued_cost_locked(const Pair* p)
{
    return p->queued_bytes + p->queued_items * kQueuedItemCost;
}

// The call-backs of one message port, published whole so that a receive
// thread never sees half of a registration.
struct Receivers {
    qx_messaging_allocator allocator = nullptr;
    qx_messaging_receiver receiver = nullptr;
    qx_messaging_connect_callback connect = nullptr;
    qx_messaging_disconnect_callback disconnect = nullptr;
    void* context = nullptr;
};

struct Listener {
    Listener* next = nullptr;
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    std::uint32_t count = 0; // listen_enable calls holding it
    std::uint32_t state = 0; // 0 active, 2 being cancelled
    qx_socket* socket = nullptr;
    std::uint64_t id = 0; // never reused, unlike the record's address
};

struct Globals {
    std::uint16_t default_port = 0;
    std::uint32_t version = 0;
    std::uint32_t uses = 0;
    std::atomic<bool> shutting_down{false};

    std::mutex pair_list_mutex;
    Pair* head = nullptr;
    Pair* tail = nullptr;

    std::mutex listener_mutex;
    std::condition_variable listener_wake;
    Listener* listeners = nullptr;
    std::uint32_t accept_threads = 0;

    // Entry-point calls in progress; shut-down waits for them.
    std::atomic<std::uint32_t> calls{0};

    qx_mempool* items = nullptr; // "msgsi"
    qx_mempool* small = nullptr; // "msgs": small buffers and header chunks
    qx_mempool* medium = nullptr;
    qx_mempool* large = nullptr;
};
extern Globals g;
extern std::atomic<Receivers*> g_receivers[QX_MESSAGING_PORTS];

// Counts an entry-point call for the shut-down.
class CallGuard {
  public:
    CallGuard() { g.calls.fetch_add(1, std::memory_order_acq_rel); }
    ~CallGuard() { g.calls.fetch_sub(1, std::memory_order_acq_rel); }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
};

// ---- State (msg_module.cpp) ----
qx_result state_acquire(std::uint16_t port, std::uint32_t version);
void state_release();

// ---- Buffers (msg_buffers.cpp) ----
qx_result buffer_allocate(void** out, std::uint64_t size);
void buffer_deallocate(void* buffer);
qx_result pools_create();
void pools_destroy();

// ---- Pairs (msg_pairs.cpp) ----
// A new pair with one reference, added at the tail (or head) of the list
// after dead pairs are removed. QX_CODE_TCP_CONNECTION while shutting down.
qx_result pair_add(std::uint32_t ipv4, std::uint16_t port, bool at_head, Pair** out);
// The first open pair to the address (port 0: any), with a reference; or,
// when there is none, a new pair added at the tail (port 0: the default
// port) in the same hold of the pair-list mutex, so that senders meeting a
// new peer at once share one connection. `*added` is true for a new pair,
// which its caller must connect.
qx_result pair_find_or_add(std::uint32_t ipv4, std::uint16_t port, Pair** out, bool* added);
// The open pair with this id, with a reference; null when it is closing or gone.
Pair* pair_find_connection(std::uint64_t id);
void pair_unref(Pair* pair);
// Under the pair lock: begins the disconnect of an open pair.
void pair_disconnect_locked(Pair* pair, std::unique_lock<std::mutex>& lock);
// Under the pair lock: ends a pair whose peer does not read. Its connection
// is reset, so that the peer learns of it at once (a shutdown would wait
// behind the bytes it never takes), then disconnected as above.
void pair_abort_locked(Pair* pair, std::unique_lock<std::mutex>& lock);
// Under the pair lock: marks a pair closing whose threads never started and
// fails its queued items.
void pair_fail_locked(Pair* pair);
// Starts the send and receive threads of a connected pair (lock held).
qx_result pair_start_threads_locked(Pair* pair);
// Connects a pair (socket, 2 s time-out); the pair lock is held on entry and return.
qx_result pair_connect_locked(Pair* pair, std::unique_lock<std::mutex>& lock);
qx_result pair_start_async_connect(Pair* pair);
void call_connect_callbacks(std::uint32_t ipv4);
// Frees the dead pairs now, with their descriptors (adding a pair does it
// too): an accept that ran out of descriptors gets those back.
void pairs_collect_dead();
// Shut-down: disconnect every pair, wait for their threads, free them.
void pairs_shutdown();
// A thread of the pair ends (lock held).
void pair_thread_done_locked(Pair* pair);
// Tells the connection-closed hook that the pair is closed (no lock held).
void report_closed(std::uint64_t id, bool connected);
// Whether the pair with this id is open (success), never connected (129)
// or was open (44).
qx_result pair_state(std::uint64_t id);

// ---- Send items (msg_queue.cpp) ----
// A zeroed item from the items' pool, or from general memory when the pool
// keeps as many as it may (a burst's items go back when freed).
qx_result item_allocate(Item** out);
void item_free(Item* item);
// The header chunk of an item being written: the same for the small pool.
qx_result chunk_allocate(Item* item);

// ---- Sending (msg_send.cpp) ----
void send_thread(void* pair);
// Completes an item with `result`.
void item_complete(Item* item, qx_result result);
// Puts an item on a queue of the pair, or takes it off (pair lock held).
void enqueue_locked(Pair* pair, int index, Item* item);
void dequeue_locked(Pair* pair, Queue& queue, Item* item);
// Completes every queued item with failure QX_CODE_TCP_CONNECTION (pair lock held).
void queues_fail_locked(Pair* pair);
// Queues a system packet on the high queue (pair lock held).
qx_result queue_system_locked(Pair* pair, std::uint16_t command, std::uint64_t argument);

// ---- Receiving (msg_receive.cpp) ----
void receive_thread(void* pair);
// The id of the pair whose receive thread this is (0 in other threads).
std::uint64_t current_connection();

// ---- Listening (msg_listen.cpp) ----
void listeners_close_unused();
void listeners_shutdown();

// ---- Log destination (msg_log_sink.cpp) ----
qx_result log_sink_start();
void log_sink_stop();

// ---- Entry points ----
std::uint16_t api_get_tcp_port();
qx_result api_listen_enable(const qx_messaging_address* addresses);
qx_result api_listen_disable(const qx_messaging_address* addresses);
qx_result api_send_message_ex(std::uint32_t ipv4, std::uint16_t port, std::uint32_t mport,
                              std::uint32_t priority, qx_memtype type1, std::uint32_t size1,
                              const void* data1, qx_memtype type2, std::uint32_t size2, const void* data2,
                              qx_messaging_async_handle* async);
// As api_send_message_ex; an asynchronous send may complete in the calling thread.
qx_result api_send_message_inline_release(std::uint32_t ipv4, std::uint16_t port, std::uint32_t mport,
                                          std::uint32_t priority, qx_memtype type1, std::uint32_t size1,
                                          const void* data1, qx_memtype type2, std::uint32_t size2,
                                          const void* data2, qx_messaging_async_handle* async,
                                          std::uint64_t* connection);
// As the inline-release send, only on the pair `connection` names: failure
// QX_CODE_TCP_CONNECTION when it is closing or gone, and never a new connection.
qx_result api_reply_inline_release(std::uint64_t connection, std::uint32_t mport, std::uint32_t priority,
                                   qx_memtype type1, std::uint32_t size1, const void* data1, qx_memtype type2,
                                   std::uint32_t size2, const void* data2, qx_messaging_async_handle* async);
qx_result api_cancel_send(qx_messaging_send_item* item);
qx_result api_wait_for_room(std::uint64_t connection, std::uint64_t limit);
qx_result api_connect_peer(std::uint32_t ipv4, std::uint16_t port);
qx_result api_disconnect_peer(std::uint32_t ipv4);
void api_set_disconnect_detection_timeout(std::uint32_t ipv4, const qx_time* timeout);
qx_result api_register_callbacks(std::uint32_t mport, qx_messaging_allocator allocator,
                                 qx_messaging_receiver receiver, qx_messaging_connect_callback connect,
                                 qx_messaging_disconnect_callback disconnect, void* context);
qx_result api_allocate(void** out, std::uint64_t size);
void api_deallocate(void* buffer);
qx_result api_get_peer_stats(std::uint32_t ipv4, qx_messaging_peer_stats* out);

} // namespace qx_msg
