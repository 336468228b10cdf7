// Modification times as the index stores them: UTC text "%Y-%m-%d %H:%M:%S",
// which sorts as the times do. Defined in mod_time.cpp.
#pragma once

#include <cstdint>
#include <string_view>

namespace VP_OPT {

inline constexpr char kInvalidModTimeText[] = "0000-00-00 00:00:00";

// Writes 19 characters and a NUL into `text`; a time outside the years
// 0000..9999 (and the oldest time) writes the invalid text.
void ModTimeToText(std::int64_t seconds, char (&text)[20]);

// The time of a text; anything unreadable is the oldest time.
std::int64_t ModTimeFromText(std::string_view text);

} // namespace VP_OPT
