// Components "." and ".." found only as whole components.
#include "platform/path_components.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

// One path with its expected answer. The name becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct DotCase {
    const char* name;
    std::string_view path;
    bool has_dot;
};

// GoogleTest finds this overload by argument type and shows the case's name in place of the
// struct's contents.
void PrintTo(const DotCase& c, std::ostream* os)
{
    *os << c.name;
}

class HasDotComponent : public testing::TestWithParam<DotCase> {};

TEST_P(HasDotComponent, FindsOnlyWholeComponents)
{
    EXPECT_EQ(talvek::has_dot_component(GetParam().path), GetParam().has_dot) << GetParam().path;
}

// In ".a/b./.../..b" no component equals "." or "..", though each has dots; "a/./" shows that a
// final slash doesn't hide the dot before it.
INSTANTIATE_TEST_SUITE_P(
    Paths, HasDotComponent,
    testing::Values(DotCase{"Empty", "", false}, DotCase{"Root", "/", false}, DotCase{"Plain", "/a/b", false},
                    DotCase{"DoubledSlash", "a//b/", false}, DotCase{"NamesWithDots", ".a/b./.../..b", false},
                    DotCase{"Dot", ".", true}, DotCase{"DotDot", "..", true},
                    DotCase{"InnerDot", "/a/./b", true}, DotCase{"FinalDotDot", "a/b/..", true},
                    DotCase{"LeadingDotDot", "../a", true}, DotCase{"DotBeforeFinalSlash", "a/./", true}),
    [](const testing::TestParamInfo<DotCase>& info) { return std::string(info.param.name); });

} // namespace
