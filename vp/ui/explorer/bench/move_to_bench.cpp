// Move To of 10,000 files of 4 KiB in 100 folders, lying on two members of a
// pool mounted by the real talvekd and kova, to its third member: the
// explorer's worker (headless) against the client API's move called in a
// plain loop on the same files, taken in turns in the same run; "ratio" is
// the worker's best time over the loop's. The "calls_per_file" counters
// count the service calls (RPC) each made per file. Needs root; the members and the
// pool are mounted in the bench's own mount namespace. VPUI_BENCH_FILES
// changes the number of files.
#include <benchmark/benchmark.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "qx/qx_rpc.h"
#include "thread_count.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_items.h"
#include "vpui/move_to_thread.h"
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

namespace {

namespace fs = std::filesystem;

long FileCount()
{
    const char* text = std::getenv("VPUI_BENCH_FILES");
    return text != nullptr ? std::max(100L, std::atol(text)) : 10000L;
}

std::atomic<bool> g_ended{false};

class EndingMoveToThread : public VP_UI::MoveToThread {
  public:
    using MoveToThread::MoveToThread;
    ~EndingMoveToThread() override { g_ended = true; }
};

struct Pool {
    Pool()
    {
        std::string scratch;
        ok = VP_UI::testing::EnterPrivateNamespace(scratch);
        char pattern[] = "/tmp/vpui-move-bench-XXXXXX";
        root = mkdtemp(pattern);
        ok = ok && mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64m") == 0;
        for (const char* sub : {"etc/talvek", "var/lib/talvek", "var/log", "Volumes"})
            fs::create_directories(root + "/" + sub);
        setenv("TALVEK_ROOT", root.c_str(), 1);
        for (int m = 0; m < 3; ++m) {
            const std::string path = root + "/m" + std::to_string(m + 1);
            fs::create_directories(path);
            ok = ok && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=512m,nr_inodes=0") == 0;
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
    ~Pool()
    {
        unsigned result = 0;
        if (pool != nullptr)
            VP::svc_UnmountPool(pool, 0, &result);
        service.reset();
        for (const std::string& v : volumes)
            umount2(v.c_str(), MNT_DETACH);
        umount2(root.c_str(), MNT_DETACH);
    }

    // The files back on the first two members, half each; none on the third.
    void Reset()
    {
        for (const std::string& v : volumes)
            for (const auto& entry : fs::directory_iterator(v))
                fs::remove_all(entry.path());
        const std::string content(4096, 'x');
        const long per = FileCount() / 100;
        for (int d = 0; d < 100; ++d) {
            const std::string folder = volumes[d % 2] + "/d" + std::to_string(d);
            fs::create_directories(folder);
            for (long f = 0; f < per; ++f)
                std::ofstream(folder + "/f" + std::to_string(f), std::ios::binary) << content;
        }
        // The pool looks at its members again.
        for (int d = 0; d < 100; ++d)
            VP::svc_RevalidateFileInDriver(Folder(d), pool, false);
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

Pool& ThePool()
{
    static wxInitializer wx;
    static Pool pool;
    return pool;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The client API's move called in a plain loop on every file; its seconds,
// or a negative figure when a move failed.
double PlainServiceMoveLoop(Pool& pool, long& calls)
{
    const long per = FileCount() / 100;
    const long before = g_calls.load();
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int d = 0; d < 100; ++d)
        for (long f = 0; f < per; ++f) {
            unsigned result = 0;
            ok = VP::svc_MoveFileToAnotherVolumeInPool(
                     pool.Folder(d) + "/f" + std::to_string(f), pool.pool, pool.members[d % 2],
                     pool.members[2], VP::COPY_FILE_OVERWRITE | VP::COPY_FILE_KEEP_ATTRIBUTES, result,
                     nullptr, nullptr) &&
                 ok;
        }
    const double seconds = Seconds(start);
    calls = g_calls.load() - before;
    return ok ? seconds : -1;
}

// The explorer's worker moving the 100 folders; its seconds, or a negative
// figure when it did not run or left the files where they were.
double MoveToWorker(Pool& pool, long& calls)
{
    wxArrayString selected;
    for (int d = 0; d < 100; ++d)
        selected.Add(pool.Folder(d));
    g_ended = false;
    auto* worker = new EndingMoveToThread(selected, pool.members[2], pool.pool,
                                          {pool.members.begin(), pool.members.end()});
    const long before = g_calls.load();
    const auto start = std::chrono::steady_clock::now();
    if (worker->Create() != wxTHREAD_NO_ERROR || worker->Run() != wxTHREAD_NO_ERROR)
        return -1;
    while (!g_ended.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = Seconds(start);
    calls = g_calls.load() - before;
    if (fs::exists(pool.volumes[0] + "/d0/f0") || !fs::exists(pool.volumes[2] + "/d0/f0"))
        return -1;
    return seconds;
}

// Both in turns, so that a change in the machine's load between them does
// not count as a difference; the best time of each and their ratio.
void BM_MoveTo(benchmark::State& state)
{
    Pool& pool = ThePool();
    if (!pool.ok) {
        state.SkipWithError("the pool could not be mounted (root, talvekd and kova needed)");
        return;
    }
    // The workers leave wx's exit path before the next run or the end.
    std::thread([] {}).join();
    const std::size_t threads = talvek::testing::ThreadCount();
    double plain = 1e300, worker = 1e300;
    long plainCalls = 0, workerCalls = 0;
    for (auto _ : state) {
        pool.Reset();
        const double p = PlainServiceMoveLoop(pool, plainCalls);
        pool.Reset();
        const double w = MoveToWorker(pool, workerCalls);
        if (p < 0 || w < 0 || !talvek::testing::WaitUntilThreadsAtMost(threads)) {
            state.SkipWithError("a move failed or the worker did not run to its end");
            return;
        }
        plain = std::min(plain, p);
        worker = std::min(worker, w);
    }
    const double files = static_cast<double>(FileCount() / 100 * 100);
    state.counters["plain_s"] = plain;
    state.counters["worker_s"] = worker;
    state.counters["ratio"] = worker / plain;
    state.counters["plain_calls_per_file"] = static_cast<double>(plainCalls) / files;
    state.counters["worker_calls_per_file"] = static_cast<double>(workerCalls) / files;
}

BENCHMARK(BM_MoveTo)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

} // namespace
