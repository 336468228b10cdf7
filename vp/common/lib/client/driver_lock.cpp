// The scoped locks of pool paths and the locked move of a pool item.
#include "client_internal.h"
#include "vplib/vp_client.h"
#include "vplib/vp_driver_lock.h"
#include "vplib/vp_pool_items.h"

namespace VP {

bool DriverLock::LockFile(const wxString& path)
{
    if (!svc_LockFileInDriver(path))
        return false;
    m_locked.Add(path); // a copy: a lock taken for a temporary path still goes
    return true;
}

bool DriverLock::LockTree(const wxString& poolFolder)
{
    // Locked into a list of its own: a refusal empties that list, never the
    // paths held before.
    wxArrayString taken;
    if (!svc_LockEntireDirInDriver(poolFolder, taken))
        return false;
    for (const wxString& path : taken)
        m_locked.Add(path);
    return true;
}

void DriverLock::Release()
{
    if (m_locked.empty())
        return;
    (void)svc_UnlockEntireDirInDriver(m_locked);
    m_locked.Clear();
}

bool MoveWhileLocked(const wxString& poolPath, bool package, void* pool, const char* caller,
                     const std::function<bool()>& move, const std::function<void()>& announced)
{
    DriverLock lock;
    if (!(package ? lock.LockTree(poolPath) : lock.LockFile(poolPath)))
        return false;
    if (!move())
        return true;
    for (const wxString& path : lock.Paths())
        AnnounceChanged(path, pool, caller);
    if (announced)
        announced();
    return true;
}

void AnnounceChanged(const wxString& poolPath, void* pool, const char* caller)
{
    if (!svc_RevalidateFileInDriver(poolPath, pool, true))
        VP_CLIENT_LOG(QX_LOG_WARNING, caller,
                      "Unable to make the driver revalidate its handles for file '%s'",
                      DisplayTextOfPath(poolPath).c_str());
    if (!svc_GenerateFSEventForFile(poolPath, FS_EVENT_CONTENT_CHANGED, true))
        VP_CLIENT_LOG(QX_LOG_WARNING, caller, "Unable to generate a 'content changed' event for file '%s'",
                      DisplayTextOfPath(poolPath).c_str());
}

} // namespace VP
