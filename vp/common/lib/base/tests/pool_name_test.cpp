/*
 * Checks the pool name rules with two tables: one for whether a name is blank, one for which fault
 * is reported. Several rows of the second table hold more than one possible fault or sit right at
 * a limit, so they pin the order of the checks as well as their results.
 */
#include <gtest/gtest.h>

#include "vplib/vp_pool_name.h"

namespace {

struct NameCase {
    const char* name;
    std::string_view bytes;
    bool blank;
};

// Gives GoogleTest the row's name to print, so that raw and partly invalid bytes stay out of the
// listings.
void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.name;
}

class PoolNameBlank : public ::testing::TestWithParam<NameCase> {};

TEST_P(PoolNameBlank, IsBlankOnlyWhenNothingWouldShow)
{
    EXPECT_EQ(VP::PoolNameIsBlank(GetParam().bytes), GetParam().blank);
}

// The cut-off row holds two of the three bytes of a zero-width space; they match no whole
// invisible character, so the name is not blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolNameBlank,
    ::testing::Values(NameCase{"Empty", "", true}, NameCase{"Spaces", "   ", true},
                      NameCase{"TabAndNewline", " \t\n", true},
                      NameCase{"NoBreakAndIdeographicSpaces", "\xC2\xA0\xE3\x80\x80", true},
                      NameCase{"ZeroWidthSpaceAndByteOrderMark", " \xE2\x80\x8B\xEF\xBB\xBF", true},
                      NameCase{"Letter", "a", false}, NameCase{"LetterBetweenSpaces", "  a  ", false},
                      NameCase{"SpacesThenAccentedLetter", "  \xC3\xA9", false},
                      NameCase{"SpacesThenNotUtf8", " \xFF", false},
                      NameCase{"CutOffZeroWidthSpace", " \xE2\x80", false}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// The bytes are an owned string because some rows build theirs at run time; a view would outlive
// those temporaries.
struct FaultCase {
    const char* name;
    std::string bytes;
    VP::PoolNameFault fault;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class PoolNameFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PoolNameFaults, FindTheFirstFault)
{
    EXPECT_EQ(VP::PoolNameFaultOf(GetParam().bytes), GetParam().fault);
}

// The limit counts bytes: 254 letters and one two-byte letter are 255 characters but 256 bytes,
// hence too long. The 301-byte name ending in a tab reports the control character, which is looked
// for before the length.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolNameFaults,
    ::testing::Values(
        FaultCase{"Plain", "Media", VP::PoolNameFault::None},
        FaultCase{"Empty", "", VP::PoolNameFault::Empty},
        FaultCase{"LineFeed", "a\nb", VP::PoolNameFault::ControlCharacter},
        FaultCase{"Delete", "a\x7f", VP::PoolNameFault::ControlCharacter},
        FaultCase{"C1Control", "a\xc2\x85", VP::PoolNameFault::ControlCharacter},
        FaultCase{"CutC1Lead", "a\xc2", VP::PoolNameFault::None},
        FaultCase{"Blank", " \xc2\xa0", VP::PoolNameFault::Blank},
        FaultCase{"LongestName", std::string(VP::kPoolNameMaxBytes, 'a'), VP::PoolNameFault::None},
        FaultCase{"OneByteTooLong", std::string(VP::kPoolNameMaxBytes + 1, 'a'), VP::PoolNameFault::TooLong},
        FaultCase{"FewerCharactersThanBytes", std::string(254, 'a') + "\xc3\xa9", VP::PoolNameFault::TooLong},
        FaultCase{"ControlBeforeLength", std::string(300, 'a') + "\t", VP::PoolNameFault::ControlCharacter}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace
