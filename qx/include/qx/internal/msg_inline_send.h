// Sends for the RPC module. An asynchronous send for callers whose release call-back takes no lock
// they hold while sending (the RPC module): when the connection is idle the
// frame is written in the sending thread, and the release call-back may run
// there before the call returns, with no wake-up of the send thread. Same
// arguments, wire bytes and results as qx_messaging_send_message_ex; the
// public call keeps its release call-backs on the transport's threads.
// `connection`, when given, receives the id of the connection the message
// went on (set before the send can complete).
#pragma once

#include <cstdint>

#include "qx/qx_messaging.h"

qx_result qx_messaging_send_message_inline_release(std::uint32_t ipv4, std::uint16_t port,
                                                   std::uint32_t mport, std::uint32_t priority,
                                                   qx_memtype type1, std::uint32_t size1, const void* data1,
                                                   qx_memtype type2, std::uint32_t size2, const void* data2,
                                                   qx_messaging_async_handle* async,
                                                   std::uint64_t* connection = nullptr);

// A connection closed, or one that never connected failed: `why` is
// QX_CODE_CONNECTION_REFUSED (never connected) or QX_CODE_TCP_CONNECTION (it was open). Called once the
// pair's threads are done, on a transport thread and with no transport lock held.
using qx_messaging_connection_closed_hook = void (*)(std::uint64_t connection, qx_result why);
// One hook for the process (the RPC module's); null removes it.
void qx_messaging_set_connection_closed_hook(qx_messaging_connection_closed_hook hook);
// Success while the connection is open or still connecting; else QX_CODE_CONNECTION_REFUSED when
// it never connected, QX_CODE_TCP_CONNECTION when it was open (or is gone).
qx_result qx_messaging_connection_state(std::uint64_t connection);

// The connection whose message the calling thread is delivering (inside a
// receiver or allocator call-back), 0 in other threads. Ids are never
// reused, so a kept id names that connection or none.
std::uint64_t qx_messaging_current_connection();

// As qx_messaging_send_message_inline_release, but only on `connection`:
// when it is closing or gone the send fails with QX_CODE_TCP_CONNECTION at once, and no new
// connection is opened (a new client on the caller's address and port is
// someone else).
qx_result qx_messaging_reply_inline_release(std::uint64_t connection, std::uint32_t mport,
                                            std::uint32_t priority, qx_memtype type1, std::uint32_t size1,
                                            const void* data1, qx_memtype type2, std::uint32_t size2,
                                            const void* data2, qx_messaging_async_handle* async);

// Waits until what is queued for `connection` costs at most `limit` bytes
// (frames and their bookkeeping), or the connection closes (44, also when
// it is gone). The send time-out ends a connection whose peer takes
// nothing, so the wait is bounded by it.
qx_result qx_messaging_wait_for_room(std::uint64_t connection, std::uint64_t limit);
