// What talvekcli writes for people: formatted lines on standard output or
// standard error, with wxString arguments passed as UTF-8.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace VP_CLI {

// The UTF-8 form of `text`, for formats and logs.
inline std::string utf8(const wxString& text)
{
    return text.utf8_string();
}

// The UTF-8 form of `text` for one line of output: control characters (C0,
// DEL, C1) become "\xNN", so no name or path can end a line or forge one,
// and so does each byte of a path that is not UTF-8 (the user sees the
// bytes the name really holds).
std::string shown(const wxString& text);

// printf to `stream`, flushed at once so that the order of the two streams
// is the order of the calls.
[[gnu::format(printf, 2, 3)]] void Print(std::FILE* stream, const char* format, ...);

// A reason line chosen by a result's code.
struct Reason {
    std::uint32_t code;
    const char* line;
};
// The line of the first reason whose code `result` carries, else `otherwise`.
const char* ReasonFor(std::span<const Reason> reasons, unsigned result, const char* otherwise = "");

} // namespace VP_CLI
