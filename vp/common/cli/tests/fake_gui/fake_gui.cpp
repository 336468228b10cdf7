// A stand-in for the window application's server on 127.0.0.1:port_of(8556)
// for the talvekcli tests: it answers RefreshUI with success and appends
// one line to the file named by argv[1] for each, before it answers. It
// creates argv[2] once it serves and stops on SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/paths.h"
#include "platform/stop_signals.h"
#include "qx/qx_le.h"
#include "qx/qx_memory.h"
#include "rpc_runtime.h"
#include "vplib/vp_rpc_server.h"

namespace {

const char* g_count_path = nullptr;

qx_result refresh_ui(void*, const qx_rpc_parameters*, void*, std::uint32_t, void*, std::uint32_t,
                     void** output, std::uint32_t* output_size, void**, std::uint32_t*, qx_memtype*)
{
    const int fd = open(g_count_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, "RefreshUI\n", 10);
        close(fd);
    }
    void* reply = nullptr;
    qx_result r = qx_rpc_memory_allocate(&reply, 4);
    if (qx_failed(r))
        return r;
    qx_put_le32(static_cast<std::uint8_t*>(reply), qx_success());
    *output = reply;
    *output_size = 4;
    return qx_success();
}

const qx_rpc_stub_descriptor kStubs[] = {{3, refresh_ui}, {0, nullptr}};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || !talvek::block_stop_signals())
        return 2;
    g_count_path = argv[1];
    talvek::testing::RpcRuntime runtime("FAKE_GUI_LOG");
    qx_rpc_server_handle server = nullptr;
    if (!runtime.started() ||
        qx_failed(InitRPCServer(talvek::port_of(talvek::kGuiPort), nullptr, kStubs, 0, &server)))
        return 1;
    const int ready = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (ready >= 0)
        close(ready);
    talvek::wait_for_stop_signal();
    UninitRPCServer(server);
    return 0;
}
