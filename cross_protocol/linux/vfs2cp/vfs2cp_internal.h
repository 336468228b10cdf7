// Shared by the node sources: the id cache's mutex and reclaim, and which
// member object a node stands for (with the remount's shown copy).
#pragma once

#include "qx/qx_kcondvar.h"
#include "vfs2cp/qx_vfs2cp_mount.h"
#include "vfs2cp/qx_vfs2cp_node.h"

namespace talvek::vfs2cp {

// The id-cache mutex (with its condition variable for waiters).
qx_kcondvar* idcache_lock();
// Called with the id-cache mutex held: when the node has no lookups and no
// holds left, it is marked reclaiming and leaves the node table; answers
// true when the caller must then run reclaim() after releasing the mutex.
bool begin_reclaim_locked(tnode* node);
// Hands the node's handles to the close queue, removes it from the cache,
// wakes waiters and frees it. Called without the id-cache mutex.
void reclaim(tnode* node);
// Removes a reclaimed node from its bucket and wakes the waiters.
void remove_from_cache(tnode* node);

// Whether `held` (a node's handle) and `reached` (a name's lookup now) reach
// two member objects ("posix" identity), or `held` one gone; false when
// that cannot be told (no "posix").
// Defined in vfs2cp_node.cpp, as is name_left_node.
bool other_member_objects(qx_vfs2cp_mount_data* mount, qx_cp_handle held, qx_cp_handle reached);
// A file or link node whose name now reaches another member object
// (`reached`) is marked deleted, under its write lock: it keeps its object
// for those who hold it, and the name's next node is made anew. True when
// it was.
bool name_left_node(qx_vfs2cp_mount_data* mount, tnode* node, qx_cp_handle reached);

} // namespace talvek::vfs2cp
