// The per-mount record of the VFS bridge: what every node operation of one
// mounted pool needs (the sink, the pool's volume handle, the extension
// flags, the object-id map, the close queue and the node table).
//
// qx_vfs2cp_mount_data_create opens the pool's root (node id FUSE_ROOT_ID,
// object id 2) and starts the close queue; qx_vfs2cp_mount_data_destroy runs
// once no request is in flight any more (the session's loop has ended): the
// remaining nodes go to the close queue (FUSE sends no forgets at unmount),
// then the queue is stopped and the map freed.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "cp/object_id_map.h"
#include "cp/qx_cp_posix.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"

struct qx_vfs2cp_close_queue;
struct tnode;

struct qx_vfs2cp_mount_options {
    std::uint8_t extension_flags = 0; // QX_CP_EXTENSION_FLAG_*
    bool read_only = false;
    bool case_insensitive = false;   // the pool's properties say names ignore case
    std::uint32_t block_size = 4096; // st_blksize and the allocation unit of the plain conversion
    // Seconds the kernel keeps what it was told. Changes made through the
    // mount never go stale (the kernel drops its own copies as it sends
    // them); changes made on a member underneath show after at most these.
    // A missing name is forgotten sooner, so a name made underneath shows
    // soon.
    double entry_timeout = 10.0;
    double attr_timeout = 10.0;
    double negative_timeout = 1.0;
};

// The object ids of one pool and the generation that goes with them. The
// registration keeps them from one mount of a pool to the next while kova
// runs, so a file handle given out stays good across an unmount; a new map
// draws a new generation, so a handle from an older map (kova restarted)
// answers ESTALE instead of reaching whatever object now has its id.
struct qx_vfs2cp_object_ids {
    qx_object_id_map_factory* factory = nullptr;
    qx_object_id_map* map = nullptr;
    std::uint32_t generation = 0; // never 0: the kernel's root has 0
    bool case_insensitive = false;
};
qx_result qx_vfs2cp_object_ids_create(bool case_insensitive, qx_vfs2cp_object_ids* ids);
void qx_vfs2cp_object_ids_destroy(qx_vfs2cp_object_ids* ids);

struct qx_vfs2cp_mount_data {
    const qx_cp_sink* sink = nullptr;
    qx_cp_volume_handle volume = nullptr;
    qx_vfs2cp_mount_options options;
    qx_cp_posix_sink* posix = nullptr; // set when the "posix" flag is
    qx_cp_eattr_sink* eattr = nullptr; // set when the "eattr" flag is
    qx_vfs2cp_object_ids ids;
    qx_object_id_map* id_map = nullptr; // ids.map
    qx_vfs2cp_close_queue* close_queue = nullptr;
    tnode* root = nullptr;
    // Guarded by the id-cache mutex.
    std::unordered_map<std::uint64_t, tnode*> nodes; // FUSE node id -> node
};

// Opens the root through the sink (the handle becomes the root node's lookup
// handle). The sink and volume stay the caller's. `kept` (may be null), ids
// of an earlier mount of the pool, is taken over when its case rule is the
// mount's (else freed); without it new ones are made.
qx_result qx_vfs2cp_mount_data_create(const qx_cp_sink* sink, qx_cp_volume_handle volume,
                                      const qx_vfs2cp_mount_options& options, qx_vfs2cp_object_ids* kept,
                                      qx_vfs2cp_mount_data** mount);
// `force` stops the close queue with force (a failed mount); every node's
// handles are closed either way. With `keep` the ids are handed out there
// instead of freed.
qx_result qx_vfs2cp_mount_data_destroy(qx_vfs2cp_mount_data* mount, bool force,
                                       qx_vfs2cp_object_ids* keep = nullptr);
// The FUSE node id of an object id and back: the object id itself, but the
// root (object id 2) is FUSE_ROOT_ID. 0 for an id no node can have.
std::uint64_t qx_vfs2cp_nodeid_of(std::uint64_t object_id);
std::uint64_t qx_vfs2cp_object_id_of(std::uint64_t nodeid);
