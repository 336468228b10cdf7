// One pool folder merged from the members' own copies, each name shown as
// the pool shows it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include "pool_rules/vp_pool_rules.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_member_folder.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/explorer/explorer_items.h"
#include "vpui/explorer/operation_guard.h"
#include "vpui/shell/item_helpers.h"

namespace VP_UI {
namespace {

using talvek::pool_rules::Copy;

// One member's copy of a name, as the walk found it.
struct Found {
    // The raw bytes of the name as read from the folder; the merge groups copies by comparing
    // these.
    std::string name;
    void* handle;
    // Points into the caller's members map, which must outlive the list of found copies.
    const ExploredMember* member;
    bool folder;
    bool package;
    std::uint64_t size;
    time_t modified;
    std::uint32_t changeTime;
};

// Adds every entry of one member's copy of the folder to `found`.
void walk_member(void* handle, const ExploredMember& member, const std::string& relative, bool atRoot,
                 bool listExcluded, std::vector<Found>& found)
{
    const std::string root = VP::BytesFromPath(member.mountPoint);
    VP::FolderEntries entries(root, relative);
    if (!entries.IsOpen()) {
        const int error = entries.Error();
        // A member that lacks this folder, or has a file in its place, adds nothing and is not
        // worth a warning.
        if (error != ENOENT && error != ENOTDIR)
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to open dir %s on volume %p, error code = %d",
                   VP::DisplayTextOfBytes(relative).c_str(), handle, error);
        return;
    }
    // For the root itself no slash is added; otherwise "/m" and "a/b" give "/m/a/b".
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    std::string_view bytes;
    while (entries.Next(bytes)) {
        // Reserved names are left out at the root even when excluded names are to be listed.
        if (atRoot && talvek::pool_rules::reserved_at_root(bytes))
            continue;
        if (!listExcluded && VP::IsExcludedName(bytes))
            continue;
        struct stat st;
        if (!entries.Stat(bytes.data(), st)) {
            if (errno != ENOENT) // gone since readdir saw it: nothing to say
                QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get the required attributes of item %s",
                       VP::DisplayTextOfBytes(folder + "/" + std::string(bytes)).c_str());
            continue;
        }
        const bool isFolder = S_ISDIR(st.st_mode);
        // The package test runs for folders alone, thanks to the short circuit. A folder's size is
        // recorded as 0.
        found.push_back({std::string(bytes), handle, &member, isFolder,
                         isFolder && VP::PathIsPackagedDir((folder + "/" + std::string(bytes)).c_str()),
                         isFolder ? 0 : static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                         talvek::pool_rules::change_time_of(st.st_ctim.tv_sec)});
    }
    // Next also ends the loop on a read error, so the error is looked at afterwards. The entries
    // found before it stay in the list.
    if (entries.Error() != 0)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to iterate dir %s, error code = %d",
               VP::DisplayTextOfBytes(folder).c_str(), entries.Error());
}

// The name as shown; most names need no conversion of their own.
wxString DisplayForm(std::string_view bytes, const wxString& name)
{
    // Printable ASCII is 0x20 to 0x7E. A byte of 0x80 or more fails one of the two tests whether
    // char is signed or not.
    const bool plain = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    return plain ? name : VP::DisplayFormOfBytes(bytes);
}

// The item the pool shows for a name from its copies (in the order the
// members were walked): the visible copy, holding every member's name.
ItemInfo merged(std::span<const Found> copies, std::uint32_t rule)
{
    // A single copy is shown as it is, without asking the rule.
    std::size_t shown = 0;
    if (copies.size() > 1) {
        // Built in the order of the copies, so the index that visible_copy returns is also an
        // index into them.
        std::vector<Copy> kinds;
        kinds.reserve(copies.size());
        for (const Found& c : copies)
            kinds.push_back({c.member->place, c.folder, c.changeTime});
        // When the rule names no visible copy, the first one walked stands in. ListMergedFolder
        // has turned away unknown rules before this.
        shown = talvek::pool_rules::visible_copy(kinds, rule).value_or(0);
    }
    const Found& f = copies[shown];
    ItemInfo item;
    item.name = VP::PathFromBytes(f.name);
    item.displayName = DisplayForm(f.name, item.name);
    item.folder = f.folder;
    item.package = f.package;
    item.visibleMember = f.handle;
    item.visibleCopyPriority = f.member->priority;
    item.size = f.size;
    item.modified = wxDateTime(f.modified);
    item.changeTime = f.changeTime;
    item.place = f.member->place;
    // Only a name with a single copy gets a member and a member priority. With several copies
    // those two fields keep their defaults, and visibleMember tells whose copy is shown.
    if (copies.size() == 1) {
        item.member = f.handle;
        item.memberPriority = f.member->priority;
        item.memberNames = f.member->name;
        return item;
    }
    // Names are joined in the order the members were walked, for example "A, B". ListMergedFolder
    // walks a set of handles, so this is not the priority order.
    for (const Found& c : copies) {
        if (!item.memberNames.empty())
            item.memberNames += wxS(", ");
        item.memberNames += c.member->name;
    }
    return item;
}

} // namespace

