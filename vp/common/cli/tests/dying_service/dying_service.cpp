// A stand-in for the service on 127.0.0.1:port_of(8555) for the talvekcli
// tests that ends in the middle of a command, as a service killed there: it
// plays the pool "Media" and one volume mounted at argv[3], and when the
// operation named by argv[2] is called it ends at once (_exit), with the
// call unanswered. It creates argv[1] once it serves and stops on SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/paths.h"
#include "platform/stop_signals.h"
#include "qx/qx_memory.h"
#include "rpc_runtime.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_service_rpc.h"

namespace {

std::string g_dies_at;
std::string g_volume;
const auto kMedia = reinterpret_cast<VP_POOL_HANDLE>(16);

// Called by every body first: the service ends when the command reaches `operation`.
void reached(const char* operation)
{
    if (g_dies_at == operation)
        _exit(0);
}

qx_char* copy(const std::string& text)
{
    void* out = nullptr;
    if (qx_failed(qx_memory_allocate(&out, text.size() + 1)))
        return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<qx_char*>(out);
}

qx_result get_pool(VP_POOL_HANDLE previous, VP_POOL_HANDLE* next)
{
    reached("GetPool");
    *next = previous == nullptr ? kMedia : nullptr;
    return qx_success();
}

qx_result pool_name(VP_POOL_HANDLE, qx_char** out)
{
    reached("GetPoolName");
    *out = copy("Media");
    return *out != nullptr ? qx_success() : qx_error(QX_CODE_OUT_OF_MEMORY);
}

qx_result pool_strategy(VP_POOL_HANDLE, std::uint32_t* strategy)
{
    reached("GetPoolStrategy");
    *strategy = VP_POOL_STRATEGY_HARMONIZE;
    return qx_success();
}

qx_result poolable_volumes(void*, QX_VP_VOLUMES_INFO_TABLE** out)
{
    reached("GetPoolableVolumes");
    qx_result r = qx_vp_AllocateVolumeTable(out, 1);
    if (qx_failed(r))
        return r;
    QX_VP_VOLUME_INFO& volume = (*out)->entries[0];
    std::strncpy(volume.mount_path, g_volume.c_str(), sizeof volume.mount_path - 1);
    std::strncpy(volume.displayed_name, "V", sizeof volume.displayed_name - 1);
    volume.volume_type = VP_MEMBER_TYPE_LOCAL;
    volume.may_be_pooled = 1;
    return qx_success();
}

qx_result volume_is_pooled(void*, const qx_char*, std::int32_t* pooled, QXGUID*, QXGUID*, qx_char** pool,
                           std::uint32_t*)
{
    reached("VolumeIsAlreadyPooled");
    *pooled = 0;
    *pool = nullptr;
    return qx_success();
}

qx_result create_pool(VP_POOL_HANDLE* pool)
{
    reached("CreatePool");
    *pool = kMedia;
    return qx_success();
}

qx_result mount_pool(void*, VP_POOL_HANDLE, std::uint32_t)
{
    reached("MountPool");
    return qx_success();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || !talvek::block_stop_signals())
        return 2;
    g_dies_at = argv[2];
    g_volume = argv[3];
    talvek::testing::RpcRuntime runtime("DYING_SERVICE_LOG");
    static vp_service_bodies bodies{};
    bodies.GetPool = get_pool;
    bodies.GetPoolName = pool_name;
    bodies.GetPoolStrategy = pool_strategy;
    bodies.GetPoolableVolumes = poolable_volumes;
    bodies.VolumeIsAlreadyPooled = volume_is_pooled;
    bodies.CreatePool = create_pool;
    bodies.MountPool = mount_pool;
    qx_rpc_server_handle server = nullptr;
    if (!runtime.started() || qx_failed(InitRPCServer(talvek::port_of(talvek::kServicePort), &bodies,
                                                      volpool_g_service_stubs, 0, &server)))
        return 1;
    if (const int ready = ::creat(argv[1], 0644); ready >= 0)
        ::close(ready);
    talvek::wait_for_stop_signal();
    UninitRPCServer(server);
    return 0;
}
