// Member operations whose answers the API interprets: statistics (QX_CODE_FREE_SPACE_UNKNOWN
// when only the status is wanted), ownership (QX_CODE_NO means not owned) and
// the owner's details.
#include "client_internal.h"
#include "qx/qx_net.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_rpc.h"

using namespace talvek::vplib::client;

// These calls ask the service about one member and split each reply in two: the return value says
// whether the question was answered, and the output parameters carry the answer. Replies land in
// locals first, and a failed request is logged with the member's handle and the result. Some
// result codes are answers in themselves, so they are tested apart from plain failure.
bool VP::svc_GetVolumeStats(void* member, unsigned long long* total, unsigned long long* used,
                            unsigned* status)
{
    std::uint64_t t = 0;
    std::uint64_t u = 0;
    // Starts from the caller's value, so a request that never sets st writes the same status back.
    std::uint32_t st = status != nullptr ? *status : 0;
    // The proxy copies the status also for a failure QX_CODE_FREE_SPACE_UNKNOWN, so it arrives even
    // when the member's free space is unknown.
    const qx_result r = vp_rpc_GetMemberStats(ctx(), member_of(member), &t, &u, &st);
    if (status != nullptr)
        *status = st;
    if (qx_succeeded(r)) {
        if (total != nullptr)
            *total = t;
        if (used != nullptr)
            *used = u;
        return true;
    }
    // Unknown free space is a success only for a caller that passed null for both figures. Asking
    // for either one makes the same code a logged failure, with total and used left untouched.
    if (qx_is_code(r, QX_CODE_FREE_SPACE_UNKNOWN) && total == nullptr && used == nullptr)
        return true;
    VP_CLIENT_LOG(QX_LOG_ERROR, "svc_GetVolumeStats", "Unable to get stats for volume %p Result is %_r (%_z)",
                  member, &r, &r);
    return false;
}

bool VP::svc_VolumeIsOwnedByParentPool(void* member, bool& owned)
{
    const qx_result r = vp_rpc_MemberIsOwnedByParentPool(ctx(), member_of(member));
    if (qx_failed(r)) {
        VP_CLIENT_LOG(
            QX_LOG_ERROR, "svc_VolumeIsOwnedByParentPool",
            "Unable to determine if volume %p is still owned by its parent pool Result is %_r (%_z)", member,
            &r, &r);
        return false;
    }
    // Whatever passed the failure test and is not QX_CODE_NO counts as owned. After a failure,
    // owned keeps the caller's value.
    owned = !qx_is_code(r, QX_CODE_NO);
    return true;
}

bool VP::svc_GetVolumeOwnerDetails(void* member, QXGUID* guid, wxString* name, wxString* address)
{
    QXGUID g{};
    Owned owner;
    std::uint32_t ip = 0;
    const qx_result r = vp_rpc_GetMemberOwnerDetails(ctx(), member_of(member), &g, &owner.p, &ip);
    if (qx_failed(r)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, "svc_GetVolumeOwnerDetails",
                      "Unable to get details for owner of volume %p Result is %_r (%_z)", member, &r, &r);
        return false;
    }
    if (guid != nullptr)
        *guid = g;
    if (name != nullptr && !VP::ConvertStringFrom_qx_char_To_wxString(owner.p, *name)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, "svc_GetVolumeOwnerDetails",
                      "Unable to convert the owner's name from qx_char * to wxString");
        return false;
    }
    if (address != nullptr) {
        qx_char text[16] = {};
        *address = wxString::FromUTF8(qx_string_from_ipv4(ip, text));
    }
    return true;
}
