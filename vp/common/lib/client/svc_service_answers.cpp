// Service operations with steps of their own: mounting on behalf of the
// mount helper, testing a definition file (verdicts are answers, not
// errors) and the service-dependency list.
#include "client_internal.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_rpc.h"

using namespace talvek::vplib::client;

// Each call here sends a request to the service and reshapes the reply for the program. Mounting
// takes two requests, the second using the pool handle obtained by the first. The definition test
// sorts failure codes into verdicts and real errors, and the dependency call copies a linked list
// into a map before freeing it. The return value tells success from failure, with details in the
// output parameters.
bool VP::svc_MountPoolInternal(const wxString& devicePath, const wxString& mountPoint, unsigned flags,
                               unsigned* result)
{
    const char* fn = "svc_MountPoolInternal";
    static const wxString kDev = "/dev/";
    // Checked before any request is made, because the prefix is cut off by length below.
    if (!devicePath.StartsWith(kDev)) {
        VP_CLIENT_LOG(QX_LOG_WARNING, fn, "Invalid device path '%s'",
                      VP::DisplayTextOfPath(devicePath).c_str());
        if (result != nullptr)
            *result = qx_error(QX_CODE_INVALID_ARGUMENT);
        return false;
    }
    // The texts travel as the bytes the program was given, whatever the C
    // library's locale.
    const std::string bsd = VP::BytesFromPath(devicePath.Mid(kDev.length()));
    const std::string device = VP::BytesFromPath(devicePath);
    const std::string mount = VP::BytesFromPath(mountPoint);
    VP_POOL_HANDLE pool = nullptr;
    // The lookup wants the name without its prefix, disk3 for /dev/disk3, while the mount request
    // gets the full device path.
    qx_result r = vp_rpc_GetPoolByBSDName(ctx(), bsd.c_str(), &pool);
    if (qx_failed(r)) {
        VP_CLIENT_LOG(QX_LOG_WARNING, fn, "vp_rpc_GetPoolByBSDName() failed. Result is %_r (%_z)", &r, &r);
    } else {
        r = vp_rpc_MountPoolInternal(ctx(), pool, device.c_str(), mount.c_str(), flags);
        if (qx_failed(r))
            VP_CLIENT_LOG(QX_LOG_WARNING, fn, "vp_rpc_MountPool() failed. Result is %_r (%_z)", &r, &r);
    }
    // Holds the lookup's code if that failed, otherwise the mount's.
    if (result != nullptr)
        *result = r;
    return qx_succeeded(r);
}

bool VP::svc_TestVPDForConflicts(const wxString& path, unsigned& verdict, void** sameNamePool,
                                 void** sameGuidPool, wxString& suggestedPath)
{
    const char* fn = "svc_TestVPDForConflicts";
    Text t;
    if (!t.from(path)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to convert the VPD's path from wxString to qx_char *");
        return false;
    }
    // Both pointers are read here, before the request, so neither may be null.
    VP_POOL_HANDLE same_name = pool_of(*sameNamePool);
    VP_POOL_HANDLE same_guid = pool_of(*sameGuidPool);
    Owned suggested;
    const qx_result r = vp_rpc_TestVPDForConflicts(ctx(), t.get(), &same_name, &same_guid, &suggested.p);
    if (qx_succeeded(r)) {
        verdict = qx_success(QX_CODE_GENERIC);
        *sameNamePool = same_name;
        *sameGuidPool = same_guid;
        if (!VP::ConvertStringFrom_qx_char_To_wxString(suggested.p, suggestedPath)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn,
                          "Unable to convert the suggested VPD path from qx_char * to wxString");
            return false;
        }
        return true;
    }
    // These four codes say what is wrong with the definition, so the test itself worked: the code
    // becomes the verdict and the call returns true. Any other failure means there is no verdict.
    if (qx_is_code(r, QX_CODE_INVALID_DEFINITION) || qx_is_code(r, QX_CODE_ALREADY_POOLED) ||
        qx_is_code(r, QX_CODE_POOL_NAME_EXISTS) || qx_is_code(r, QX_CODE_POOL_GUID_EXISTS)) {
        verdict = r;
        return true;
    }
    VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to test VPD %s Result is %_r (%_z)",
                  VP::DisplayTextOfPath(path).c_str(), &r, &r);
    return false;
}

bool VP::svc_GetServiceDependencies(std::map<wxString, bool>& dependencies)
{
    const char* fn = "svc_GetServiceDependencies";
    dependencies.clear();
    VP_SERVICE_DEPENDENCY head;
    // Must come before the request: the list is circular with head as its end mark, and head is
    // freed below even when the request failed.
    vp_InitServiceDependenciesList(&head);
    const qx_result r = vp_rpc_GetServiceDependencies(ctx(), &head);
    bool ok = qx_succeeded(r);
    if (!ok)
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get service dependencies list Result is %_r (%_z)", &r,
                      &r);
    // The walk ends on coming back to head, which carries no entry. After a failed request ok is
    // false and the body never runs.
    for (VP_SERVICE_DEPENDENCY* node = head.next; ok && node != &head; node = node->next) {
        if (node->name == nullptr)
            continue;
        wxString name;
        if (!VP::ConvertStringFrom_qx_char_To_wxString(node->name, name)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to convert the service name from qx_char * to wxString");
            // Emptied so that a failure never leaves a partial list. The break, rather than a
            // return, lets the list still be freed.
            dependencies.clear();
            ok = false;
            break;
        }
        // If a name occurs twice, the later node's value stays.
        dependencies[name] = node->dependent != 0;
    }
    vp_FreeServiceDependenciesList(&head);
    return ok;
}
