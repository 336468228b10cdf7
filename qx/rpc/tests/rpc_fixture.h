// Fixtures for the RPC tests: a runtime with the transport and RPC started
// in a fresh TALVEK_ROOT, a server with test stubs on 127.0.0.1, and call
// helpers that copy the outputs out and free them as a caller must.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.h"
#include "qx/qx_init.h"
#include "qx/qx_log.h"
#include "qx/qx_messaging.h"
#include "qx/qx_rpc.h"
#include "rpc_runtime.h"
#include "temp_root.h"

namespace rpc_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

using talvek::testing::net::kLoopback;
inline constexpr std::uint32_t kMport = 7;

// Function ids of the test server.
enum : std::uint32_t {
    kEcho = 1,     // first output = first input, second output = second input (type 202)
    kFail = 2,     // fails
    kGated = 3,    // waits for the gate, then echoes
    kSized = 4,    // input {u32 n1, u32 n2}: outputs of n1 and n2 bytes (second an RPC buffer)
    kBarrier = 5,  // waits until `barrier_target` calls are inside, then answers empty
    kHighest = 106 // answers empty; ids 6-105 are not in the table
};

inline qx_time ms(std::uint64_t count)
{
    qx_time t{};
    qx_time_setMilliseconds(&t, count);
    return t;
}

inline Bytes pattern(std::size_t size, std::uint8_t seed)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 11));
    return b;
}

using talvek::testing::net::free_port;

// Starts the runtime (transport and RPC) in a fresh root; stops it at the end.
class Runtime {
  public:
    bool started() const { return runtime_.started(); }

  private:
    talvek::testing::TempRoot root_;
    talvek::testing::RpcRuntime runtime_{"RPC_TEST_LOG"};
};

// What the test stubs share with the test.
struct ServerState {
    std::mutex mutex;
    std::condition_variable changed;
    bool gate_open = false;
    int gate_passes = 0; // gated calls let through while the gate is shut
    int gated_inside = 0;
    // The first byte of each echo's first input, in the order they ran.
    std::vector<std::uint8_t> echo_order;
    int barrier_target = 0;
    int barrier_inside = 0;
    int calls = 0;

    void open_gate()
    {
        std::lock_guard guard(mutex);
        gate_open = true;
        changed.notify_all();
    }
    void let_one_through()
    {
        std::lock_guard guard(mutex);
        ++gate_passes;
        changed.notify_all();
    }
    bool wait_calls(int count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return calls >= count; });
    }
    bool wait_gated_inside(int count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return gated_inside >= count; });
    }
};

inline qx_result copy_to_rpc_buffer(const void* bytes, std::uint32_t size, void** out)
{
    qx_result r = qx_rpc_memory_allocate(out, size);
    if (qx_succeeded(r) && size != 0)
        std::memcpy(*out, bytes, size);
    return r;
}

inline qx_result echo(void* input1, std::uint32_t size1, void* input2, std::uint32_t size2, void** output1,
                      std::uint32_t* output1_size, void** output2, std::uint32_t* output2_size,
                      qx_memtype* type2)
{
    if (size1 != 0) {
        qx_result r = copy_to_rpc_buffer(input1, size1, output1);
        if (qx_failed(r))
            return r;
        *output1_size = size1;
    }
    if (size2 != 0) {
        qx_result r = qx_memory_allocate_ex(QX_MEMTYPE_PROCESS, output2, size2);
        if (qx_failed(r)) {
            qx_rpc_memory_deallocate(*output1);
            return r;
        }
        std::memcpy(*output2, input2, size2);
        *output2_size = size2;
        *type2 = QX_MEMTYPE_PROCESS;
    }
    return qx_success();
}

inline qx_result stub_echo(void* context, const qx_rpc_parameters* caller, void* in1, std::uint32_t n1,
                           void* in2, std::uint32_t n2, void** out1, std::uint32_t* o1, void** out2,
                           std::uint32_t* o2, qx_memtype* t2)
{
    auto* state = static_cast<ServerState*>(context);
    {
        std::lock_guard guard(state->mutex);
        ++state->calls;
        if (n1 != 0)
            state->echo_order.push_back(*static_cast<std::uint8_t*>(in1));
        state->changed.notify_all();
    }
    // Every request this runtime makes declares the caller native.
    if (!qx_rpc_params_is_native_endian(caller) || !qx_rpc_params_is_native_utf(caller))
        return qx_error(QX_CODE_MARSHALING);
    return echo(in1, n1, in2, n2, out1, o1, out2, o2, t2);
}

