// The summary's row order, duration texts and warning wrapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "private/summary_texts.h"

namespace VP_UI {
namespace {

// Checks the helpers behind the summary dialog without any window: sorting the member rows,
// wording durations and wrapping warnings. The order tests share Row and Names, and Click repeats
// the dialog's choice of direction before it calls SortOptimizedVolumes. The time and warning
// tests run tables of input and expected text.
constexpr std::uint64_t GB = 1000ull * 1000 * 1000;

VP_OPT::OptimizedVolumesInfo Row(const char* name, std::uint64_t before, std::uint64_t after = 0)
{
    VP_OPT::OptimizedVolumesInfo row;
    row.MemberName = name;
    row.FreeBefore = before;
    row.FreeAfter = after;
    // The + 1 keeps the made-up handle non-null when both sizes are 0.
    row.MemberHandle = reinterpret_cast<VP_MEMBER_HANDLE>(static_cast<std::uintptr_t>(before + after + 1));
    return row;
}

std::string Names(const OptimizedVolumes& rows)
{
    std::string names;
    for (const auto& row : rows)
        names += row.MemberName.ToStdString();
    return names;
}

// What a column click does to the order (the dialog's own step).
void Click(OptimizedVolumes& rows, int& column, bool& reversed, int clicked)
{
    // The same column flips the direction. A new column starts in its normal one, unless the rows
    // already stand in that order; then it starts reversed, so that the click shows an effect. The
    // old column is needed here, so it is updated afterwards.
    reversed = clicked == column ? !reversed : ColumnAlreadySorted(rows, clicked);
    column = clicked;
    SortOptimizedVolumes(rows, column, reversed);
}

TEST(SummaryOrder, ColumnClicksFollowTheSortSequence)
{
    OptimizedVolumes rows = {Row("c", 20 * GB, 1), Row("A", 10 * GB, 3), Row("b", 30 * GB, 2)};
    int column = kMemberColumn;
    bool reversed = false;
    SortOptimizedVolumes(rows, column, reversed);
    EXPECT_EQ(Names(rows), "Abc");
    // Sizes sort largest first: b 30, c 20, A 10 gives "bcA". In "cbA" the after sizes stand at 1,
    // 2, 3, which is not that order, so the first click on that column sorts to "Abc".
    const struct {
        int clicked;
        const char* names;
    } steps[] = {{kBeforeColumn, "bcA"}, {kBeforeColumn, "Acb"}, {kMemberColumn, "Abc"},
                 {kMemberColumn, "cbA"}, {kAfterColumn, "Abc"},  {kAfterColumn, "cbA"}};
    for (const auto& step : steps) {
        Click(rows, column, reversed, step.clicked);
        EXPECT_EQ(Names(rows), step.names) << "click on column " << step.clicked;
    }
}

// x and y tie at 5. An unreversed sort leaves ties as they stand, while a reversed one swaps them,
// so two reversed sorts in a row give "yxz" and then "xyz".
TEST(SummaryOrder, EqualRowsSwapAtEachReversedSortAndStayOtherwise)
{
    OptimizedVolumes rows = {Row("x", 5), Row("y", 5), Row("z", 9)};
    SortOptimizedVolumes(rows, kBeforeColumn, false);
    EXPECT_EQ(Names(rows), "zxy");
    SortOptimizedVolumes(rows, kBeforeColumn, true);
    EXPECT_EQ(Names(rows), "yxz");
    SortOptimizedVolumes(rows, kBeforeColumn, true);
    EXPECT_EQ(Names(rows), "xyz");
    SortOptimizedVolumes(rows, kBeforeColumn, false);
    EXPECT_EQ(Names(rows), "zxy");
}

TEST(SummaryOrder, AlreadySortedComparesWholeRows)
{
    // Case is ignored: by character code B would come before a and this would be false.
    EXPECT_TRUE(ColumnAlreadySorted({Row("a", 3), Row("B", 1)}, kMemberColumn));
    EXPECT_FALSE(ColumnAlreadySorted({Row("B", 3), Row("a", 1)}, kMemberColumn));
    EXPECT_TRUE(ColumnAlreadySorted({Row("B", 3), Row("a", 1)}, kBeforeColumn));
    EXPECT_TRUE(ColumnAlreadySorted({}, kAfterColumn));
}

TEST(SummaryTimes, EstimatedAndActualDurations)
{
    // Minutes round to the nearest, so 89 s is 1 and 90 s is 2. The hour form starts at 3600 s, by
    // seconds and not by rounded minutes, which is why 3599 s reads "60 min". Hours do not turn
    // into days: 90061 s is 25h 1 min.
    const struct {
        std::uint64_t seconds;
        const char* estimated;
        const char* duration;
    } cases[] = {
        {0, "Expected duration: less than a minute", "Duration: 0 sec"},
        {59, "Expected duration: less than a minute", "Duration: 59 sec"},
        {60, "Expected duration: 1 min", "Duration: 1 min"},
        {89, "Expected duration: 1 min", "Duration: 1 min"},
        {90, "Expected duration: 2 min", "Duration: 2 min"},
        {3599, "Expected duration: 60 min", "Duration: 60 min"},
        {3600, "Expected duration: 1h 0 min", "Duration: 1h 0 min"},
        {3629, "Expected duration: 1h 0 min", "Duration: 1h 0 min"},
        {3630, "Expected duration: 1h 1 min", "Duration: 1h 1 min"},
        {7169, "Expected duration: 1h 59 min", "Duration: 1h 59 min"},
        {7170, "Expected duration: 2h 0 min", "Duration: 2h 0 min"}, // never "1h 60 min"
        {7199, "Expected duration: 2h 0 min", "Duration: 2h 0 min"},
        {90061, "Expected duration: 25h 1 min", "Duration: 25h 1 min"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EstimatedDurationText(c.seconds), c.estimated) << c.seconds;
        EXPECT_EQ(DurationText(c.seconds), c.duration) << c.seconds;
    }
}

// Ten pixels a character; the column leaves 25 pixels to the icon.
int TenPerCharacter(const wxString& text)
{
    return static_cast<int>(text.length()) * 10;
}

TEST(SummaryWarnings, WrapsAtWordsWithinTheColumn)
{
    // Runs of blanks become one break, and a warning of blanks alone gives no row. A width of 100
    // leaves room for seven characters (70 + 25 < 100), so "cd ef" fits on one row.
    const struct {
        const char* warning;
        int width;
        std::vector<std::string> rows;
    } cases[] = {
        {"short one", 200, {"short one"}},
        // 9 characters + 25 < 116 fits, 10 do not.
        {"aaaa bbbb cccc dddd", 116, {"aaaa bbbb", "cccc dddd"}},
        {"aaaa  bbbb   cccc", 116, {"aaaa bbbb", "cccc"}},
        // A word wider than the column takes a row of its own.
        {"ab averyveryverylongword cd ef", 100, {"ab", "averyveryverylongword", "cd ef"}},
        {"averyveryverylongword", 100, {"averyveryverylongword"}},
        {"   ", 20, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> rows;
        for (const wxString& row : WrapWarning(c.warning, c.width, TenPerCharacter))
            rows.push_back(row.ToStdString());
        EXPECT_EQ(rows, c.rows) << c.warning;
    }
}

} // namespace
} // namespace VP_UI
