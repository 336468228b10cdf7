// Shared by the node sources: the id cache's mutex and reclaim.
#pragma once

#include "qx/qx_kcondvar.h"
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

} // namespace talvek::vfs2cp
