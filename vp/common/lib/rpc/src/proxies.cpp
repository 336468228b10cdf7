// The client proxies: argument test, request, call, exact-size test of the
// reply, outputs.
#include <tuple>
#include <utility>

#include "qx/qx_log.h"
#include "rpc_body_reader.h"
#include "vplib/vp_duplicate_string.h"
#include "vplib/vp_service_rpc.h"

namespace vp_rpc {
namespace {

// Only pointer kinds can be null. The compile-time branch keeps the comparison with nullptr away
// from kinds it would not compile for.
template <class C> bool is_null(const In<C>& value)
{
    if constexpr (std::is_pointer_v<In<C>>)
        return value == nullptr;
    else
        return false;
}

// Has to agree byte for byte with pack_request(): call() allocates the sum of these sizes, and
// VP::Pack is given no end to stop at. A GUID counts its 16 bytes, not the size of the pointer it
// arrives by.
template <class C> std::uint64_t request_size(const In<C>& value)
{
    if constexpr (std::is_same_v<C, G>)
        return 16;
    else
        return VP::GetPackedSizeOf(value);
}

// Returns the position after the value, which call() feeds into the next one. A GUID is
// dereferenced here, so the null test in call() has to come first.
template <class C> char* pack_request(char* at, const In<C>& value)
{
    if constexpr (std::is_same_v<C, G>)
        return VP::Pack(at, *value);
    else
        return VP::Pack(at, value);
}

// The kinds whose store() can fail. call() uses this to store them in a separate pass from the
// plain values.
template <class C> constexpr bool is_copied = std::is_same_v<C, s> || std::is_same_v<C, T>;

// Stores one reply value; strings and tables are copied (false when the copy failed).
template <class C> bool store(Slot<C>* out, const Wire<C>& value, const char* function, qx_result* result)
{
    if constexpr (std::is_same_v<C, s>) {
        // The caller's string has to outlive the reply buffer, which call() frees before it
        // returns. Only true or false comes back from the copy, so a failure gets the generic
        // code, while a table copy below passes on its own code.
        if (!VP::DuplicateString(out, value)) {
            QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_WARNING, function, "Unable to duplicate returned string");
            *result = qx_error(QX_CODE_GENERIC);
            return false;
        }
    } else if constexpr (std::is_same_v<C, T>) {
        qx_result r = qx_vp_CopyVolumeTable(out, value);
        if (qx_failed(r)) {
            QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_WARNING, function,
                      "Unable to copy the returned volume table Result is %_r (%_z)", &r, &r);
            *result = r;
            return false;
        }
    } else if constexpr (std::is_same_v<C, G>) {
        qx_guid_copy(out, &value);
    } else {
        *out = value;
    }
    return true;
}

} // namespace

