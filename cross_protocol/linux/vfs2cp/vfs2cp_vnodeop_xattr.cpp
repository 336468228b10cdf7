// getxattr, setxattr, listxattr and removexattr of a pool mount, on the
// pool's "eattr" table. Only "user." names reach the pool: the others
// (security.capability, asked before every write, among them) answer
// EOPNOTSUPP without a pool call. "user.com.apple.FinderInfo" is 32 bytes
// kept in the node; the pool's root answers zeros for it.
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_rwlock.h"
#include "vfs2cp_vnodeops.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;
// The names the pool's "eattr" table serves, and its Finder information.
constexpr std::string_view kUserNamespace = "user.";
constexpr const char* kFinderInfoName = "user.com.apple.FinderInfo";
constexpr std::size_t kFinderInfoSize = 32;

using talvek::vfs2cp::errno_of;
using talvek::vfs2cp::mount_of;
using talvek::vfs2cp::refusal;

bool is_finder_info(const char* name)
{
    return std::strcmp(name, kFinderInfoName) == 0;
}

bool all_zero(const std::uint8_t* bytes)
{
    return std::all_of(bytes, bytes + kFinderInfoSize, [](std::uint8_t b) { return b == 0; });
}

// A missing attribute is ENODATA, whichever code the pool gave it, and a
// buffer too small ERANGE, as the attribute calls answer them.
int xattr_errno(qx_result r)
{
    if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST) || qx_is_code(r, QX_CODE_NO_ATTRIBUTE))
        return ENODATA;
    if (qx_is_code(r, QX_CODE_BUFFER_TOO_SMALL))
        return ERANGE;
    return errno_of(r);
}

