// Text forms of pool data: numbers, dates, GUIDs, human-readable sizes and
// member affinities (the file types a member prefers).
#pragma once

#include <cstdint>
#include <vector>

#include <wx/datetime.h>
#include <wx/string.h>

#include "qx/qx_guid.h"

namespace VP {

// "%Y-%m-%d %H:%M:%S" in local time; the invalid date is "0000-00-00 00:00:00".
inline constexpr const char* kInvalidDateText = "0000-00-00 00:00:00";
bool Convert_wxDateTime_To_wxString(const wxDateTime& date, wxString& out);
bool Convert_wxString_To_wxDateTime(const wxString& text, wxDateTime& out);

// 32 upper-case hex digits in storage byte order.
bool Convert_QXGUID_To_wxString(const QXGUID* guid, wxString& out);
// True when the text starts with "{8-8-8-8}" hex digits and goes on after it.
bool StringStartsWithGUID(const wxString& text, QXGUID* out);

enum SizeMetric : int {
    SizeMetricDecimal = 0,           // base 1000, KB, MB, ...
    SizeMetricBinary = 1,            // base 1024, KiB, MiB, ...
    SizeMetricBinaryDecimalNames = 2 // base 1024, KB, MB, ...
};
wxString GetSpecConformantHumanReadableSize(std::uint64_t bytes, int metric);
wxString GetSpecConformantHumanReadableSize(std::uint64_t bytes);

// Appends ".ext .ext2" to `out`; false (with the entry as output) when an
// entry holds "*", "." or "?" after its first character.
bool CreateAffinityStringFromAffinities(const std::vector<wxString>& entries, wxString& out);
// Splits an affinity text at blanks, "," and ";"; with `wildcards` each piece
// becomes "*.ext". False when a piece was refused (and left out).
bool ParseAffinitiesToWildcards(const wxString& text, std::vector<wxString>& out, bool wildcards);

} // namespace VP

// Exactly six hexadecimal digits (either case) and nothing else.
bool StringIsInRGBFormat(const char* text);
