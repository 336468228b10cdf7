// The order of the summary's member rows, its duration texts and the
// wrapping of its warnings.
#include "private/summary_texts.h"

#include <wx/tokenzr.h>

#include <algorithm>

namespace VP_UI {

namespace {

// Whether a comes before b in the column's natural order.
bool ComesBefore(const VP_OPT::OptimizedVolumesInfo& a, const VP_OPT::OptimizedVolumesInfo& b, int column)
{
    // Member names compare without regard to case and rise; both free-space columns put the larger
    // number first.
    switch (column) {
    case kMemberColumn:
        return a.MemberName.CmpNoCase(b.MemberName) < 0;
    case kBeforeColumn:
        return a.FreeBefore > b.FreeBefore;
    case kAfterColumn:
        return a.FreeAfter > b.FreeAfter;
    default:
        // False whichever way round the two rows are given makes all rows equal, so a stable sort
        // leaves their order alone.
        wxFAIL_MSG("Incorrect sorted column");
        return false;
    }
}

// Hours and minutes of a span, rounded to whole minutes first so that the
// minutes never read 60.
wxString HoursAndMinutes(const char* prefix, std::uint64_t seconds)
{
    // With 7170 seconds this gives 120 minutes and so "2h 0 min"; splitting off the hours before
    // rounding would give 1h and 60 min.
    const std::uint64_t minutes = (seconds + 30) / 60;
    return wxString::Format("%s%lluh %llu min", prefix, static_cast<unsigned long long>(minutes / 60),
                            static_cast<unsigned long long>(minutes % 60));
}

} // namespace

void SortOptimizedVolumes(OptimizedVolumes& rows, int column, bool reversed)
{
    if (!reversed) {
        std::stable_sort(rows.begin(), rows.end(),
                         [column](const auto& a, const auto& b) { return ComesBefore(a, b, column); });
        return;
    }
    // The stable sort keeps equal rows in the order it finds them, so turning the list round first
    // makes the result the exact mirror of the natural order, ties included. Rows A 5, B 5, C 9
    // sort to C, A, B, and reversed to B, A, C.
    std::reverse(rows.begin(), rows.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [column](const auto& a, const auto& b) { return ComesBefore(b, a, column); });
}

bool ColumnAlreadySorted(const OptimizedVolumes& rows, int column)
{
    // Works on a copy, so the caller's rows stay as they are. Because the sort is stable, ties in
    // any order still count as sorted.
    OptimizedVolumes sorted = rows;
    SortOptimizedVolumes(sorted, column, false);
    return sorted == rows;
}

wxString EstimatedDurationText(std::uint64_t seconds)
{
    if (seconds <= 59)
        return "Expected duration: less than a minute";
    if (seconds <= 3599)
        return wxString::Format("Expected duration: %llu min",
                                static_cast<unsigned long long>((seconds + 30) / 60));
    return HoursAndMinutes("Expected duration: ", seconds);
}

wxString DurationText(std::uint64_t seconds)
{
    if (seconds < 60)
        return wxString::Format("Duration: %llu sec", static_cast<unsigned long long>(seconds));
    if (seconds < 3600)
        return wxString::Format("Duration: %llu min", static_cast<unsigned long long>((seconds + 30) / 60));
    return HoursAndMinutes("Duration: ", seconds);
}

std::vector<wxString> WrapWarning(const wxString& warning, int width,
                                  const std::function<int(const wxString&)>& measure)
{
    // Room kept for the row's icon.
    constexpr int kIconRoom = 25;
    // The comparison is strict: at a width of 100 the text may measure 74 at most.
    const auto fits = [&](const wxString& text) { return measure(text) + kIconRoom < width; };
    if (fits(warning))
        return {warning};
    std::vector<wxString> rows;
    wxString line;
    // This mode returns no empty tokens, so runs of spaces shrink to one in a wrapped warning,
    // while a warning that fits at once keeps them.
    wxStringTokenizer words(warning, " ", wxTOKEN_STRTOK);
    while (words.HasMoreTokens()) {
        const wxString word = words.GetNextToken();
        if (line.empty()) {
            line = word; // a row takes at least one word, however wide
            continue;
        }
        if (const wxString longer = line + " " + word; fits(longer)) {
            line = longer;
            continue;
        }
        rows.push_back(line);
        line = word;
    }
    // The loop stores a row only when the next word overflows it, so the last row is still pending
    // here. A warning of nothing but spaces that did not fit gives no rows.
    if (!line.empty())
        rows.push_back(line);
    return rows;
}

} // namespace VP_UI