// The node held and locked for one attribute call, with the refusals that
// come first: a name outside "user.", a mount without the table, a stream
// node, close pending or locked.
class Target {
  public:
    Target(fuse_req_t req, fuse_ino_t ino, const char* name, bool write) : m_(mount_of(req)), write_(write)
    {
        if (name != nullptr && std::string_view(name).substr(0, kUserNamespace.size()) != kUserNamespace) {
            error_ = EOPNOTSUPP;
            return;
        }
        // The prefix alone names no attribute: a local file system's EINVAL.
        if (name != nullptr && std::string_view(name) == kUserNamespace) {
            error_ = EINVAL;
            return;
        }
        if (m_->data->eattr == nullptr) {
            error_ = EOPNOTSUPP;
            return;
        }
        node_ = qx_vfs2cp_node_hold(m_->data, ino);
        if (node_ == nullptr) {
            error_ = ESTALE;
            return;
        }
        if (write)
            qx_vfs2cp_lock_write(node_);
        else
            qx_vfs2cp_lock_read(node_);
        error_ = node_->stream_kind != QX_VFS2CP_STREAM_DATA ? EPERM : refusal(node_);
    }
    ~Target()
    {
        if (node_ == nullptr)
            return;
        qx_vfs2cp_unlock(node_, write_);
        qx_vfs2cp_node_release(node_);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    int error() const { return error_; }
    tnode* node() const { return node_; }
    const qx_cp_eattr_sink* table() const { return m_->data->eattr; }
    qx_cp_volume_handle volume() const { return m_->volume; }
    qx_vfs2cp_fs_mount* mount() const { return m_; }
    // A sink failure: QX_CODE_STALE marks the node close-pending.
    int failed(qx_result r)
    {
        const int e = xattr_errno(r);
        if (e == ESTALE)
            qx_vfs2cp_tnode_mark_close_pending(node_, &write_);
        return e;
    }
    // Fills the node's FinderInfo cache when it is not valid; upgrades a
    // read lock for it.
    int load_finder_info()
    {
        if (node_->flags & QX_VFS2CP_TNODE_FINDER_INFO_VALID)
            return 0;
        std::uint64_t address = 0;
        std::uint64_t size = 0;
        const qx_result r = table()->get_eattr(table()->context, volume(), nullptr, kFinderInfoName,
                                               QX_CP_MEMTYPE_KERNEL, &address, node_->lookup_handle, &size);
        const qx_memory_ptr<std::uint8_t> owned(reinterpret_cast<std::uint8_t*>(address));
        std::uint8_t value[kFinderInfoSize] = {};
        if (qx_succeeded(r)) {
            if (owned)
                std::memcpy(value, owned.get(), std::min<std::uint64_t>(size, kFinderInfoSize));
        } else if (xattr_errno(r) != ENODATA) {
            QX_LOG(kLog, QX_LOG_ERROR, "qx_cp_get_eattr() failed. Result is %_r (%_z)", &r, &r);
            return failed(r);
        }
        store_finder_info(value);
        return 0;
    }
    void store_finder_info(const std::uint8_t* value)
    {
        if (!write_) {
            qx_rwlock_read_to_write(node_->node_lock);
            write_ = true;
        }
        std::memcpy(node_->finder_info, value, kFinderInfoSize);
        node_->flags |= QX_VFS2CP_TNODE_FINDER_INFO_VALID;
    }
    // Present: cached and not all zero.
    bool finder_info_present() const { return !all_zero(node_->finder_info); }
    // The attribute's size, ENODATA when it is missing.
    int size_of(const char* name, std::uint64_t* size)
    {
        const qx_result r = table()->get_eattr(table()->context, volume(), nullptr, name,
                                               QX_CP_MEMTYPE_KERNEL, nullptr, node_->lookup_handle, size);
        return qx_failed(r) ? failed(r) : 0;
    }

  private:
    qx_vfs2cp_fs_mount* m_;
    tnode* node_ = nullptr;
    bool write_;
    int error_ = 0;
};

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size)
{
    Target t(req, ino, name, false);
    int error = t.error();
    if (error == 0 && is_finder_info(name)) {
        error = t.load_finder_info();
        std::uint8_t value[kFinderInfoSize];
        if (error == 0) {
            std::memcpy(value, t.node()->finder_info, sizeof value);
            if (!t.finder_info_present() && ino != FUSE_ROOT_ID)
                error = ENODATA;
            else if (size != 0 && size < kFinderInfoSize)
                error = ERANGE;
        }
        if (error != 0)
            fuse_reply_err(req, error);
        else if (size == 0)
            fuse_reply_xattr(req, kFinderInfoSize);
        else
            fuse_reply_buf(req, reinterpret_cast<const char*>(value), kFinderInfoSize);
        return;
    }
    if (error == 0 && size == 0) {
        std::uint64_t length = 0;
        error = t.size_of(name, &length);
        if (error == 0) {
            fuse_reply_xattr(req, length);
            return;
        }
    }
    std::vector<char> buffer;
    std::uint64_t got = size;
    if (error == 0 && qx_failed(qx_guard_allocation([&] { buffer.resize(size); })))
        error = ENOMEM;
    if (error == 0) {
        auto address = reinterpret_cast<std::uint64_t>(buffer.data());
        const qx_result r =
            t.table()->get_eattr(t.table()->context, t.volume(), nullptr, name, QX_CP_MEMTYPE_KERNEL,
                                 &address, t.node()->lookup_handle, &got);
        if (qx_failed(r))
            error = t.failed(r);
    }
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, buffer.data(), got);
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags)
{
    if (mount_of(req)->data->options.read_only) {
        fuse_reply_err(req, EROFS);
        return;
    }
    Target t(req, ino, name, true);
    int error = t.error();
    if (error == 0 && (flags & ~(XATTR_CREATE | XATTR_REPLACE)))
        error = EINVAL;
    // The sink's set has no options: they are honoured here, under the
    // node's write lock, from what is there now.
    bool present = false;
    if (error == 0 && is_finder_info(name)) {
        error = t.load_finder_info();
        present = t.finder_info_present();
    } else if (error == 0 && (flags & (XATTR_CREATE | XATTR_REPLACE))) {
        std::uint64_t length = 0;
        error = t.size_of(name, &length);
        present = error == 0;
        if (error == ENODATA)
            error = 0;
    }
    if (error == 0 && (flags & XATTR_REPLACE) && !present)
        error = ENODATA;
    if (error == 0 && (flags & XATTR_CREATE) && present)
        error = EEXIST;
    if (error == 0 && is_finder_info(name) && size != kFinderInfoSize)
        error = ERANGE;
    if (error == 0) {
        const qx_result r =
            t.table()->set_eattr(t.table()->context, t.volume(), nullptr, name, QX_CP_MEMTYPE_KERNEL,
                                 reinterpret_cast<std::uint64_t>(value), t.node()->lookup_handle, size);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "qx_cp_set_eattr() failed to set '%s'. Result is %_r (%_z)", name, &r,
                   &r);
            error = t.failed(r);
        } else if (is_finder_info(name)) {
            t.store_finder_info(reinterpret_cast<const std::uint8_t*>(value));
        }
    }
    fuse_reply_err(req, error);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
    Target t(req, ino, nullptr, false);
    int error = t.error();
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    if (error == 0) {
        const qx_result r =
            t.table()->enumerate_eattr(t.table()->context, t.volume(), nullptr,
                                       size == 0 ? nullptr : &address, &length, t.node()->lookup_handle);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR, "qx_cp_enumerate_eattr() failed. Result is %_r (%_z)", &r, &r);
            error = t.failed(r);
        }
    }
    const qx_memory_ptr<char> names(reinterpret_cast<char*>(address));
    if (error == 0 && size != 0 && length > size)
        error = ERANGE;
    if (error != 0)
        fuse_reply_err(req, error);
    else if (size == 0)
        fuse_reply_xattr(req, length);
    else
        fuse_reply_buf(req, names.get(), length);
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name)
{
    if (mount_of(req)->data->options.read_only) {
        fuse_reply_err(req, EROFS);
        return;
    }
    Target t(req, ino, name, true);
    int error = t.error();
    // The cache is loaded first: before any getxattr it is not valid, which
    // must not read as "absent".
    if (error == 0 && is_finder_info(name))
        error = t.load_finder_info();
    if (error == 0) {
        const qx_result r =
            t.table()->remove_eattr(t.table()->context, t.volume(), nullptr, name, t.node()->lookup_handle);
        if (qx_failed(r)) {
            error = t.failed(r);
            QX_LOG(kLog, error == ENODATA ? QX_LOG_DEBUG : QX_LOG_ERROR,
                   "qx_cp_remove_eattr() failed to remove '%s' Result is %_r (%_z)", name, &r, &r);
        } else if (is_finder_info(name)) {
            const std::uint8_t empty[kFinderInfoSize] = {};
            t.store_finder_info(empty);
        }
    }
    fuse_reply_err(req, error);
}

} // namespace

namespace talvek::vfs2cp {

void add_xattr_operations(fuse_lowlevel_ops* ops)
{
    ops->getxattr = op_getxattr;
    ops->setxattr = op_setxattr;
    ops->listxattr = op_listxattr;
    ops->removexattr = op_removexattr;
}

} // namespace talvek::vfs2cp
