// Registration of the pool file system: the sink, the hooks, the id cache
// and the mount count.
#include "qx/qx_log.h"
#include "vfs2cp_fs_internal.h"
#include "vfs2cp_page_drops.h"

namespace {
// Keeps one process-wide registration that init builds and uninit tears down, and tells whether a
// path falls under a mount. Init sets the pointer once the lock and the id cache exist, then
// starts the node pruner and the page drops; uninit refuses while a mount is listed, and stops
// those two before it frees anything. The mount list is read under mounts_lock, but the pointer
// itself has no lock, so init and uninit must not overlap with other calls here.
constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;
talvek::vfs2cp::Registration* g_registration = nullptr;
} // namespace

namespace talvek::vfs2cp {

Registration* registration()
{
    return g_registration;
}

// Works on the text alone: links are not resolved, and a relative path is taken from the root.
// "a/./b//../c" becomes "/a/c", and a ".." with nothing left to drop is ignored.
std::string normalised(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    // An empty path still gets one round, which adds no part, so the answer is "/".
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// The caller holds mounts_lock and passes a normalised path. The first match in list order wins;
// `rest` is left as it was when none matches.
qx_vfs2cp_fs_mount* mount_of_path_locked(const std::string& path, std::string* rest)
{
    for (qx_vfs2cp_fs_mount* m : g_registration->mounts) {
        const std::string& point = m->mount_point;
        if (path == point) {
            rest->clear();
            return m;
        }
        // The slash check keeps "/pool2" out of a mount at "/pool", while "/pool/a" gives the rest
        // "a". A mount at "/" already ends in its slash.
        if (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
            (point == "/" || path[point.size()] == '/')) {
            *rest = path.substr(point == "/" ? 1 : point.size() + 1);
            return m;
        }
    }
    return nullptr;
}

} // namespace talvek::vfs2cp

qx_result qx_vfs2cp_init(const char* fs_name, const QXGUID* machine_guid, const qx_cp_sink* sink,
                         const qx_vfs2cp_mount_callbacks& callbacks)
{
    if (g_registration != nullptr || sink == nullptr || callbacks.remount == nullptr)
        return qx_error(QX_CODE_GENERIC);
    auto* reg = new (std::nothrow) talvek::vfs2cp::Registration;
    if (reg == nullptr)
        return qx_error(QX_CODE_GENERIC);
    if (qx_failed(qx_kcondvar_init(&reg->mounts_lock))) {
        delete reg;
        return qx_error(QX_CODE_GENERIC);
    }
    QX_LOG(kLog, QX_LOG_DEBUG, "Initializing id cache");
    qx_result r = qx_vfs2cp_idcache_init();
    if (qx_failed(r)) {
        qx_kcondvar_uninit(reg->mounts_lock);
        delete reg;
        return qx_error(QX_CODE_GENERIC);
    }
    // Unlike machine_guid, fs_name must not be null; only its first 15 characters are kept.
    reg->fs_name = std::string(fs_name).substr(0, 15);
    if (machine_guid != nullptr)
        reg->machine_guid = *machine_guid;
    reg->sink = sink;
    reg->callbacks = callbacks;
    g_registration = reg;
    talvek::vfs2cp::start_node_pruner();
    talvek::vfs2cp::start_page_drops();
    QX_LOG(kLog, QX_LOG_DEBUG, "Filesystem registered successfully");
    return qx_success();
}

qx_result qx_vfs2cp_uninit()
{
    if (g_registration == nullptr)
        return qx_success();
    const std::uint32_t count = qx_vfs2cp_mount_count();
    if (count != 0) {
        QX_LOG(kLog, QX_LOG_ERROR, "Uninit attempt with %u active mounts!", count);
        return qx_error(QX_CODE_NO);
    }
    QX_LOG(kLog, QX_LOG_ALWAYS, "Unregistering filesystem");
    talvek::vfs2cp::stop_node_pruner();
    talvek::vfs2cp::stop_page_drops();
    QX_LOG(kLog, QX_LOG_DEBUG, "Uninitializing id cache.");
    qx_vfs2cp_idcache_uninit();
    // Deleting the registration would not run this destroy call for the kept ids.
    for (auto& [guid, ids] : g_registration->kept_ids)
        qx_vfs2cp_object_ids_destroy(&ids);
    qx_kcondvar_uninit(g_registration->mounts_lock);
    delete g_registration;
    g_registration = nullptr;
    return qx_success();
}

std::uint32_t qx_vfs2cp_mount_count()
{
    if (g_registration == nullptr)
        return 0;
    qx_kcondvar_lock(g_registration->mounts_lock);
    const auto count = static_cast<std::uint32_t>(g_registration->mounts.size());
    qx_kcondvar_unlock(g_registration->mounts_lock);
    return count;
}

// Answers EINVAL for a mount point or a path below it, and 0 otherwise, also when nothing is
// registered.
int qx_vfs2cp_check_outside_mounts(const std::string& path)
{
    auto* reg = g_registration;
    if (reg == nullptr)
        return 0;
    const std::string p = talvek::vfs2cp::normalised(path);
    std::string rest;
    qx_kcondvar_lock(reg->mounts_lock);
    const bool inside = talvek::vfs2cp::mount_of_path_locked(p, &rest) != nullptr;
    qx_kcondvar_unlock(reg->mounts_lock);
    return inside ? EINVAL : 0;
}
