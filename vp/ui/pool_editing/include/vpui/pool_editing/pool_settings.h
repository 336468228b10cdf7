// The edit pool dialog's copies of what the service holds: one volume or
// member with its pool properties, and a pool's state read once when the
// dialog opens. GUI thread; the reads are synchronous service calls.
#pragma once

#include <wx/clntdata.h>
#include <wx/colour.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

#include "qx/qx_guid.h"
#include "vplib/vp_handles.h"
#include "vplib/vp_poolable_volumes.h"

namespace VP_UI {

// One volume or pool member with its pool properties.
class VolumeInfoAndProps : public wxClientData {
  public:
    VP_MEMBER_HANDLE MemberHandle = nullptr; // null: not (yet) a member of the edited pool
    QXGUID GUID{};
    wxString SystemName; // the mount path; the entry's identity; empty when not available
    wxString DisplayedName;
    wxString DeviceName;
    std::uint64_t TotalSize = 0;
    bool IsPooled = false;
    VP::ContainingPoolInfo ContainingPool;
    std::uint32_t Priority = 0;  // 1 is the first member
    std::uint32_t SoftLimit = 0; // 0: limits never set
    std::uint32_t OptimizationLimit = 0;
    wxString Affinity;
    wxColour Colour;         // the stored colour, also of a member that is not online
    wxString NearLineTarget; // SystemName of the near-line target; empty for none or absent
    std::uint32_t VolumeType = 0;
    // The stored near-line target: kept when the target is absent, so that
    // saving does not drop it.
    VP_MEMBER_HANDLE NearLineTargetMember = nullptr;
};

using VolumeList = std::vector<VolumeInfoAndProps>;

// The colour lists draw an entry in: red for a member that is not online.
wxColour ListColourOf(const VolumeInfoAndProps& entry);

// The poolable volumes of the machine as entries; false (logged) when the
// service could not list them.
bool GetPoolableVolumesToList(VolumeList& volumes);
// Displayed names in order, ignoring case.
bool CompareVolumesByName(const VolumeInfoAndProps& a, const VolumeInfoAndProps& b);

class PoolSettings {
  public:
    explicit PoolSettings(VP_POOL_HANDLE pool);

    // Reads the pool; a null pool is a new, empty, not mounted one.
    bool InitWith(VP_POOL_HANDLE pool);
    // The first entry that the member is: its index, -1 for none (a null
    // member is none), -2 when the service could not answer.
    static std::int32_t GetIndexOfVolumeInVolumeList(VP_MEMBER_HANDLE member, const VolumeList& volumes);

    VP_POOL_HANDLE Pool = nullptr;
    wxString Name;
    wxString MountLocation;
    std::uint32_t Strategy = 0;
    std::uint32_t SecondaryStrategy = 0;
    std::uint32_t Status = 2; // 1 mounted, 2 not mounted
    VolumeList Volumes;       // in the service's order
    bool Valid = false;

  private:
    bool ReadMember(VP_MEMBER_HANDLE member, const VolumeList& poolable);
};

} // namespace VP_UI
