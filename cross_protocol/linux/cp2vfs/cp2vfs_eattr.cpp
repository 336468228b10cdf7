// Extension "eattr" of the member sink: extended attributes of the user.
// namespace, through the object's /proc/self/fd path.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cp2vfs_sink.h"
#include "qx/qx_memory.h"
#include "qx/qx_uio.h"

namespace talvek::cp2vfs {

namespace {

// The dot is part of the prefix, so "username" does not pass as a user. name.
constexpr std::string_view kUserPrefix = "user.";

// False for null, so callers may test a name before anything else. A name shorter than the prefix,
// such as "user", compares unequal without reading past its end.
bool user_name(const qx_char* name)
{
    return name != nullptr && std::string_view(name).substr(0, kUserPrefix.size()) == kUserPrefix;
}

// The value of an attribute, however its size changes meanwhile.
int read_value(qx_xkpi_fd* fd, const char* name, std::vector<char>* value)
{
    // Asks for the size, then for the value. The attribute can change between the two calls, so
    // growth leads to another round, at most 8 in all.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint64_t size = 0;
        int error = qx_xkpi_fd_getxattr(fd, name, nullptr, 0, &size);
        if (error != 0)
            return error;
        value->resize(size);
        // An empty value ends here: asking again with size 0 would be another size query, not a
        // read.
        if (size == 0)
            return 0;
        error = qx_xkpi_fd_getxattr(fd, name, value->data(), size, &size);
        if (error == ERANGE)
            continue; // grew in between
        // The value may also have shrunk: if 10 bytes were announced and 6 arrived, the last 4 are
        // cut off.
        if (error == 0)
            value->resize(size);
        return error;
    }
    // The value outgrew its buffer in each of the 8 rounds.
    return ERANGE;
}

// The user. names of the object, NUL-terminated one after another.
int read_names(qx_xkpi_fd* fd, std::string* names)
{
    std::vector<char> all;
    // Starts as ERANGE so that the loop is entered; after that the same value means the list grew
    // between the two calls.
    int error = ERANGE;
    for (int attempt = 0; attempt < 8 && error == ERANGE; ++attempt) {
        std::uint64_t size = 0;
        error = qx_xkpi_fd_lstxattr(fd, nullptr, 0, &size);
        if (error != 0)
            return error;
        all.resize(size);
        if (size == 0)
            break;
        error = qx_xkpi_fd_lstxattr(fd, all.data(), size, &size);
        if (error == 0)
            all.resize(size);
    }
    // Reached with an error when the rounds ran out, which leaves ERANGE and a buffer that isn't
    // empty.
    if (error != 0 && !all.empty())
        return error;
    names->clear();
    // Walks the names one by one and keeps those that match: "security.a", "user.b" becomes
    // "user.b" with its NUL.
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t length = strnlen(all.data() + at, all.size() - at);
        if (user_name(all.data() + at))
            names->append(all.data() + at, length).push_back('\0');
        // One more than the length, to step over the NUL.
        at += length + 1;
    }
    return 0;
}

// Hands `data` out as get_eattr and enumerate_eattr do: size only, a block
// allocated for the caller, or the caller's memory of `memtype`.
qx_result hand_out(const char* data, std::uint64_t length, qx_memtype memtype, std::uint64_t* value,
                   std::uint64_t* size)
{
    // No place for the value: the caller wants to know the size first.
    if (value == nullptr) {
        *size = length;
        return qx_success();
    }
    if (*value == 0) {
        *size = length;
        // Empty data allocates nothing and leaves *value at 0, so after a success the caller may
        // have no block to free.
        if (length == 0)
            return qx_success();
        void* block = nullptr;
        const qx_result r = qx_memory_allocate(&block, length);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_WARNING, "Failed to allocate %llu bytes. Result is %_r (%_z)",
                   static_cast<unsigned long long>(length), &r, &r);
            return r;
        }
        // From here on the block belongs to the caller, who finds its address in *value.
        std::memcpy(block, data, length);
        *value = reinterpret_cast<std::uint64_t>(block);
        return qx_success();
    }
    // On input *size is the room the caller has. 10 bytes into room for 4 gives ERANGE with
    // nothing copied and *size unchanged.
    if (length > *size)
        return qx_errno_to_result(ERANGE);
    const qx_result r = copy_to_typed(memtype, *value, data, length);
    // Set after a successful copy, so a failure doesn't report bytes that never arrived.
    if (qx_succeeded(r))
        *size = length;
    return r;
}

} // namespace

