// RPC headers from a peer: any 16 bytes read into values that write back to
// the same bytes, so nothing a caller sends is lost or invented on the way.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_runtime.h"
#include "qx/qx_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t at = 0; at + QX_RPC_HEADER_SIZE <= size; at += QX_RPC_HEADER_SIZE) {
        qx_rpc_header header{};
        qx_rpc_header_read(data + at, &header);
        std::uint8_t again[QX_RPC_HEADER_SIZE];
        qx_rpc_header_write(&header, again);
        talvek::testing::fuzz_check(std::memcmp(again, data + at, sizeof again) == 0);
    }
    return 0;
}
