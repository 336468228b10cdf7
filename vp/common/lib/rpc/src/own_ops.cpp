// The operations whose proxies or bytes have a shape of their own: the
// in/out handle proxies, AddVolumeToPool's argument order, and the
// hand-built replies of GetServiceDependencies (89) and
// CheckPoolMembersOwners (94).
#include <cstring>

#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "stub_support.h"
#include "vplib/vp_rpc_marshal.h"
#include "vplib/vp_service_rpc.h"

namespace {

// The proxies pass their own __func__, so the log names the proxy and not this helper.
bool context_given(qx_rpc_parameters* context, const char* function)
{
    if (context != nullptr)
        return true;
    QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_ERROR, function, "Invalid rpc context");
    return false;
}

qx_result refuse_null(const char* function, const char* what)
{
    QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_ERROR, function, "Null pointer passed as %s", what);
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

const std::uint8_t* u8(const void* p)
{
    return static_cast<const std::uint8_t*>(p);
}

// A hand-built stub's request is exactly `expected` bytes; logged as the
// stub's when not.
bool input_size_is(const char* fn, std::uint32_t input_size, std::uint32_t expected)
{
    if (input_size == expected)
        return true;
    QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_ERROR, fn, "Incorrect size of input buffer: %u bytes, expected %u bytes",
              input_size, expected);
    return false;
}

// Calls `id` and hands back the reply body (the caller frees it).
qx_result call(qx_rpc_parameters* context, std::uint32_t id, void* input, std::uint32_t input_size,
               void** output, std::uint32_t* output_size, const char* function)
{
    *output = nullptr;
    *output_size = 0;
    // The request goes out as the first input alone; the second input and second output stay
    // unused.
    qx_result r = qx_rpc_call(context, id, nullptr, QX_MESSAGE_PRIORITY_NORMAL, input, input_size, nullptr, 0,
                              0, output, output_size, nullptr, nullptr, 0);
    if (qx_failed(r))
        QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_ERROR, function,
                  "Unable to call the remote function Result is %_r (%_z)", &r, &r);
    return r;
}

} // namespace

qx_result vp_rpc_RemovePool(qx_rpc_parameters* context, VP_POOL_HANDLE* pool)
{
    // A null handle pointer is refused here only when there is a context. With a null context the
    // call goes on to the common proxy, which gets a null handle, and `pool` is not dereferenced.
    if (pool == nullptr && context != nullptr)
        return refuse_null(__func__, "the pool handle");
    return vp_rpc::Proxy<4>::call(context, pool != nullptr ? *pool : nullptr, pool);
}

qx_result vp_rpc_GetPool(qx_rpc_parameters* context, VP_POOL_HANDLE* pool)
{
    if (pool == nullptr && context != nullptr)
        return refuse_null(__func__, "the pool handle");
    // The current handle is read into the request before the call, and the same variable is the
    // reply slot. Calling again with the variable untouched therefore asks for the pool after the
    // one just received.
    return vp_rpc::Proxy<5>::call(context, pool != nullptr ? *pool : nullptr, pool);
}

qx_result vp_rpc_RemoveMemberFromPool(qx_rpc_parameters* context, VP_MEMBER_HANDLE* member,
                                      std::int32_t clear_pool_info)
{
    if (member == nullptr && context != nullptr)
        return refuse_null(__func__, "the member handle");
    // The handle is sent by value and `member` doubles as the reply slot, so the caller's variable
    // may hold a different handle afterwards.
    return vp_rpc::Proxy<27>::call(context, member != nullptr ? *member : nullptr, clear_pool_info, member);
}

qx_result vp_rpc_GetMemberFromPool(qx_rpc_parameters* context, VP_POOL_HANDLE pool, VP_MEMBER_HANDLE* member)
{
    if (member == nullptr && context != nullptr)
        return refuse_null(__func__, "the member handle");
    // `pool` stays the same through an iteration; only `member` moves on, being both the position
    // sent and the slot for the next one.
    return vp_rpc::Proxy<31>::call(context, pool, member != nullptr ? *member : nullptr, member);
}

qx_result vp_rpc_AddVolumeToPool(qx_rpc_parameters* context, VP_POOL_HANDLE pool, const qx_char* volume_path,
                                 std::uint32_t member_type, VP_MEMBER_HANDLE* member)
{
    // The type and the path change places here, because Proxy<24> takes its values in wire order.
    return vp_rpc::Proxy<24>::call(context, pool, member_type, volume_path, member);
}

