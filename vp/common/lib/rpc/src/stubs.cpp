// The server stubs: exact-size test of the request, the body, the reply.
#include <tuple>
#include <utility>

#include "qx/qx_log.h"
#include "rpc_body_reader.h"
#include "stub_support.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_rpc.h"

// Used by servers created with a null context. An operation whose entry is null is answered with
// the not-implemented code.
vp_service_bodies vp_g_service_bodies;

namespace vp_rpc {
namespace {

// For a GUID the body gets a pointer into the request tuple of run(), so it is valid only until
// run() returns.
template <class C> In<C> body_argument(Wire<C>& value)
{
    if constexpr (std::is_same_v<C, G>)
        return &value;
    else
        return value;
}

// Has to match what pack_reply() writes for the same value, because the reply buffer is allocated
// from the sum of these sizes.
template <class C> std::uint64_t reply_size(const Slot<C>& value)
{
    if constexpr (std::is_same_v<C, G>)
        return 16;
    else if constexpr (std::is_same_v<C, s>)
        return VP::GetPackedSizeOf(static_cast<const char*>(value));
    else if constexpr (std::is_same_v<C, T>)
        return VP::GetPackedSizeOf(static_cast<const QX_VP_VOLUMES_INFO_TABLE*>(value));
    else
        return VP::GetPackedSizeOf(value);
}

template <class C> char* pack_reply(char* at, const Slot<C>& value)
{
    if constexpr (std::is_same_v<C, s>)
        return VP::Pack(at, static_cast<const char*>(value));
    else if constexpr (std::is_same_v<C, T>)
        return VP::Pack(at, static_cast<const QX_VP_VOLUMES_INFO_TABLE*>(value));
    else
        return VP::Pack(at, value);
}

// Strings and tables in a reply slot are freed here once they have been packed; the other kinds
// have nothing to free.
template <class C> void release(Slot<C>& value)
{
    if constexpr (std::is_same_v<C, s> || std::is_same_v<C, T>) {
        qx_memory_deallocate(value);
        value = nullptr;
    }
}

// A body's own answer as a reply slot (GetVPDStorePath's constant string
// is never freed: no_free).
template <class A, class V> A as_slot(V value)
{
    // The const_cast only makes the answer fit the slot type; the text is read for packing and not
    // written to.
    if constexpr (std::is_pointer_v<A>)
        return const_cast<A>(value);
    else
        return value;
}

// The default arguments look up the two value lists, and the specialization below splits them into
// the packs R and P.
template <std::uint32_t Id, class Req = typename Op<Id>::Req, class Rep = typename Op<Id>::Rep>
struct StubRun;
template <std::uint32_t Id, class... R, class... P> struct StubRun<Id, Values<R...>, Values<P...>> {
    // The return value tells only whether the request was well formed and a reply could be built.
    // The body's own result travels inside the reply, so a failed body still gives success here,
    // with its code in the first 4 bytes.
    static qx_result run(void* server_context, const void* input, std::uint32_t input_size, void** output,
                         std::uint32_t* output_size)
    {
        using O = Op<Id>;
        constexpr Traits t = O::traits;
        const char* const fn = O::stub_name;

        BodyReader body(input, input_size);
        std::tuple<Wire<R>...> request{};
        std::apply([&](auto&... v) { (body.read(v), ...); }, request);
        // Both size tests come before the body is looked up, so a body never runs on partly read
        // values.
        if (!body.complete()) {
            QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_WARNING, fn, "Input buffer is too small(%u bytes)", input_size);
            return qx_error(QX_CODE_MARSHALING);
        }
        if (!body.exact()) {
            QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_WARNING, fn,
                      "Input buffer is longer than expected(%u bytes, expected %u bytes)", input_size,
                      body.used());
            return qx_error(QX_CODE_MARSHALING);
        }

        // Zeroed, so that nothing the body left unset leaves the service.
        std::tuple<Slot<P>...> reply{};
        qx_result result = qx_success();
        if constexpr ((t.flags & no_body) == 0) {
            BodyFn<Id> call = BodyOf<Id>::get(bodies_of(server_context));
            // A missing body still produces a reply: the status alone for a gated operation,
            // otherwise the status followed by zeroed values.
            if (call == nullptr) {
                result = qx_error(QX_CODE_NOT_IMPLEMENTED);
            } else {
                // Two index sequences let the request and reply tuples be expanded separately
                // within one call.
                [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>, std::index_sequence<J...>)
                {
                    if constexpr ((t.flags & value) != 0) {
                        // The body answers the reply's one value itself; a
                        // string answer is the service's own (never freed).
                        using Answer = std::tuple_element_t<0, std::tuple<Slot<P>...>>;
                        if constexpr ((t.flags & ctx) != 0)
                            std::get<0>(reply) =
                                as_slot<Answer>(call(nullptr, body_argument<R>(std::get<I>(request))...));
                        else
                            std::get<0>(reply) =
                                as_slot<Answer>(call(body_argument<R>(std::get<I>(request))...));
                    } else if constexpr ((t.flags & ctx) != 0) {
                        // Bodies with a leading context parameter get null for it, then the
                        // request values, then the addresses of the reply slots.
                        result =
                            call(nullptr, body_argument<R>(std::get<I>(request))..., &std::get<J>(reply)...);
                    } else if constexpr ((t.flags & ctx_last) != 0) {
                        // Here the null goes last and no slot addresses are passed, so the reply
                        // tuple stays zeroed.
                        result = call(body_argument<R>(std::get<I>(request))..., nullptr);
                    } else {
                        result = call(body_argument<R>(std::get<I>(request))..., &std::get<J>(reply)...);
                    }
                }
                (std::index_sequence_for<R...>{}, std::index_sequence_for<P...>{});
            }
        }

