// Mounting and dismounting pools through the service. Every mount asks the
// service to refuse a pool with a missing member; every dismount is plain.
#include "cli_mount_commands.h"

#include "cli_output.h"
#include "cli_pools.h"
#include "qx/qx_log.h"
#include "qx/qx_result.h"
#include "vplib/vp_client.h"

namespace VP_CLI {

namespace {

constexpr unsigned kUnmountFlags = 0;

// Finds the pool named `name` and hands it with `flags` to `call` (a mount
// or an unmount); a refusal is logged with `failure`, a success refreshes
// the window application.
bool AskForPool(const wxString& name, bool (*call)(void*, unsigned, unsigned*), unsigned flags,
                const char* failure, unsigned& result)
{
    void* pool = nullptr;
    if (!FindPoolByName(name, pool, result))
        return false;
    BeginChanges();
    if (!call(pool, flags, &result)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, failure, utf8(name).c_str());
        // The service ended during the call: its reason line says so.
        (void)ServiceLoss();
        return false;
    }
    RefreshUI();
    return true;
}

} // namespace

bool MountPool(const wxString& name, unsigned& result)
{
    return AskForPool(name, VP::svc_MountPool, VP_MOUNT_REFUSE_SOME_MISSING, "Unable to mount pool \"%s\"",
                      result);
}

bool DismountPool(const wxString& name, unsigned& result)
{
    return AskForPool(name, VP::svc_UnmountPool, kUnmountFlags, "Unable to dismount pool \"%s\"", result);
}

bool MountAllPools(unsigned& result, unsigned& count)
{
    result = qx_success();
    count = 0;
    const bool walked = ForEachPool([&](void* pool) {
        unsigned r = qx_error(QX_CODE_UNEXPECTED);
        BeginChanges();
        if (VP::svc_MountPool(pool, VP_MOUNT_REFUSE_SOME_MISSING, &r))
            ++count;
        else if (!qx_is_code(r, QX_CODE_NOT_ONLINE) && !qx_is_code(r, QX_CODE_POOL_IS_MOUNTED))
            result = r;
    });
    if (!walked) {
        result = qx_error(QX_CODE_UNEXPECTED);
        (void)ServiceLoss();
    }
    RefreshUI();
    return walked;
}

bool DismountAllPools(unsigned& result, unsigned& count)
{
    result = qx_success();
    count = 0;
    bool answer = true;
    const bool walked = ForEachPool([&](void* pool) {
        unsigned r = qx_error(QX_CODE_UNEXPECTED);
        BeginChanges();
        if (VP::svc_UnmountPool(pool, kUnmountFlags, &r)) {
            ++count;
        } else if (!qx_is_code(r, QX_CODE_POOL_NOT_MOUNTED)) {
            result = r;
            answer = false;
        }
    });
    if (!walked)
        result = qx_error(QX_CODE_UNEXPECTED);
    if (!walked || !answer)
        (void)ServiceLoss();
    RefreshUI();
    return walked && answer;
}

} // namespace VP_CLI