// Cuts the mount point off a path at a folder boundary. With "/Volumes/Pool", the path
// "/Volumes/Pool/a/b/" gives "a/b", the mount point itself gives an empty text, and
// "/Volumes/Pool2" is refused. On false `relative` is left unchanged.
bool RelativeToMount(const std::string& mount, const std::string& path, std::string& relative)
{
    std::string_view m(mount);
    // Trailing slashes go, but a mount point of "/" keeps its one character.
    while (m.size() > 1 && m.back() == '/')
        m.remove_suffix(1);
    if (path.compare(0, m.size(), m) != 0)
        return false;
    std::string_view rest = std::string_view(path).substr(m.size());
    // After "/" is cut from "/a" the rest is "a", with no slash in front, so that mount point is
    // exempt from the boundary test.
    if (!rest.empty() && rest.front() != '/' && m != "/")
        return false;
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    relative.assign(rest);
    return true;
}

// Uses lstat, so a symbolic link to a folder does not count as one; neither does a path that
// cannot be read.
bool PoolPathIsFolder(const wxString& poolPath)
{
    struct stat st;
    return ::lstat(VP::BytesFromPath(poolPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Fills the map by member handle. A failure part way returns false with the members read so far
// still in the map, so the result counts only on true.
bool ReadExploredMembers(void* pool, ExploredMembers& members)
{
    members.clear();
    std::vector<PoolMember> inOrder;
    if (!GetPoolMembersInOrder(pool, inOrder)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volumes from the explored pool");
        return false;
    }
    for (PoolMember& m : inOrder) {
        ExploredMember e;
        e.priority = m.priority;
        e.place = m.place;
        e.mountPoint = std::move(m.mountPoint);
        if (!VP::svc_GetVolumeGUID(m.handle, &e.guid)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the guid of volume %p", m.handle);
            return false;
        }
        if (!VP::svc_GetVolumeColour(m.handle, e.colour)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the colour of volume %p", m.handle);
            return false;
        }
        if (!VP::svc_GetVolumeName(m.handle, e.name)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of volume %p", m.handle);
            return false;
        }
        members.emplace(m.handle, std::move(e));
    }
    return true;
}

bool ListMergedFolder(const wxString& poolMountPoint, const ExploredMembers& members,
                      const std::set<void*>& shown, const wxString& poolPath, bool listExcluded,
                      std::uint32_t rule, std::list<ItemInfo>* folders, std::list<ItemInfo>* others)
{
    // Checked before any folder is read, because the merge itself would quietly fall back to the
    // first copy under an unknown rule.
    if (!talvek::pool_rules::VisibleCopy(rule).known_rule()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect ambiguity resolution of the explored pool: %u",
               rule);
        return false;
    }
    std::string relative;
    // The relative part is the same for each member, so it is worked out once. If the path lies
    // outside the pool, each shown member is logged and skipped, and the call still returns true
    // with nothing added.
    const bool under =
        RelativeToMount(VP::BytesFromPath(poolMountPoint), VP::BytesFromPath(poolPath), relative);
    std::vector<Found> found;
    for (void* handle : shown) {
        const auto member = members.find(handle);
        if (!under || member == members.end()) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                   "Unable to convert the virtual dir path %s to native path for volume %p",
                   VP::DisplayTextOfPath(poolPath).c_str(), handle);
            continue;
        }
        // An empty relative part means the pool's root, where the reserved names are left out.
        walk_member(handle, member->second, relative, relative.empty(), listExcluded, found);
    }
    // By name, each name's copies kept in the order the members were walked.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.name < b.name; });
    // Equal names now stand side by side, and each run becomes one item. For a, a, b the runs are
    // 0 to 2 and 2 to 3. Names are compared byte by byte, so a difference in case makes two items.
    for (std::size_t first = 0, end = 0; first < found.size(); first = end) {
        end = first + 1;
        while (end < found.size() && found[end].name == found[first].name)
            ++end;
        ItemInfo item = merged(std::span<const Found>(found).subspan(first, end - first), rule);
        // A package is a folder on disk but is listed among the other items. Either list may be
        // null when the caller does not want it; items are appended and the lists are not cleared.
        std::list<ItemInfo>* to = item.folder && !item.package ? folders : others;
        if (to != nullptr)
            to->push_back(std::move(item));
    }
    return true;
}

} // namespace VP_UI
