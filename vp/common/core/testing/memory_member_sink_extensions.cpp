// The in-memory member sink's extension tables: "eattr" over the objects'
// attribute maps, and "mac", whose kernel records have no form on Linux.
#include <cerrno>
#include <cstring>

#include "cp/qx_cp_posix.h"
#include "memory_member_sink_state.h"
#include "qx/qx_memory.h"
#include "qx/qx_uio.h"

namespace talvek::vpcore::testing {

namespace {

qx_result fail(std::uint32_t code)
{
    return qx_error(code);
}

// "mac" operations answer ENOTSUP: the records they pass through exist only
// on the other platform.
int mac_get_vol_attr(void*, qx_cp_volume_handle, void*)
{
    // The mac callbacks return a plain errno value as int, unlike the posix ones below, which
    // return a qx_result.
    return ENOTSUP;
}
int mac_open_by_id(void*, qx_cp_volume_handle, std::uint64_t, qx_cp_handle*)
{
    return ENOTSUP;
}
int mac_get_attr(void*, qx_cp_volume_handle, void*, qx_cp_handle)
{
    return ENOTSUP;
}
int mac_set_attr(void*, qx_cp_volume_handle, void*, qx_cp_handle)
{
    return ENOTSUP;
}
int mac_enumerate(void*, qx_cp_volume_handle, std::uint32_t, int*, int*, void*, qx_cp_handle)
{
    return ENOTSUP;
}
int mac_enumerate_attr(void*, qx_cp_volume_handle, void*, std::uint32_t, std::uint32_t*, std::uint32_t*,
                       qx_cp_handle, int*, void*)
{
    return ENOTSUP;
}
int mac_exchange(void*, qx_cp_volume_handle, qx_cp_handle, qx_cp_handle)
{
    return ENOTSUP;
}
int mac_searchfs(void*, qx_cp_volume_handle, void*, void*, void*, std::uint32_t, qx_cp_handle, void*, void*,
                 std::uint32_t, std::uint32_t, std::uint64_t*, void*, void*)
{
    return ENOTSUP;
}

// Copies `size` bytes out of `value` (of `memtype`: 201 an address, 203 a qx_uio).
qx_result copy_in(qx_memtype memtype, std::uint64_t value, std::uint64_t size, std::string* out)
{
    // The string gets its full length before the copy because both branches below write straight
    // into its storage. With size 0 it stays empty and the call succeeds whatever the type or
    // address.
    out->assign(size, '\0');
    if (size == 0)
        return qx_success();
    // Direction 0 moves bytes from the uio into `out`. A null address with a non-zero size matches
    // neither branch and ends as an invalid argument.
    if (memtype == QX_CP_MEMTYPE_UIO && value)
        return qx_uiomove(out->data(), size, 0, reinterpret_cast<qx_uio*>(value));
    if (memtype == QX_CP_MEMTYPE_KERNEL && value) {
        std::memcpy(out->data(), reinterpret_cast<const void*>(value), size);
        return qx_success();
    }
    return fail(QX_CODE_INVALID_ARGUMENT);
}

// Copies `bytes` into the caller's memory of `memtype`.
qx_result copy_out(qx_memtype memtype, std::uint64_t value, const std::string& bytes)
{
    // An empty value succeeds before the type or the address is looked at, so there is no need for
    // a usable destination.
    if (bytes.empty())
        return qx_success();
    // Direction 1 moves bytes out of the string into the uio. The string is just read, so the
    // const_cast does not lead to a write through it.
    if (memtype == QX_CP_MEMTYPE_UIO)
        return qx_uiomove(const_cast<char*>(bytes.data()), bytes.size(), 1, reinterpret_cast<qx_uio*>(value));
    if (memtype != QX_CP_MEMTYPE_KERNEL)
        return fail(QX_CODE_INVALID_ARGUMENT);
    std::memcpy(reinterpret_cast<void*>(value), bytes.data(), bytes.size());
    return qx_success();
}

// The three ways of handing a value out (see qx_cp_eattr_sink): size only
// (no address pointer), sink-allocated (*address 0), or the caller's memory.
qx_result hand_out(const std::string& bytes, qx_memtype memtype, std::uint64_t* address, std::uint64_t* size)
{
    // Without an address pointer the caller asks how large a buffer it needs, and nothing is
    // copied.
    if (!address) {
        *size = bytes.size();
        return qx_success();
    }
    if (*address == 0) {
        *size = bytes.size();
        // An empty value needs no memory: *address stays 0 and *size is 0, so the caller has
        // nothing to free.
        if (bytes.empty())
            return qx_success();
        void* p = nullptr;
        qx_result r = qx_memory_allocate(&p, bytes.size());
        if (qx_failed(r))
            return r;
        std::memcpy(p, bytes.data(), bytes.size());
        *address = reinterpret_cast<std::uint64_t>(p);
        return qx_success();
    }
    // The caller's buffer: like the kernel, a value that does not fit is ERANGE.
    if (*size < bytes.size())
        return qx_errno_to_result(ERANGE);
    // *size changes after a successful copy, not before. A 5-byte value offered a 4-byte buffer
    // leaves through ERANGE above with *size still 4.
    qx_result r = copy_out(memtype, *address, bytes);
    if (qx_succeeded(r))
        *size = bytes.size();
    return r;
}

// "posix" over the nodes' owners: mode, owner and group are kept, the rest
// of the record is what the test sink knows (kind, size).
qx_result posix_get_stat(void* context, qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle,
                         std::uint8_t* record)
{
    // The table's context is the sink's State. The posix callbacks that use it take its mutex
    // themselves, but they neither log the call nor consult the injected failures.
    auto* state = static_cast<MemoryMemberSink::State*>(context);
    std::lock_guard lock(state->mutex);
    OpenObject* o = state->object(handle);
    if (!o)
        return fail(QX_CODE_INVALID_ARGUMENT);
    // An open handle keeps the node in memory after the object is removed, so a valid handle can
    // still lead to a node that is gone.
    if (o->node->gone)
        return fail(QX_CODE_STALE);
    const Node& n = *o->node;
    qx_cp_posix_stat st;
    // The file type bits come from the kind and the permission bits from the owner record: a
    // folder with mode 0755 is reported as 0040755, a file with 0644 as 0100644.
    st.mode = (n.kind == ObjectKind::folder    ? 0040000u
               : n.kind == ObjectKind::symlink ? 0120000u
                                               : 0100000u) |
              n.owner.mode;
    st.uid = n.owner.uid;
    st.gid = n.owner.gid;
    st.nlink = 1;
    st.size = n.data.size();
    qx_cp_posix_stat_encode(st, record);
    return qx_success();
}

qx_result posix_set_stat(void* context, qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle,
                         std::uint32_t valid, const std::uint8_t* record)
{
    auto* state = static_cast<MemoryMemberSink::State*>(context);
    std::lock_guard lock(state->mutex);
    OpenObject* o = state->object(handle);
    if (!o)
        return fail(QX_CODE_INVALID_ARGUMENT);
    if (o->node->gone)
        return fail(QX_CODE_STALE);
    const qx_cp_posix_stat st = qx_cp_posix_stat_decode(record);
    // Each field is stored only if its bit is set in `valid`. The mask drops the type bits, so
    // 0100644 is kept as 0644; posix_get_stat relies on this when it ORs in the type of the node's
    // kind.
    if (valid & QX_CP_POSIX_SET_MODE)
        o->node->owner.mode = st.mode & 07777u;
    if (valid & QX_CP_POSIX_SET_UID)
        o->node->owner.uid = st.uid;
    if (valid & QX_CP_POSIX_SET_GID)
        o->node->owner.gid = st.gid;
    return qx_success();
}

// The nodes live in memory and there is nothing to flush, so this succeeds without looking at the
// handle.
qx_result posix_sync(void*, qx_cp_volume_handle, qx_cp_context, qx_cp_handle, std::uint32_t)
{
    return qx_success();
}

// One file slot for each 4 KiB of the member's space.
qx_result posix_get_file_counts(void* context, qx_cp_volume_handle volume, qx_cp_context,
                                std::uint64_t* files, std::uint64_t* free_files)
{
    auto* state = static_cast<MemoryMemberSink::State*>(context);
    std::lock_guard lock(state->mutex);
    // The counts belong to the member as a whole, so the volume handle is resolved here and no
    // object handle is taken. The shift by 12 rounds down: 1 MiB gives 256 slots, 5000 bytes give
    // 1.
    const Member* m = state->member_of_volume(volume);
    if (m == nullptr)
        return fail(QX_CODE_INVALID_ARGUMENT);
    *files = m->options.total_bytes >> 12;
    *free_files = m->options.free_bytes >> 12;
    return qx_success();
}

// Memory holds no Linux files: neither fallocate nor a descriptor.
qx_result posix_allocate(void*, qx_cp_volume_handle, qx_cp_context, qx_cp_handle, std::uint32_t,
                         std::uint64_t, std::uint64_t)
{
    return qx_errno_to_result(EOPNOTSUPP);
}

// The callback is not called, since there is no descriptor to pass to it.
qx_result posix_with_file(void*, qx_cp_volume_handle, qx_cp_context, qx_cp_handle, int (*)(void*, int), void*)
{
    return qx_errno_to_result(EBADF);
}

qx_result posix_file_system_type(void*, qx_cp_volume_handle, qx_cp_context, qx_cp_handle, std::uint64_t*)
{
    return qx_errno_to_result(EBADF);
}

// A member's object: the member and the node, by address (a handle keeps its
// node alive, so two live objects never share one).
qx_result posix_identity(void* context, qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle,
                         std::uint64_t* device, std::uint64_t* inode)
{
    auto* state = static_cast<MemoryMemberSink::State*>(context);
    std::lock_guard lock(state->mutex);
    OpenObject* o = state->object(handle);
    // There is no check for a gone node: the address stays valid and unique as long as the handle
    // holds the node. Two handles on one object give the same pair. Once the last reference is
    // dropped the address may be used again, so a pair should not be kept beyond its handle.
    if (!o || device == nullptr || inode == nullptr)
        return fail(QX_CODE_INVALID_ARGUMENT);
    *device = reinterpret_cast<std::uintptr_t>(o->member);
    *inode = reinterpret_cast<std::uintptr_t>(o->node.get());
    return qx_success();
}

} // namespace

qx_result MemoryMemberSink::get_extension(const qx_char* name, void** table)
{
    std::lock_guard lock(state_->mutex);
    // A null name is treated as an empty one, so it can still be logged and compared below.
    std::string ext = name ? name : "";
    if (auto injected = state_->injected(nullptr, SinkOp::get_extension, ext))
        return state_->log(nullptr, SinkOp::get_extension, ext, *injected);
    // This answer stands if no branch matches: an unknown name, a null `table`, or "posix" while
    // state_->posix is off.
    qx_result r = fail(QX_CODE_GENERIC);
    if (table && ext == QX_CP_EXTENSION_EATTR) {
        r = allocate_table(table);
    } else if (table && ext == QX_CP_EXTENSION_POSIX && state_->posix) {
        // The table is built in memory from qx_memory_allocate and handed over through *table,
        // which is written only once the allocation has succeeded. It holds a bare pointer to the
        // State, so it must not be used after that State is gone.
        void* p = nullptr;
        r = qx_memory_allocate(&p, sizeof(qx_cp_posix_sink));
        if (qx_succeeded(r)) {
            *static_cast<qx_cp_posix_sink*>(p) = qx_cp_posix_sink{
                state_.get(),   posix_get_stat,  posix_set_stat,         posix_sync,    posix_get_file_counts,
                posix_allocate, posix_with_file, posix_file_system_type, posix_identity};
            *table = p;
        }
    } else if (table && ext == QX_CP_EXTENSION_MAC) {
        // The context is null because the mac callbacks ignore it. Fetching the table succeeds;
        // the refusal comes when one of its operations is called.
        void* p = nullptr;
        r = qx_memory_allocate(&p, sizeof(qx_cp_mac_sink));
        if (qx_succeeded(r)) {
            *static_cast<qx_cp_mac_sink*>(p) =
                qx_cp_mac_sink{nullptr,       mac_get_vol_attr,   mac_open_by_id, mac_get_attr, mac_set_attr,
                               mac_enumerate, mac_enumerate_attr, mac_exchange,   mac_searchfs};
            *table = p;
        }
    }
    return state_->log(nullptr, SinkOp::get_extension, ext, r);
}

// Shared start of the eattr operations. It expands without braces so that the lock and the names
// op, m, o, path and attrs stay in scope for the rest of the function. The handle must belong to
// the given volume. An injected failure is answered before the check for a gone node, so a test
// can force an error on either.
#define EATTR_BEGIN(op_)                                                                                     \
    std::lock_guard lock(state_->mutex);                                                                     \
    const SinkOp op = (op_);                                                                                 \
    Member* m = state_->member_of_volume(volume);                                                            \
    OpenObject* o = state_->object(handle);                                                                  \
    if (!m || !o || o->member != m)                                                                          \
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));                                       \
    const std::string path = path_of(*o->node);                                                              \
    if (auto injected = state_->injected(m, op, path))                                                       \
        return state_->log(m, op, path, *injected);                                                          \
    if (o->node->gone)                                                                                       \
        return state_->log(m, op, path, fail(QX_CODE_STALE));                                                \
    auto& attrs = o->node->eattrs;