// ---- 89 GetServiceDependencies ----
// Reply: i32 result, u32 count, then per entry {u32 size = L + 12, u32 L,
// L bytes of name with its NUL, i32 dependent flag}.

template <>
qx_result vp_rpc::Stub<89>::run(void* server_context, const qx_rpc_parameters*, void*,
                                std::uint32_t input_size, void*, std::uint32_t, void** output,
                                std::uint32_t* output_size, void**, std::uint32_t*, qx_memtype*)
{
    const char* const fn = Op<89>::stub_name;
    // This operation has no request values, so even one byte of input is refused before the body
    // runs.
    if (!input_size_is(fn, input_size, 0u))
        return qx_error(QX_CODE_SERVER_MARSHALING);
    VP_SERVICE_DEPENDENCY list;
    vp_InitServiceDependenciesList(&list);
    const vp_service_bodies& bodies = vp_rpc::bodies_of(server_context);
    // The body's result travels inside the reply. What run itself returns tells only whether a
    // reply could be built, so a failed or absent body still produces a normal reply that carries
    // its error code.
    qx_result result = bodies.GetServiceDependencies != nullptr ? bodies.GetServiceDependencies(&list)
                                                                : qx_error(QX_CODE_NOT_IMPLEMENTED);
    // Starts with the 8 bytes of result and count. Each node adds 12 bytes for its size, name
    // length and flag, plus the name with its NUL: one node named "abc" gives 8 + 12 + 4 = 24. The
    // list is circular, so the walk ends on coming back to the head.
    std::uint64_t size = 8;
    std::uint32_t count = 0;
    for (VP_SERVICE_DEPENDENCY* n = list.next; n != &list; n = n->next, ++count)
        size += 12 + (n->name != nullptr ? std::strlen(n->name) + 1 : 0);

    void* buffer = nullptr;
    qx_result r = vp_rpc::allocate_reply(fn, size, &buffer);
    if (qx_succeeded(r)) {
        auto* at = static_cast<std::uint8_t*>(buffer);
        qx_put_le32(at, result);
        qx_put_le32(at + 4, count);
        at += 8;
        for (VP_SERVICE_DEPENDENCY* n = list.next; n != &list; n = n->next) {
            // Must follow the same rule as the sizing loop above, or the writes would not fill the
            // buffer exactly. A null name has length 0, while an empty one has length 1 for its
            // NUL.
            const auto length = static_cast<std::uint32_t>(n->name != nullptr ? std::strlen(n->name) + 1 : 0);
            qx_put_le32(at, length + 12);
            qx_put_le32(at + 4, length);
            if (length != 0)
                std::memcpy(at + 8, n->name, length);
            // The flag comes after the name, so its offset depends on the length and may be
            // unaligned; the byte-wise qx_put_le32 copes with that.
            qx_put_le32(at + 8 + length, static_cast<std::uint32_t>(n->dependent));
            at += 12 + length;
        }
        *output = buffer;
        *output_size = static_cast<std::uint32_t>(size);
    }
    // Whatever the result: a failing body may still have left nodes.
    vp_FreeServiceDependenciesList(&list);
    return r;
}

