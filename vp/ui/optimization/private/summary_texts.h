// What the optimization summary shows, apart from its windows: the order of
// the member rows, the duration texts and the wrapping of long warnings.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "vpopt/vpopt_summary.h"

namespace VP_UI {

using OptimizedVolumes = std::vector<VP_OPT::OptimizedVolumesInfo>;

// Columns of the members list.
enum : int { kMemberColumn = 0, kBeforeColumn = 1, kAfterColumn = 2, kMemberColumnCount = 3 };

// Sorts the rows by the column: names A to Z without regard to case, free
// space largest first. Reversed: the rows are reversed first and then sorted
// stably the other way, so rows with equal keys change places at each
// reversed sort and the result never depends on the library's sort.
void SortOptimizedVolumes(OptimizedVolumes& rows, int column, bool reversed);
// The rows already stand in the column's natural order.
bool ColumnAlreadySorted(const OptimizedVolumes& rows, int column);

// "Expected duration: ..." for the analysis' estimate, in seconds.
wxString EstimatedDurationText(std::uint64_t seconds);
// "Duration: ..." of the finished run, in seconds.
wxString DurationText(std::uint64_t seconds);

// The rows a warning takes in a column `width` pixels wide, `measure`
// giving a text's width: the whole warning when it fits, else its words
// wrapped, a word too wide for the column on a row of its own. Never an
// empty row.
std::vector<wxString> WrapWarning(const wxString& warning, int width,
                                  const std::function<int(const wxString&)>& measure);

} // namespace VP_UI
