// The guard of the explorer's member-changing operations.
#include "vpui/explorer/operation_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/path_components.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_item_path.h"
#include "vplib/vp_member_folder.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_settings.h"
#include "vpui/progress/confirmation_dialog.h"
#include "vpui/progress/operation_thread.h"

namespace VP_UI {

// Finds where an item of a mounted pool lives on the pool's member volumes, and puts yes/no
// questions to the user while an operation runs. Begin() has to succeed first, because it loads
// the mount point and the member tables that the path methods read. Those methods first cut the
// mount point off a pool path, then join the remaining relative part to a member's own mount point
// or open it below that. OperationQuestions uses none of this state; it keeps one remembered
// answer for each kind of question.
PoolOperationGuard::PoolOperationGuard(void* pool, const std::set<void*>& shown)
    : m_pool(pool), m_shown(shown)
{
}

bool PoolOperationGuard::Begin()
{
    if (!VP::svc_GetPoolMountPoint(m_pool, m_mountPoint) || m_mountPoint.empty()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the mount point of pool %p", m_pool);
        return false;
    }
    if (!ReadExploredMembers(m_pool, m_members))
        return false;
    // Members are slotted by their place, so CopiesOf reports copies in that order. A slot that no
    // member claims stays null and is skipped there.
    m_inOrder.assign(m_members.size(), nullptr);
    for (const auto& [handle, member] : m_members)
        if (member.place < m_inOrder.size())
            m_inOrder[member.place] = handle;
    m_rule = VP::GetAmbiguityResolutionSetting();
    return true;
}

wxString PoolOperationGuard::MemberName(void* member) const
{
    const auto found = m_members.find(member);
    return found == m_members.end() ? wxString() : found->second.name;
}

// With the mount point "/mnt/pool/", the path "/mnt/pool/a/b/" gives "a/b". On failure the output
// string is left untouched.
bool PoolOperationGuard::RelativePart(const wxString& poolPath, std::string& relative) const
{
    std::string mount = VP::BytesFromPath(m_mountPoint);
    // A mount point of "/" keeps its only character; stripped to nothing, it would be a prefix of
    // every path.
    while (mount.size() > 1 && mount.back() == '/')
        mount.pop_back();
    const std::string path = VP::BytesFromPath(poolPath);
    std::string_view rest;
    // The character after the prefix must be a slash, or "/mnt/pool2/x" would pass as an item of
    // "/mnt/pool". A root mount already ends in its slash, so it is exempt.
    if (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
        (path[mount.size()] == '/' || mount == "/"))
        rest = std::string_view(path).substr(mount.size());
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.empty() || talvek::has_dot_component(rest)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
               "The path \"%s\" does not name an item below the pool's root %s",
               VP::DisplayTextOfBytes(path).c_str(), VP::DisplayTextOfPath(m_mountPoint).c_str());
        return false;
    }
    relative.assign(rest);
    return true;
}

bool PoolOperationGuard::NativePath(const wxString& poolPath, void* member, wxString& native) const
{
    std::string root, relative;
    if (!MemberFolder(poolPath, member, root, relative))
        return false;
    // The lookup cannot throw here, since MemberFolder has already found this member.
    native = VP::GetItemFullPath(m_members.at(member).mountPoint, VP::PathFromBytes(relative));
    return true;
}

// True with an empty list means that no searched member has the item. On false the list may
// already hold copies from earlier members, so it must not be taken as complete.
bool PoolOperationGuard::CopiesOf(const wxString& poolPath, bool shownOnly,
                                  std::vector<MemberCopy>& copies) const
{
    copies.clear();
    std::string relative;
    if (!RelativePart(poolPath, relative))
        return false;
    // "a/b/c" splits into "a/b" and "c"; a bare "c" leaves the folder empty, meaning the member's
    // own root.
    const std::size_t slash = relative.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    for (void* handle : m_inOrder) {
        if (handle == nullptr || (shownOnly && !IsShown(handle)))
            continue;
        const ExploredMember& member = m_members.at(handle);
        const int fd = VP::OpenFolderBeneath(VP::BytesFromPath(member.mountPoint), folder);
        MemberCopy copy;
        int error = 0;
        if (fd < 0) {
            error = errno;
        } else {
            // A symbolic link counts as the item itself, so a link to a directory is neither
            // folder nor package below. errno is saved before close(), which could overwrite it.
            if (::fstatat(fd, name.c_str(), &copy.st, AT_SYMLINK_NOFOLLOW) != 0)
                error = errno;
            ::close(fd);
        }
        if (error == ENOENT || error == ENOTDIR)
            continue;
        if (error == ELOOP || error == EXDEV) {
            // The pool file system does not reach it either.
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "The folder of %s on volume %p is reached through a link",
                   VP::DisplayTextOfBytes(relative).c_str(), handle);
            continue;
        }
        // Any other error ends the whole search, because skipping this member could hide a copy
        // from the caller.
        if (error != 0) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if item \"%s\" is on volume %p",
                   VP::DisplayTextOfPath(poolPath).c_str(), handle);
            return false;
        }
        copy.member = handle;
        copy.native = VP::GetItemFullPath(member.mountPoint, VP::PathFromBytes(relative));
        const bool directory = S_ISDIR(copy.st.st_mode);
        copy.package = directory && VP::PathIsPackagedDir(VP::BytesFromPath(copy.native).c_str());
        copy.folder = directory && !copy.package;
        copies.push_back(std::move(copy));
    }
    return true;
}

bool PoolOperationGuard::MemberFolder(const wxString& poolPath, void* member, std::string& root,
                                      std::string& relative) const
{
    if (!RelativePart(poolPath, relative))
        return false;
    const auto found = m_members.find(member);
    if (found == m_members.end()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the native path of %s for volume %p",
               VP::DisplayTextOfPath(poolPath).c_str(), member);
        return false;
    }
    root = VP::BytesFromPath(found->second.mountPoint);
    return true;
}

bool PoolOperationGuard::FolderIsEmpty(const wxString& poolPath, void* member, bool& empty) const
{
    std::string root, relative;
    if (!MemberFolder(poolPath, member, root, relative))
        return false;
    VP::FolderEntries entries(root, relative);
    if (!entries.IsOpen())
        return false;
    std::string_view name;
    empty = !entries.Next(name);
    // Next() also returns false on a read error, so "empty" counts only when no error was
    // recorded; one entry read is proof enough that the folder is not empty.
    return empty ? entries.Error() == 0 : true;
}

bool OperationQuestions::Ask(int kind, const wxString& text)
{
    // Nobody could answer: nothing is deleted or replaced on a guess.
    if (!m_worker.HasMasterDialog())
        return false;
    Remembered& remembered = m_kinds[kind];
    // Once askAgain is cleared, later calls of the same kind return the stored answer without a
    // dialog; other kinds still ask.
    if (remembered.askAgain) {
        m_worker.ProceedWithOperation(m_title, text,
                                      OperationThread::CONFIRM_YES_TO_ALL |
                                          OperationThread::CONFIRM_NO_TO_ALL |
                                          (m_questionIcon ? OperationThread::CONFIRM_QUESTION_ICON : 0u));
        remembered.askAgain = m_worker.askAgain;
        remembered.answer = m_worker.answer;
    }
    return remembered.answer;
}

} // namespace VP_UI
