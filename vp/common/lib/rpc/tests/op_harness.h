// Test support for the service RPC: a runtime with a server of the service's
// stubs on loopback, and per operation a fake body that records what it was
// given and answers values the test chose.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "loopback.h"
#include "qx/qx_init.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_messaging.h"
#include "rpc_runtime.h"
#include "temp_root.h"
#include "vplib/vp_rpc_marshal.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_rpc.h"

namespace rpc_harness {

using namespace vp_rpc;
using Bytes = std::vector<std::uint8_t>;
using talvek::testing::net::free_port;
using talvek::testing::net::kLoopback;

// Every operation id of the table, in order.
template <std::uint32_t... Ids> struct IdList {
};
// Each row expands to a comma and its id, so the list needs a leading element; the 0 in AllIds is
// that element.
#define VP_TEST_ID(id, op_name, req, rep, proxy, op_traits) , id
template <std::uint32_t First, std::uint32_t... Rest> using MakeIds = IdList<First, Rest...>;
using AllIds = MakeIds<0 VP_SERVICE_OPERATIONS(VP_TEST_ID)>; // 0 is dropped below
#undef VP_TEST_ID
// Matches only lists that begin with 0 and leaves that 0 out. The callable gets an
// integral_constant, so it can use decltype(id)::value as a template argument, and the comma fold
// runs the calls in table order.
template <class F, std::uint32_t... Ids> void for_each_op(IdList<0, Ids...>, F&& f)
{
    (f(std::integral_constant<std::uint32_t, Ids>{}), ...);
}
template <class F> void for_each_op(F&& f)
{
    for_each_op(AllIds{}, std::forward<F>(f));
}

// ---- Values ----
enum class Mode {
    Distinct,    // every value its own, strings with text
    NullStrings, // strings null both ways
    EmptyStrings // strings "" both ways
};

// Strings and tables live here for the length of a test.
inline std::vector<std::string>& texts()
{
    static std::vector<std::string> store;
    return store;
}
inline const char* text(std::string s)
{
    // Short strings keep their characters inside the string object, so a reallocation would leave
    // earlier c_str() results dangling. Reserving first keeps each handed-out pointer valid for up
    // to 4096 strings between two clears.
    texts().reserve(4096);
    texts().push_back(std::move(s));
    return texts().back().c_str();
}
inline std::vector<Bytes>& tables()
{
    // This vector may grow freely: moving an inner Bytes keeps its heap block, so table pointers
    // taken from data() stay valid until the store is cleared.
    static std::vector<Bytes> store;
    return store;
}

// A value of code C, its own for each (operation, position, side).
template <class C> Wire<C> sample(std::uint32_t id, unsigned position, bool reply, Mode mode)
{
    // Sixty-four seeds per operation give 32 positions with two sides each. Operation 6, position
    // 1, reply side is 384 + 2 + 1 = 387; a position of 32 or more would run into the next
    // operation's seeds.
    const std::uint64_t seed = id * 64u + position * 2u + (reply ? 1u : 0u);
    if constexpr (std::is_same_v<C, b>) {
        // The low bit of the seed is the side, so a request bool is false and a reply bool is
        // true, whatever the position.
        return (seed & 1) != 0;
    } else if constexpr (std::is_same_v<C, i>) {
        // Negative, so that a lost sign shows: seed 64 gives -1064.
        return -static_cast<std::int32_t>(1000 + seed);
    } else if constexpr (std::is_same_v<C, u>) {
        return static_cast<std::uint32_t>(0xA0000000u + seed);
    } else if constexpr (std::is_same_v<C, q>) {
        // Both halves are non-zero, so a value cut to 32 bits no longer compares equal.
        return 0x1122334400000000ull + seed;
    } else if constexpr (std::is_same_v<C, P> || std::is_same_v<C, M>) {
        // Made-up addresses, spaced 16 apart. They are only carried and compared, so nothing may
        // dereference them.
        return reinterpret_cast<Wire<C>>(static_cast<std::uintptr_t>(0x7F0000000000ull + seed * 16));
    } else if constexpr (std::is_same_v<C, G>) {
        QXGUID g;
        // Neighbouring bytes differ by 3, which makes swapped or shifted GUID bytes visible.
        for (int k = 0; k < 16; ++k)
            reinterpret_cast<std::uint8_t*>(&g)[k] = static_cast<std::uint8_t>(seed + 3 * k);
        return g;
    } else if constexpr (std::is_same_v<C, s>) {
        if (mode == Mode::NullStrings)
            return nullptr;
        if (mode == Mode::EmptyStrings)
            return text("");
        // The last character takes two bytes in UTF-8, so lengths here are counts of bytes and not
        // of characters.
        return text("text " + std::to_string(seed) + " \xC3\xA9");
    } else {
        static_assert(std::is_same_v<C, T>);
        // Gives one to three entries: seed 387 is divisible by 3 and gives 1, seed 388 gives 2.
        const std::uint32_t count = static_cast<std::uint32_t>(seed % 3 + 1);
        // The new block is zero-filled, so the bytes behind each path's NUL have a known value.
        // same() compares whole tables with memcmp and depends on that.
        tables().emplace_back(qx_vp_volume_table_size(count));
        auto* t = reinterpret_cast<QX_VP_VOLUMES_INFO_TABLE*>(tables().back().data());
        t->count = count;
        for (std::uint32_t k = 0; k < count; ++k) {
            std::snprintf(t->entries[k].mount_path, 260, "/mnt/%u", static_cast<unsigned>(seed + k));
            t->entries[k].total_bytes = seed << 20;
            t->entries[k].volume_type = 1;
            t->entries[k].may_be_pooled = 1;
        }
        return t;
    }
}

template <class C> bool same(const Wire<C>& a, const Wire<C>& b_)
{
    // C can't be deduced through Wire<C> and must be named by the caller. Null equals only null,
    // so a null string and "" count as different. For tables the counts are compared first, so
    // that one size fits both sides of the memcmp.
    if constexpr (std::is_same_v<C, G>)
        return std::memcmp(&a, &b_, 16) == 0;
    else if constexpr (std::is_same_v<C, s>)
        return (a == nullptr || b_ == nullptr) ? a == b_ : std::strcmp(a, b_) == 0;
    else if constexpr (std::is_same_v<C, T>)
        return (a == nullptr || b_ == nullptr)
                   ? a == b_
                   : a->count == b_->count && std::memcmp(a, b_, qx_vp_volume_table_size(a->count)) == 0;
    else
        return a == b_;
}

// What a body is handed for a request value, back to its wire form.
template <class C, class A> Wire<C> from_body(A argument)
{
    // A body gets a GUID by pointer, so it is read through here to get a value that same() can
    // compare.
    if constexpr (std::is_same_v<C, G>)
        return *argument;
    else if constexpr (std::is_same_v<C, b>)
        return argument != 0; // CopyFile's body takes the bool as flags
    else
        return argument;
}

// A reply value as a body hands it out (strings and tables allocated).
template <class C> Slot<C> to_body_slot(const Wire<C>& value)
{
    // Strings and tables are copied into blocks of their own, so whoever releases a body's output
    // doesn't touch the originals in texts() and tables(), which later comparisons still read.
    if constexpr (std::is_same_v<C, s>) {
        if (value == nullptr)
            return nullptr;
        void* m = nullptr;
        qx_memory_allocate(&m, std::strlen(value) + 1);
        std::memcpy(m, value, std::strlen(value) + 1);
        return static_cast<qx_char*>(m);
    } else if constexpr (std::is_same_v<C, T>) {
        QX_VP_VOLUMES_INFO_TABLE* copy = nullptr;
        qx_vp_CopyVolumeTable(&copy, value);
        return copy;
    } else {
        return value;
    }
}

// ---- Fake bodies ----
template <std::uint32_t Id, class Req = typename Op<Id>::Req, class Rep = typename Op<Id>::Rep> struct Fake;
// Everything is static because a body is a plain function pointer and can't carry an object. The
// state therefore outlives a test, while the strings and tables it points to are cleared in
// TearDown, so call reset() before each use.
template <std::uint32_t Id, class... R, class... P> struct Fake<Id, Values<R...>, Values<P...>> {
    static constexpr std::uint32_t flags = Op<Id>::traits.flags;
    static inline std::tuple<Wire<R>...> expected{};
    static inline std::tuple<Wire<P>...> answer{};
    static inline qx_result result = 0;
    static inline int calls = 0;
    static inline bool inputs_matched = false;
    static inline bool context_null = false;
    static inline bool silent = false; // the body sets no reply value

    // Fills both tuples afresh and clears what the last run recorded. Settings such as silent must
    // be made after this call, since it puts them back.
    static void reset(Mode mode, qx_result body_result)
    {
        unsigned k = 0;
        std::apply([&](auto&... v) { ((v = sample<R>(Id, k++, false, mode)), ...); }, expected);
        // Positions restart at 0, so a value's position is its tuple index. The comma fold goes
        // left to right, which keeps k++ in step, and the side bit keeps replies apart from
        // requests.
        k = 0;
        std::apply([&](auto&... v) { ((v = sample<P>(Id, k++, true, mode)), ...); }, answer);
        result = body_result;
        silent = false;
        calls = 0;
        inputs_matched = false;
        context_null = false;
    }

    template <class F> struct Body;
    // Takes the return and argument types from the function pointer type, so fn has exactly the
    // signature the body table expects. The arguments go on as one tuple that handle() can index.
    template <class Ret, class... A> struct Body<Ret (*)(A...)> {
        static Ret fn(A... a) { return handle<Ret>(std::tuple<A...>(a...)); }
    };

    template <class Ret, class Args> static Ret handle(Args args)
    {
        ++calls;
        // Arguments lie as context (if it leads), request values, then output pointers. With a
        // leading context and two request values, requests are at 1 and 2 and outputs begin at 3.
        constexpr std::size_t first = (flags & ctx) != 0 ? 1 : 0;
        // A trailing context sits right behind the request values, at index sizeof...(R). An
        // operation without a context reports true, so a test can check context_null in the same
        // way for each operation.
        if constexpr ((flags & ctx) != 0)
            context_null = std::get<0>(args) == nullptr;
        else if constexpr ((flags & ctx_last) != 0)
            context_null = std::get<sizeof...(R)>(args) == nullptr;
        else
            context_null = true;
        [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            // Stops at the first mismatch; an operation without request values counts as matched.
            inputs_matched = (same<R>(from_body<R>(std::get<first + I>(args)), std::get<I>(expected)) && ...);
        }
        (std::index_sequence_for<R...>{});
        // These bodies return their one answer directly, so neither result nor silent has an
        // effect on them.
        if constexpr ((flags & value) != 0) {
            return std::get<0>(answer);
        } else {
            [&]<std::size_t... J>(std::index_sequence<J...>)
            {
                // Outputs are written even when result is a failure, unless silent is set. That
                // lets tests tell what the stub or proxy holds back from what the body never gave.
                if constexpr ((flags & ctx_last) == 0)
                    if (!silent)
                        ((*std::get<first + sizeof...(R) + J>(args) = to_body_slot<P>(std::get<J>(answer))),
                         ...);
            }
            (std::index_sequence_for<P...>{});
            return result;
        }
    }

    static BodyFn<Id> body() { return &Body<BodyFn<Id>>::fn; }
};

// The table of fake bodies for every operation with a generic body.
inline vp_service_bodies fake_bodies()
{
    vp_service_bodies bodies;
// The enclosing function is no template, so the branch not taken must still compile for each row.
// Operations flagged own or no_body keep their default entry, and a test that needs one sets it by
// hand.
#define VP_TEST_FAKE(id, op_name, req, rep, proxy, op_traits)                                                \
    if constexpr ((Op<id>::traits.flags & (own | no_body)) == 0)                                             \
        bodies.op_name = Fake<id>::body();
    VP_SERVICE_OPERATIONS(VP_TEST_FAKE)
#undef VP_TEST_FAKE
    return bodies;
}

// ---- Runtime and server ----
class Runtime : public talvek::testing::RpcRuntime {
  public:
    Runtime() : RpcRuntime("VP_RPC_TEST_LOG") {}
};

// The service's stubs on 127.0.0.1:port with `bodies` as server context,
// and a client context for it.
class Loopback {
  public:
    explicit Loopback(vp_service_bodies* bodies,
                      const qx_rpc_stub_descriptor* stubs = volpool_g_service_stubs,
                      std::uint32_t timeout_ms = 10000)
        : port_(free_port())
    {
        // Each step runs only if the one before it succeeded, so result_ keeps the first failure.
        // Tests must check result() before they use context().
        result_ = InitRPCServer(port_, bodies, stubs, 0, &server_);
        if (qx_succeeded(result_))
            result_ = qx_rpc_enable_mport(VP_RPC_MPORT);
        // Noted before the context is created, because a failure there overwrites result_ while
        // the port still has to be disabled in the destructor.
        enabled_ = qx_succeeded(result_);
        if (qx_succeeded(result_))
            result_ = RpcCreateContext(kLoopback, port_, timeout_ms, &context_);
    }
    ~Loopback()
    {
        // Undoes the constructor in reverse: the client's context goes first, then the port, then
        // the server, each of the last two only if it was set up.
        RpcCloseContext(context_);
        if (enabled_)
            qx_rpc_disable_mport(VP_RPC_MPORT);
        if (server_ != nullptr)
            UninitRPCServer(server_);
    }
    qx_result result() const { return result_; }
    qx_rpc_parameters* context() const { return context_; }
    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_;
    qx_rpc_server_handle server_ = nullptr;
    qx_rpc_parameters* context_ = nullptr;
    bool enabled_ = false;
    qx_result result_ = 0;
};

class ServiceRpcTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // started runtime.
    void SetUp() override { ASSERT_TRUE(runtime_.started()); }
    void TearDown() override
    {
        // Runs after the test body's locals, a Loopback among them, are gone. Pointers still held
        // in a Fake's tuples dangle from here until its next reset().
        texts().clear();
        tables().clear();
    }

