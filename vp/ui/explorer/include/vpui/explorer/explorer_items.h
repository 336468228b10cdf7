// What the pool explorer lists: one pool folder merged from the members'
// own copies of it, each name shown as the pool shows it, with the members
// that hold it; and the orders and texts of the content list's columns.
// No windows here.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <wx/datetime.h>
#include <wx/string.h>

#include "qx/qx_guid.h"

namespace VP_UI {

// One mounted member of the explored pool, read once per listing.
struct ExploredMember {
    QXGUID guid{};
    unsigned priority = 0;
    wxString colour; // the member's colour text
    wxString name;
    wxString mountPoint;
    std::size_t place = 0; // in the pool's member order
};
using ExploredMembers = std::map<void*, ExploredMember>;

// Reads the pool's mounted members; false (logged) when any of them cannot
// be read completely, and then nothing may be listed.
bool ReadExploredMembers(void* pool, ExploredMembers& members);

// One listed item.
struct ItemInfo {
    wxString name;        // the entry's name, its exact bytes (vplib/vp_path_bytes.h)
    wxString displayName; // the name as shown: bad bytes as U+FFFD, controls escaped
    bool folder = false;
    bool package = false;
    void* member = nullptr;        // the holding member; null when several hold it
    void* visibleMember = nullptr; // the member whose copy the pool shows
    unsigned memberPriority = 0;
    unsigned visibleCopyPriority = 0; // of the member whose copy is shown
    std::uint64_t size = 0;
    wxDateTime modified;  // invalid when the member had no usable time
    wxString memberNames; // the holding members' names, joined by ", "
    std::uint32_t changeTime = 0;
    std::size_t place = 0; // the holding (or shown) member's place in the pool's order
};

// Lists one pool folder: every shown member's copy of `poolPath` walked
// beneath the member's root (no link followed, no other file system
// entered), merged by name (exact bytes); for a name on several members the
// copy the pool shows wins (vp_pool_rules, with `rule`). Folders (not
// packages) go to `folders`, the rest to `others`, each in name order;
// either may be null. The excluded names are left out unless
// `listExcluded`; at the pool's root the members' own files always are.
// False (logged, lists untouched) for a rule the pool does not know.
bool ListMergedFolder(const wxString& poolMountPoint, const ExploredMembers& members,
                      const std::set<void*>& shown, const wxString& poolPath, bool listExcluded,
                      std::uint32_t rule, std::list<ItemInfo>* folders, std::list<ItemInfo>* others);

// The pool path's part below the pool's mount point (no slash at either
// end; empty for the root), by whole components, as bytes; false when the
// path does not lie there.
bool RelativeToMount(const std::string& mount, const std::string& path, std::string& relative);

// A pool path names a folder (not a link to one), asked through the mount.
bool PoolPathIsFolder(const wxString& poolPath);

// The content list's columns: image, name, size, date, pool member.
enum ExplorerColumn : int {
    kColumnImage,
    kColumnName,
    kColumnSize,
    kColumnDate,
    kColumnMember,
    kColumnCount
};

// Whether `a` goes before `b` in ascending order of `column`.
bool ItemGoesBefore(const ItemInfo& a, const ItemInfo& b, int column);
// Folders then the others, each stably sorted by `column`; all reversed when
// descending.
std::vector<ItemInfo> SortItemsByColumn(std::list<ItemInfo> others, std::list<ItemInfo> folders, int column,
                                        bool descending);
// The text of a content-list cell.
wxString ItemColumnText(const ItemInfo& item, int column);

// The name without a leading braced GUID ("{8-4-4-4-12 hex}"); any other
// name unchanged.
wxString GetGuidlessFileName(const wxString& name);

} // namespace VP_UI
