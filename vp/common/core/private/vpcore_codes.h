// Internal result codes the pool core answers with (code space 2).
#pragma once

#include <cstdint>

namespace vpcore_code {
inline constexpr std::uint32_t kGeneric = 0;
inline constexpr std::uint32_t kOutOfMemory = 2;
inline constexpr std::uint32_t kUnexpected = 3;
inline constexpr std::uint32_t kVolumeNotFound = 11;
inline constexpr std::uint32_t kInvalidArgument = 12;
inline constexpr std::uint32_t kYes = 31;
inline constexpr std::uint32_t kNo = 32;
inline constexpr std::uint32_t kVolumeRemoved = 60;
inline constexpr std::uint32_t kExists = 122;
inline constexpr std::uint32_t kNotFound = 123;
// Can come back as a non-failure, for a pool file without native files, so test the result for
// failure, not this code alone.
inline constexpr std::uint32_t kInvalidHandle = 127;
inline constexpr std::uint32_t kBusy = 141;
inline constexpr std::uint32_t kOnNoMember = 168;
// Same value as a member's own no-space failure, which passes through unchanged; a write that gets
// it records the member as full.
inline constexpr std::uint32_t kNoSpace = 180;
inline constexpr std::uint32_t kReplaced = 181;
inline constexpr std::uint32_t kNothingToRevalidate = 186;
inline constexpr std::uint32_t kStale = 201;
} // namespace vpcore_code