inline qx_result stub_fail(void*, const qx_rpc_parameters*, void*, std::uint32_t, void*, std::uint32_t,
                           void**, std::uint32_t*, void**, std::uint32_t*, qx_memtype*)
{
    return qx_error(QX_CODE_CORRUPTED);
}

inline qx_result stub_gated(void* context, const qx_rpc_parameters*, void* in1, std::uint32_t n1, void* in2,
                            std::uint32_t n2, void** out1, std::uint32_t* o1, void** out2, std::uint32_t* o2,
                            qx_memtype* t2)
{
    auto* state = static_cast<ServerState*>(context);
    {
        std::unique_lock lock(state->mutex);
        ++state->gated_inside;
        state->changed.notify_all();
        state->changed.wait_for(lock, 60s, [&] { return state->gate_open || state->gate_passes > 0; });
        if (!state->gate_open && state->gate_passes > 0)
            --state->gate_passes;
    }
    return echo(in1, n1, in2, n2, out1, o1, out2, o2, t2);
}

inline qx_result stub_sized(void*, const qx_rpc_parameters*, void* in1, std::uint32_t n1, void*,
                            std::uint32_t, void** out1, std::uint32_t* o1, void** out2, std::uint32_t* o2,
                            qx_memtype* t2)
{
    if (n1 != 8)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint32_t sizes[2];
    std::memcpy(sizes, in1, sizeof sizes);
    Bytes first = pattern(sizes[0], 11);
    Bytes second = pattern(sizes[1], 22);
    if (sizes[0] != 0) {
        copy_to_rpc_buffer(first.data(), sizes[0], out1);
        *o1 = sizes[0];
    }
    if (sizes[1] != 0) {
        copy_to_rpc_buffer(second.data(), sizes[1], out2);
        *o2 = sizes[1];
        *t2 = 0; // an RPC buffer
    }
    return qx_success();
}

inline qx_result stub_barrier(void* context, const qx_rpc_parameters*, void*, std::uint32_t, void*,
                              std::uint32_t, void**, std::uint32_t*, void**, std::uint32_t*, qx_memtype*)
{
    auto* state = static_cast<ServerState*>(context);
    std::unique_lock lock(state->mutex);
    ++state->barrier_inside;
    state->changed.notify_all();
    bool all =
        state->changed.wait_for(lock, 20s, [&] { return state->barrier_inside >= state->barrier_target; });
    return all ? qx_success() : qx_error(QX_CODE_WAIT_TIMED_OUT);
}

inline qx_result stub_nop(void*, const qx_rpc_parameters*, void*, std::uint32_t, void*, std::uint32_t, void**,
                          std::uint32_t*, void**, std::uint32_t*, qx_memtype*)
{
    return qx_success();
}

inline const qx_rpc_stub_descriptor kStubs[] = {
    {kEcho, stub_echo},       {kFail, stub_fail},   {kGated, stub_gated}, {kSized, stub_sized},
    {kBarrier, stub_barrier}, {kHighest, stub_nop}, {0, nullptr},
};

// A server of the test stubs on 127.0.0.1:port.
class Server {
  public:
    Server(std::uint16_t port, std::uint32_t mport = kMport) : port_(port)
    {
        addresses_[0] = {qx_address_type_tcpv4, kLoopback, port};
        addresses_[1] = {qx_address_type_end, 0, 0};
        result_ = qx_rpc_server_create(addresses_, mport, &state, kStubs, &handle_);
    }
    ~Server() { stop(); }
    void stop()
    {
        if (handle_ != nullptr) {
            state.open_gate(); // no stub may keep the destroy waiting
            qx_rpc_server_destroy(handle_);
        }
        handle_ = nullptr;
    }
    qx_result result() const { return result_; }
    qx_rpc_server_handle handle() const { return handle_; }
    std::uint16_t port() const { return port_; }

