// Kernel calls (LPC), the caller's side, and the call record both ends share.
//
// A kernel extension's call node "<product>_<module>.lpc" is, on Linux, a Unix
// stream socket of that name in the run folder, served by the process that
// plays the extension (qx_lpc_server.h). One call per connection: the client
// sends the 32-byte record and then the argument block (the record's size
// gives its length; the address field is not used by the server); the server
// answers a u32 status (0 accepted, else an errno), then, when accepted, the
// record holding the call's result and the block as the stub left it. A
// record whose memory type claims a server copy (201) is refused (EINVAL):
// only the server makes one. Data
// that a block names by address travels inline after the block's fields, as
// part of the block. All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_result.h"

// The call record.
struct qx_lpc_call_descriptor {
    std::uint32_t memory_type;   // of the argument block: 202 from user mode
    std::uint32_t reserved;      // written as 0, never read
    std::uint64_t argument;      // the block's address in the caller (informational)
    std::uint64_t argument_size; // the block's size in bytes
    std::int32_t result;         // preset to failure QX_CODE_UNEXPECTED; the stub's qx_result
    std::uint32_t function_id;
};
inline constexpr std::size_t QX_LPC_CALL_DESCRIPTOR_SIZE = 32;
static_assert(sizeof(qx_lpc_call_descriptor) == QX_LPC_CALL_DESCRIPTOR_SIZE, "the call record is 32 bytes");

// Explicit little-endian form of the record.
void qx_lpc_call_descriptor_encode(const qx_lpc_call_descriptor* record,
                                   std::uint8_t out[QX_LPC_CALL_DESCRIPTOR_SIZE]);
void qx_lpc_call_descriptor_decode(const std::uint8_t in[QX_LPC_CALL_DESCRIPTOR_SIZE],
                                   qx_lpc_call_descriptor* record);

// The largest argument block either side moves (1 MiB).
inline constexpr std::uint64_t QX_LPC_MAX_ARGUMENT_SIZE = 1u << 20;

// Memory types of argument blocks: the caller's process memory, and the
// server-side copy that copying stubs receive.
inline constexpr std::uint32_t QX_LPC_MEMTYPE_CALLER = 202;
inline constexpr std::uint32_t QX_LPC_MEMTYPE_SERVER_COPY = 201;

// The product word of node names.
inline constexpr const char* QX_LPC_PRODUCT_WORD = "talvek";

// Node name of a module: "talvek_<module>.lpc" ("fs" gives talvek_fs.lpc).
// Module words are letters, digits, '_' and '-', at most 64 of them.
// QX_CODE_INVALID_ARGUMENT for a word that cannot name a node; QX_CODE_BUFFER_TOO_SMALL when `size` is too
// small.
qx_result qx_lpc_node_name(const char* module, char* buffer, std::size_t size);

// Resolves the node of `module` into `mib` (two integers the caller keeps
// and passes to every call). QX_CODE_INVALID_ARGUMENT when the node does not exist (the
// serving process is not running).
qx_result qx_lpc_mac_get_id(const char* module, int mib[2]);

// One kernel call: sends the record and the block, and on success copies the
// block back as the server left it. Answers the stub's result, or a failure
// in code space 1 carrying the errno of the transport (for example EINVAL
// for an unknown function id, E2BIG for a block over the cap, EPERM for a
// caller that is not root, ENOENT or ECONNREFUSED when nobody serves the node).
qx_result qx_lpc_client_call(const int mib[2], std::uint32_t function_id, std::uint32_t memory_type,
                             void* argument, std::uint64_t argument_size);
