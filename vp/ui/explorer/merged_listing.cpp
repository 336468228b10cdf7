// One pool folder merged from the members' own copies, each name shown as
// the pool shows it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pool_rules/vp_pool_rules.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_native_dir.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/explorer_items.h"
#include "vpui/item_helpers.h"

namespace VP_UI {
namespace {

using talvek::pool_rules::Copy;

// The member's copy of a pool folder, opened beneath the member's root: a
// link on the way or another file system is never entered. -1 when the
// member has no such folder or it cannot be entered.
int open_member_folder(const std::string& root, const std::string& relative)
{
    const int base = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return -1;
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    long fd;
    do
        fd = ::syscall(SYS_openat2, base, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
    while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    ::close(base);
    return static_cast<int>(fd);
}

// The pool path's part below the pool's mount point, by whole components;
// false when the path does not lie there.
bool relative_to_mount(const std::string& mount, const std::string& path, std::string& relative)
{
    std::string_view m(mount);
    while (m.size() > 1 && m.back() == '/')
        m.remove_suffix(1);
    if (path.compare(0, m.size(), m) != 0)
        return false;
    std::string_view rest = std::string_view(path).substr(m.size());
    if (!rest.empty() && rest.front() != '/' && m != "/")
        return false;
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    relative.assign(rest);
    return true;
}

struct Group {
    std::string name;
    std::vector<ItemInfo> copies; // in the order the members were walked
};

// Adds every entry of one member's copy of the folder to the groups.
void walk_member(void* handle, const ExploredMember& member, const std::string& relative, bool atRoot,
                 bool listExcluded, std::vector<Group>& groups,
                 std::unordered_map<std::string, std::size_t>& index)
{
    const std::string root = VP::BytesFromPath(member.mountPoint);
    const int fd = open_member_folder(root, relative);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to open dir %s on volume %p, error code = %d",
                   VP::DisplayTextOfBytes(relative).c_str(), handle, errno);
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            if (errno != 0)
                QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to iterate dir %s, error code = %d",
                       VP::DisplayTextOfBytes(folder).c_str(), errno);
            break;
        }
        const std::string_view bytes(d->d_name);
        if (bytes == "." || bytes == "..")
            continue;
        if (atRoot && talvek::pool_rules::reserved_at_root(bytes))
            continue;
        const wxString name = VP::PathFromBytes(bytes);
        if (!listExcluded && VP::g_ExcludedFileNames.count(name))
            continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) // gone since readdir saw it: nothing to say
                QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get the required attributes of item %s",
                       VP::DisplayTextOfBytes(folder + "/" + std::string(bytes)).c_str());
            continue;
        }
        ItemInfo item;
        item.name = name;
        item.displayName = VP::DisplayFormOfBytes(bytes);
        item.folder = S_ISDIR(st.st_mode);
        item.package = item.folder && VP::PathIsPackagedDir((folder + "/" + std::string(bytes)).c_str());
        item.member = item.visibleMember = handle;
        item.memberPriority = item.visibleCopyPriority = member.priority;
        item.size = item.folder ? 0 : static_cast<std::uint64_t>(st.st_size);
        item.modified = wxDateTime(static_cast<time_t>(st.st_mtim.tv_sec));
        item.memberNames = member.name;
        item.changeTime = talvek::pool_rules::change_time_of(st.st_ctim.tv_sec);
        item.place = member.place;
        auto [at, added] = index.try_emplace(std::string(bytes), groups.size());
        if (added)
            groups.push_back({std::string(bytes), {}});
        groups[at->second].copies.push_back(std::move(item));
    }
    ::closedir(dir);
}

// The copy the pool shows, holding every member's name.
ItemInfo merged(std::vector<ItemInfo>& copies, std::uint32_t rule)
{
    if (copies.size() == 1)
        return std::move(copies.front());
    std::vector<Copy> kinds;
    kinds.reserve(copies.size());
    for (const ItemInfo& c : copies)
        kinds.push_back({c.place, c.folder, c.changeTime});
    ItemInfo shown = copies[talvek::pool_rules::visible_copy(kinds, rule).value_or(0)];
    shown.memberNames.clear();
    for (const ItemInfo& c : copies) {
        if (!shown.memberNames.empty())
            shown.memberNames += wxS(", ");
        shown.memberNames += c.memberNames;
    }
    shown.member = nullptr;
    shown.memberPriority = 0;
    return shown;
}

} // namespace

bool PoolPathIsFolder(const wxString& poolPath)
{
    struct stat st;
    return ::lstat(VP::BytesFromPath(poolPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
    if (!talvek::pool_rules::VisibleCopy(rule).known_rule()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect ambiguity resolution of the explored pool: %u",
               rule);
        return false;
    }
    std::string relative;
    const bool under =
        relative_to_mount(VP::BytesFromPath(poolMountPoint), VP::BytesFromPath(poolPath), relative);
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (void* handle : shown) {
        const auto member = members.find(handle);
        if (!under || member == members.end()) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                   "Unable to convert the virtual dir path %s to native path for volume %p",
                   VP::DisplayTextOfPath(poolPath).c_str(), handle);
            continue;
        }
        walk_member(handle, member->second, relative, relative.empty(), listExcluded, groups, index);
    }
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.name < b.name; });
    for (Group& g : groups) {
        ItemInfo item = merged(g.copies, rule);
        std::list<ItemInfo>* to = item.folder && !item.package ? folders : others;
        if (to != nullptr)
            to->push_back(std::move(item));
    }
    return true;
}

} // namespace VP_UI
