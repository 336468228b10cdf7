// Message transport: messages between processes over TCP.
//
// A message goes to a peer (IPv4 address and TCP port) and to a message port
// (mport, 0-31) there, and carries up to two data parts. One connection per
// peer (a "pair") is kept open and used in both directions; each pair has a
// send thread and a receive thread, pings its peer when idle and drops it
// after a receive time-out. Message port 0 carries the transport's own
// packets; ports 1-31 can be registered by the layers above.
//
// Frame: a 16-byte header followed by data1 and data2, little-endian:
//   0 u8  mport          1 u8  flags (0x80 | 0x40 system | priority 1-3)
//   2 u16 counter        4 u32 protocol version
//   8 u32 data1 size    12 u32 data2 size
//
// The entry points are function pointers: they stop the process while the
// module is not initialised (callers that may run then ask
// qx_messaging_is_inited first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_memory.h"
#include "qx/qx_result.h"
#include "qx/qx_time.h"

struct qx_init_descriptor;

// ---- Addresses ----
enum : std::uint32_t {
    qx_address_type_end = 0,   // ends a list
    qx_address_type_ipv4 = 1,  // IPv4 address at the default port
    qx_address_type_tcpv4 = 2, // IPv4 address and port (0: the default port)
};

struct qx_messaging_address {
    std::uint32_t kind;
    std::uint32_t ipv4; // host order
    std::uint16_t port;
};

// ---- Wire format ----
inline constexpr std::size_t QX_MESSAGE_HEADER_SIZE = 16;
inline constexpr std::uint8_t QX_MESSAGE_FLAG_ALWAYS = 0x80;
inline constexpr std::uint8_t QX_MESSAGE_FLAG_SYSTEM = 0x40;
inline constexpr std::uint8_t QX_MESSAGE_PRIORITY_MASK = 0x07;

inline constexpr std::uint32_t QX_MESSAGE_PRIORITY_LOW = 1;
inline constexpr std::uint32_t QX_MESSAGE_PRIORITY_NORMAL = 2;
inline constexpr std::uint32_t QX_MESSAGE_PRIORITY_HIGH = 3;

inline constexpr std::uint32_t QX_MESSAGING_PORTS = 32;

// The header as values; qx_message_header_write/read convert it to and from
// its 16 little-endian bytes.
struct qx_message_header {
    std::uint8_t mport;
    std::uint8_t flags;
    std::uint16_t counter;
    std::uint32_t version;
    std::uint32_t data1_size;
    std::uint32_t data2_size;
};
void qx_message_header_write(const qx_message_header* header, std::uint8_t bytes[QX_MESSAGE_HEADER_SIZE]);
void qx_message_header_read(const std::uint8_t bytes[QX_MESSAGE_HEADER_SIZE], qx_message_header* header);

// System packets: data1 of 16 bytes {u16 command, 6 reserved, u64 argument}.
inline constexpr std::size_t QX_MESSAGE_SYSTEM_SIZE = 16;
enum : std::uint16_t {
    MSG_SYSTEM_PING = 0,
    MSG_SYSTEM_SET_DISCONNECT_TIMEOUT = 1,
    MSG_SYSTEM_CONFIRM_DISCONNECT_TIMEOUT = 2,
};

// Time-outs of a new pair, in milliseconds.
inline constexpr std::uint32_t QX_MESSAGING_CONNECT_TIMEOUT_MS = 2000;
inline constexpr std::uint32_t QX_MESSAGING_KEEPALIVE_MS = 12000;
inline constexpr std::uint32_t QX_MESSAGING_DISCONNECT_TIMEOUT_MS = 30000;

// Largest messaging buffer that can be asked for, and the largest data part
// a peer may send (larger frames end the connection).
inline constexpr std::uint64_t QX_MESSAGING_MAX_BUFFER = 0xFFFFFFEBull;
inline constexpr std::uint32_t QX_MESSAGING_MAX_DATA = 64u * 1024u * 1024u;

