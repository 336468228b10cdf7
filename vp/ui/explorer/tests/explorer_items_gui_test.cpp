// The content list's orders and texts, and names with a GUID prefix.
#include "vpui/explorer/explorer_items.h"

#include <gtest/gtest.h>

namespace VP_UI {
namespace {

// A negative `modified` leaves the date invalid, which is how these tests build an item without a
// time; 0 and up are real times. Name and display name are always equal here.
ItemInfo Item(const char* name, bool folder, unsigned memberPriority, std::uint64_t size, time_t modified,
              const char* members)
{
    ItemInfo item;
    item.name = item.displayName = wxString::FromUTF8(name);
    item.folder = folder;
    item.memberPriority = memberPriority;
    item.size = size;
    item.modified = modified < 0 ? wxDateTime() : wxDateTime(modified);
    item.memberNames = wxString::FromUTF8(members);
    return item;
}

std::vector<std::string> Names(const std::vector<ItemInfo>& items)
{
    std::vector<std::string> names;
    for (const ItemInfo& item : items)
        names.push_back(item.name.utf8_string());
    return names;
}

// Folders and other items go in as two lists and come back as one. Descending reverses that whole
// list, so files then precede folders: A b c D e becomes e D c b A.
TEST(ExplorerItems, ColumnsSortFoldersFirstAndReverseWhole)
{
    const std::list<ItemInfo> folders = {Item("b", true, 2, 0, 50, "B"), Item("A", true, 0, 0, -1, "x, y")};
    const std::list<ItemInfo> others = {Item("c", false, 1, 30, -1, "C"),
                                        Item("D", false, 0, 10, 100, "a, b"),
                                        Item("e", false, 1, 20, 10, "C")};
    struct Case {
        int column;
        bool descending;
        std::vector<std::string> order;
    };
    // Ties and case matter in these rows. By size both folders have 0, and b stays ahead of A as
    // in the input, though A is first by name; the files follow as 10, 20, 30. By member, "a, b"
    // precedes "C", which a plain byte comparison would turn round.
    const Case cases[] = {
        {kColumnName, false, {"A", "b", "c", "D", "e"}},
        {kColumnName, true, {"e", "D", "c", "b", "A"}},
        // Merged items (priority 0) first, then by member priority, then name.
        {kColumnImage, false, {"A", "b", "D", "c", "e"}},
        {kColumnSize, false, {"b", "A", "D", "e", "c"}},
        // No valid time: last of its group.
        {kColumnDate, false, {"b", "A", "e", "D", "c"}},
        {kColumnMember, false, {"b", "A", "D", "c", "e"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Names(SortItemsByColumn(others, folders, c.column, c.descending)), c.order)
            << c.column << (c.descending ? " descending" : "");
}

TEST(ExplorerItems, CellTexts)
{
    const ItemInfo file = Item("f", false, 1, 2048, -1, "m1, m2");
    EXPECT_EQ(ItemColumnText(file, kColumnDate), wxS("N/A"));
    EXPECT_EQ(ItemColumnText(file, kColumnMember), wxS("m1, m2"));
    EXPECT_FALSE(ItemColumnText(file, kColumnSize).empty());
    // The folder carries a size of 4096, so the empty cell must come from its being a folder, not
    // from a zero size.
    EXPECT_TRUE(ItemColumnText(Item("d", true, 1, 4096, 5, "m1"), kColumnSize).empty());
    // The expected text is formatted at run time because the default format depends on locale and
    // time zone.
    EXPECT_EQ(ItemColumnText(Item("d", true, 1, 0, 5, "m1"), kColumnDate),
              wxDateTime(time_t{5}).Format(wxDefaultDateTimeFormat));
}

TEST(ExplorerItems, GuidPrefixComesOffOnlyWhole)
{
    // Four groups of eight hex digits in either case, joined by dashes inside braces: 37
    // characters.
    const std::string guid = "{0123abcd-4567EF89-00000000-ffffffff}";
    struct Case {
        std::string name, shown;
    };
    // The two malformed prefixes each differ from a valid one in a single character, and the name
    // must then come back unchanged.
    const Case cases[] = {
        {guid + "report.txt", "report.txt"},
        {guid, guid}, // nothing after it
        {"{0123abcd-4567EF89-00000000-fffffffg}x", "{0123abcd-4567EF89-00000000-fffffffg}x"}, // not hex
        {"{0123abcd_4567EF89-00000000-ffffffff}x", "{0123abcd_4567EF89-00000000-ffffffff}x"}, // no dash
        {"plain.txt", "plain.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetGuidlessFileName(wxString::FromUTF8(c.name)).utf8_string(), c.shown) << c.name;
}

} // namespace
} // namespace VP_UI
