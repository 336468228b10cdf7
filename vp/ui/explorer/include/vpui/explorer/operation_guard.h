// What every explorer operation that changes the members' copies (move,
// delete, release) stands on. The pool's mount point and its mounted members
// are read once when the operation starts and pool paths are mapped onto the
// members here, so the service is asked only what changes state; only paths
// strictly below the pool's mount point are taken (never the root); the
// shown members are the ones shown when the operation was made; and a
// question nobody can see is a No.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <wx/string.h>

#include "vpui/explorer/explorer_items.h"

namespace VP_UI {

class OperationThread;

// One member's copy of an item, found without following a link.
struct MemberCopy {
    void* member = nullptr;
    wxString native; // the copy's path on the member
    bool folder = false;
    bool package = false;
    struct stat st {};
};

class PoolOperationGuard {
  public:
    // GUI thread: the shown members as they are now.
    PoolOperationGuard(void* pool, const std::set<void*>& shown);

    // Worker: reads the pool's mount point, its mounted members and the
    // ambiguity rule; false (logged) when any of them cannot be read.
    bool Begin();

    void* Pool() const { return m_pool; }
    const wxString& PoolMountPoint() const { return m_mountPoint; }
    const ExploredMembers& Members() const { return m_members; }
    const std::set<void*>& Shown() const { return m_shown; }
    bool IsShown(void* member) const { return m_shown.count(member) != 0; }
    bool IsMounted(void* member) const { return m_members.count(member) != 0; }
    std::uint32_t Rule() const { return m_rule; }
    // The member's name, or an empty text for a member not mounted.
    wxString MemberName(void* member) const;

    // The path's part strictly below the pool's mount point, as bytes; false
    // (logged) for the root itself, a path elsewhere or one holding a "." or
    // ".." component.
    bool RelativePart(const wxString& poolPath, std::string& relative) const;
    // The path mapped onto a mounted member; false (logged) as RelativePart,
    // or for a member not mounted.
    bool NativePath(const wxString& poolPath, void* member, wxString& native) const;
    // The mounted members' copies of the item, in the pool's member order;
    // only the shown members' when `shownOnly`. Each is looked at beneath its
    // member's root, no link followed on the way; false (logged) when a
    // member cannot be looked at.
    bool CopiesOf(const wxString& poolPath, bool shownOnly, std::vector<MemberCopy>& copies) const;
    // The mounted member's root and the pool path's part below the pool's
    // root, as bytes (for VP::FolderEntries); false (logged) as NativePath.
    bool MemberFolder(const wxString& poolPath, void* member, std::string& root, std::string& relative) const;
    // The mounted member's copy of the pool folder holds nothing, hidden
    // entries included; looked at beneath the member's root, no link
    // followed. False when it cannot be read (or the path is refused as by
    // RelativePart, the member is not mounted).
    bool FolderIsEmpty(const wxString& poolPath, void* member, bool& empty) const;
    // The pool folder's merged listing over the shown members, excluded
    // names included (ListMergedFolder).
    bool ListFolder(const wxString& poolPath, std::list<ItemInfo>* folders, std::list<ItemInfo>* others) const
    {
        return ListMergedFolder(m_mountPoint, m_members, m_shown, poolPath, true, m_rule, folders, others);
    }

  private:
    void* m_pool;
    std::set<void*> m_shown;
    wxString m_mountPoint;
    ExploredMembers m_members;
    std::vector<void*> m_inOrder; // mounted members in the pool's member order
    std::uint32_t m_rule = 0;
};

// The questions of one operation, each kind with its remembered "to All"
// answer. Without a dialog attached to the worker every question is a No.
class OperationQuestions {
  public:
    OperationQuestions(OperationThread& worker, wxString title, bool questionIcon = true)
        : m_worker(worker), m_title(std::move(title)), m_questionIcon(questionIcon)
    {
    }

    bool Ask(int kind, const wxString& text);

  private:
    struct Remembered {
        bool askAgain = true;
        bool answer = false;
    };
    OperationThread& m_worker;
    wxString m_title;
    bool m_questionIcon;
    std::map<int, Remembered> m_kinds;
};

} // namespace VP_UI
