// The id cache: (mount, object id, stream kind) to the live node, and the
// node table of each mount (FUSE node id to node), under one mutex.
#include <algorithm>
#include <cassert>
#include <unordered_map>
#include <vector>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vfs2cp_internal.h"

namespace {

struct Key {
    const qx_vfs2cp_mount_data* mount;
    std::uint64_t object_id;
    std::uint32_t stream_kind;
    bool operator==(const Key&) const = default;
};

struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept
    {
        return std::hash<std::uint64_t>()(reinterpret_cast<std::uintptr_t>(k.mount) + k.object_id) ^
               k.stream_kind;
    }
};

struct IdCache {
    qx_kcondvar* lock = nullptr;
    // Newest first; a deleted node stays until reclaimed but no longer matches.
    std::unordered_map<Key, std::vector<tnode*>, KeyHash> buckets;
};

IdCache* g_idcache = nullptr;

Key key_of(const tnode* node)
{
    return Key{node->mount, node->object_id, node->stream_kind};
}

void unlink_locked(tnode* node)
{
    auto it = g_idcache->buckets.find(key_of(node));
    if (it == g_idcache->buckets.end())
        return;
    auto& chain = it->second;
    std::erase(chain, node);
    if (chain.empty())
        g_idcache->buckets.erase(it);
}

void wakeup_locked(tnode* node, std::uint32_t bits)
{
    node->idcache_flags &= ~(bits | QX_VFS2CP_IDCACHE_WAITERS);
}

bool deleted(const tnode* node)
{
    return (node->idcache_flags & QX_VFS2CP_IDCACHE_DELETED) != 0;
}

// The key's one node that is not deleted (it may still be creating or
// reclaiming), or null. A deleted node hides the older ones: only the newest
// node of a key can be its current one.
tnode* current_locked(const Key& key)
{
    auto it = g_idcache->buckets.find(key);
    if (it == g_idcache->buckets.end() || it->second.empty() || deleted(it->second.front()))
        return nullptr;
    return it->second.front();
}

// N2: a key has at most one node that is not deleted.
[[maybe_unused]] bool one_undeleted_locked(const Key& key)
{
    auto it = g_idcache->buckets.find(key);
    return it == g_idcache->buckets.end() || std::count_if(it->second.begin(), it->second.end(),
                                                           [](const tnode* n) { return !deleted(n); }) <= 1;
}

} // namespace

namespace talvek::vfs2cp {

qx_kcondvar* idcache_lock()
{
    return g_idcache->lock;
}

bool begin_reclaim_locked(tnode* node)
{
    if (node->lookup_count != 0 || node->holds != 0 ||
        (node->idcache_flags & (QX_VFS2CP_IDCACHE_CREATING | QX_VFS2CP_IDCACHE_RECLAIMING)) != 0)
        return false;
    node->idcache_flags |= QX_VFS2CP_IDCACHE_RECLAIMING; // N4: live -> reclaiming, once
    node->mount->nodes.erase(node->nodeid);
    return true;
}

void remove_from_cache(tnode* node)
{
    qx_kcondvar_lock(g_idcache->lock);
    unlink_locked(node);
    wakeup_locked(node, QX_VFS2CP_IDCACHE_RECLAIMING);
    qx_kcondvar_unlock_wakeup_all(g_idcache->lock);
}

} // namespace talvek::vfs2cp

qx_result qx_vfs2cp_idcache_init()
{
    if (g_idcache != nullptr)
        return qx_error(QX_CODE_UNEXPECTED);
    auto* cache = new (std::nothrow) IdCache;
    if (cache == nullptr)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    qx_result r = qx_kcondvar_init(&cache->lock);
    if (qx_failed(r)) {
        delete cache;
        return r;
    }
    g_idcache = cache;
    return qx_success();
}

qx_result qx_vfs2cp_idcache_uninit()
{
    if (g_idcache == nullptr)
        return qx_success();
    if (!g_idcache->buckets.empty())
        return qx_error(QX_CODE_BUSY);
    qx_kcondvar_uninit(g_idcache->lock);
    delete g_idcache;
    g_idcache = nullptr;
    return qx_success();
}

