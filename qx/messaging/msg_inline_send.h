// An asynchronous send for callers whose release call-back takes no lock
// they hold while sending (the RPC module): when the connection is idle the
// frame is written in the sending thread, and the release call-back may run
// there before the call returns, with no wake-up of the send thread. Same
// arguments, wire bytes and results as qx_messaging_send_message_ex; the
// public call keeps its release call-backs on the transport's threads.
#pragma once

#include <cstdint>

#include "qx/qx_messaging.h"

qx_result qx_messaging_send_message_inline_release(std::uint32_t ipv4, std::uint16_t port, std::uint32_t mport,
                                                   std::uint32_t priority, qx_memtype type1, std::uint32_t size1,
                                                   const void* data1, qx_memtype type2, std::uint32_t size2,
                                                   const void* data2, qx_messaging_async_handle* async);