qx_result vp_rpc_GetServiceDependencies(qx_rpc_parameters* context, VP_SERVICE_DEPENDENCY* list)
{
    // The context is tested before the list, so with both null the context is the one logged.
    if (!context_given(context, __func__))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (list == nullptr)
        return refuse_null(__func__, "the services list");
    void* reply = nullptr;
    std::uint32_t size = 0;
    qx_result r = call(context, VP_RPC_GetServiceDependencies, nullptr, 0, &reply, &size, __func__);
    if (qx_failed(r))
        return r;
    qx_result result = qx_success();
    // From here on each return goes through finish, which releases the reply; `body` must not be
    // used after it.
    auto finish = [&](qx_result answer) {
        qx_rpc_memory_deallocate(reply);
        return answer;
    };
    if (size < 8) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR,
               "Incorrect size of output buffer: %u bytes, expected at least %u bytes", size, 8u);
        return finish(qx_error(QX_CODE_CLIENT_MARSHALING));
    }
    const std::uint8_t* body = u8(reply);
    // Only held for now: the layout is checked first, so a malformed reply is reported as a
    // marshaling error even when it carries a failure code.
    result = qx_get_le32(body);
    const std::uint32_t count = qx_get_le32(body + 4);
    // Every entry is checked before any is read: its size must be L + 12
    // and lie inside the reply, its name must end with its NUL.
    std::uint64_t offset = 8;
    for (std::uint32_t k = 0; k < count; ++k) {
        // `offset` never passes `size`, because each entry is checked against what is left before
        // it is added, so this subtraction cannot wrap. It also stops a count that is larger than
        // the entries present.
        if (size - offset < 4) {
            QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR,
                   "Incorrect size of output buffer: %u bytes. Not enough space for entry size.", size);
            return finish(qx_error(QX_CODE_CLIENT_MARSHALING));
        }
        const std::uint32_t entry = qx_get_le32(body + offset);
        // At least 12 bytes guarantees that the name length can be read next and that the offset
        // moves forward.
        if (entry < 12 || entry > size - offset) {
            QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR,
                   "Incorrect size of output buffer: %u bytes, entry %u of %u bytes", size, k, entry);
            return finish(qx_error(QX_CODE_CLIENT_MARSHALING));
        }
        const std::uint32_t length = qx_get_le32(body + offset + 4);
        // The sum is made in 64 bits, so a length close to the 32-bit limit cannot wrap round to a
        // small entry size. For "abc" the length is 4 and the entry 16, and the NUL is looked for
        // at offset + 11.
        if (std::uint64_t{length} + 12 != entry || (length != 0 && body[offset + 8 + length - 1] != 0)) {
            QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR,
                   "Incorrect entry %u in output buffer: size %u, name length %u", k, entry, length);
            return finish(qx_error(QX_CODE_CLIENT_MARSHALING));
        }
        offset += entry;
    }
    // Bytes left over after the last counted entry are refused too.
    if (offset != size) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR,
               "Incorrect size of output buffer: %u bytes, expected at least %u bytes", size,
               static_cast<std::uint32_t>(offset));
        return finish(qx_error(QX_CODE_CLIENT_MARSHALING));
    }
    // Entries that came with a failure are dropped, and the caller's list is left as it was.
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_WARNING, "Remote function has failed Result is %_r (%_z)", &result,
               &result);
        return finish(result);
    }
    // Second pass, over entries now known to be well formed, so lengths are used without further
    // checks.
    offset = 8;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t length = qx_get_le32(body + offset + 4);
        void* memory = nullptr;
        qx_result a = qx_memory_allocate(&memory, sizeof(VP_SERVICE_DEPENDENCY));
        if (qx_failed(a)) {
            QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR,
                   "Unable to allocate memory for a service node Result is %_r (%_z)", &a, &a);
            // A failed allocation does not leave a partly filled list behind: the nodes appended
            // so far are released.
            vp_FreeServiceDependenciesList(list);
            return finish(a);
        }
        auto* node = static_cast<VP_SERVICE_DEPENDENCY*>(memory);
        // Stays null when the length is 0, which gives back the null name the stub encoded.
        node->name = nullptr;
        if (length != 0) {
            void* name = nullptr;
            a = qx_memory_allocate(&name, length);
            if (qx_failed(a)) {
                QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR,
                       "Unable to allocate memory for service name string Result is %_r (%_z)", &a, &a);
                // The node is not linked yet, so freeing the list would not reach it.
                qx_memory_deallocate(node);
                vp_FreeServiceDependenciesList(list);
                return finish(a);
            }
            std::memcpy(name, body + offset + 8, length);
            node->name = static_cast<qx_char*>(name);
        }
        node->dependent = static_cast<std::int32_t>(qx_get_le32(body + offset + 8 + length));
        // Linked only once its name and flag are set; from here the node belongs to the list.
        vp_AppendServiceDependency(list, node);
        // Equals the entry size that the first pass verified, so both passes step through the same
        // offsets.
        offset += 12 + length;
    }
    return finish(result);
}

// ---- 94 CheckPoolMembersOwners ----
// Request: the 8-byte pool handle. Reply: i32 result, u32 count n, n member
// handles; after a failure count and handles are zero.