qx_result qx_vfs2cp_idcache_lookup_create(qx_vfs2cp_mount_data* mount, std::uint64_t object_id,
                                          std::uint32_t stream_kind, tnode** out, bool* created)
{
    const Key key{mount, object_id, stream_kind};
    // The new node is made before the mutex is taken; a hit frees it again.
    auto* fresh = new (std::nothrow) tnode;
    if (fresh == nullptr)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    qx_kcondvar_lock(g_idcache->lock);
    for (;;) {
        tnode* match = current_locked(key);
        if (match != nullptr &&
            (match->idcache_flags & (QX_VFS2CP_IDCACHE_CREATING | QX_VFS2CP_IDCACHE_RECLAIMING)) != 0) {
            match->idcache_flags |= QX_VFS2CP_IDCACHE_WAITERS;
            qx_kcondvar_wait(g_idcache->lock);
            continue;
        }
        if (match != nullptr) {
            ++match->lookup_count;
            qx_kcondvar_unlock(g_idcache->lock);
            delete fresh;
            *out = match;
            *created = false;
            return qx_success();
        }
        // N2: the new node is the key's only one that is not deleted.
        assert(one_undeleted_locked(key) && current_locked(key) == nullptr);
        fresh->idcache_flags = QX_VFS2CP_IDCACHE_CREATING;
        fresh->mount = mount;
        fresh->object_id = object_id;
        fresh->stream_kind = stream_kind;
        qx_result r = qx_guard_allocation([&] {
            auto& chain = g_idcache->buckets[key];
            chain.insert(chain.begin(), fresh);
        });
        qx_kcondvar_unlock(g_idcache->lock);
        if (qx_failed(r)) {
            delete fresh;
            return r;
        }
        *out = fresh;
        *created = true;
        return qx_success();
    }
}

qx_result qx_vfs2cp_idcache_publish(tnode* node, bool root, std::uint64_t lookups, std::uint32_t holds)
{
    qx_vfs2cp_mount_data* mount = node->mount;
    qx_kcondvar_lock(g_idcache->lock);
    // N1: only a node still being created is published.
    assert((node->idcache_flags & QX_VFS2CP_IDCACHE_CREATING) != 0 &&
           (node->idcache_flags & QX_VFS2CP_IDCACHE_RECLAIMING) == 0);
    // The node id is the object id, so a file handle (node id and
    // generation) finds the object again after the kernel forgot the node.
    // A deleted node's id is released from the map and never handed out
    // again, so two live nodes never share one.
    assert(one_undeleted_locked(key_of(node))); // N2
    const std::uint64_t nodeid = root ? FUSE_ROOT_ID : qx_vfs2cp_nodeid_of(node->object_id);
    if (nodeid == 0 || mount->nodes.contains(nodeid)) {
        qx_kcondvar_unlock(g_idcache->lock);
        return qx_error(QX_CODE_ALREADY_EXISTS);
    }
    qx_result r = qx_guard_allocation([&] { mount->nodes.emplace(nodeid, node); });
    if (qx_failed(r)) {
        qx_kcondvar_unlock(g_idcache->lock);
        return r;
    }
    node->nodeid = nodeid;
    node->lookup_count = lookups;
    node->holds = holds;
    wakeup_locked(node, QX_VFS2CP_IDCACHE_CREATING);
    qx_kcondvar_unlock_wakeup_all(g_idcache->lock);
    return qx_success();
}

void qx_vfs2cp_idcache_abort(tnode* node)
{
    qx_kcondvar_lock(g_idcache->lock);
    assert((node->idcache_flags & QX_VFS2CP_IDCACHE_CREATING) != 0); // N1
    unlink_locked(node);
    wakeup_locked(node, QX_VFS2CP_IDCACHE_CREATING);
    qx_kcondvar_unlock_wakeup_all(g_idcache->lock);
}

void qx_vfs2cp_idcache_wakeup(tnode* node, std::uint32_t bits)
{
    qx_kcondvar_lock(g_idcache->lock);
    wakeup_locked(node, bits);
    qx_kcondvar_unlock_wakeup_all(g_idcache->lock);
}

