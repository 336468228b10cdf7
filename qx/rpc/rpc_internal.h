// Shared state of the RPC files: the mport slots with their pending calls
// and server parts, pending calls, and work items.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "qx/qx_log.h"
#include "qx/qx_mempool.h"
#include "qx/qx_rpc.h"
#include "qx/qx_threadpool.h"

namespace qx_rpc {

// One call waiting for its reply; lives on the caller's stack.
struct PendingCall {
    PendingCall* prev = nullptr; // the slot's pending list, under the slot mutex
    PendingCall* next = nullptr;
    std::uint64_t sequence = 0;
    // Where the reply must come from (port 0: any connection to the address).
    std::uint32_t peer_ipv4 = 0;
    std::uint16_t peer_port = 0;
    // The connection the request went on (slot mutex); 0 until it is known.
    std::uint64_t connection = 0;

    // The call's lock: result, done, parts_held and the output places.
    std::mutex lock;
    std::condition_variable wake;
    bool listed = false;            // on the pending list (slot mutex)
    bool done = false;              // a receiver has set the result
    std::uint32_t parts_held = 0;   // data parts the transport still holds
    bool waiting_for_parts = false; // the caller waits for parts_held to reach 0
    qx_result result = 0;

    // Where the outputs go, and what the caller preset.
    void** output1 = nullptr;
    std::uint32_t* output1_size = nullptr;
    void* output1_preset = nullptr;
    std::uint32_t output1_capacity = 0;
    void** output2 = nullptr;
    std::uint32_t* output2_size = nullptr;
    void* output2_preset = nullptr;
    std::uint32_t output2_capacity = 0;
    qx_memtype output2_type = QX_MEMTYPE_PROCESS;
    // A second-output buffer that the allocator made for this call.
    void* output2_allocated = nullptr;

    qx_messaging_async_handle async{};
};

// Completes a call under its lock and wakes it; the caller may leave (and
// its stack frame go away) as soon as the lock is released.
void complete_call(PendingCall* call, qx_result result);

// The transport's hook: every call still waiting on a connection that
// closed (or never connected) fails at once with `why`.
void fail_calls_on(std::uint64_t connection, qx_result why);

struct Slot;
struct WorkItem;

// One connection's requests with the workers (slot mutex).
struct ConnectionWork {
    std::uint32_t with_workers = 0; // waiting and running
    WorkItem* head = nullptr;       // waiting, oldest first
    WorkItem* tail = nullptr;
    ConnectionWork* next_turn = nullptr; // on the server's turn list while it has waiting ones
};

} // namespace qx_rpc

// The server part of an mport slot; the handle points into the slot.
struct qx_rpc_server_tag {
    bool created = false;
    std::uint32_t table_size = 0;
    qx_rpc_stub* table = nullptr;
    void* context = nullptr;
    qx_messaging_address* addresses = nullptr; // copy with its end entry, or null
    std::uint32_t mport = 0;
    qx_thread_pool* workers = nullptr;
    // Requests handed to the worker pool and not yet finished; destroy waits
    // for none before it frees the table.
    std::uint32_t in_flight = 0;
    // Receivers between their check of `created` and the end of their
    // submission; destroy waits for none before it destroys the pool.
    std::uint32_t dispatching = 0;
    std::condition_variable idle;
    // Requests with the workers, per connection. A caller has at most
    // kRequestsPerConnection there; its receive thread waits for room, so a
    // caller that floods requests fills its own connection, not the
    // workers' queue ahead of everyone else.
    std::map<std::uint64_t, qx_rpc::ConnectionWork> per_connection;
    std::condition_variable room;
    // Connections with requests waiting for a worker, in turn: a worker
    // takes the oldest waiting request of the first and puts that
    // connection last, so one caller's backlog never waits ahead of
    // another caller's request.
    qx_rpc::ConnectionWork* turn_head = nullptr;
    qx_rpc::ConnectionWork* turn_tail = nullptr;
    std::uint32_t waiting = 0; // requests waiting for a worker
};

namespace qx_rpc {

struct Slot {
    std::atomic<std::uint32_t> uses{0}; // changed under g_enable_mutex
    std::mutex mutex;                   // sequence counter, pending list, server part
    std::uint64_t next_sequence = 0;
    PendingCall* head = nullptr;
    PendingCall* tail = nullptr;
    qx_rpc_server_tag server;
    std::uint32_t mport = 0;

