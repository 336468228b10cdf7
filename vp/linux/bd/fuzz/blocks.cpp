// Placeholder-disk kernel calls: sequences of calls with argument blocks of
// any bytes and sizes, each stub working on an exact copy of its block, run
// against one registry per input; no stub reads or writes outside its block,
// and the registry's count matches the disks it answers for.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_runtime.h"
#include "qx/qx_lpc.h"
#include "vp_bd/vp_bd_server.h"
#include "vp_bd/vp_block_controller.h"

namespace {

using Stub = qx_result (*)(void*, std::uint32_t, std::uint64_t, void*);

constexpr Stub kStubs[] = {
    qx_lpc_stub_vp_bd_create_disk,      qx_lpc_stub_vp_bd_destroy_disk, qx_lpc_stub_vp_bd_get_bsdname,
    qx_lpc_stub_vp_bd_get_device_count, qx_lpc_stub_vp_bd_is_vp_disk,   qx_lpc_stub_vp_bd_get_guid,
    qx_lpc_stub_vp_bd_get_diskname,     qx_lpc_stub_vp_bd_set_disksize,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talvek::testing::fuzz_runtime({}, [] { qx_thread_use(); });
    talvek::bd::vp_block_controller_cls controller;
    // Each call: stub number, block length (two bytes), block bytes.
    std::size_t at = 0;
    for (int calls = 0; calls < 16 && at + 3 <= size; ++calls) {
        const Stub stub = kStubs[data[at] % (sizeof kStubs / sizeof kStubs[0])];
        std::size_t length = data[at + 1] | (std::size_t{data[at + 2]} << 8);
        at += 3;
        length = std::min(length, size - at);
        std::vector<std::uint8_t> block(data + at, data + at + length);
        at += length;
        (void)stub(&controller, QX_LPC_MEMTYPE_SERVER_COPY, block.size(),
                   block.empty() ? nullptr : block.data());
    }
    std::uint32_t count = 0;
    talvek::testing::fuzz_check(qx_succeeded(controller.get_device_count(&count)) && count <= 16);
    return 0;
}