qx_result MemoryMemberSink::get_eattr(qx_cp_volume_handle volume, qx_cp_context, const qx_char* name,
                                      qx_memtype memtype, std::uint64_t* value, qx_cp_handle handle,
                                      std::uint64_t* size)
{
    EATTR_BEGIN(SinkOp::get_eattr);
    // `value` may be null here, which hand_out takes as a question for the size alone. `size` is
    // required because each way of answering writes it.
    if (!name || !size)
        return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT));
    auto it = attrs.find(name);
    if (it == attrs.end())
        return state_->log(m, op, path, fail(QX_CODE_DOES_NOT_EXIST));
    return state_->log(m, op, path, hand_out(it->second, memtype, value, size));
}

qx_result MemoryMemberSink::set_eattr(qx_cp_volume_handle volume, qx_cp_context, const qx_char* name,
                                      qx_memtype memtype, std::uint64_t value, qx_cp_handle handle,
                                      std::uint64_t size)
{
    EATTR_BEGIN(SinkOp::set_eattr);
    // Storing under an empty name is refused, while get and remove refuse just a null name and
    // look an empty one up like any other.
    if (!name || !*name)
        return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT));
    if (m->options.read_only)
        return state_->log(m, op, path, qx_errno_to_result(EROFS));
    // The value is copied into a local string first, so a failed copy leaves an existing attribute
    // of that name as it was.
    std::string bytes;
    qx_result r = copy_in(memtype, value, size, &bytes);
    if (qx_failed(r))
        return state_->log(m, op, path, r);
    // This creates the attribute or replaces the whole old value; there is no create-only or
    // replace-only mode.
    attrs[name] = std::move(bytes);
    o->node->times.change = m->options.clock;
    return state_->log(m, op, path, qx_success());
}