    // Declared before runtime_, so it is destroyed after it.
    talvek::testing::TempRoot root_;
    Runtime runtime_;
};

// The request a proxy would send for the fake's expected values.
template <std::uint32_t Id, class... R, class... P> Bytes request_bytes(Fake<Id, Values<R...>, Values<P...>>*)
{
    using F = Fake<Id>;
    // Two passes over the same tuple: the first adds up the packed sizes, the second writes into a
    // buffer of just that size. An operation without request values gives an empty buffer.
    std::uint64_t size = 0;
    std::apply([&](const auto&... v) { ((size += VP::GetPackedSizeOf(v)), ...); }, F::expected);
    Bytes out(size);
    [[maybe_unused]] char* at = reinterpret_cast<char*>(out.data());
    std::apply([&](const auto&... v) { ((at = VP::Pack(at, v)), ...); }, F::expected);
    return out;
}
template <std::uint32_t Id> Bytes request_bytes()
{
    // The typed null pointer only lets the compiler deduce the two value lists; it isn't
    // dereferenced.
    return request_bytes(static_cast<Fake<Id>*>(nullptr));
}

// Runs a stub directly; frees its reply and hands back its bytes.
template <std::uint32_t Id> qx_result run_stub(void* context, const Bytes& request, Bytes* reply = nullptr)
{
    void* input = nullptr;
    if (qx_failed(qx_rpc_memory_allocate(&input, request.size())))
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    // An empty request reaches the stub as a null pointer with size 0, and memcpy is skipped
    // because data() may be null then. The block in input is freed in either case.
    if (!request.empty())
        std::memcpy(input, request.data(), request.size());
    void* output = nullptr;
    std::uint32_t output_size = 0;
    void* output2 = nullptr;
    std::uint32_t output2_size = 0;
    qx_memtype output2_type = 0;
    // This result is the stub's own. A body's failure is found in the first four bytes of the
    // reply, while the stub itself succeeds.
    qx_result r = Stub<Id>::run(context, nullptr, request.empty() ? nullptr : input,
                                static_cast<std::uint32_t>(request.size()), nullptr, 0, &output, &output_size,
                                &output2, &output2_size, &output2_type);
    qx_rpc_memory_deallocate(input);
    // Without a successful run and an output, *reply keeps its old bytes, so clear it first if it
    // is used again.
    if (qx_succeeded(r) && reply != nullptr && output != nullptr)
        reply->assign(static_cast<std::uint8_t*>(output), static_cast<std::uint8_t*>(output) + output_size);
    qx_rpc_memory_deallocate(output);
    return r;
}

inline bool is_code(qx_result r, std::uint32_t code, bool failure = true)
{
    // Checks the failure state and the code separately, so a success that happens to carry the
    // same code doesn't pass as an error.
    return qx_failed(r) == failure && qx_is_code(r, code);
}

} // namespace rpc_harness
