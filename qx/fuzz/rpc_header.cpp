// RPC headers from a peer: any 16 bytes read into values that write back to
// the same bytes, so nothing a caller sends is lost or invented on the way;
// and any header with any body sent to a live server on loopback leaves it
// serving: the next well-formed call is answered with its own data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_runtime.h"
#include "qx/qx_rpc.h"
#include "qx/qx_time.h"

using talvek::testing::fuzz_check;

namespace {

constexpr std::uint32_t kMport = 5;
constexpr std::uint32_t kEcho = 7;

qx_result echo(void*, const qx_rpc_parameters*, void* input1, std::uint32_t input1_size, void*, std::uint32_t,
               void** output1, std::uint32_t* output1_size, void**, std::uint32_t*, qx_memtype*)
{
    void* out = nullptr;
    const qx_result r = qx_rpc_memory_allocate(&out, input1_size + 1);
    if (qx_failed(r))
        return r;
    if (input1_size > 0)
        std::memcpy(out, input1, input1_size);
    *output1 = out;
    *output1_size = input1_size;
    return qx_success();
}

const qx_rpc_stub_descriptor kStubs[] = {{kEcho, echo}, {0, nullptr}};

std::uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A server with the echo stub on loopback, and a context to call it.
struct LiveServer {
    std::uint16_t port = 0;
    qx_rpc_parameters* context = nullptr;
    LiveServer()
    {
        talvek::testing::fuzz_runtime({}, [] { qx_rpc_use(); });
        port = free_port();
        const qx_messaging_address addresses[] = {{qx_address_type_tcpv4, INADDR_LOOPBACK, port},
                                                  {qx_address_type_end, 0, 0}};
        qx_rpc_server_handle server = nullptr;
        fuzz_check(qx_succeeded(qx_rpc_server_create(addresses, kMport, nullptr, kStubs, &server)));
        fuzz_check(qx_succeeded(qx_rpc_enable_mport(kMport)));
        const qx_messaging_address peer{qx_address_type_tcpv4, INADDR_LOOPBACK, port};
        fuzz_check(qx_succeeded(qx_rpc_params_create(&peer, kMport, 0, &context, nullptr)));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t at = 0; at + QX_RPC_HEADER_SIZE <= size; at += QX_RPC_HEADER_SIZE) {
        qx_rpc_header header{};
        qx_rpc_header_read(data + at, &header);
        std::uint8_t again[QX_RPC_HEADER_SIZE];
        qx_rpc_header_write(&header, again);
        fuzz_check(std::memcmp(again, data + at, sizeof again) == 0);
    }
    static LiveServer live;
    if (size >= QX_RPC_HEADER_SIZE) {
        // The bytes as one message of the server's mport: header, then body.
        void* message = nullptr;
        fuzz_check(qx_succeeded(qx_messaging_allocate(&message, size)));
        std::memcpy(message, data, size);
        // Never the echo: its reply could stand for the call's own.
        qx_rpc_header header{};
        qx_rpc_header_read(static_cast<std::uint8_t*>(message), &header);
        if (header.function_id == kEcho) {
            header.function_id = kEcho + 1;
            qx_rpc_header_write(&header, static_cast<std::uint8_t*>(message));
        }
        (void)qx_messaging_send_message_ex(INADDR_LOOPBACK, live.port, kMport, 2, QX_MEMTYPE_MESSAGING,
                                           static_cast<std::uint32_t>(size), message, QX_MEMTYPE_PROCESS, 0,
                                           nullptr, nullptr);
        qx_messaging_deallocate(message);
    }
    void* input = nullptr;
    fuzz_check(qx_succeeded(qx_rpc_memory_allocate(&input, 4)));
    std::memcpy(input, "ping", 4);
    void* output = nullptr;
    std::uint32_t output_size = 0;
    qx_time timeout{};
    qx_time_setMilliseconds(&timeout, 5000);
    const qx_result r =
        qx_rpc_call(live.context, kEcho, &timeout, 2, input, 4, nullptr, 0, QX_MEMTYPE_PROCESS, &output,
                    &output_size, nullptr, nullptr, QX_MEMTYPE_PROCESS);
    qx_rpc_memory_deallocate(input);
    fuzz_check(qx_succeeded(r) && output_size == 4 && std::memcmp(output, "ping", 4) == 0);
    qx_rpc_memory_deallocate(output);
    return 0;
}
