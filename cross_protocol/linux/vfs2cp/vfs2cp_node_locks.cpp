// Node locks: one node, two or four at once in ascending address order.
#include <algorithm>
#include <array>

#include "qx/qx_rwlock.h"
#include "vfs2cp/qx_vfs2cp_node.h"

namespace {

// The distinct non-null nodes in ascending address order.
std::array<tnode*, 4> sorted_distinct(tnode* a, tnode* b, tnode* c, tnode* d, std::size_t* count)
{
    std::array<tnode*, 4> all{a, b, c, d};
    // std::less orders unrelated pointers consistently, which plain < does not promise.
    std::sort(all.begin(), all.end(), std::less<tnode*>());
    std::array<tnode*, 4> out{};
    *count = 0;
    tnode* previous = nullptr;
    for (tnode* n : all) {
        // Equal pointers are neighbours after the sort, so comparing with the previous one is
        // enough: B, A, null, B with A below B yields A, B and a count of 2.
        if (n != nullptr && n != previous)
            out[(*count)++] = n;
        previous = n;
    }
    return out;
}

} // namespace

void qx_vfs2cp_lock_read(tnode* node)
{
    qx_rwlock_lock_read(node->node_lock);
}
void qx_vfs2cp_lock_write(tnode* node)
{
    qx_rwlock_lock_write(node->node_lock);
}

// write_locked must tell the mode held now, not the one first taken: qx_vfs2cp_update_vnode_data,
// for one, upgrades a read lock and sets the flag.
void qx_vfs2cp_unlock(tnode* node, bool write_locked)
{
    if (write_locked)
        qx_rwlock_unlock_write(node->node_lock);
    else
        qx_rwlock_unlock_read(node->node_lock);
}

void qx_vfs2cp_lock_pair_write(tnode* a, tnode* b)
{
    qx_vfs2cp_lock_four_write(a, b, nullptr, nullptr);
}
void qx_vfs2cp_unlock_pair_write(tnode* a, tnode* b)
{
    qx_vfs2cp_unlock_four_write(a, b, nullptr, nullptr);
}

// The common order keeps two callers that name the same nodes differently from deadlocking; a node
// named twice is locked once.
void qx_vfs2cp_lock_four_write(tnode* a, tnode* b, tnode* c, tnode* d)
{
    std::size_t count = 0;
    const auto nodes = sorted_distinct(a, b, c, d, &count);
    for (std::size_t i = 0; i < count; ++i)
        qx_rwlock_lock_write(nodes[i]->node_lock);
}

// Needs the same nodes as the lock call, in any argument order, since the list is worked out
// afresh.
void qx_vfs2cp_unlock_four_write(tnode* a, tnode* b, tnode* c, tnode* d)
{
    std::size_t count = 0;
    const auto nodes = sorted_distinct(a, b, c, d, &count);
    for (std::size_t i = 0; i < count; ++i)
        qx_rwlock_unlock_write(nodes[i]->node_lock);
}
