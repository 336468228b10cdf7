// The FUSE protocol's byte offsets kova reads and writes itself (libfuse
// 3.14 knows neither passthrough nor rings): headers and INIT, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvek::vfs2cp::fuse_wire {

// fuse_in_header: len u32, opcode u32, unique u64, nodeid u64, uid, gid,
// pid u32, total_extlen u16, padding u16.
constexpr std::size_t kInHeaderSize = 40;
constexpr std::size_t kInOpcode = 4;
// fuse_out_header: len u32, error s32, unique u64.
constexpr std::size_t kOutHeaderSize = 16;
constexpr std::size_t kOutError = 4;
constexpr std::size_t kUnique = 8; // in both headers

constexpr std::uint32_t kOpInit = 26;
constexpr std::uint32_t kInitExt = 1u << 30; // flags: flags2 is read
// flags2 (bit 36 of the flags): direct I/O beside shared mappings.
constexpr std::uint32_t kDirectIoAllowMmap = 1u << (36 - 32);

// fuse_init_in after the in header: major, minor, max_readahead, flags,
// flags2 (u32 each), ...
constexpr std::size_t kInitInFlags = 12;
constexpr std::size_t kInitInFlags2 = 16;
constexpr std::size_t kInitInLeast = 20;
// fuse_init_out (protocol 7.40) after the out header.
constexpr std::size_t kInitOutFlags = 12;
constexpr std::size_t kInitOutMaxWrite = 20;
constexpr std::size_t kInitOutMaxPages = 28; // u16
constexpr std::size_t kInitOutFlags2 = 32;
constexpr std::size_t kInitOutStackDepth = 36;
constexpr std::size_t kInitOutSize = 64;
static_assert(kInitOutStackDepth + 4 <= kInitOutSize);

// A notice to the kernel: the out header with unique 0 and the notice's
// code in its error field. FUSE_NOTIFY_PRUNE (protocol 7.45): count u32,
// padding u32, spare u64, then `count` node ids (u64 each).
constexpr std::uint32_t kNotifyPrune = 9;
constexpr std::size_t kPruneOutSize = 16;
// FUSE_NOTIFY_INC_EPOCH (protocol 7.44): the header alone. Every name the
// kernel took before it is looked up again at its next use.
constexpr std::uint32_t kNotifyIncEpoch = 8;

} // namespace talvek::vfs2cp::fuse_wire
