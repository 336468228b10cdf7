// The records of poolable volumes, built from the service's volumes table
// and its per-volume pooled state.
#include "client_internal.h"
#include "qx/qx_net.h"
#include "vplib/vp_client.h"
#include "vplib/vp_poolable_volumes.h"
#include "vplib/vp_service_rpc.h"

#include <memory>

using namespace talvek::vplib::client;

namespace {

// A text field of a table entry, NUL-terminated within its size.
std::string field(const char* text, std::size_t size)
{
    // strnlen never looks beyond `size`, so a field filled to its last byte without a NUL is
    // copied whole: 8 bytes with no NUL give 8 characters, "ab" and a NUL give 2.
    return std::string(text, ::strnlen(text, size));
}

// A call the service never answered: its connection was refused or dropped
// (the service ended), or its time ran out.
bool unanswered(qx_result r)
{
    // Separates a lost service from one that answered with an error about a single volume: the
    // first fails the whole list, the second costs only that volume.
    return qx_is_code(r, QX_CODE_CONNECTION_REFUSED) || qx_is_code(r, QX_CODE_TCP_CONNECTION) ||
           qx_is_code(r, QX_CODE_WAIT_TIMED_OUT);
}

} // namespace

// Clears `volumes` first and appends as it goes, so after a failure it may hold the records built
// so far. Callers that must keep their old list use svc_GetPoolableVolumes.
bool VP::GetPoolableRealVolumes(std::vector<PoolableVolumeInfo>& volumes)
{
    const char* fn = "GetPoolableRealVolumes";
    volumes.clear();
    QX_VP_VOLUMES_INFO_TABLE* raw = nullptr;
    const qx_result r = vp_rpc_GetPoolableVolumes(ctx(), &raw);
    // Takes the table over before the result is tested, so every return below frees it.
    std::unique_ptr<QX_VP_VOLUMES_INFO_TABLE, qx_memory_deleter> table(raw);
    if (qx_failed(r)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the volumes in the current system Result is %_r (%_z)",
                      &r, &r);
        return false;
    }
    // Success without a table counts as no volumes: the loop is skipped and the answer is true
    // with an empty list.
    const std::uint32_t count = table ? table->count : 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const QX_VP_VOLUME_INFO& entry = table->entries[k];
        const std::string mount = field(entry.mount_path, sizeof entry.mount_path);
        std::int32_t pooled = 0;
        QXGUID volume_guid{};
        QXGUID pool_guid{};
        Owned pool_name;
        std::uint32_t owner = 0;
        const qx_result p = vp_rpc_VolumeIsAlreadyPooled(ctx(), mount.c_str(), &pooled, &volume_guid,
                                                         &pool_guid, &pool_name.p, &owner);
        // Without the service's answers the list would be short of volumes
        // that are there: it fails instead.
        if (unanswered(p)) {
            // This test has to come before the general one below, which would merely skip the
            // volume. If the second of three volumes times out, the function answers false with
            // only the first in `volumes`.
            VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                          "Unable to determine if volume %_s is already a member Result is %_r (%_z)",
                          mount.c_str(), &p, &p);
            return false;
        }
        if (qx_failed(p)) {
            VP_CLIENT_LOG(QX_LOG_WARNING, fn,
                          "Unable to determine if volume %_s is already a member, it will not be shown",
                          mount.c_str());
            // The service did answer, so the others are still worth asking: three volumes with one
            // such error give a list of two and success.
            continue;
        }
        PoolableVolumeInfo info;
        wxString name;
        // Converted before `pooled` is looked at, so a failed conversion ends the whole list even
        // for a volume that is in no pool.
        if (!VP::ConvertStringFrom_qx_char_To_wxString(pool_name.p, name)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                          "Unable to convert the parent pool's name from qx_char * to wxString");
            return false;
        }
        const std::string displayed = field(entry.displayed_name, sizeof entry.displayed_name);
        const std::string device = field(entry.device_name, sizeof entry.device_name);
        if (!VP::ConvertStringFrom_qx_char_To_wxString(mount.c_str(), info.systemName)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                          "Unable to convert the volume's system name \"%_s\" from qx_char * to wxString",
                          mount.c_str());
            return false;
        }
        if (!VP::ConvertStringFrom_qx_char_To_wxString(displayed.c_str(), info.displayedName)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                          "Unable to convert the volume's displayed name \"%_s\" from qx_char * to wxString",
                          displayed.c_str());
            return false;
        }
        if (!VP::ConvertStringFrom_qx_char_To_wxString(device.c_str(), info.deviceName)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                          "Unable to convert the volume's device name from qx_char * to wxString");
            return false;
        }
        info.signedByte = entry.unused;
        info.totalBytes = wxULongLong(entry.total_bytes);
        info.volumeType = entry.volume_type;
        info.mayBePooled = entry.may_be_pooled != 0;
        // For an unpooled volume containingPool keeps its defaults: a null handle and empty texts.
        if (pooled != 0) {
            info.alreadyPooled = true;
            // A pool of another machine is not loaded here: the handle stays null.
            VP::svc_GetPoolByGUID(pool_guid, info.containingPool.pool);
            info.containingPool.poolName = name;
            qx_char text[16] = {};
            info.containingPool.ownerAddress = wxString::FromUTF8(qx_string_from_ipv4(owner, text));
        }
        volumes.push_back(info);
    }
    return true;
}

// Builds the list in a local vector and moves it over only on success, so a failure halfway leaves
// the caller's records untouched.
bool VP::svc_GetPoolableVolumes(std::vector<PoolableVolumeInfo>& volumes)
{
    std::vector<PoolableVolumeInfo> found;
    if (!GetPoolableRealVolumes(found)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, "svc_GetPoolableVolumes", "Unable to get the poolable real volumes");
        return false;
    }
    volumes = std::move(found);
    return true;
}
