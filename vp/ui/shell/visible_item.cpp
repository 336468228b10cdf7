// Which members hold an item of a mounted pool, and whose copy the pool shows.
#include <sys/stat.h>

#include <wx/filename.h>

#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_items.h"
#include "vplib/vp_settings.h"
#include "vplib/vp_store.h"
#include "vpui/item_helpers.h"

namespace VP_UI {
namespace {

bool is_folder(const wxString& path)
{
    struct stat st;
    return !VP::LinkExists(path) && ::stat(VP::BytesFromPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The candidate with the smallest priority number; the earlier one on a tie.
bool by_priority(const std::vector<void*>& candidates, void*& answer)
{
    unsigned best = 0;
    if (!VP::svc_GetVolumePriority(candidates.front(), best)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the priority of the first of the volumes");
        return false;
    }
    answer = candidates.front();
    for (std::size_t k = 1; k < candidates.size(); ++k) {
        unsigned priority = 0;
        if (!VP::svc_GetVolumePriority(candidates[k], priority)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the priority of the current volume");
            return false;
        }
        if (priority < best) {
            best = priority;
            answer = candidates[k];
        }
    }
    return true;
}

// The candidate whose copy was modified last; the earlier one on a tie.
bool by_modification_time(void* pool, const wxString& poolPath, const std::vector<void*>& candidates,
                          void*& answer)
{
    const std::string path = VP::DisplayTextOfPath(poolPath);
    wxDateTime latest;
    if (!GetModificationTimeOfFileOnVolume(poolPath, pool, candidates.front(), latest)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
               "Unable to get the modification time of file \"%s\" on volume %p", path.c_str(),
               candidates.front());
        return false;
    }
    answer = candidates.front();
    for (std::size_t k = 1; k < candidates.size(); ++k) {
        wxDateTime time;
        if (!GetModificationTimeOfFileOnVolume(poolPath, pool, candidates[k], time)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                   "Unable to get the modification time of \"%s\" on volume %p", path.c_str(), candidates[k]);
            return false;
        }
        if (time.IsLaterThan(latest)) {
            latest = time;
            answer = candidates[k];
        }
    }
    return true;
}

} // namespace

bool GetModificationTimeOfFileOnVolume(const wxString& poolPath, void* pool, void* member, wxDateTime& time)
{
    wxString native;
    if (!VP::svc_ConvertVirtualPathToNative(poolPath, pool, member, native)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the native path for item %s",
               VP::DisplayTextOfPath(poolPath).c_str());
        return false;
    }
    const wxFileName file(native);
    if (!file.IsOk()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create a wxFileName object for file \"%s\"",
               VP::DisplayTextOfPath(native).c_str());
        return false;
    }
    time = file.GetModificationTime();
    if (!time.IsValid()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the modification time of file \"%s\"",
               VP::DisplayTextOfPath(native).c_str());
        return false;
    }
    return true;
}

bool GetVolumesForItemInPoolOrder(void* pool, const wxString& poolPath, std::vector<void*>& members)
{
    members.clear();
    void* member = nullptr;
    for (;;) {
        if (!VP::svc_GetVolumeFromPool(pool, &member)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volumes from pool %p", pool);
            return false;
        }
        if (member == nullptr)
            return true;
        wxString mount;
        if (!VP::svc_GetVolumeMountPoint(member, mount)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get volume %p mount point", member);
            return false;
        }
        if (mount.empty())
            continue; // not mounted
        bool present = false;
        if (!VP::svc_IsItemOnVolume(member, poolPath, present, nullptr, pool)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to determine if item \"%s\" is on volume %p",
                   VP::DisplayTextOfPath(poolPath).c_str(), member);
            return false;
        }
        if (present)
            members.push_back(member);
    }
}

bool GetVolumesForItem(void* pool, const wxString& poolPath, std::set<void*>& members)
{
    members.clear();
    std::vector<void*> in_order;
    if (!GetVolumesForItemInPoolOrder(pool, poolPath, in_order))
        return false;
    members.insert(in_order.begin(), in_order.end());
    return true;
}

bool GetVolumeOfVisibleAmbiguousItem(void* pool, const wxString& poolPath, void*& member)
{
    const std::string path = VP::DisplayTextOfPath(poolPath);
    std::vector<void*> candidates;
    if (!GetVolumesForItemInPoolOrder(pool, poolPath, candidates)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the volumes on which item \"%s\" is located",
               path.c_str());
        return false;
    }
    if (candidates.empty()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find file \"%s\" on any member of pool %p",
               path.c_str(), pool);
        return false;
    }
    if (candidates.size() == 1) {
        member = candidates.front();
        return true;
    }
    if (is_folder(poolPath))
        return by_priority(candidates, member);
    const std::uint32_t rule = VP::GetAmbiguityResolutionSetting();
    if (rule == VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED)
        return by_modification_time(pool, poolPath, candidates, member);
    if (rule == VP_AMBIGUITY_RESOLUTION_SHOW_FIRST)
        return by_priority(candidates, member);
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect ambiguity resolution: %lu",
           static_cast<unsigned long>(rule));
    return false;
}

} // namespace VP_UI
