// The engine's service facts through the service RPC's proxies.
#include "qx/qx_memory.h"
#include "qx/qx_result.h"
#include "vplib/vp_client.h"
#include "vplib/vp_pool_items.h"
#include "vplib/vp_service_rpc.h"
#include "vpopt/vpopt_pool_service.h"
#include "vpopt_folder_paths.h"

namespace VP_OPT {
namespace {

// `text` by reference: read once the call that fills it has returned.
bool TakeText(qx_result result, qx_char*& text, std::string& out)
{
    // Takes the buffer before the result is looked at, so it is released on the failure return as
    // well as after the copy.
    qx_memory_ptr<qx_char> owned(text);
    if (qx_failed(result))
        return false;
    // A call that succeeds with a null text gives an empty string; on failure out keeps its old
    // content. The copy has to be made here because the buffer goes when owned leaves scope.
    out = text != nullptr ? std::string(text) : std::string();
    return true;
}

// Reads go to the vp_rpc proxies with m_context; file moves, path conversion and driver calls go
// to the VP::svc_ functions, which are not given the context. Either way the method boils the
// outcome down to a bool, and its output may be used only after true.
class ServiceOverRpc final : public PoolService {
  public:
    explicit ServiceOverRpc(qx_rpc_parameters* context) : m_context(context) {}

    bool GetPoolName(VP_POOL_HANDLE pool, std::string& name) override
    {
        qx_char* text = nullptr;
        // C++ does not fix the order in which the arguments are evaluated, so a text passed by
        // value could still be the null from the line above.
        return TakeText(vp_rpc_GetPoolName(m_context, pool, &text), text, name);
    }
    bool GetPoolMountPoint(VP_POOL_HANDLE pool, std::string& mount_point) override
    {
        qx_char* text = nullptr;
        return TakeText(vp_rpc_GetPoolMountPoint(m_context, pool, &text), text, mount_point);
    }
    bool GetPoolStrategy(VP_POOL_HANDLE pool, std::uint32_t& strategy) override
    {
        // The proxy gets the caller's own variable, unlike the text getters, which copy only after
        // success. What it holds after false is up to the proxy.
        return !qx_failed(vp_rpc_GetPoolStrategy(m_context, pool, &strategy));
    }
    bool GetPoolSecondaryStrategy(VP_POOL_HANDLE pool, std::uint32_t& strategy) override
    {
        return !qx_failed(vp_rpc_GetPoolSecondaryStrategy(m_context, pool, &strategy));
    }
    bool IsPoolConsistent(VP_POOL_HANDLE pool, bool& consistent) override
    {
        // The proxy answers through a 32-bit integer, which cannot be aimed at a bool, hence the
        // local. Nonzero counts as consistent, and consistent is left alone when the call fails.
        std::int32_t value = 0;
        if (qx_failed(vp_rpc_IsPoolConsistent(m_context, pool, &value)))
            return false;
        consistent = value != 0;
        return true;
    }
    bool GetVolumeFromPool(VP_POOL_HANDLE pool, VP_MEMBER_HANDLE& member) override
    {
        // member goes in by address, so the handle it holds on entry reaches the proxy and the
        // answer overwrites it. FakeService in the tests reads it as a cursor: null asks for the
        // first member, and null comes back after the last.
        return !qx_failed(vp_rpc_GetMemberFromPool(m_context, pool, &member));
    }
    bool GetVolumeMountPoint(VP_MEMBER_HANDLE member, std::string& mount_point) override
    {
        qx_char* text = nullptr;
        return TakeText(vp_rpc_GetMemberMountPoint(m_context, member, &text), text, mount_point);
    }
    bool GetVolumeName(VP_MEMBER_HANDLE member, std::string& name) override
    {
        qx_char* text = nullptr;
        return TakeText(vp_rpc_GetMemberName(m_context, member, &text), text, name);
    }
    bool GetVolumeType(VP_MEMBER_HANDLE member, std::uint32_t& type) override
    {
        return !qx_failed(vp_rpc_GetMemberType(m_context, member, &type));
    }
    bool GetVolumePriority(VP_MEMBER_HANDLE member, std::uint32_t& priority) override
    {
        return !qx_failed(vp_rpc_GetMemberPriority(m_context, member, &priority));
    }
    bool GetVolumeSoftLimit(VP_MEMBER_HANDLE member, std::uint32_t& percent) override
    {
        return !qx_failed(vp_rpc_GetMemberSoftLimit(m_context, member, &percent));
    }
    bool GetVolumeOptimizationLimit(VP_MEMBER_HANDLE member, std::uint32_t& percent) override
    {
        return !qx_failed(vp_rpc_GetMemberOptimizationLimit(m_context, member, &percent));
    }
    bool GetVolumeNearLineTarget(VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE& target) override
    {
        // True only says that the call succeeded. FakeService answers true with a null target, so
        // callers must test the handle too.
        return !qx_failed(vp_rpc_GetMemberNearLineTarget(m_context, member, &target));
    }
    bool GetVolumeAffinity(VP_MEMBER_HANDLE member, std::string& affinity) override
    {
        qx_char* text = nullptr;
        return TakeText(vp_rpc_GetMemberAffinity(m_context, member, &text), text, affinity);
    }
    bool GetVolumeClusterSize(VP_MEMBER_HANDLE member, std::uint32_t& bytes) override
    {
        return !qx_failed(vp_rpc_GetMemberClusterSize(m_context, member, &bytes));
    }

    // The changes go through the client API, which holds its own connection.
    bool MoveFileToAnotherVolumeInPool(const std::string& pool_path, VP_POOL_HANDLE pool,
                                       VP_MEMBER_HANDLE from, VP_MEMBER_HANDLE to, VP::CopyFileFlags flags,
                                       qx_result& result, VP::CopyProgressCallback progress,
                                       void* data) override
    {
        // The client call reports through an unsigned, so the outcome is collected here and
        // converted to qx_result afterwards.
        unsigned outcome = 0;
        bool answered = VP::svc_MoveFileToAnotherVolumeInPool(WidePath(pool_path), pool, from, to, flags,
                                                              outcome, progress, data);
        // Assigned whether or not the call succeeded, so a caller must look at the returned bool
        // as well as at result.
        result = outcome;
        return answered;
    }
    bool ConvertVirtualPathToNative(const std::string& pool_path, VP_POOL_HANDLE pool,
                                    VP_MEMBER_HANDLE member, std::string& native_path) override
    {
        wxString native;
        if (!VP::svc_ConvertVirtualPathToNative(WidePath(pool_path), pool, member, native))
            return false;
        // Reached only after a successful conversion, so a failed one leaves native_path as it
        // was.
        native_path = PathBytes(native);
        return true;
    }
    bool LockFileInDriver(const std::string& pool_path) override
    {
        return VP::svc_LockFileInDriver(WidePath(pool_path));
    }
    bool UnlockFileInDriver(const std::string& pool_path) override
    {
        return VP::svc_UnlockFileInDriver(WidePath(pool_path));
    }
    bool RevalidateFileInDriver(const std::string& pool_path, VP_POOL_HANDLE pool,
                                bool already_locked) override
    {
        return VP::svc_RevalidateFileInDriver(WidePath(pool_path), pool, already_locked);
    }

  private:
    // Borrowed: nothing here releases it, so the context must outlive the service object.
    qx_rpc_parameters* m_context;
};

} // namespace

std::unique_ptr<PoolService> MakeServiceOverRpc(qx_rpc_parameters* context)
{
    return std::make_unique<ServiceOverRpc>(context);
}

} // namespace VP_OPT
