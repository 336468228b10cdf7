// What the stubs share, the table's and the hand-built ones (own_ops.cpp):
// the bodies a server calls and the buffer of a reply. Defined in
// stub_support.cpp.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"
#include "vplib/vp_service_rpc.h"

namespace vp_rpc {

// The bodies a server was given as its context, or the process's own.
const vp_service_bodies& bodies_of(void* server_context);

// A reply buffer of `size` bytes in RPC memory; larger than one message
// carries is code overflow. A failure is logged as the stub `fn`'s.
qx_result allocate_reply(const char* fn, std::uint64_t size, void** buffer);

// Called by every stub once the body of `operation` has run and before its
// answer leaves: the test hook of vplib_rpc_testing/answer_hook.h. Defined
// in answer_hook.cpp.
void answer_ready(std::uint32_t operation);

} // namespace vp_rpc
