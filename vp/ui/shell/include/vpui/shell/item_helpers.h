// The helpers the GUI's commands share: the check that the service answers,
// the checks of a pool's mount location, dismounting every pool, opening a
// file with its default application, and on which members a path of a
// mounted pool exists and whose copy the pool shows. Pools and members are
// named by their handles; every question goes to the service through the
// client API.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <functional>
#include <set>
#include <vector>

namespace VP_UI {

// The service answered a ping on the fast context; when it did not and
// `showMessage` is set, an error box says so.
bool ServiceIsRunning(bool showMessage);
// Nothing exists at the path.
bool MountPointIsAvailable(const wxString& path);
// The volume mounted at the path is a member of the pool that mounting the
// pool hides (any member but network shares and pools).
bool MountPointBelongsToPoolMemberThatWillBeHidden(const wxString& path, void* pool);
// Dismounts every mounted pool, going on past failures; false when any failed.
bool DismountAllPools(bool force);
// Opens the file with the desktop user's default application (xdg-open run
// as that user); false when the opener could not be started. The opener may
// run as long as the application it starts: `whenNotOpened`, when given, runs
// later on the GUI thread if the opener ends with a failure, and nothing
// waits for it meanwhile.
bool SystemOpenFile(const wxString& path, std::function<void()> whenNotOpened = {});

bool GetModificationTimeOfFileOnVolume(const wxString& poolPath, void* pool, void* member, wxDateTime& time);
// The mounted members that hold the item (ordered by handle value).
bool GetVolumesForItem(void* pool, const wxString& poolPath, std::set<void*>& members);
// The same in the pool's member order.
bool GetVolumesForItemInPoolOrder(void* pool, const wxString& poolPath, std::vector<void*>& members);

// A mounted member of a pool and its place in the pool's member order.
struct PoolMember {
    void* handle = nullptr;
    wxString mountPoint;
    unsigned priority = 0;
    std::size_t place = 0;
};
// Logs a failed step of a walk over a pool's members, in the caller's words:
// the member the step started from (null: the first step) and the pool.
using LogFailedMemberWalk = void (*)(void* last, void* pool);

// The pool's mounted members in the service's order, each with its place in
// the order the pool file system considers them (vp_pool_rules). A failed
// step of the walk logs through `logFailedWalk` when given.
bool GetPoolMembersInOrder(void* pool, std::vector<PoolMember>& members,
                           LogFailedMemberWalk logFailedWalk = nullptr);
// Every member of the pool by priority, equal priorities in the service's
// order (none replaces another); false, logged, when the service cannot say,
// with `members` untouched. A failed step of the walk logs through
// `logFailedWalk`, by default in the Release Members and Move to Member
// dialogs' words.
bool GetMembersByPriority(void* pool, std::vector<void*>& members,
                          LogFailedMemberWalk logFailedWalk = nullptr);

// The member whose copy of the item the pool shows, decided as the pool file
// system decides (vp_pool_rules): show first, the copy of the member first in
// the pool's order; show last modified, the first folder, else the copy
// changed last, the earlier member on a tie.
bool GetVolumeOfVisibleAmbiguousItem(void* pool, const wxString& poolPath, void*& member);

} // namespace VP_UI
