// The test client of kova's mount control socket.
#include "kova_testing/kova_client.h"

#include <chrono>

namespace talvek::kova::testing {

qx_result send_raw(std::span<const std::uint8_t> bytes, std::uint32_t* error)
{
    // The deadline is one absolute point, 60 seconds from this call, on a clock that setting the
    // system time does not move.
    return kova_mount_request_exchange(bytes, std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                       error);
}

qx_result send_request(const kova_mount_request& request, std::uint32_t* error)
{
    std::vector<std::uint8_t> bytes;
    qx_result r = kova_mount_request_encode(request, &bytes);
    // When encoding fails nothing is sent and *error keeps its old value.
    return qx_failed(r) ? r : send_raw(bytes, error);
}

qx_result pool_request(const vpcore_pool_outline& outline, const std::string& mount_point,
                       const std::string& source, std::uint32_t operation, kova_mount_request* out)
{
    out->operation = operation;
    out->pool_guid = outline.pool_guid;
    out->has_source = !source.empty();
    out->source = source;
    out->mount_point = mount_point;
    // Runs last, so a failure here leaves *out with its other fields already set; send it only
    // after success.
    return vpcore_descriptor_build(outline, &out->descriptor);
}

} // namespace talvek::kova::testing
