// Removing every pool and every file of the product (uninstall).
#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_pool_lifecycle.h"

namespace {

std::atomic<talvek::service::PoolUnmount> g_unmount{nullptr};

qx_result unmount_pool(void* context, VP_POOL_HANDLE pool)
{
    return talvek::service::pool_unmount(context, pool, 0);
}

bool g_tree_complete = true; // only touched inside delete_tree's walk
std::atomic_flag g_tree_walk = ATOMIC_FLAG_INIT;

int delete_entry(const char* path, const struct stat*, int kind, struct FTW* where)
{
    if (where->level == 0)
        return 0; // the top folder goes last, by the caller
    int failed = 0;
    switch (kind) {
    case FTW_DP:
        failed = ::rmdir(path);
        break;
    case FTW_D:   // not reached with FTW_DEPTH
    case FTW_DNR: // unreadable: skipped
        failed = -1;
        errno = EACCES;
        break;
    default: // files, links (never followed) and broken links
        failed = ::unlink(path);
        break;
    }
    if (failed != 0) {
        const int error = errno;
        // A folder left because it holds an undeletable entry or another
        // file system is not reported twice.
        if (!(kind == FTW_DP && (error == ENOTEMPTY || error == EBUSY)))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to delete \"%s\", errno = %d", path, error);
        g_tree_complete = false;
    }
    return 0;
}

// The path of an allocated or wx string, empty when there is none.
std::string text_of(const wxString& s)
{
    return std::string(s.utf8_str().data());
}
std::string take(qx_char* raw)
{
    qx_memory_ptr<qx_char> owned(raw);
    return owned ? std::string(owned.get()) : std::string();
}

void delete_file(const std::string& path, const char* message, qx_result* result)
{
    if (path.empty())
        return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, message, path.c_str(), error);
        *result = qx_errno_failure(error);
    }
}

// A folder that holds nothing at all.
bool folder_is_empty(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return false;
    bool empty = true;
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    ::closedir(dir);
    return empty;
}

} // namespace

namespace talvek::service {

void set_pool_unmount(PoolUnmount unmount)
{
    g_unmount.store(unmount);
}

qx_result pool_unmount(void* context, VP_POOL_HANDLE pool, std::uint32_t flags)
{
    const PoolUnmount unmount = g_unmount.load();
    if (unmount == nullptr)
        return qx_error(QX_CODE_POOL_NOT_MOUNTED);
    return unmount(context, pool, flags);
}

bool delete_tree(const char* folder)
{
    struct stat top {};
    if (::lstat(folder, &top) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(top.st_mode))
        return false; // a link in place of the folder is not followed
    while (g_tree_walk.test_and_set(std::memory_order_acquire)) {
    } // nftw has no user pointer: one walk at a time
    g_tree_complete = true;
    const int walked = ::nftw(folder, delete_entry, 16, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
    bool complete = g_tree_complete && walked == 0;
    g_tree_walk.clear(std::memory_order_release);
    if (::rmdir(folder) != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to delete \"%s\", errno = %d", folder, errno);
        complete = false;
    }
    return complete;
}

} // namespace talvek::service

qx_result vp_hlp_RemovePoolDefinitions(void* context)
{
    // The GUIDs are taken under the store's lock; each pool is then found
    // again and unmounted without it, since unmounting waits for share
    // polling and the busy list, which take the store's lock themselves.
    std::vector<QXGUID> guids;
    vpd_AcquireVPDefLock();
    VP_POOL_HANDLE pool = nullptr;
    while (qx_succeeded(vpd_GetPool(&pool)) && pool != nullptr) {
        QXGUID guid{};
        if (qx_succeeded(vpd_GetPoolGUID(pool, &guid)))
            guids.push_back(guid);
    }
    vpd_ReleaseVPDefLock();

    qx_result result = qx_success();
    for (const QXGUID& guid : guids) {
        pool = nullptr;
        vpd_AcquireVPDefLock();
        for (VP_POOL_HANDLE p = nullptr; qx_succeeded(vpd_GetPool(&p)) && p != nullptr;) {
            QXGUID g{};
            if (qx_succeeded(vpd_GetPoolGUID(p, &g)) &&
                std::memcmp(g.bytes, guid.bytes, sizeof g.bytes) == 0) {
                pool = p;
                break;
            }
        }
        vpd_ReleaseVPDefLock();
        if (pool == nullptr)
            continue; // removed meanwhile
        const qx_result unmounted = unmount_pool(context, pool);
        if (qx_failed(unmounted) && !qx_is_code(unmounted, QX_CODE_POOL_NOT_MOUNTED)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to unmount pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &unmounted, &unmounted);
            result = unmounted;
            continue;
        }
        const qx_result removed = vp_impl_RemovePool(context, &pool);
        if (qx_failed(removed)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to remove pool %p Result is %_r (%_z)",
                   static_cast<void*>(pool), &removed, &removed);
            result = removed;
        }
    }
    return result;
}

qx_result vp_impl_RemoveTalvekFiles(void* context)
{
    qx_result result = qx_success();
    delete_file(take(VP::GetExplorerPositionFilePath()),
                "Unable to delete the explorer position file(%s), errno = %d", &result);
    const qx_result pools = vp_hlp_RemovePoolDefinitions(context);
    if (qx_failed(pools)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to remove pool definitions Result is %_r (%_z)",
               &pools, &pools);
        result = pools;
    }
    delete_file(take(VP::GetPathOfPendingPoolInfoRemovalMembersFile()),
                "Unable to delete the pending removal file(%s), errno = %d", &result);
    for (const std::string& reports :
         {take(VP::GetAmbiguityReportsDirPath()), take(VP::GetOptimizationReportsDirPath())})
        if (!reports.empty())
            (void)talvek::service::delete_tree(reports.c_str());

    const std::string product = text_of(VP::GetProductConfigDir());
    if (product.empty()) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get Talvek's global config dir");
        result = qx_error(QX_CODE_UNEXPECTED);
    } else if (product != "/etc" && product != "/") {
        (void)talvek::service::delete_tree(product.c_str());
    }
    const std::string vendor = text_of(VP::GetVendorConfigDir());
    if (vendor.empty()) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to get the vendor config dir");
        result = qx_error(QX_CODE_UNEXPECTED);
    } else if (vendor != "/etc" && vendor != "/" && folder_is_empty(vendor)) {
        (void)::rmdir(vendor.c_str());
    }
    return result;
}