    void append(PendingCall* call);
    void unlink(PendingCall* call);
    // The listed call with this sequence number whose server is the peer,
    // taken off the list.
    PendingCall* take(std::uint64_t sequence, std::uint32_t peer_ipv4, std::uint16_t peer_port);
};

inline constexpr std::uint32_t kSlots = QX_MESSAGING_PORTS;
inline constexpr std::uint32_t kRequestsPerConnection = QX_RPC_WORKERS_MAX;
// Replies waiting on a caller's connection beyond which its next request is
// not taken: a caller that does not read its replies is not read either, so
// it costs no worker and no more memory, and the send time-out cuts it off.
inline constexpr std::uint64_t kUnreadRepliesBound = 256ull << 10;
extern Slot g_slots[kSlots];
// Serialises enables, disables, server creation and destruction.
extern std::mutex g_enable_mutex;

// One request for a worker (an item of "qx_rpcw").
struct WorkItem {
    Slot* slot;
    qx_rpc_stub stub;
    WorkItem* next;           // its connection's waiting requests (slot mutex)
    std::uint64_t connection; // the request's own connection: the reply goes there only
    std::uint64_t sequence;
    void* data1; // messaging buffer holding header and input1
    void* data2; // messaging buffer, or null
    std::uint32_t caller_ipv4;
    std::uint32_t context_flags;
    std::uint32_t function_id;
    std::uint32_t input1_size; // without the header
    std::uint32_t input2_size;
    std::uint16_t caller_port;
};
inline constexpr std::uint64_t kWorkItemSize = 80;
static_assert(sizeof(WorkItem) <= kWorkItemSize, "a work item fits an item of \"qx_rpcw\"");

extern qx_mempool* g_work_items;

// Enabling and disabling an mport (g_enable_mutex held).
qx_result enable_locked(std::uint32_t mport);
qx_result disable_locked(std::uint32_t mport);

// ---- Transport call-backs (rpc_receive.cpp) ----
qx_result allocator(void* context, std::uint32_t peer_ipv4, std::uint32_t data1_size, void* data1,
                    std::uint32_t data2_size, qx_memtype* data2_type, void** data2_buffer, void** cookie);
qx_result receiver(void* context, std::uint32_t peer_ipv4, std::uint16_t peer_port, std::uint32_t data1_size,
                   void* data1, std::uint32_t data2_size, qx_memtype data2_type, void* data2, void* cookie,
                   qx_result status);

// ---- Server side (rpc_server_reply.cpp, rpc_server_work.cpp) ----
// Hands a request to the slot's server; *taken false means the transport is
// to free both parts. Called with the slot mutex not held.
void dispatch_request(Slot* slot, std::uint32_t peer_ipv4, std::uint16_t peer_port,
                      const qx_rpc_header& header, std::uint32_t data1_size, void* data1,
                      std::uint32_t data2_size, void* data2, bool* taken);
// A pool item is a turn for one waiting request: the worker serves the
// waiting requests, each connection in turn, until none waits.
void worker(void* context, void* slot);
// Where a reply goes: the request's own connection (the caller's address
// and port as the transport saw them name it in log lines).
struct ReplyTo {
    std::uint32_t mport;
    std::uint64_t connection;
    std::uint32_t ipv4;
    std::uint16_t port;
};
// A reply that failed because its connection is gone: logged at level D
// and true; any other failure is the caller's to log.
bool reply_dropped(const ReplyTo& to, qx_result result);
// Sends the 16-byte marshalling-failure reply.
void send_marshaling_failure(const ReplyTo& to, std::uint64_t sequence);
// Sends a stub's outputs; on failure frees them. Failure QX_CODE_TCP_CONNECTION when the
// request's connection is gone.
qx_result send_reply(const ReplyTo& to, std::uint64_t sequence, std::uint32_t function_id, void* output1,
                     std::uint32_t output1_size, void* output2, std::uint32_t output2_size,
                     qx_memtype output2_type);

// Time values to a duration; zero or unreadable gives 0.
std::uint64_t to_nanoseconds(const qx_time* time);

} // namespace qx_rpc
