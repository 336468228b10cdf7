// What the explorer's benches share: a pool of three tmpfs members mounted
// by the real talvekd and kova in the bench's own mount namespace (needs
// root), and a count of every service call (RPC) of the process, through
// the linker's wrap of qx_rpc_call (-Wl,--wrap). Included by one file of a
// bench program.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qx/qx_rpc.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vpui_testing/private_namespace.h"
#include "vpui_testing/real_service.h"

// Every service call of this process passes here (-Wl,--wrap).
std::atomic<long> g_calls{0};
extern "C" {
qx_result __real__Z11qx_rpc_callP17qx_rpc_params_tagjPK7qx_timejPvjPKvjjPS4_PjS7_S8_j(
    qx_rpc_parameters*, std::uint32_t, const qx_time*, std::uint32_t, void*, std::uint32_t, const void*,
    std::uint32_t, qx_memtype, void**, std::uint32_t*, void**, std::uint32_t*, qx_memtype);
qx_result __wrap__Z11qx_rpc_callP17qx_rpc_params_tagjPK7qx_timejPvjPKvjjPS4_PjS7_S8_j(
    qx_rpc_parameters* params, std::uint32_t id, const qx_time* timeout, std::uint32_t priority, void* in1,
    std::uint32_t in1_size, const void* in2, std::uint32_t in2_size, qx_memtype in2_type, void** out1,
    std::uint32_t* out1_size, void** out2, std::uint32_t* out2_size, qx_memtype out2_type)
{
    ++g_calls;
    return __real__Z11qx_rpc_callP17qx_rpc_params_tagjPK7qx_timejPvjPKvjjPS4_PjS7_S8_j(
        params, id, timeout, priority, in1, in1_size, in2, in2_size, in2_type, out1, out1_size, out2,
        out2_size, out2_type);
}
}

namespace vpui_bench {

// The files a bench makes: VPUI_BENCH_FILES, 10,000 unless set.
inline long FileCount()
{
    const char* text = std::getenv("VPUI_BENCH_FILES");
    return text != nullptr ? std::max(100L, std::atol(text)) : 10000L;
}

// Set when the worker under measure is gone.
inline std::atomic<bool> g_ended{false};

// The worker `Thread` telling the bench it ended.
template <class Thread> class Ending : public Thread {
  public:
    using Thread::Thread;
    ~Ending() override { g_ended = true; }
};

struct BenchPool {
    // `name` marks the scratch folder; `memberOptions` are the members' tmpfs options.
    BenchPool(const std::string& name, const std::string& memberOptions)
    {
        std::string scratch;
        ok = VP_UI::testing::EnterPrivateNamespace(scratch);
        std::string pattern = "/tmp/vpui-" + name + "-bench-XXXXXX";
        root = mkdtemp(pattern.data());
        ok = ok && mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64m") == 0;
        for (const char* sub : {"etc/talvek", "var/lib/talvek", "var/log", "Volumes"})
            std::filesystem::create_directories(root + "/" + sub);
        setenv("TALVEK_ROOT", root.c_str(), 1);
        for (int m = 0; m < 3; ++m) {
            const std::string path = root + "/m" + std::to_string(m + 1);
            std::filesystem::create_directories(path);
            ok = ok && mount("tmpfs", path.c_str(), "tmpfs", 0, memberOptions.c_str()) == 0;
            volumes.push_back(path);
        }
        service = std::make_unique<VP_UI::testing::RealService>(root);
        ok = ok && service->Start();
        unsigned result = 0;
        ok = ok && VP::svc_CreatePool(&pool, &result) && VP::svc_SetPoolName(pool, wxS("B"), &result) &&
             VP::svc_SetPoolAutomountPreferenceForCurrentMachine(pool, false);
        for (int m = 0; ok && m < 3; ++m) {
            void* member = nullptr;
            ok = VP::svc_AddVolumeToPool(pool, VP::PathFromBytes(volumes[m]), 1, &member, &result) &&
                 VP::svc_SetVolumePriority(member, static_cast<unsigned>(m + 1));
            members.push_back(member);
        }
        if (ok && !VP::svc_MountPool(pool, 0, &result))
            ok = qx_is_code(result, QX_CODE_POOL_IS_MOUNTED);
        ok = ok && VP::svc_GetPoolMountPoint(pool, mountPoint);
    }
    ~BenchPool()
    {
        unsigned result = 0;
        if (pool != nullptr)
            VP::svc_UnmountPool(pool, 0, &result);
        service.reset();
        for (const std::string& v : volumes)
            umount2(v.c_str(), MNT_DETACH);
        umount2(root.c_str(), MNT_DETACH);
    }

    wxString Folder(int d) const { return mountPoint + "/d" + std::to_string(d); }
    bool ok = false;
    std::string root;
    std::vector<std::string> volumes;
    std::unique_ptr<VP_UI::testing::RealService> service;
    void* pool = nullptr;
    std::vector<void*> members;
    wxString mountPoint;
};

} // namespace vpui_bench
