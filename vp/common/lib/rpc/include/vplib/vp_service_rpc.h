// The service RPC's proxies (vp_rpc_*), stubs (vp_stub_*), stub table and
// the seam to the service bodies, all made from the operations table
// (vp_service_operations.h).
//
// Proxy: vp_rpc_<Name>(context, request values in wire order, one pointer per
// reply value). Strings go in as qx_char pointers and come back as copies the
// caller frees with qx_memory_deallocate (null for a null string); GUIDs go
// in by pointer; the volumes table comes back as a copy. Outputs are stored
// only when the reply's result is not negative. Hand-shaped proxies: see the
// declarations at the end.
//
// Stub: the runtime's qx_rpc_stub. Its server context is the table of bodies
// it calls (null: vp_g_service_bodies); a body left null answers QX_CODE_NOT_IMPLEMENTED.
#pragma once

#include <cstdint>
#include <type_traits>

#include "qx/qx_guid.h"
#include "qx/qx_rpc.h"
#include "qx/qx_types.h"
#include "vplib/vp_handles.h"
#include "vplib/vp_service_dependency.h"
#include "vplib/vp_service_operations.h"
#include "vplib/vp_volumes_table.h"

namespace vp_rpc {

// ---- Value codes ----
namespace wire {
struct b;
struct i;
struct u;
struct q;
struct P;
struct M;
struct G;
struct s;
struct T;
} // namespace wire

template <class... V> struct Values {
    static constexpr unsigned count = sizeof...(V);
};

// Per code: In, a request value as proxy and body take it; Wire, a value as
// read in place from a body; Slot, a reply value as the body produces it and
// the proxy's caller receives it.
template <class C> struct Code;
template <class V> struct PlainCode {
    using In = V;
    using Wire = V;
    using Slot = V;
};
template <> struct Code<wire::b> : PlainCode<bool> {
};
template <> struct Code<wire::i> : PlainCode<std::int32_t> {
};
template <> struct Code<wire::u> : PlainCode<std::uint32_t> {
};
template <> struct Code<wire::q> : PlainCode<std::uint64_t> {
};
template <> struct Code<wire::P> : PlainCode<VP_POOL_HANDLE> {
};
template <> struct Code<wire::M> : PlainCode<VP_MEMBER_HANDLE> {
};
template <> struct Code<wire::G> {
    using In = const QXGUID*;
    using Wire = QXGUID;
    using Slot = QXGUID;
};
template <> struct Code<wire::s> {
    using In = const qx_char*;
    using Wire = const qx_char*;
    using Slot = qx_char*;
};
template <> struct Code<wire::T> {
    using In = const QX_VP_VOLUMES_INFO_TABLE*;
    using Wire = const QX_VP_VOLUMES_INFO_TABLE*;
    using Slot = QX_VP_VOLUMES_INFO_TABLE*;
};
template <class C> using In = typename Code<C>::In;
template <class C> using Wire = typename Code<C>::Wire;
template <class C> using Slot = typename Code<C>::Slot;

// ---- Traits ----
enum : std::uint32_t {
    ctx = 1u << 0,
    ctx_last = 1u << 1,
    value = 1u << 2,
    no_result = 1u << 3,
    gated = 1u << 4,
    own = 1u << 5,
    no_body = 1u << 6,
    no_free = 1u << 7,
    status_kept = 1u << 8,
    name_first = 1u << 9,
};
struct Traits {
    std::uint32_t flags = 0;
    std::uint32_t required_in = 0;  // bit k: request value k must not be null
    std::uint32_t optional_out = 0; // bit k: reply value k may be a null pointer
};
constexpr Traits tr(std::uint32_t flags = 0, std::uint32_t required_in = 0, std::uint32_t optional_out = 0)
{
    return Traits{flags, required_in, optional_out};
}
template <class... K> constexpr std::uint32_t in(K... k)
{
    return ((1u << k) | ... | 0u);
}
template <class... K> constexpr std::uint32_t opt(K... k)
{
    return ((1u << k) | ... | 0u);
}

// ---- One operation ----
template <std::uint32_t Id> struct Op; // defined for every id of the table

using namespace wire;
#define VP_RPC_VALUES(...) Values<__VA_ARGS__>
#define VP_RPC_OP(id, op_name, req, rep, proxy, op_traits)                                                   \
    template <> struct Op<id> {                                                                              \
        using Req = VP_RPC_VALUES req;                                                                       \
        using Rep = VP_RPC_VALUES rep;                                                                       \
        static constexpr Traits traits = op_traits;                                                          \
        static constexpr const char* name = #op_name;                                                        \
        static constexpr const char* proxy_name = "vp_rpc_" #op_name;                                        \
        static constexpr const char* stub_name = "vp_stub_" #op_name;                                        \
    };
VP_SERVICE_OPERATIONS(VP_RPC_OP)
#undef VP_RPC_OP
#undef VP_RPC_VALUES

// ---- Body types ----
// What a body that answers its reply value itself returns.
template <class... V> struct ValueOf {
    using type = std::int32_t;
};
template <> struct ValueOf<s> {
    using type = const qx_char*;
};
// A bool reaches the service's setting bodies as an i32 (0 or 1).
template <class C> using BodyIn = std::conditional_t<std::is_same_v<C, b>, std::int32_t, In<C>>;
template <std::uint32_t Id, class Req = typename Op<Id>::Req, class Rep = typename Op<Id>::Rep>
struct BodyType;
template <std::uint32_t Id, class... R, class... P> struct BodyType<Id, Values<R...>, Values<P...>> {
    static constexpr std::uint32_t f = Op<Id>::traits.flags;
    using Value = typename ValueOf<P...>::type;
    using type = std::conditional_t<
        (f & value) != 0,
        std::conditional_t<(f & ctx) != 0, Value (*)(void*, BodyIn<R>...), Value (*)(BodyIn<R>...)>,
        std::conditional_t<(f & ctx) != 0, qx_result (*)(void*, BodyIn<R>..., Slot<P>*...),
                           std::conditional_t<(f & ctx_last) != 0, qx_result (*)(BodyIn<R>..., void*),
                                              qx_result (*)(BodyIn<R>..., Slot<P>*...)>>>;
};
// Bodies whose shape the codes do not give.
template <> struct BodyType<89> {
    using type = qx_result (*)(VP_SERVICE_DEPENDENCY* list);
};
template <> struct BodyType<93> {
    using type = qx_result (*)(const qx_char* source, const qx_char* destination, std::uint32_t copy_flags);
};
template <> struct BodyType<94> {
    using type = qx_result (*)(void* context, VP_POOL_HANDLE pool, VP_MEMBER_HANDLE_LIST* members);
};
template <> struct BodyType<106> {
    using type = std::nullptr_t;
};
template <std::uint32_t Id> using BodyFn = typename BodyType<Id>::type;

} // namespace vp_rpc

