// A path's network test for a wx text.
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_volume_environment.h"

qx_result vp_PathIsANetworkVolumeWx(const wxString& path)
{
    return vp_PathIsANetworkVolume(VP::BytesFromPath(path).c_str());
}