qx_result MemoryMemberSink::enumerate_eattr(qx_cp_volume_handle volume, qx_cp_context, std::uint64_t* buffer,
                                            std::uint64_t* size, qx_cp_handle handle)
{
    EATTR_BEGIN(SinkOp::enumerate_eattr);
    if (!size)
        return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT));
    std::string names;
    // The names are joined, each closed by its own NUL: "a" and "bc" give 5 bytes. With no
    // attributes the list is empty and hand_out reports size 0.
    for (const auto& [n, v] : attrs) {
        names += n;
        names.push_back('\0');
    }
    // This operation has no memory type parameter, so the buffer is taken as a kernel address.
    return state_->log(m, op, path, hand_out(names, QX_CP_MEMTYPE_KERNEL, buffer, size));
}

qx_result MemoryMemberSink::remove_eattr(qx_cp_volume_handle volume, qx_cp_context, const qx_char* name,
                                         qx_cp_handle handle)
{
    EATTR_BEGIN(SinkOp::remove_eattr);
    if (!name)
        return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT));
    if (m->options.read_only)
        return state_->log(m, op, path, qx_errno_to_result(EROFS));
    // A missing attribute is ENODATA here, whereas get_eattr answers QX_CODE_DOES_NOT_EXIST. The
    // change time is left alone in that case.
    if (attrs.erase(name) == 0)
        return state_->log(m, op, path, qx_errno_to_result(ENODATA));
    o->node->times.change = m->options.clock;
    return state_->log(m, op, path, qx_success());
}

} // namespace talvek::vpcore::testing