// Hidden prefix of a messaging buffer: u32 tag (0 general memory, 1 large,
// 2 medium, 3 small pool) and 16 bytes of room for a frame header.
inline constexpr std::size_t QX_MESSAGING_BUFFER_PREFIX = 20;

// What a receiver returns (low 16 bits) to keep parts of a message.
inline constexpr std::uint32_t QX_MESSAGING_KEEP_DATA1 = 198;
inline constexpr std::uint32_t QX_MESSAGING_KEEP_DATA2 = 199;
inline constexpr std::uint32_t QX_MESSAGING_KEEP_BOTH = 200;

// ---- Call-backs ----
// Asked for the buffer into which data2 is read, once data1 has arrived.
// It may leave *data2_buffer null: the transport then allocates a messaging
// buffer. A failure drops the connection.
typedef qx_result (*qx_messaging_allocator)(void* context, std::uint32_t peer_ipv4, std::uint32_t data1_size,
                                            void* data1, std::uint32_t data2_size, qx_memtype* data2_type,
                                            void** data2_buffer, void** cookie);
// Called once per message on the pair's receive thread. `status` is the
// result of reading data2 (or data1); a failure means data2 is incomplete.
typedef qx_result (*qx_messaging_receiver)(void* context, std::uint32_t peer_ipv4, std::uint16_t peer_port,
                                           std::uint32_t data1_size, void* data1, std::uint32_t data2_size,
                                           qx_memtype data2_type, void* data2, void* cookie,
                                           qx_result status);
typedef void (*qx_messaging_connect_callback)(void* context, std::uint32_t peer_ipv4);
typedef void (*qx_messaging_disconnect_callback)(void* context, std::uint32_t peer_ipv4);
// Gives a data part of a completed asynchronous send back to its owner.
typedef void (*qx_messaging_release_callback)(int is_data1, void* user_value, std::uint32_t size,
                                              qx_memtype type, void* buffer);

struct qx_messaging_send_item;

struct qx_messaging_async_handle {
    // Set by the transport once queued; names that one send for
    // qx_messaging_cancel_send (opaque, never the address of anything, and
    // matching nothing once the send has completed).
    qx_messaging_send_item* item;
    qx_messaging_release_callback release;
    void* user_value;
};

struct qx_messaging_peer_stats {
    std::uint64_t bytes_sent;
    std::uint64_t messages_sent;
    std::uint64_t bytes_received;
    std::uint64_t messages_received;
};

// ---- Entry points ----
typedef std::uint16_t (*qx_messaging_get_tcp_port_fn)(void);
typedef qx_result (*qx_messaging_listen_fn)(const qx_messaging_address* addresses);
typedef qx_result (*qx_messaging_send_message_ex_fn)(std::uint32_t peer_ipv4, std::uint16_t port,
                                                     std::uint32_t mport, std::uint32_t priority,
                                                     qx_memtype data1_type, std::uint32_t data1_size,
                                                     const void* data1, qx_memtype data2_type,
                                                     std::uint32_t data2_size, const void* data2,
                                                     qx_messaging_async_handle* async);
typedef qx_result (*qx_messaging_cancel_send_fn)(qx_messaging_send_item* item);
typedef qx_result (*qx_messaging_connect_peer_fn)(std::uint32_t peer_ipv4, std::uint16_t port);
typedef qx_result (*qx_messaging_disconnect_peer_fn)(std::uint32_t peer_ipv4);
typedef void (*qx_messaging_set_disconnect_detection_timeout_fn)(std::uint32_t peer_ipv4,
                                                                 const qx_time* timeout);
typedef qx_result (*qx_messaging_register_callbacks_fn)(std::uint32_t mport, qx_messaging_allocator allocator,
                                                        qx_messaging_receiver receiver,
                                                        qx_messaging_connect_callback connect,
                                                        qx_messaging_disconnect_callback disconnect,
                                                        void* context);
