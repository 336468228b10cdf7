#include <gtest/gtest.h>

#include "vplib/vp_item_path.h"

namespace {

struct JoinCase {
    const char* folder;
    const char* item;
    const char* expected;
};

class ItemPath : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ItemPath, JoinsWithExactlyOneSeparator)
{
    const JoinCase& c = GetParam();
    EXPECT_EQ(VP::GetItemFullPath(wxString::FromUTF8(c.folder), wxString::FromUTF8(c.item)).utf8_string(),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemPath,
    ::testing::Values(JoinCase{"/Volumes/M", "/a", "/Volumes/M/a"},
                      JoinCase{"/Volumes/M/", "a", "/Volumes/M/a"}, JoinCase{"", "a", "a"},
                      JoinCase{"", "/a", "/a"}, JoinCase{"/x", "", "/x/"}, JoinCase{"/x\\", "\\y", "/x\\y"},
                      JoinCase{"/x/", "//y", "/x//y"},
                      JoinCase{"/Volumes/Pool \xc3\xa9t\xc3\xa9", "f", "/Volumes/Pool \xc3\xa9t\xc3\xa9/f"}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return "Case" + std::to_string(info.index); });

} // namespace
