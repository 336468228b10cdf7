// The content list's orders and cell texts.
#include <algorithm>

#include <wx/log.h>

#include "vplib/vp_text_forms.h"
#include "vpui/explorer/explorer_items.h"

namespace VP_UI {

// SortItemsByColumn hands this to std::stable_sort, so it must stay a strict order: two equal
// items give false both ways. Names are compared in lower case, so "a.txt" and "A.txt" tie.
bool ItemGoesBefore(const ItemInfo& a, const ItemInfo& b, int column)
{
    switch (column) {
    case kColumnImage:
        if (a.memberPriority != b.memberPriority)
            return a.memberPriority < b.memberPriority;
        // Items of equal member priority fall back to the name order; the nested call goes one
        // level deep.
        return ItemGoesBefore(a, b, kColumnName);
    case kColumnName:
        return a.displayName.Lower() < b.displayName.Lower();
    case kColumnSize:
        return a.size < b.size;
    case kColumnDate:
        // An item without a valid time never goes first.
        if (!a.modified.IsValid())
            return false;
        // A valid time goes before an invalid one, and two invalid times tie.
        return !b.modified.IsValid() || a.modified.IsEarlierThan(b.modified);
    case kColumnMember:
        return a.memberNames.Lower() < b.memberNames.Lower();
    default:
        wxFAIL_MSG("Incorrect sorted column");
        return false;
    }
}

std::vector<ItemInfo> SortItemsByColumn(std::list<ItemInfo> others, std::list<ItemInfo> folders, int column,
                                        bool descending)
{
    // Folders and others are sorted apart, folders first. Descending reverses the whole result: A,
    // B, c, d becomes d, c, B, A, so the folders end up last and ties are turned round too.
    const auto before = [column](const ItemInfo& a, const ItemInfo& b) {
        return ItemGoesBefore(a, b, column);
    };
    std::vector<ItemInfo> items;
    items.reserve(folders.size() + others.size());
    for (std::list<ItemInfo>* group : {&folders, &others}) {
        // Where this group begins: 0 for the folders, then 2 if there were two of them, so the
        // second sort leaves the folders alone.
        const auto start = items.size();
        std::move(group->begin(), group->end(), std::back_inserter(items));
        std::stable_sort(items.begin() + static_cast<std::ptrdiff_t>(start), items.end(), before);
    }
    if (descending)
        std::reverse(items.begin(), items.end());
    return items;
}

wxString ItemColumnText(const ItemInfo& item, int column)
{
    switch (column) {
    case kColumnName:
        return item.displayName;
    case kColumnSize:
        return item.folder ? wxString() : VP::GetSpecConformantHumanReadableSize(item.size);
    case kColumnDate:
        return item.modified.IsValid() ? item.modified.Format(wxDefaultDateTimeFormat) : wxString(wxS("N/A"));
    case kColumnMember:
        return item.memberNames;
    default:
        return wxString();
    }
}

wxString GetGuidlessFileName(const wxString& name)
{
    // The system's bracketed GUID text: "{" and four groups of 8 hex digits
    // joined by "-", then "}": 37 characters, then the name proper.
    constexpr std::size_t kBracketed = 37;
    // A name that is nothing but the bracketed text is returned whole, not as an empty string.
    if (name.length() <= kBracketed)
        return name;
    for (std::size_t i = 0; i < kBracketed; ++i) {
        const wxUniChar c = name[i];
        // The dashes stand at 9, 18 and 27. Positions 0 and 36 are multiples of 9 as well, so the
        // brace tests must come first.
        const bool ok = i == 0                ? c == '{'
                        : i == kBracketed - 1 ? c == '}'
                        : i % 9 == 0
                            ? c == '-'
                            : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok)
            return name;
    }
    return name.Mid(kBracketed);
}

} // namespace VP_UI