// Outputs are written only after the whole reply has been found to have the exact size, so a
// malformed one leaves them untouched. The one result carries local errors, a failed call and the
// status sent by the service alike.
template <std::uint32_t Id, class... R, class... P>
qx_result Proxy<Id, Values<R...>, Values<P...>>::call(qx_rpc_parameters* context, In<R>... request,
                                                      Slot<P>*... reply)
{
    using O = Op<Id>;
    constexpr Traits t = O::traits;
    const char* const fn = O::proxy_name;
    if (context == nullptr) {
        QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_ERROR, fn, "Invalid rpc context");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    {
        bool refused = false;
        unsigned k = 0;
        // k is both the number in the log and the bit index into the masks, so it advances for
        // each argument, null or not. Only the first refused argument is logged. With required_in
        // = 2 and a null second pointer, k = 0 finds its bit clear, then k = 1 finds its bit set
        // and logs "request value 1".
        [[maybe_unused]] auto check = [&](bool null, bool required, const char* what) {
            if (null && required && !refused) {
                QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_ERROR, fn, "Null pointer passed as %s %u", what, k);
                refused = true;
            }
            ++k;
        };
        // GUIDs travel by pointer: always required.
        (check(is_null<R>(request), ((t.required_in >> k) & 1u) != 0 || std::is_same_v<R, G>,
               "request value"),
         ...);
        // Replies have their own numbering and a mask of the opposite sense: a set bit allows
        // null. With optional_out = 2, reply 1 may be null but reply 0 may not.
        k = 0;
        (check(reply == nullptr, ((t.optional_out >> k) & 1u) == 0, "an output pointer to reply value"), ...);
        // Nothing has been allocated yet, so there is nothing to release on this way out.
        if (refused)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
    }

    // Summed in 64 bits and compared with the message limit before it is narrowed for the call.
    // Without request values the sum is 0, and input stays null.
    const std::uint64_t size = (std::uint64_t{0} + ... + request_size<R>(request));
    void* input = nullptr;
    if (size != 0) {
        qx_result r = size > QX_MESSAGING_MAX_DATA - QX_RPC_HEADER_SIZE
                          ? qx_error(QX_CODE_OVERFLOW)
                          : qx_rpc_memory_allocate(&input, size);
        if (qx_failed(r)) {
            QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_ERROR, fn,
                      "Unable to allocate memory for input buffer Result is %_r (%_z)", &r, &r);
            return r;
        }
        // The comma fold packs from left to right. That order is the wire order, because the stub
        // reads the same list of kinds in sequence.
        [[maybe_unused]] char* at = static_cast<char*>(input);
        ((at = pack_request<R>(at, request)), ...);
    }

    void* output = nullptr;
    std::uint32_t output_size = 0;
    qx_result result =
        qx_rpc_call(context, Id, nullptr, QX_MESSAGE_PRIORITY_NORMAL, input, static_cast<std::uint32_t>(size),
                    nullptr, 0, 0, &output, &output_size, nullptr, nullptr, 0);
    // The call itself failed, so there is no reply to parse. The input is freed here because the
    // common release at the end is not reached.
    if (qx_failed(result)) {
        QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_ERROR, fn, "Unable to call the remote function Result is %_r (%_z)",
                  &result, &result);
        qx_rpc_memory_deallocate(input);
        return result;
    }

    BodyReader body(output, output_size);
    // Value-initialised, so a value that is not read below stays zero or null.
    std::tuple<Wire<P>...> values{};
    // The status is the first 4 bytes of the body, unless the operation has none. If they are not
    // there, raw stays 0, but the size test below then replaces the result with the marshaling
    // code.
    if constexpr ((t.flags & no_result) == 0) {
        std::uint32_t raw = 0;
        body.read(raw);
        result = raw;
    }
    // A gated operation sends its values only with a successful status. With one value of 4 packed
    // bytes, a success is 8 bytes and a failure 4, and both pass the exact-size test. Other
    // operations send their values whatever the status.
    if ((t.flags & gated) == 0 || (body.complete() && qx_succeeded(result)))
        std::apply([&](auto&... v) { (body.read(v), ...); }, values);
    // An incomplete body is too short; a complete but inexact one has bytes left over. Either way
    // the status just read is dropped in favour of the marshaling code.
    if (!body.exact()) {
        if (!body.complete())
            QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_WARNING, fn, "Output buffer is too small(%u bytes)",
                      output_size);
        else
            QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_WARNING, fn,
                      "Output buffer is longer than expected(%u bytes, expected %u bytes)", output_size,
                      body.used());
        result = qx_error(QX_CODE_MARSHALING);
    } else if constexpr ((t.flags & no_result) != 0) {
        // No status travels for these operations, so success is assumed until a copy in store()
        // fails and overwrites it.
        result = qx_success();
        if constexpr ((t.flags & value) != 0 && sizeof...(P) == 1) {
            // A yes/no answer: any non-zero value is yes.
            if constexpr ((std::is_same_v<P, i> && ...))
                std::get<0>(values) = std::get<0>(values) != 0 ? 1 : 0;
        }
        [&]<std::size_t... J>(std::index_sequence<J...>)
        {
            // The && skips the outputs that follow a failed copy, and result keeps the code of
            // that failure.
            [[maybe_unused]] bool ok = true;
            ((ok = ok && store<P>(reply, std::get<J>(values), fn, &result)), ...);
        }
        (std::index_sequence_for<P...>{});
    } else if (qx_failed(result)) {
        QX_LOG_FN(QX_LOG_CAT_RPC, QX_LOG_WARNING, fn, "Remote function has failed Result is %_r (%_z)",
                  &result, &result);
        if constexpr ((t.flags & status_kept) != 0 && sizeof...(P) > 0) {
            // The status is known even when the byte counts could not be read.
            if (qx_is_code(result, QX_CODE_FREE_SPACE_UNKNOWN)) {
                // The tuple of references makes it possible to pick the last pointer out of the
                // pack. The other outputs stay as the caller left them, and the failed status is
                // still returned.
                auto outputs = std::forward_as_tuple(reply...);
                constexpr std::size_t last = sizeof...(P) - 1;
                if (std::get<last>(outputs) != nullptr)
                    *std::get<last>(outputs) = std::get<last>(values);
            }
        }
    } else {
        [&]<std::size_t... J>(std::index_sequence<J...>)
        {
            // Shared by both passes: once a copy fails, no later output is written.
            bool ok = true;
            // The type_identity argument carries the kind into the generic lambda. The result of
            // store() is ignored because plain kinds cannot fail.
            auto plain = [&](auto* out, const auto& v, auto code) {
                using C = typename decltype(code)::type;
                if constexpr (!is_copied<C>)
                    if (ok && out != nullptr)
                        store<C>(out, v, fn, &result);
            };
            auto copied = [&](auto* out, const auto& v, auto code) {
                using C = typename decltype(code)::type;
                if constexpr (is_copied<C>)
                    if (ok && out != nullptr)
                        ok = store<C>(out, v, fn, &result);
            };
            // The order decides what the caller has after a failed copy. For a string and an
            // integer, the default order has already stored the integer; with name_first neither
            // output is set.
            if constexpr ((t.flags & name_first) != 0) {
                (copied(reply, std::get<J>(values), std::type_identity<P>{}), ...);
                (plain(reply, std::get<J>(values), std::type_identity<P>{}), ...);
            } else {
                (plain(reply, std::get<J>(values), std::type_identity<P>{}), ...);
                (copied(reply, std::get<J>(values), std::type_identity<P>{}), ...);
            }
        }
        (std::index_sequence_for<P...>{});
    }
    // Released only now, after store() has made its copies.
    qx_rpc_memory_deallocate(output);
    qx_rpc_memory_deallocate(input);
    return result;
}

// The body of call() is defined in this source file, so each operation is instantiated here for
// callers elsewhere to link against.
#define VP_RPC_INSTANTIATE(id, op_name, req, rep, proxy, op_traits) template struct Proxy<id>;
VP_SERVICE_OPERATIONS(VP_RPC_INSTANTIATE)
#undef VP_RPC_INSTANTIATE

} // namespace vp_rpc
