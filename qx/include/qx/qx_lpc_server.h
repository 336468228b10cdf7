// Kernel calls (LPC), the serving side: the process that plays a kernel
// extension listens on its call node (a Unix stream socket in the run folder,
// root-owned, mode 0600), accepts only root callers (SO_PEERCRED), looks each
// call's function id up in its stub table, runs the stub on a server-side copy
// of the argument block and returns the block and the stub's result.
// Protocol and record: qx_lpc.h.
#pragma once

#include <cstdint>

#include "qx/qx_lpc.h"
#include "qx/qx_result.h"

// A stub: (row context, memory type, block size, block) -> the call's result.
typedef qx_result (*qx_lpc_stub)(void* context, std::uint32_t memory_type, std::uint64_t size, void* block);

struct qx_lpc_stub_descriptor {
    std::uint32_t function_id;
    // 1: the stub works on a copy of the block (memory type 201) which is
    // returned to the caller whatever the stub answers. 0: the stub receives
    // the block with the caller's memory type (the block still travels back).
    std::uint32_t copy;
    qx_lpc_stub stub;
    void* context;
};

// Serves the pool file system's node, talvek_fs.lpc. The first argument
// (a module number) is ignored. The rows are copied.
qx_result qx_lpc_server_start(std::uint32_t module_number, std::uint32_t row_count,
                              const qx_lpc_stub_descriptor* rows);
// Serves the node of another module word (for example "kovabd").
qx_result qx_lpc_server_start_ex(const char* module, std::uint32_t row_count,
                                 const qx_lpc_stub_descriptor* rows);
// Removes the node, waits for calls in progress and frees the table. Always success.
qx_result qx_lpc_server_stop();

// The first row with `function_id`, or null. Only while the server runs.
const qx_lpc_stub_descriptor* stub_lookup(std::uint32_t function_id);