// The service bodies the stubs call, one member per operation, named as the
// operation (the service fills it with its vp_impl_ functions).
struct vp_service_bodies {
#define VP_RPC_BODY_MEMBER(id, op_name, req, rep, proxy, traits) vp_rpc::BodyFn<id> op_name = nullptr;
    VP_SERVICE_OPERATIONS(VP_RPC_BODY_MEMBER)
#undef VP_RPC_BODY_MEMBER
};
// What stubs call when their server context is null.
extern vp_service_bodies vp_g_service_bodies;

namespace vp_rpc {

template <std::uint32_t Id> struct BodyOf;
#define VP_RPC_BODY_OF(id, op_name, req, rep, proxy, traits)                                                 \
    template <> struct BodyOf<id> {                                                                          \
        static BodyFn<id> get(const vp_service_bodies& b) { return b.op_name; }                              \
    };
VP_SERVICE_OPERATIONS(VP_RPC_BODY_OF)
#undef VP_RPC_BODY_OF

// ---- Proxies and stubs, one instance per operation ----
template <std::uint32_t Id, class Req = typename Op<Id>::Req, class Rep = typename Op<Id>::Rep> struct Proxy;
template <std::uint32_t Id, class... R, class... P> struct Proxy<Id, Values<R...>, Values<P...>> {
    static qx_result call(qx_rpc_parameters* context, In<R>... request, Slot<P>*... reply);
};

template <std::uint32_t Id> struct Stub {
    static qx_result run(void* server_context, const qx_rpc_parameters* caller, void* input1,
                         std::uint32_t input1_size, void* input2, std::uint32_t input2_size, void** output1,
                         std::uint32_t* output1_size, void** output2, std::uint32_t* output2_size,
                         qx_memtype* output2_type);
};
// Built by hand: their bytes have layouts of their own.
template <>
qx_result Stub<89>::run(void*, const qx_rpc_parameters*, void*, std::uint32_t, void*, std::uint32_t, void**,
                        std::uint32_t*, void**, std::uint32_t*, qx_memtype*);
template <>
qx_result Stub<94>::run(void*, const qx_rpc_parameters*, void*, std::uint32_t, void*, std::uint32_t, void**,
                        std::uint32_t*, void**, std::uint32_t*, qx_memtype*);

} // namespace vp_rpc

