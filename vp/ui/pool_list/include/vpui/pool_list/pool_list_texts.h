// The pool list's texts and sizes, apart from any window: the columns of a
// row, the status texts, the ambiguity suffixes and animation, where a pool
// goes in the sorted list and the column widths.
#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace VP_UI {

inline constexpr int kPoolListColumns = 5;
using PoolListTexts = std::array<wxString, kPoolListColumns>;

// Columns 1 to 3 (size, used percentage, free) of a row with `total` and
// `used` bytes; "N/A" for all three when the total is 0.
std::array<wxString, 3> SizeColumnTexts(std::uint64_t total, std::uint64_t used);
// The pool's status text from its mount status and, for a mounted pool, its
// busy status (`busyKnown` false: the busy query failed).
wxString PoolStatusText(unsigned mountStatus, unsigned busy, bool busyKnown);
// The member's status text; `known` false for a status no text exists for.
wxString MemberStatusText(unsigned status, bool* known = nullptr);
// The pool's name with the suffix of its ambiguity check status.
wxString PoolNameText(const wxString& name, unsigned ambiguityStatus);
// The next step of the "checking" animation after the row's `current` text.
wxString AnimationText(const wxString& name, const wxString& current);
// The place of a new pool among rows with the texts `rows`: after the last
// row whose lower-cased text is less than the lower-cased `name`, else first.
std::size_t SortedPlace(const std::vector<wxString>& rows, const wxString& name);

// The five column widths for a client width; `measure` gives a text's width
// in the default GUI font.
std::array<int, kPoolListColumns> PoolListColumnWidths(int clientWidth,
                                                       const std::function<int(const wxString&)>& measure);

} // namespace VP_UI