typedef qx_result (*qx_messaging_allocate_fn)(void** out_buffer, std::uint64_t size);
typedef void (*qx_messaging_deallocate_fn)(void* buffer);
typedef qx_result (*qx_messaging_get_peer_stats_fn)(std::uint32_t peer_ipv4, qx_messaging_peer_stats* out);

// The default TCP port given to qx_messaging_use.
extern qx_messaging_get_tcp_port_fn qx_messaging_get_tcp_port;
// Listen on each address of a list ended by kind 0 (null: every interface at
// the default port); an address already listened on gets one more count.
extern qx_messaging_listen_fn qx_messaging_listen_enable;
// Drop one count of each matching listener (null: of every one) and close
// the listeners whose count reaches zero; returns once they are closed, so
// the port can be listened on again at once.
extern qx_messaging_listen_fn qx_messaging_listen_disable;
// Queue one message. Without `async` wait until it is sent and return the
// send's result; with it return at once (the release call-back gives the
// buffers back). Priority 3 high, 1 low, anything else normal.
extern qx_messaging_send_message_ex_fn qx_messaging_send_message_ex;
// Take back a still-queued send (async->item of its handle): success QX_CODE_CANCELLED;
// failure QX_CODE_MESSAGING_ALREADY_SENT once it was taken for sending or has completed. The release
// call-back is not called for a cancelled send.
extern qx_messaging_cancel_send_fn qx_messaging_cancel_send;
// Open a new pair to the peer now, even when one exists.
extern qx_messaging_connect_peer_fn qx_messaging_connect_peer;
// Disconnect every open pair to the address; always succeeds.
extern qx_messaging_disconnect_peer_fn qx_messaging_disconnect_peer;
// Negotiate a new disconnect time-out on every open pair to the address.
extern qx_messaging_set_disconnect_detection_timeout_fn qx_messaging_set_disconnect_detection_timeout;
// Store the call-backs of a message port (1-31, else QX_CODE_INVALID_ARGUMENT); all four null unregisters.
extern qx_messaging_register_callbacks_fn qx_messaging_register_callbacks;
// A messaging buffer (memory type 10002): QX_CODE_OVERFLOW above 0xFFFFFFEB bytes.
extern qx_messaging_allocate_fn qx_messaging_allocate;
extern qx_messaging_deallocate_fn qx_messaging_deallocate;
// Statistics of the first open pair to the address; failure QX_CODE_NOT_FOUND when none.
extern qx_messaging_get_peer_stats_fn qx_messaging_get_peer_stats;

// A check of each accepted connection (the caller's credentials, say), run
// on its socket descriptor before its pair starts and before any frame is
// read; false closes the connection at once. One filter for the process;
// null removes it. The filter runs in the accepting thread: it must not
// wait long.
typedef bool (*qx_messaging_accept_filter)(int fd, void* context);
void qx_messaging_set_accept_filter(qx_messaging_accept_filter filter, void* context);

// The addresses of the twelve pointers above, in that order.
inline constexpr std::size_t QX_MESSAGING_DISPATCH_ENTRIES = 12;
extern void* const qx_g_messaging_driver_dispatch[QX_MESSAGING_DISPATCH_ENTRIES];
void* const* qx_messaging_get_dispatch(void);
void qx_messaging_fill_dispatch(void);
void qx_messaging_trap_dispatch(void);

// ---- Module ----
// Records the default port and protocol version and schedules the module
// "messaging" (qx_messaging_use() of qx_init.h means port 0, version 0).
qx_result qx_messaging_use(std::uint16_t default_port, std::uint32_t protocol_version);
// Schedules the internal state alone as "messaging_internal".
qx_result qx_messaging_internal_use(void);
qx_init_descriptor* qx_messaging_internal_get_init_descriptor(void);
qx_result qx_messaging_init(void);
qx_result qx_messaging_uninit(void);
int qx_messaging_is_inited(void);
