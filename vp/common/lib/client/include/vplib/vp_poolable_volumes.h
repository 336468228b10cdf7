// Client-side records of the volumes that may join a pool, the helpers that
// combine service calls (display name, suggested mount path, searches by
// member GUID) and the traverser that counts a folder tree.
#pragma once

#include <wx/dir.h>
#include <wx/longlong.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

#include "qx/qx_guid.h"
#include "qx/qx_types.h"

class wxThread;

namespace VP {

// The pool that already holds a volume.
struct ContainingPoolInfo {
    void* pool = nullptr;  // the loaded pool with that GUID here, or null
    wxString poolName;     // as the volume's GUID file records it
    wxString ownerAddress; // the owner machine's IPv4 address, dotted
};

// One volume that may be offered for a pool.
struct PoolableVolumeInfo {
    wxString systemName; // the mount path
    wxString displayedName;
    wxString deviceName;
    std::int32_t signedByte = 0;
    wxULongLong totalBytes = 0;
    std::uint64_t reserved = 0; // set by nobody; copied along
    std::uint32_t volumeType = 0;
    bool mayBePooled = false;
    bool alreadyPooled = false;
    ContainingPoolInfo containingPool; // filled only when alreadyPooled
};

// Every poolable volume with its pooled state; a volume whose state the
// service cannot read is left out. False when a text could not be converted,
// or when the service did not answer (it ended meanwhile): a list short of
// volumes would say they are not there.
bool GetPoolableRealVolumes(std::vector<PoolableVolumeInfo>& volumes);
// The same; `volumes` is replaced only on success.
bool svc_GetPoolableVolumes(std::vector<PoolableVolumeInfo>& volumes);

// "name(mount point)", with "not mounted" for an unmounted pool.
bool GetDisplayedNameForPool(void* pool, wxString& text);
// The pool's suggested mount path.
bool GetMountPointForPool(void* pool, wxString& path);

bool PoolContainsMemberWithGUID(void* pool, const QXGUID* psgMemberGUID);
void* GetHandleOfPoolContainingMemberWithGUID(const QXGUID* guid);
bool LoadedPoolsContainMemberWithGUID(const QXGUID* guid);

// Counts files, folders and bytes for wxDir::Traverse; stops when the
// watched thread (may be null) is asked to. Links to folders are not
// entered: a link to a parent would make the walk endless.
class FolderStatsGatherer : public wxDirTraverser {
  public:
    explicit FolderStatsGatherer(wxThread* thread) : thread_(thread) {}
    ~FolderStatsGatherer() override = default;
    wxDirTraverseResult OnFile(const wxString& path) override;
    wxDirTraverseResult OnDir(const wxString& path) override;
    wxDirTraverseResult OnOpenError(const wxString& path) override;

    qx_ui64 files = 0;
    qx_ui64 folders = 0;
    qx_ui64 bytes = 0;

  private:
    bool stop_asked() const;
    wxThread* thread_;
};

} // namespace VP