void qx_vfs2cp_idcache_mark_deleted(tnode* node)
{
    qx_kcondvar_lock(g_idcache->lock);
    node->idcache_flags |= QX_VFS2CP_IDCACHE_DELETED;
    qx_kcondvar_unlock(g_idcache->lock);
}

tnode* qx_vfs2cp_node_hold(qx_vfs2cp_mount_data* mount, std::uint64_t nodeid)
{
    qx_kcondvar_lock(g_idcache->lock);
    tnode* node = nullptr;
    auto it = mount->nodes.find(nodeid);
    if (it != mount->nodes.end()) {
        node = it->second;
        ++node->holds;
    }
    qx_kcondvar_unlock(g_idcache->lock);
    return node;
}

tnode* qx_vfs2cp_node_hold_by_object(qx_vfs2cp_mount_data* mount, std::uint64_t object_id,
                                     std::uint32_t stream_kind)
{
    qx_kcondvar_lock(g_idcache->lock);
    tnode* node = current_locked(Key{mount, object_id, stream_kind});
    if (node != nullptr &&
        (node->idcache_flags & (QX_VFS2CP_IDCACHE_CREATING | QX_VFS2CP_IDCACHE_RECLAIMING)) == 0)
        ++node->holds;
    else
        node = nullptr;
    qx_kcondvar_unlock(g_idcache->lock);
    return node;
}

qx_result qx_vfs2cp_node_ids(qx_vfs2cp_mount_data* mount, std::vector<std::uint64_t>* ids)
{
    qx_kcondvar_lock(g_idcache->lock);
    qx_result r = qx_guard_allocation([&] {
        ids->clear();
        for (const auto& [id, node] : mount->nodes)
            ids->push_back(id);
    });
    qx_kcondvar_unlock(g_idcache->lock);
    return r;
}

void qx_vfs2cp_node_hold_again(tnode* node)
{
    qx_kcondvar_lock(g_idcache->lock);
    ++node->holds;
    qx_kcondvar_unlock(g_idcache->lock);
}

void qx_vfs2cp_node_release(tnode* node)
{
    qx_kcondvar_lock(g_idcache->lock);
    assert(node->holds > 0); // N3: every release gives back a hold taken before
    --node->holds;
    const bool reclaim = talvek::vfs2cp::begin_reclaim_locked(node);
    qx_kcondvar_unlock(g_idcache->lock);
    if (reclaim)
        talvek::vfs2cp::reclaim(node);
}

void qx_vfs2cp_forget(tnode* node, std::uint64_t count)
{
    qx_kcondvar_lock(g_idcache->lock);
    node->lookup_count = count >= node->lookup_count ? 0 : node->lookup_count - count;
    const bool reclaim = talvek::vfs2cp::begin_reclaim_locked(node);
    qx_kcondvar_unlock(g_idcache->lock);
    if (reclaim)
        talvek::vfs2cp::reclaim(node);
}

void qx_vfs2cp_forget_nodeid(qx_vfs2cp_mount_data* mount, std::uint64_t nodeid, std::uint64_t count)
{
    qx_kcondvar_lock(g_idcache->lock);
    auto it = mount->nodes.find(nodeid);
    if (it == mount->nodes.end()) {
        qx_kcondvar_unlock(g_idcache->lock);
        QX_LOG(QX_LOG_CAT_VFS2CP, QX_LOG_WARNING, "Forget of unknown node %llu.",
               static_cast<unsigned long long>(nodeid));
        return;
    }
    tnode* node = it->second;
    node->lookup_count = count >= node->lookup_count ? 0 : node->lookup_count - count;
    const bool reclaim = talvek::vfs2cp::begin_reclaim_locked(node);
    qx_kcondvar_unlock(g_idcache->lock);
    if (reclaim)
        talvek::vfs2cp::reclaim(node);
}

void qx_vfs2cp_node_counts(tnode* node, std::uint64_t* lookups, std::uint32_t* holds)
{
    qx_kcondvar_lock(g_idcache->lock);
    *lookups = node->lookup_count;
    *holds = node->holds;
    qx_kcondvar_unlock(g_idcache->lock);
}
