// kova's control request with any bytes: the decoder takes only what the one
// encoder writes, and what it takes encodes back to the same bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_runtime.h"
#include "kova/kova_mount_request.h"

using talvek::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    std::uint32_t rest = 0;
    if (size >= KOVA_MOUNT_HEADER_SIZE &&
        qx_succeeded(kova_mount_request_header(bytes.first(KOVA_MOUNT_HEADER_SIZE), &rest)))
        fuzz_check(rest <= KOVA_MOUNT_REQUEST_MAX);
    kova_mount_request request;
    if (qx_failed(kova_mount_request_decode(bytes, &request)))
        return 0;
    fuzz_check(size >= KOVA_MOUNT_HEADER_SIZE &&
               qx_succeeded(kova_mount_request_header(bytes.first(KOVA_MOUNT_HEADER_SIZE), &rest)) &&
               rest + KOVA_MOUNT_HEADER_SIZE == size);
    std::vector<std::uint8_t> again;
    fuzz_check(qx_succeeded(kova_mount_request_encode(request, &again)));
    fuzz_check(again == std::vector<std::uint8_t>(data, data + size));
    return 0;
}