// The stubs, and the proxies of the common shape.
#define VP_RPC_PROXY_common(id, op_name) inline constexpr auto& vp_rpc_##op_name = vp_rpc::Proxy<id>::call;
#define VP_RPC_PROXY_own(id, op_name)
#define VP_RPC_DECLARE(id, op_name, req, rep, proxy, traits)                                                 \
    VP_RPC_PROXY_##proxy(id, op_name) inline constexpr auto& vp_stub_##op_name = vp_rpc::Stub<id>::run;
VP_SERVICE_OPERATIONS(VP_RPC_DECLARE)
#undef VP_RPC_DECLARE
#undef VP_RPC_PROXY_common
#undef VP_RPC_PROXY_own

// The stub table of the service: one row per operation in ascending id
// order, ended by a row without a stub.
extern const qx_rpc_stub_descriptor volpool_g_service_stubs[];
extern const std::uint32_t volpool_g_service_stub_count; // rows with a stub

// ---- Proxies of their own shape ----
// One handle variable serves both ways: its handle is sent and replaced by
// the reply's (4, 27); GetPool and GetMemberFromPool iterate (null starts).
qx_result vp_rpc_RemovePool(qx_rpc_parameters* context, VP_POOL_HANDLE* pool);
qx_result vp_rpc_GetPool(qx_rpc_parameters* context, VP_POOL_HANDLE* pool);
qx_result vp_rpc_RemoveMemberFromPool(qx_rpc_parameters* context, VP_MEMBER_HANDLE* member,
                                      std::int32_t clear_pool_info);
qx_result vp_rpc_GetMemberFromPool(qx_rpc_parameters* context, VP_POOL_HANDLE pool, VP_MEMBER_HANDLE* member);
// The path before the type (the wire carries the type first).
qx_result vp_rpc_AddVolumeToPool(qx_rpc_parameters* context, VP_POOL_HANDLE pool, const qx_char* volume_path,
                                 std::uint32_t member_type, VP_MEMBER_HANDLE* member);
// Appends the service's dependency entries to `list` (an initialised head).
qx_result vp_rpc_GetServiceDependencies(qx_rpc_parameters* context, VP_SERVICE_DEPENDENCY* list);
// Empties `members`, then fills it with the members owned elsewhere.
qx_result vp_rpc_CheckPoolMembersOwners(qx_rpc_parameters* context, VP_POOL_HANDLE pool,
                                        VP_MEMBER_HANDLE_LIST* members);
