/*
 * Runs the path join over a table of folder and item pairs, with one named test for each row. The
 * rows cover separators on either side, empty parts and text beyond ASCII.
 */
#include <gtest/gtest.h>

#include "vplib/vp_item_path.h"

namespace {

struct JoinCase {
    const char* name;
    const char* folder;
    const char* item;
    const char* expected;
};

// Test listings show the case's name, not its bytes.
void PrintTo(const JoinCase& c, std::ostream* out)
{
    *out << c.name;
}

class ItemPath : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ItemPath, JoinsWithExactlyOneSeparator)
{
    const JoinCase& c = GetParam();
    // Both sides are compared as UTF-8, so the accented folder must come back with the same bytes.
    EXPECT_EQ(VP::GetItemFullPath(wxString::FromUTF8(c.folder), wxString::FromUTF8(c.item)).utf8_string(),
              c.expected);
}

// In the backslash row the folder's final "\" already counts as a separator, so no "/" is added
// and the item's own "\" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemPath,
    ::testing::Values(
        JoinCase{"ItemWithLeadingSeparator", "/Volumes/M", "/a", "/Volumes/M/a"},
        JoinCase{"FolderWithTrailingSeparator", "/Volumes/M/", "a", "/Volumes/M/a"},
        JoinCase{"EmptyFolder", "", "a", "a"}, JoinCase{"EmptyFolderAbsoluteItem", "", "/a", "/a"},
        JoinCase{"EmptyItem", "/x", "", "/x/"}, JoinCase{"BackslashesAreNames", "/x\\", "\\y", "/x\\y"},
        JoinCase{"OnlyOneSeparatorIsDropped", "/x/", "//y", "/x//y"},
        JoinCase{"Utf8Folder", "/Volumes/Pool \xc3\xa9t\xc3\xa9", "f", "/Volumes/Pool \xc3\xa9t\xc3\xa9/f"}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

} // namespace
