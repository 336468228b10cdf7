// Kernel-call requests: any bytes sent to a real call node (record, block,
// anything after) are answered or dropped by the server, which never reads
// or writes outside what arrived. The stubs echo, change and grow nothing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_runtime.h"
#include "platform/paths.h"
#include "qx/qx_lpc_server.h"

namespace {

// Touches every byte of the block, so ASan sees any wrong size.
qx_result touch_block(void*, std::uint32_t, std::uint64_t size, void* block)
{
    auto* bytes = static_cast<std::uint8_t*>(block);
    for (std::uint64_t i = 0; i < size; ++i)
        bytes[i] ^= 0x5A;
    return qx_success(size & 0xFF);
}

const std::string& node()
{
    static const std::string path = [] {
        talvek::testing::fuzz_runtime({"run/talvek"}, [] { qx_thread_use(); });
        static const qx_lpc_stub_descriptor rows[] = {
            {1, 1, touch_block, nullptr},
            {2, 0, touch_block, nullptr},
        };
        talvek::testing::fuzz_check(qx_succeeded(qx_lpc_server_start_ex("fuzz", 2, rows)));
        static const int stop = std::atexit([] { qx_lpc_server_stop(); });
        (void)stop;
        return talvek::path_of(talvek::PathKind::Run, "talvek_fuzz.lpc");
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = node();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        std::uint8_t scratch[4096];
        while (recv(fd, scratch, sizeof scratch, 0) > 0) {
        }
    }
    close(fd);
    return 0;
}