template <>
qx_result vp_rpc::Stub<94>::run(void* server_context, const qx_rpc_parameters*, void* input,
                                std::uint32_t input_size, void*, std::uint32_t, void** output,
                                std::uint32_t* output_size, void**, std::uint32_t*, qx_memtype*)
{
    const char* const fn = Op<94>::stub_name;
    if (!input_size_is(fn, input_size, 8u))
        return qx_error(QX_CODE_SERVER_MARSHALING);
    VP_POOL_HANDLE pool = nullptr;
    // The size check above already guarantees the 8 bytes, so the returned position is not needed.
    VP::Unpack(static_cast<const char*>(input), 8, pool);
    VP_MEMBER_HANDLE_LIST members;
    const vp_service_bodies& bodies = vp_rpc::bodies_of(server_context);
    // The body's context argument is null here; the server context serves only to find the table
    // of bodies.
    qx_result result = bodies.CheckPoolMembersOwners != nullptr
                           ? bodies.CheckPoolMembersOwners(nullptr, pool, &members)
                           : qx_error(QX_CODE_NOT_IMPLEMENTED);
    // Sized from the list whatever the result: three members give 8 + 3 x 8 = 32 bytes.
    const std::uint64_t size = 8 + 8 * std::uint64_t{members.size()};
    void* buffer = nullptr;
    qx_result r = vp_rpc::allocate_reply(fn, size, &buffer);
    if (qx_failed(r))
        return r;
    auto* at = static_cast<char*>(buffer);
    // Clears the count and handle slots, which are filled only on success. If a failing body left
    // members behind, the reply keeps its length but shows a count of 0.
    std::memset(at, 0, size);
    qx_put_le32(reinterpret_cast<std::uint8_t*>(at), result);
    if (qx_succeeded(result)) {
        qx_put_le32(reinterpret_cast<std::uint8_t*>(at) + 4, static_cast<std::uint32_t>(members.size()));
        at += 8;
        for (VP_MEMBER_HANDLE m : members)
            at = VP::Pack(at, static_cast<const void*>(m));
    }
    *output = buffer;
    *output_size = static_cast<std::uint32_t>(size);
    return qx_success();
}

qx_result vp_rpc_CheckPoolMembersOwners(qx_rpc_parameters* context, VP_POOL_HANDLE pool,
                                        VP_MEMBER_HANDLE_LIST* members)
{
    // Done before the checks, so the list does not keep old members when the call is refused or
    // fails.
    if (members != nullptr)
        members->clear();
    if (!context_given(context, __func__))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (members == nullptr)
        return refuse_null(__func__, "the member list");
    // The request buffer comes from the RPC allocator and must go back through
    // qx_rpc_memory_deallocate, unlike the nodes and names of the dependency list, which use
    // qx_memory_allocate.
    void* input = nullptr;
    qx_result r = qx_rpc_memory_allocate(&input, 8);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR, "Unable to allocate memory for input buffer Result is %_r (%_z)",
               &r, &r);
        return r;
    }
    VP::Pack(static_cast<char*>(input), static_cast<const void*>(pool));
    void* reply = nullptr;
    std::uint32_t size = 0;
    r = call(context, VP_RPC_CheckPoolMembersOwners, input, 8, &reply, &size, __func__);
    // Released before the result is looked at, so that success and failure both free it.
    qx_rpc_memory_deallocate(input);
    if (qx_failed(r))
        return r;
    auto finish = [&](qx_result answer) {
        qx_rpc_memory_deallocate(reply);
        return answer;
    };
    if (size < 8) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR,
               "Incorrect size of output buffer: %u bytes, expected at least %u bytes", size, 8u);
        return finish(qx_error(QX_CODE_CLIENT_MARSHALING));
    }
    const qx_result result = qx_get_le32(u8(reply));
    // Must come before the size check: a failed reply may be longer than its zero count accounts
    // for, and the remote error would then be hidden behind a marshaling error.
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_WARNING, "Remote function has failed Result is %_r (%_z)", &result,
               &result);
        return finish(result);
    }
    const std::uint32_t count = qx_get_le32(u8(reply) + 4);
    // Worked out in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32 bits and let a
    // bare 8-byte reply pass.
    const std::uint64_t expected = 8 + 8 * std::uint64_t{count};
    if (size != expected) {
        QX_LOG(QX_LOG_CAT_RPC, QX_LOG_ERROR, "Incorrect size of output buffer: %u bytes, expected %u bytes",
               size, static_cast<std::uint32_t>(expected));
        return finish(qx_error(QX_CODE_CLIENT_MARSHALING));
    }
    const char* at = static_cast<const char*>(reply) + 8;
    // The exact size match proves that 8 bytes are there for each handle, so Unpack is given a
    // fixed 8 and its position is not tested for null.
    for (std::uint32_t k = 0; k < count; ++k) {
        VP_MEMBER_HANDLE m = nullptr;
        at = VP::Unpack(at, 8, m);
        members->push_back(m);
    }
    return finish(result);
}
