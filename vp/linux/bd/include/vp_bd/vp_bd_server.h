// The serving side of the placeholder-disk kernel calls: eight stubs on the
// node talvek_kovabd.lpc, each working on the server's copy of its block.
// A stub first checks its block: the size must be the fixed part plus the
// inline data it announces, every length and capacity 1 to 1024 bytes and
// every text NUL-terminated within its length; anything else is answered
// with QX_CODE_INVALID_ARGUMENT and a warning, and the registry is not touched.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"

namespace talvek::bd {
class vp_block_controller_cls;
}

// Starts serving the eight calls with `controller` as every row's context.
qx_result qx_lpc_vp_bd_server_start(talvek::bd::vp_block_controller_cls* controller);
qx_result qx_lpc_vp_bd_server_stop();

qx_result qx_lpc_stub_vp_bd_create_disk(void* context, std::uint32_t memory_type, std::uint64_t size,
                                        void* block);
qx_result qx_lpc_stub_vp_bd_destroy_disk(void* context, std::uint32_t memory_type, std::uint64_t size,
                                         void* block);
qx_result qx_lpc_stub_vp_bd_get_bsdname(void* context, std::uint32_t memory_type, std::uint64_t size,
                                        void* block);
qx_result qx_lpc_stub_vp_bd_get_device_count(void* context, std::uint32_t memory_type, std::uint64_t size,
                                             void* block);
qx_result qx_lpc_stub_vp_bd_is_vp_disk(void* context, std::uint32_t memory_type, std::uint64_t size,
                                       void* block);
qx_result qx_lpc_stub_vp_bd_get_guid(void* context, std::uint32_t memory_type, std::uint64_t size,
                                     void* block);
qx_result qx_lpc_stub_vp_bd_get_diskname(void* context, std::uint32_t memory_type, std::uint64_t size,
                                         void* block);
qx_result qx_lpc_stub_vp_bd_set_disksize(void* context, std::uint32_t memory_type, std::uint64_t size,
                                         void* block);
