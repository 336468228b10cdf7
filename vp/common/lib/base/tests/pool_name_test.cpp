#include <gtest/gtest.h>

#include "vplib/vp_pool_name.h"

namespace {

struct NameCase {
    const char* name;
    std::string_view bytes;
    bool blank;
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.name;
}

class PoolNameBlank : public ::testing::TestWithParam<NameCase> {};

TEST_P(PoolNameBlank, IsBlankOnlyWhenNothingWouldShow)
{
    EXPECT_EQ(VP::PoolNameIsBlank(GetParam().bytes), GetParam().blank);
}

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

} // namespace
