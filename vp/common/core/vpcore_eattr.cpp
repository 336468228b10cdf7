// The pool's "eattr" table: extended attributes of pool objects. Reads go to
// the first member that holds the object; writes go to every member that
// holds it (a folder lives on several), pass over a failing member and answer
// the first failure.
//
// The pool's root never reports the Finder's invisible flag, while what is
// written to it keeps every member's root invisible (the members stay hidden
// behind the pool).
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "qx/qx_memory.h"
#include "qx/qx_uio.h"
#include "vpcore/vpcore_sink.h"
#include "vpcore_eattr.h"
#include "vpcore_log.h"
#include "vpcore_member_lookup.h"
#include "vpcore_native_volumes.h"
#include "vpcore_op_common.h"
#include "vpcore_pool.h"
#include "vpcore_revalidate.h"
#include "vpcore_sink_names.h"

namespace {

constexpr std::string_view kNamespace = VPCORE_EATTR_NAMESPACE;

using QxBlock = qx_memory_ptr<std::uint8_t>;

using Target = talvek::vpcore::ops::ExtensionTarget<qx_cp_eattr_sink>;
using talvek::vpcore::ops::on_first_copy;
using talvek::vpcore::ops::on_fresh_copies;

constexpr auto target_of =
    talvek::vpcore::ops::extension_target_of<qx_cp_eattr_sink, &qx_vpcore_context::member_eattr>;

// Only `user.` names reach the members; the other namespaces (security,
// system, trusted) belong to the member volumes themselves.
qx_result check_name(const qx_char* name)
{
    if (name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::string_view text(name);
    if (text.size() <= kNamespace.size() || text.substr(0, kNamespace.size()) != kNamespace)
        return qx_errno_to_result(EOPNOTSUPP);
    return qx_success();
}

// A read's target and the size it answers in, checked in that order.
qx_result read_target_of(void* context, qx_cp_volume_handle volume, const qx_cp_handle& handle,
                         const std::uint64_t* size, Target* t)
{
    if (qx_result r = target_of(context, volume, handle, t); qx_failed(r))
        return r;
    return size == nullptr ? qx_error(QX_CODE_INVALID_ARGUMENT) : qx_success();
}

// A write's target and its attribute name, checked in that order.
qx_result named_target_of(void* context, qx_cp_volume_handle volume, const qx_cp_handle& handle,
                          const qx_char* name, Target* t)
{
    if (qx_result r = target_of(context, volume, handle, t); qx_failed(r))
        return r;
    return check_name(name);
}

bool is_root_finder_info(const vpcore_pool_file* file, const qx_char* name)
{
    return (file->flags & VPCORE_POOL_FILE_ROOT) != 0 &&
           std::strcmp(name, VPCORE_FINDER_INFO_EATTR_NAME) == 0;
}

bool is_no_space(qx_result r)
{
    return qx_failed(r) && qx_is_code(r, QX_CODE_NO_SPACE);
}

// Hands `bytes` to a caller in the three ways of the eattr table: size only
// (no address pointer), allocated for the caller (*address 0), or into the
// caller's memory of `memtype` holding *size bytes.
qx_result hand_out(const std::uint8_t* bytes, std::uint64_t length, qx_memtype memtype,
                   std::uint64_t* address, std::uint64_t* size)
{
    if (address == nullptr) {
        *size = length;
        return qx_success();
    }
    if (*address == 0) {
        *size = length;
        if (length == 0)
            return qx_success();
        void* memory = nullptr;
        qx_result r = qx_memory_allocate(&memory, length);
        if (qx_failed(r))
            return r;
        std::memcpy(memory, bytes, length);
        *address = reinterpret_cast<std::uint64_t>(memory);
        return qx_success();
    }
    if (*size < length)
        return qx_errno_to_result(ERANGE);
    if (length > 0) {
        qx_result r =
            qx_kmemcpy_ex(memtype, reinterpret_cast<void*>(*address), QX_CP_MEMTYPE_KERNEL, bytes, length);
        if (qx_failed(r))
            return r;
    }
    *size = length;
    return qx_success();
}

// The root's Finder information as the pool shows it: read whole from the
// first member, the invisible flag cleared, then handed out as asked.
qx_result get_root_finder_info(const Target& t, const vpcore_native_file& nf, qx_cp_context call,
                               const qx_char* name, qx_memtype memtype, std::uint64_t* value,
                               std::uint64_t* size)
{
    std::uint64_t scratch = 0;
    std::uint64_t length = 0;
    qx_result r = t.member->get_eattr(t.member->context, nf.volume->volume, call, name, QX_CP_MEMTYPE_KERNEL,
                                      &scratch, nf.handle, &length);
    if (qx_failed(r))
        return r;
    QxBlock owned(reinterpret_cast<std::uint8_t*>(scratch));
    if (scratch == 0)
        length = 0;
    if (length > VPCORE_FINDER_INFO_FLAGS_BYTE)
        owned.get()[VPCORE_FINDER_INFO_FLAGS_BYTE] &= std::uint8_t(~VPCORE_FINDER_INFO_INVISIBLE);
    return hand_out(owned.get(), length, memtype, value, size);
}

} // namespace

qx_result vpcore_get_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           qx_memtype memtype, std::uint64_t* value, qx_cp_handle handle, std::uint64_t* size)
{
    Target t;
    qx_result r = read_target_of(context, volume, handle, size, &t);
    if (qx_failed(r))
        return r;
    if (r = check_name(name); qx_failed(r))
        return r;

    return on_first_copy(t, [&](const vpcore_native_file& nf) {
        // The memory kinds the pool can copy: its own, or the caller's plain
        // or scattered buffer.
        const bool copyable = value != nullptr && (*value == 0 || memtype == QX_CP_MEMTYPE_KERNEL ||
                                                   memtype == QX_CP_MEMTYPE_UIO);
        if (copyable && is_root_finder_info(t.file, name))
            return get_root_finder_info(t, nf, call, name, memtype, value, size);
        return t.member->get_eattr(t.member->context, nf.volume->volume, call, name, memtype, value,
                                   nf.handle, size);
    });
}

