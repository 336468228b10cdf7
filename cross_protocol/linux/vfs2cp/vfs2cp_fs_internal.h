// The registration's globals and the record of one FUSE mount, shared by the
// mount, operation and locked-file sources.
#pragma once

#include <atomic>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qx/qx_kcondvar.h"
#include "vfs2cp/qx_vfs2cp_fs.h"
#include "vfs2cp/qx_vfs2cp_node.h"
#include "vfs2cp_ring_session_io.h"

struct qx_vfs2cp_fs_mount {
    QXGUID pool_guid{};
    std::string mount_point;
    std::string source;
    std::string volume_name;
    void* private_data = nullptr;
    qx_cp_volume_handle volume = nullptr;
    qx_vfs2cp_mount_data* data = nullptr;
    fuse_session* session = nullptr;
    bool read_only = false;
    bool finishing = false; // under the mounts lock: its unmount path runs
    // Under the mounts lock: calls of the service's file locks at work on its
    // nodes; the unmount path waits for them before its nodes go.
    int service_calls = 0;
    // Opens not released yet (FUSE sends no release when a mount ends), under
    // the mounts lock.
    std::unordered_set<void*> open_files;
    std::unordered_set<void*> open_folders; // listings (folder hints) alike
    // The kernel's number of its FUSE connection ("" when unknown).
    std::string connection;
    // The session's /dev/fuse descriptor (backing ids are given on it), -1
    // before the mount.
    int device = -1;
    // Whether the session may take passthrough (read at its start), and
    // whether the kernel took it in INIT: opens may then hand the kernel
    // the member's file.
    bool passthrough_allowed = true;
    std::atomic<bool> passthrough{false};
    // The kernel writes back and drops another open's cached pages of a
    // direct write's range itself, before it sends the write (its INIT
    // knows direct I/O beside shared mappings: Linux 6.6 on).
    std::atomic<bool> kernel_drops_before_direct_writes{false};
    // Requests over io_uring: chosen at the mount, taken once INIT asked for them.
    talvek::vfs2cp::RingRoad ring;
    // Odd while a remount changes what the pool shows and checks the nodes;
    // moves by two with each remount (a lookup that saw it move may have
    // found a name by the rule before: RemountWatch).
    std::atomic<std::uint64_t> remounts{0};
};

namespace talvek::vfs2cp {

struct Registration {
    std::string fs_name;
    QXGUID machine_guid{};
    const qx_cp_sink* sink = nullptr;
    qx_vfs2cp_mount_callbacks callbacks{};
    qx_kcondvar* mounts_lock = nullptr; // the mount count's lock; a leaf
    std::vector<qx_vfs2cp_fs_mount*> mounts;
    // The object ids of pools not mounted now, for their next mount (under
    // the mounts lock); freed at uninit.
    std::vector<std::pair<QXGUID, qx_vfs2cp_object_ids>> kept_ids;
};

// Null before qx_vfs2cp_init and after qx_vfs2cp_uninit.
Registration* registration();

// The low-level operation table of every mount.
const fuse_lowlevel_ops* vnode_operations();

// The mount whose mount point is `path` or holds it, and the rest of the
// path (no leading '/'); null when none. Under the mounts lock; the caller
// takes a hold on what it uses before it lets the lock go.
qx_vfs2cp_fs_mount* mount_of_path_locked(const std::string& path, std::string* rest);

// A call that began work on `m`'s nodes (counted in its service calls under
// the mounts lock while the mount was not finishing) is done: the unmount
// path may go on.
void end_service_call(qx_vfs2cp_fs_mount* m);

// The thread that asks the kernel to forget unused nodes when kova runs
// short of descriptors (vfs2cp_node_pruner.cpp): from init to uninit.
void start_node_pruner();
void stop_node_pruner();

// Closes the opens a mount that ends still has.
void close_open_files_of(qx_vfs2cp_fs_mount* m);

// Unlocks the locked files of a mount that ends.
void drop_locks_of(qx_vfs2cp_fs_mount* m);

// Where a node's name lives: its folder's node (held) and the name
// (runtime memory); both let go with the record.
struct NameInFolder {
    tnode* folder = nullptr;
    qx_char* name = nullptr;
    NameInFolder() = default;
    NameInFolder(const NameInFolder&) = delete;
    NameInFolder& operator=(const NameInFolder&) = delete;
    ~NameInFolder();
    // False when the name or its folder's node is not known.
    bool find(qx_vfs2cp_mount_data* data, tnode* node);
};

// After a remount, on the control thread: a file node takes a lookup handle
// on the copy of its name shown now, and the kernel drops what it keeps of
// the node; a node held open on another copy than that one is marked
// deleted instead and the kernel drops the name, whose next lookup makes a
// node of the copy shown now. False when the name now reaches an object of
// another kind.
// Defined in vfs2cp_shown_copy.cpp with NameInFolder.
bool follow_shown_copy(qx_vfs2cp_fs_mount* m, tnode* node, const struct stat& before);

// Whether a remount ran, or began, while a request found a name: what it
// found may follow the pool's rule and members of before, so the kernel
// keeps it for no time.
class RemountWatch {
  public:
    explicit RemountWatch(const qx_vfs2cp_fs_mount* m) : m_(m), at_(m->remounts.load()) {}
    bool crossed() const { return (at_ & 1) != 0 || m_->remounts.load() != at_; }

  private:
    const qx_vfs2cp_fs_mount* m_;
    std::uint64_t at_;
};

// Lexical form of an absolute path: no ".", "..", repeated or trailing '/'.
std::string normalised(const std::string& path);

// The number of the FUSE connection mounted at `point` ("" when not found).
std::string connection_of(const std::string& point);
// Aborts the FUSE connection of a mount at `point` that is gone from this
// mount namespace while another still holds a copy: its session's reads end.
// False when no namespace lists it there any more (the number may be another
// mount's by now) or it could not be aborted.
bool abort_connection(const std::string& connection, const std::string& point);

} // namespace talvek::vfs2cp
