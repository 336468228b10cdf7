// Lookups that walk the loaded pools (by GUID, by exact name) and the path of
// a pool's definition file in the store.
#include "client_internal.h"
#include "vplib/vp_client.h"
#include "vplib/vp_definition_paths.h"
#include "vplib/vp_item_path.h"
#include "vplib/vp_text_forms.h"

#include <cstring>

using namespace talvek::vplib::client;

namespace {

// Walks the loaded pools until `matches` answers yes (1) or fails (-1); the
// end of the walk leaves `pool` null. False when a step or a test failed.
template <class Matches> bool find_pool(const char* fn, void*& pool, Matches matches)
{
    pool = nullptr;
    void* at = nullptr;
    for (;;) {
        void* previous = at;
        if (!VP::svc_GetPool(&at)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the pool after %p", previous);
            return false;
        }
        if (at == nullptr)
            return true;
        const int m = matches(at);
        if (m < 0)
            return false;
        if (m > 0) {
            pool = at;
            return true;
        }
    }
}

} // namespace

bool VP::svc_GetPoolByGUID(const QXGUID& guid, void*& pool)
{
    const bool ok = find_pool("svc_GetPoolByGUID", pool, [&](void* at) {
        QXGUID g;
        if (!VP::svc_GetPoolGUID(at, &g)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, "svc_GetPoolByGUID", "Unable to get the guid of pool %p", at);
            return -1;
        }
        return std::memcmp(&g, &guid, sizeof g) == 0 ? 1 : 0;
    });
    if (ok && pool == nullptr)
        VP_CLIENT_LOG(QX_LOG_WARNING, "svc_GetPoolByGUID", "Pool with guid %_g not found", &guid);
    return ok;
}

bool VP::svc_GetPoolByName(const wxString& name, void*& pool)
{
    const bool ok = find_pool("svc_GetPoolByName", pool, [&](void* at) {
        wxString n;
        if (!VP::svc_GetPoolName(at, n)) {
            VP_CLIENT_LOG(QX_LOG_ERROR, "svc_GetPoolByName", "Unable to get the name of pool %p", at);
            return -1;
        }
        return n == name ? 1 : 0;
    });
    if (ok && pool == nullptr)
        VP_CLIENT_LOG(QX_LOG_WARNING, "svc_GetPoolByName", "Pool with name %s not found",
                      VP::DisplayTextOfPath(name).c_str());
    return ok;
}

bool VP::svc_GetVPDPathForPool(void* pool, wxString& path)
{
    QXGUID guid;
    if (!VP::svc_GetPoolGUID(pool, &guid)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, "svc_GetVPDPathForPool", "Unable to get the GUID of the pool");
        return false;
    }
    return VP::svc_GetVPDPathForGUID(guid, path);
}

bool VP::svc_GetVPDPathForGUID(const QXGUID& guid, wxString& path)
{
    const char* fn = "svc_GetVPDPathForGUID";
    wxString store;
    if (!VP::svc_GetVPDStorePath(store)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to get the VPD store path");
        return false;
    }
    wxString text;
    if (!VP::Convert_QXGUID_To_wxString(&guid, text)) {
        VP_CLIENT_LOG(QX_LOG_ERROR, fn, "Unable to convert the guid of the pool to wxString");
        return false;
    }
    // The store writes definition files with a lower-case extension.
    path = VP::GetItemFullPath(store, text + ".vpd");
    return true;
}