qx_result vpcore_set_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           qx_memtype memtype, std::uint64_t value, qx_cp_handle handle, std::uint64_t size)
{
    Target t;
    qx_result r = named_target_of(context, volume, handle, name, &t);
    if (qx_failed(r))
        return r;
    return on_fresh_copies(t, [&] {
        // Every member gets the same bytes: a scatter list is used up by the first
        // member that reads it, and the root's Finder information is changed for
        // the members only, never in the caller's buffer. So the value goes to
        // the members from a copy whenever it is one of those.
        const bool root_finder_info = is_root_finder_info(t.file, name);
        std::vector<std::uint8_t> copy;
        qx_memtype send_type = memtype;
        std::uint64_t send_value = value;
        if (size > 0 && value != 0 &&
            (memtype == QX_CP_MEMTYPE_UIO || (root_finder_info && memtype == QX_CP_MEMTYPE_KERNEL))) {
            copy.resize(size);
            r = qx_kmemcpy_ex(QX_CP_MEMTYPE_KERNEL, copy.data(), memtype,
                              reinterpret_cast<const void*>(value), size);
            if (qx_failed(r))
                return r;
            if (root_finder_info && size > VPCORE_FINDER_INFO_FLAGS_BYTE)
                copy[VPCORE_FINDER_INFO_FLAGS_BYTE] |= VPCORE_FINDER_INFO_INVISIBLE;
            send_type = QX_CP_MEMTYPE_KERNEL;
            send_value = reinterpret_cast<std::uint64_t>(copy.data());
        }

        qx_result first = qx_success();
        for (const vpcore_native_file& nf : t.file->native_files) {
            r = t.member->set_eattr(t.member->context, nf.volume->volume, call, name, send_type, send_value,
                                    nf.handle, size);
            if (qx_failed(r)) {
                VPCORE_LOG_E("qx_cp_set_eattr() failed Result is %_r (%_z)", &r, &r);
                if (is_no_space(r))
                    register_disk_full_condition(t.core->member_sink, t.pool, nf.volume->volume);
                talvek::vpcore::ops::keep_first_failure(&first, r);
            }
        }
        return first;
    });
}

qx_result vpcore_enumerate_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 std::uint64_t* buffer, std::uint64_t* size, qx_cp_handle handle)
{
    Target t;
    qx_result r = read_target_of(context, volume, handle, size, &t);
    if (qx_failed(r))
        return r;

    return on_first_copy(t, [&](const vpcore_native_file& nf) {
        // The member's whole list, then only its `user.` names for the caller.
        std::uint64_t scratch = 0;
        std::uint64_t length = 0;
        r = t.member->enumerate_eattr(t.member->context, nf.volume->volume, call, &scratch, &length,
                                      nf.handle);
        if (qx_failed(r))
            return r;
        QxBlock owned(reinterpret_cast<std::uint8_t*>(scratch));
        if (scratch == 0)
            length = 0;
        std::vector<std::uint8_t> names;
        const auto* bytes = owned.get();
        for (std::uint64_t at = 0; at < length;) {
            const void* end = std::memchr(bytes + at, '\0', length - at);
            const std::uint64_t next =
                end ? std::uint64_t(static_cast<const std::uint8_t*>(end) - bytes) + 1 : length;
            const std::string_view entry(reinterpret_cast<const char*>(bytes + at),
                                         next - at - (end ? 1 : 0));
            // A last name without its NUL is a damaged list: dropped, not passed on.
            if (end != nullptr && entry.size() > kNamespace.size() &&
                entry.substr(0, kNamespace.size()) == kNamespace)
                names.insert(names.end(), bytes + at, bytes + next);
            at = next;
        }
        return hand_out(names.data(), names.size(), QX_CP_MEMTYPE_KERNEL, buffer, size);
    });
}

qx_result vpcore_remove_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              const qx_char* name, qx_cp_handle handle)
{
    Target t;
    qx_result r = named_target_of(context, volume, handle, name, &t);
    if (qx_failed(r))
        return r;
    return on_fresh_copies(t, [&] {
        // A folder made on a member after the attribute was written lacks it
        // there: a member without the attribute counts only when no member had it.
        qx_result first = qx_success();
        qx_result missing = qx_success();
        bool removed = false;
        for (const vpcore_native_file& nf : t.file->native_files) {
            r = t.member->remove_eattr(t.member->context, nf.volume->volume, call, name, nf.handle);
            if (qx_succeeded(r)) {
                removed = true;
            } else if (qx_is_code(r, QX_CODE_NO_ATTRIBUTE)) {
                talvek::vpcore::ops::keep_first_failure(&missing, r);
            } else {
                if (is_no_space(r))
                    register_disk_full_condition(t.core->member_sink, t.pool, nf.volume->volume);
                talvek::vpcore::ops::keep_first_failure(&first, r);
            }
        }
        if (qx_failed(first) || removed)
            return first;
        return missing;
    });
}