qx_result copy_to_typed(qx_memtype type, std::uint64_t address, const void* data, std::uint64_t size)
{
    // Tested before the address, so that an empty transfer succeeds even with address 0.
    if (size == 0)
        return qx_success();
    if (address == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Both kinds are addresses that can be used directly in this process, so a plain copy does for
    // either.
    if (type == QX_MEMTYPE_KERNEL || type == QX_MEMTYPE_PROCESS) {
        std::memcpy(reinterpret_cast<void*>(address), data, size);
        return qx_success();
    }
    // The cast is needed because qx_uiomove takes one pointer type for both directions. The 1
    // means data flows into the request; copy_from_typed passes 0 for the opposite.
    if (type == QX_MEMTYPE_UIO)
        return qx_uiomove(const_cast<void*>(data), size, 1, reinterpret_cast<qx_uio*>(address));
    if (type == QX_MEMTYPE_MEMVEC)
        return qx_memvec_copy_from_generic(reinterpret_cast<qx_memvec_cursor*>(address), data, size);
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

// The mirror of copy_to_typed, with the same order of checks: an empty transfer succeeds first,
// then address 0 is refused.
qx_result copy_from_typed(qx_memtype type, std::uint64_t address, void* data, std::uint64_t size)
{
    if (size == 0)
        return qx_success();
    if (address == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (type == QX_MEMTYPE_KERNEL || type == QX_MEMTYPE_PROCESS) {
        std::memcpy(data, reinterpret_cast<const void*>(address), size);
        return qx_success();
    }
    // The uio and the memvec cursor are passed as mutable pointers, as they track the position of
    // the transfer.
    if (type == QX_MEMTYPE_UIO)
        return qx_uiomove(data, size, 0, reinterpret_cast<qx_uio*>(address));
    if (type == QX_MEMTYPE_MEMVEC)
        return qx_memvec_copy_to_generic(data, reinterpret_cast<qx_memvec_cursor*>(address), size);
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

qx_result MemberSink::get_eattr(qx_cp_volume_handle, qx_cp_context, const qx_char* name, qx_memtype memtype,
                                std::uint64_t* value, qx_cp_handle handle, std::uint64_t* size)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    // size is required in each mode, as it carries the result; value may be null, which asks for
    // the size alone.
    if (fd == nullptr || name == nullptr || size == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Other namespaces are turned away by name, before the object is asked.
    if (!user_name(name))
        return qx_errno_to_result(EOPNOTSUPP);
    std::vector<char> data;
    const int error = read_value(fd, name, &data);
    // A missing attribute is an ordinary answer, hence the debug level. It becomes
    // QX_CODE_DOES_NOT_EXIST here but QX_CODE_NO_ATTRIBUTE in remove_eattr, so callers can't treat
    // the two alike.
    if (error == ENODATA) {
        QX_LOG(kLog, QX_LOG_DEBUG, "qx_xkpi_fd_getxattr() failed to get xattr '%s' Result is %d", name,
               error);
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    }
    if (error != 0) {
        QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_getxattr() failed to get xattr '%s' Result is %d", name,
               error);
        return gone_or(fd, error);
    }
    // The value is read in full before it is handed out, so the size reported and the bytes copied
    // come from the same read.
    return hand_out(data.data(), data.size(), memtype, value, size);
}

qx_result MemberSink::set_eattr(qx_cp_volume_handle, qx_cp_context, const qx_char* name, qx_memtype memtype,
                                std::uint64_t value, qx_cp_handle handle, std::uint64_t size)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (!user_name(name))
        return qx_errno_to_result(EOPNOTSUPP);
    // The source may be a scatter list, while setting an attribute takes one contiguous block, so
    // the value is gathered first. With size 0 the copy succeeds at once and an empty value is
    // set.
    std::vector<char> data(size);
    qx_result r = copy_from_typed(memtype, value, data.data(), size);
    if (qx_failed(r))
        return r;
    const int error = qx_xkpi_fd_setxattr(fd, name, data.data(), size);
    if (error != 0) {
        r = gone_or(fd, error);
        QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_setxattr() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    return qx_success();
}

qx_result MemberSink::enumerate_eattr(qx_cp_volume_handle, qx_cp_context, std::uint64_t* buffer,
                                      std::uint64_t* size, qx_cp_handle handle)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    // A null buffer is allowed and asks for the size of the list.
    if (fd == nullptr || size == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::string names;
    const int error = read_names(fd, &names);
    if (error != 0) {
        QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_lstxattr() failed. Result is %d", error);
        return gone_or(fd, error);
    }
    // There is no memory type among the parameters, so a caller's own buffer is taken as directly
    // addressable. The size counts the NUL of each name; with no user. names it is 0 and no block
    // is allocated.
    return hand_out(names.data(), names.size(), QX_MEMTYPE_KERNEL, buffer, size);
}

qx_result MemberSink::remove_eattr(qx_cp_volume_handle, qx_cp_context, const qx_char* name,
                                   qx_cp_handle handle)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (!user_name(name))
        return qx_errno_to_result(EOPNOTSUPP);
    const int error = qx_xkpi_fd_remxattr(fd, name);
    // Removing what isn't there is reported to the caller as a failure, but logged at debug level
    // since it needs no attention.
    if (error == ENODATA) {
        QX_LOG(kLog, QX_LOG_DEBUG, "qx_xkpi_fd_remxattr() failed. Result is %d", error);
        return qx_error(QX_CODE_NO_ATTRIBUTE);
    }
    if (error != 0) {
        QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_remxattr() failed. Result is %d", error);
        return gone_or(fd, error);
    }
    return qx_success();
}

} // namespace talvek::cp2vfs
