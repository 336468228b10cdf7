// A client of kova's mount control socket for tests and tools: sends one
// request and reads the errno kova answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kova/kova_mount_request.h"
#include "qx/qx_result.h"
#include "vpcore/vpcore_descriptor.h"

namespace talvek::kova::testing {

// Sends `bytes` as they are (a request, or anything else) and reads the
// reply. Failure in space 1 when the socket cannot be reached or answers
// nothing; else *error holds the errno kova answered.
qx_result send_raw(std::span<const std::uint8_t> bytes, std::uint32_t* error);
// Encodes and sends a request.
qx_result send_request(const kova_mount_request& request, std::uint32_t* error);
// A mount (or remount) request for the pool `outline`, built with
// vpcore_descriptor_build.
qx_result pool_request(const vpcore_pool_outline& outline, const std::string& mount_point,
                       const std::string& source, std::uint32_t operation, kova_mount_request* out);

} // namespace talvek::kova::testing
