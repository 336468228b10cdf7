// The service's RPC stubs: any request bytes for any row of the stub table
// are unmarshalled or refused without reading outside them (the bodies are
// left out, so a request that unmarshals is answered QX_CODE_NOT_IMPLEMENTED).
#include <cstdint>
#include <vector>

#include "fuzz_runtime.h"
#include "vplib/vp_service_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talvek::testing::fuzz_runtime({}, [] { qx_rpc_use(); });
    if (size < 1 || volpool_g_service_stub_count == 0)
        return 0;
    const qx_rpc_stub_descriptor& row = volpool_g_service_stubs[data[0] % volpool_g_service_stub_count];
    std::vector<std::uint8_t> input(data + 1, data + size);
    void* output1 = nullptr;
    std::uint32_t output1_size = 0;
    void* output2 = nullptr;
    std::uint32_t output2_size = 0;
    qx_memtype output2_type{};
    (void)row.stub(nullptr, nullptr, input.empty() ? nullptr : input.data(),
                   static_cast<std::uint32_t>(input.size()), nullptr, 0, &output1, &output1_size, &output2,
                   &output2_size, &output2_type);
    qx_rpc_memory_deallocate(output1);
    qx_rpc_memory_deallocate(output2);
    return 0;
}
