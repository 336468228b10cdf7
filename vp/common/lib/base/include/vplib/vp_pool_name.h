// What a pool name must hold: the one rule the windowed application,
// talvekcli and the service's store check a name against.
#pragma once

#include <cstddef>
#include <string_view>

namespace VP {

// True for a UTF-8 name that a list would show as an empty row: no
// characters, or only white space and zero-width characters.
bool PoolNameIsBlank(std::string_view name);

// The longest name a pool's mount folder can have (a file name's limit):
// the folder is named after the pool, byte for byte.
inline constexpr std::size_t kPoolNameMaxBytes = 255;

// Why a name cannot be a pool's, the first fault found. Empty and control
// characters (C0, DEL, C1, which would let a line-based listing of the pools
// be fed a forged row) are refused in every name, also a stored one that
// loads; blank and too long only in a name given now, as definitions saved
// with them before still load.
enum class PoolNameFault { None, Empty, ControlCharacter, Blank, TooLong };
PoolNameFault PoolNameFaultOf(std::string_view name);
// The refusal's sentence ("A pool name cannot hold control characters"),
// for a log line or a message; empty for None.
const char* PoolNameFaultText(PoolNameFault fault);

} // namespace VP