        // Has to mirror the gating in the proxy, which tests for the exact size. A gated operation
        // that returns a GUID sends 4 + 16 = 20 bytes on success and 4 on failure.
        const bool with_values = (t.flags & gated) == 0 || qx_succeeded(result);
        std::uint64_t size = (t.flags & no_result) != 0 ? 0 : 4;
        if (with_values)
            size += std::apply([](const auto&... v) { return (std::uint64_t{0} + ... + reply_size<P>(v)); },
                               reply);

        qx_result r = qx_success();
        *output = nullptr;
        *output_size = 0;
        // With neither status nor values the reply stays null with size 0, which the proxy reads
        // as an empty body.
        if (size != 0) {
            void* buffer = nullptr;
            r = allocate_reply(fn, size, &buffer);
            if (qx_succeeded(r)) {
                char* at = static_cast<char*>(buffer);
                if constexpr ((t.flags & no_result) == 0)
                    at = VP::Pack(at, static_cast<unsigned int>(result));
                if (with_values)
                    std::apply([&](const auto&... v) { ((at = pack_reply<P>(at, v)), ...); }, reply);
                *output = buffer;
                *output_size = static_cast<std::uint32_t>(size);
            }
        }
        // Runs after packing, and also when the body or the allocation failed, so strings and
        // tables are freed on those paths too. With no_free the slot may hold the service's own
        // constant string.
        if constexpr ((t.flags & no_free) == 0)
            std::apply([](auto&... v) { (release<P>(v), ...); }, reply);
        return r;
    }
};

// One per thread, so bodies running at the same time on different threads each see their own
// caller.
thread_local const qx_rpc_parameters* t_caller = nullptr;

// The caller of the body running on this thread, for as long as it runs.
class CallerScope {
  public:
    explicit CallerScope(const qx_rpc_parameters* caller) : saved_(t_caller) { t_caller = caller; }
    // Puts back the earlier value rather than null, so a nested scope on the same thread gives the
    // outer caller back.
    ~CallerScope() { t_caller = saved_; }
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

  private:
    const qx_rpc_parameters* saved_;
};

} // namespace

template <std::uint32_t Id>
qx_result Stub<Id>::run(void* server_context, const qx_rpc_parameters* caller, void* input1,
                        std::uint32_t input1_size, void*, std::uint32_t, void** output1,
                        std::uint32_t* output1_size, void**, std::uint32_t*, qx_memtype*)
{
    // Stays in force through answer_ready(), so the hook sees the same caller as the body. The
    // hook runs even when r is a failure, after the reply has been packed.
    CallerScope scope(caller);
    const qx_result r = StubRun<Id>::run(server_context, input1, input1_size, output1, output1_size);
    answer_ready(Id);
    return r;
}

} // namespace vp_rpc

// Null on a thread that is not inside a stub. The pointer is the one handed to the stub, so it
// should not be kept beyond the call.
const qx_rpc_parameters* vp_rpc_current_caller()
{
    return vp_rpc::t_caller;
}

#define VP_RPC_STUB_ROW(id, op_name, req, rep, proxy, op_traits) {id, vp_stub_##op_name},
const qx_rpc_stub_descriptor volpool_g_service_stubs[] = {VP_SERVICE_OPERATIONS(VP_RPC_STUB_ROW){0, nullptr}};
#undef VP_RPC_STUB_ROW
// The -1 leaves out the end row: 102 rows give a count of 101.
const std::uint32_t volpool_g_service_stub_count =
    static_cast<std::uint32_t>(sizeof volpool_g_service_stubs / sizeof volpool_g_service_stubs[0] - 1);
// Adding an operation to the list means raising this number as well; 102 operations would make 103
// rows.
static_assert(sizeof volpool_g_service_stubs / sizeof volpool_g_service_stubs[0] == 102,
              "101 operations and the end row");