    ServerState state;

  private:
    std::uint16_t port_;
    qx_messaging_address addresses_[2];
    qx_rpc_server_handle handle_ = nullptr;
    qx_result result_ = 0;
};

// A client context for 127.0.0.1:port; enables and disables its mport.
class Client {
  public:
    Client(std::uint16_t port, std::uint32_t mport = kMport) : mport_(mport)
    {
        qx_messaging_address address{qx_address_type_tcpv4, kLoopback, port};
        qx_time timeout = ms(10000);
        enabled_ = qx_succeeded(qx_rpc_enable_mport(mport));
        qx_rpc_params_create(&address, mport, 0, &params_, &timeout);
    }
    ~Client()
    {
        qx_rpc_params_destroy(params_);
        if (enabled_)
            qx_rpc_disable_mport(mport_);
    }
    qx_rpc_parameters* params() const { return params_; }

    // A call whose outputs the runtime allocates; they are copied into
    // out1/out2 (when given) and freed as a caller frees them.
    qx_result call(std::uint32_t function_id, const Bytes& in1, const Bytes& in2, Bytes* out1 = nullptr,
                   Bytes* out2 = nullptr, std::uint64_t timeout_ms = 10000)
    {
        void* input1 = nullptr;
        if (!in1.empty()) {
            qx_result r = copy_to_rpc_buffer(in1.data(), static_cast<std::uint32_t>(in1.size()), &input1);
            if (qx_failed(r))
                return r;
        }
        void* o1 = nullptr;
        std::uint32_t o1_size = 0;
        void* o2 = nullptr;
        std::uint32_t o2_size = 0;
        qx_time timeout = ms(timeout_ms);
        qx_result r =
            qx_rpc_call(params_, function_id, &timeout, 2, input1, static_cast<std::uint32_t>(in1.size()),
                        in2.empty() ? nullptr : in2.data(), static_cast<std::uint32_t>(in2.size()),
                        QX_MEMTYPE_PROCESS, out1 ? &o1 : nullptr, out1 ? &o1_size : nullptr,
                        out2 ? &o2 : nullptr, out2 ? &o2_size : nullptr, QX_MEMTYPE_PROCESS);
        qx_rpc_memory_deallocate(input1);
        if (qx_succeeded(r)) {
            if (out1 != nullptr) {
                out1->assign(static_cast<std::uint8_t*>(o1), static_cast<std::uint8_t*>(o1) + o1_size);
                qx_rpc_memory_deallocate(o1);
            }
            if (out2 != nullptr) {
                out2->assign(static_cast<std::uint8_t*>(o2), static_cast<std::uint8_t*>(o2) + o2_size);
                if (o2 != nullptr)
                    qx_memory_deallocate_ex(QX_MEMTYPE_PROCESS, o2);
            }
        }
        return r;
    }

  private:
    std::uint32_t mport_;
    bool enabled_ = false;
    qx_rpc_parameters* params_ = nullptr;
};

// A request frame as a caller puts it on the wire: the frame header, the
// RPC header and the first input.
inline Bytes request_frame(std::uint64_t sequence, std::uint32_t function_id, const Bytes& input)
{
    Bytes out(QX_MESSAGE_HEADER_SIZE + QX_RPC_HEADER_SIZE + input.size());
    const qx_message_header frame{
        kMport, 0x82, 0, 0, static_cast<std::uint32_t>(QX_RPC_HEADER_SIZE + input.size()), 0};
    qx_message_header_write(&frame, out.data());
    const qx_rpc_header header{sequence, function_id, 0};
    qx_rpc_header_write(&header, out.data() + QX_MESSAGE_HEADER_SIZE);
    std::copy(input.begin(), input.end(), out.begin() + QX_MESSAGE_HEADER_SIZE + QX_RPC_HEADER_SIZE);
    return out;
}

inline bool is_code(qx_result r, std::uint32_t code, bool failure = true)
{
    return qx_failed(r) == failure && qx_is_code(r, code);
}

// The runtime started for one test, with a server and a client on a fresh port.
class RpcTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.started());
        port_ = free_port();
    }

    Runtime runtime_;
    std::uint16_t port_ = 0;
};

} // namespace rpc_test
