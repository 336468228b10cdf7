// The mount control request of the pool file-system process, version 1: the
// one encoder (for the service's qx_fs_mount and the test client), the
// decoder kova checks every request with, and the one exchange on the socket. Layout:
// docs/pool-file-system.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"

inline constexpr std::uint32_t KOVA_MOUNT_REQUEST_VERSION = 1;
inline constexpr std::uint32_t KOVA_MOUNT_OPERATION_MOUNT = 1;
inline constexpr std::uint32_t KOVA_MOUNT_OPERATION_REMOUNT = 2;
inline constexpr std::uint32_t KOVA_MOUNT_FLAG_READ_ONLY = 0x1;
inline constexpr std::size_t KOVA_MOUNT_HEADER_SIZE = 16;
inline constexpr std::size_t KOVA_MOUNT_ARGS_SIZE = 36; // qx_vfs2cp_mount_args
inline constexpr std::size_t KOVA_MOUNT_REQUEST_MAX = 1u << 20;
inline constexpr const char* KOVA_MOUNT_SOCKET_NAME = "kova_mount.sock";

struct kova_mount_request {
    std::uint32_t operation = KOVA_MOUNT_OPERATION_MOUNT;
    std::uint32_t flags = 0;
    QXGUID pool_guid{};
    bool has_source = false; // address 0 in the argument block when false
    std::string source;
    std::vector<std::uint8_t> descriptor;
    std::string mount_point;
};

// The whole request (header and rest). QX_CODE_INVALID_ARGUMENT for a text with a NUL inside
// or a request above the cap.
qx_result kova_mount_request_encode(const kova_mount_request& request, std::vector<std::uint8_t>* out);
// Size of the rest from a 16-byte header; QX_CODE_INVALID_ARGUMENT for a wrong version,
// operation, flag or size (above the cap).
qx_result kova_mount_request_header(std::span<const std::uint8_t> header, std::uint32_t* rest_size);
// The whole request; QX_CODE_INVALID_ARGUMENT unless every length, NUL and the GUIDs agree.
qx_result kova_mount_request_decode(std::span<const std::uint8_t> bytes, kova_mount_request* out);

// Sends `bytes` (a request, or anything else) on kova's control socket and
// reads the u32 errno kova answers, all before `deadline`. Failure in space 1
// when the socket cannot be reached or answers nothing in time (ETIMEDOUT).
qx_result kova_mount_request_exchange(std::span<const std::uint8_t> bytes,
                                      std::chrono::steady_clock::time_point deadline, std::uint32_t* error);
