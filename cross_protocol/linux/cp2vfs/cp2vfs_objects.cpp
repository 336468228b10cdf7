// Object operations of the member sink: open, close, create, remove, read,
// write, attributes and rename, over the descriptor layer.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "cp/cp_path.h"
#include "cp/qx_cp_buffer.h"
#include "cp/qx_cp_posix.h"
#include "cp/qx_xkpi_uio.h"
#include "cp2vfs_sink.h"
#include "qx/qx_memory.h"

namespace talvek::cp2vfs {

namespace {

// Carries out the sink's operations on single objects by turning handles, cp paths, context keys
// and buffers into calls on qx_xkpi_fd descriptors, and errno values back into results. Open, and
// create when asked, put a new descriptor behind a handle that owns it until close; the other
// operations borrow it from the handle. Read and write wrap the caller's buffer in a Request
// first. Many failures pass through gone_or, so work on a deleted object reports STALE. Attributes
// come from the helper near the end, which encodes a statx result as a record.
constexpr int kPosixOpenFlags = O_TRUNC | O_APPEND | O_SYNC | O_DSYNC | O_DIRECT | O_NOATIME;
// Linux link targets reach PATH_MAX - 1 bytes.
constexpr std::uint64_t kLinkTextMost = 4096;

// A null context counts as holding no keys. The out values are optional and are written only when
// the key is found, so callers set their own defaults beforehand.
bool has_key(qx_cp_context call, std::uint32_t key, void** value = nullptr, std::uint64_t* size = nullptr)
{
    void* v = nullptr;
    std::uint64_t s = 0;
    if (call == nullptr || qx_cp_context_get(call, key, &v, &s) == 0)
        return false;
    if (value)
        *value = v;
    if (size)
        *size = s;
    return true;
}

// The sink's open flags as an open(2) access mode; -1 for none.
int access_of(std::uint32_t flags)
{
    // Bits other than read and write are ignored here. None is -1 because O_RDONLY is 0 on Linux
    // and could not be told apart from it.
    switch (flags & QX_CP_OPEN_READ_WRITE) {
    case QX_CP_OPEN_READ_WRITE:
        return O_RDWR;
    case QX_CP_OPEN_READ:
        return O_RDONLY;
    case QX_CP_OPEN_WRITE:
        return O_WRONLY;
    default:
        return -1;
    }
}

int posix_open_flags(qx_cp_context call)
{
    void* value = nullptr;
    std::uint64_t size = 0;
    if (!has_key(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_OPEN_FLAGS, &value, &size) || size < 4)
        return 0;
    std::uint32_t flags = 0;
    // Copied rather than read through a cast pointer, as the context value need not be aligned for
    // a 32-bit read.
    std::memcpy(&flags, value, sizeof flags);
    // The mask drops everything else the key carries, such as O_CREAT or an access mode, so the
    // key cannot change the access chosen by the sink's own flags.
    return static_cast<int>(flags) & kPosixOpenFlags;
}

// A cp path from the member's root as a relative native path ("" for the root).
qx_result native_path(const qx_char* cp_path, std::string* out)
{
    qx_char* native = nullptr;
    const qx_result r = qx_cp_cp_to_native_path(cp_path, &native);
    if (qx_failed(r))
        return r;
    std::string_view p(native);
    // "/a/b" becomes "a/b", and "/" becomes the empty string, which open takes as the base
    // descriptor itself.
    while (!p.empty() && p.front() == '/')
        p.remove_prefix(1);
    // The view points into the native text, so the copy has to be made before that text is freed.
    out->assign(p);
    qx_memory_deallocate(native);
    return qx_success();
}

// The caller's buffer as a request: 201 one iovec over the address, 203 the
// caller's own request, 10001 one iovec per chunk.
class Request {
  public:
    // Call this once, before uio(). The pointer kept in uio_ may lead to this object's own
    // members, so a Request must stay in place while it is in use.
    qx_result make(const qx_cp_buffer* buffer)
    {
        // The caller keeps ownership of its request: it goes into uio_ and not into made_, so the
        // destructor does not free it.
        if (buffer->type == QX_CP_MEMTYPE_UIO) {
            uio_ = reinterpret_cast<qx_uio*>(buffer->address);
            return uio_ ? qx_success() : qx_error(QX_CODE_INVALID_ARGUMENT);
        }
        if (buffer->type == QX_CP_MEMTYPE_KERNEL || buffer->type == QX_MEMTYPE_PROCESS) {
            // A null address is accepted only together with size 0, where there is nothing to
            // move.
            if (buffer->address == 0 && buffer->size > 0)
                return qx_error(QX_CODE_INVALID_ARGUMENT);
            single_ = iovec{reinterpret_cast<void*>(buffer->address), buffer->size};
            qx_uio_init(&own_, &single_, 1);
            uio_ = &own_;
            return qx_success();
        }
        if (buffer->type == QX_MEMTYPE_MEMVEC) {
            // An empty chunk list becomes a request with no iovecs, and the conversion below is
            // not called.
            if (buffer->size == 0) {
                qx_uio_init(&own_, nullptr, 0);
                uio_ = &own_;
                return qx_success();
            }
            const qx_mem_ref ref{QX_MEMTYPE_MEMVEC, reinterpret_cast<void*>(buffer->address), buffer->size};
            // Only this case fills made_, which is kept apart from uio_ so that the destructor
            // frees the converted request and nothing else.
            const qx_result r = qx_mem_as_uio(&ref, &made_);
            uio_ = made_;
            return r;
        }
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    ~Request() { qx_uio_free(made_); }
    qx_uio* uio() { return uio_; }

  private:
    iovec single_{};
    qx_uio own_{};
    qx_uio* made_ = nullptr;
    qx_uio* uio_ = nullptr;
};

// Drops the nanoseconds and keeps the low 32 bits of the seconds, so a time one second before 1970
// comes out as 4294967295.
std::uint32_t seconds32(const statx_timestamp& t)
{
    return static_cast<std::uint32_t>(t.tv_sec);
}

} // namespace

// Checks whether the object behind fd was deleted and then reports STALE in place of the errno. A
// null fd skips the check, and a check that itself fails is ignored, so the first error is still
// the one reported.
qx_result gone_or(qx_xkpi_fd* fd, int error)
{
    std::uint32_t gone = 0;
    if (fd != nullptr && qx_succeeded(qx_cp2vfs_is_file_deleted(fd, &gone)) && gone)
        return qx_error(QX_CODE_STALE);
    return qx_errno_to_result(error);
}

// Resolves name from the volume's root when parent is null, otherwise from the parent's
// descriptor. A null name opens the base itself. On success the new descriptor belongs to *handle
// and is freed by close; on failure *handle is not written.
qx_result MemberSink::open(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           std::uint32_t flags, qx_cp_handle* handle, qx_cp_handle parent)
{
    if (volume == nullptr || handle == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (has_key(call, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME))
        return qx_errno_to_result(ENODATA); // Linux files have no named streams
    const bool lookup_only = has_key(call, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    const int access = access_of(flags);
    // Flags with neither read nor write are refused, even when the call asks for a lookup only.
    if (access < 0) {
        QX_LOG(kLog, QX_LOG_ERROR, "Incorrect value of cp open flags");
        return qx_error(QX_CODE_OUT_OF_RANGE);
    }
    const int open_flags = access | posix_open_flags(call);

    qx_xkpi_fd* base = qx_cp_handle_is_null(parent) ? &volume_of(volume)->root : descriptor_of(parent);
    std::string path;
    if (name != nullptr) {
        // Only a name counted from the root is a cp path that needs converting; a name under a
        // parent is used as it stands.
        if (qx_cp_handle_is_null(parent)) {
            const qx_result r = native_path(name, &path);
            if (qx_failed(r))
                return r;
        } else {
            path = name;
        }
    }
    auto fd = std::make_unique<qx_xkpi_fd>();
    // An empty path names no entry to open, so the base is duplicated with the access asked for.
    const int error = path.empty()
                          ? qx_xkpi_fd_duplicate(base, open_flags, lookup_only, fd.get())
                          : qx_xkpi_fd_open(base, path.c_str(), open_flags, nullptr, lookup_only, fd.get());
    if (error != 0) {
        // From the root a missing path is simply absent. Under a parent, ENOENT may also mean that
        // the parent was deleted, so it goes on to gone_or, which answers STALE in that case.
        if (error == ENOENT && qx_cp_handle_is_null(parent))
            return qx_error(QX_CODE_DOES_NOT_EXIST);
        if (error != ENOENT)
            QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_open failed for \"%s\" on volume %_g Result is %d",
                   path.c_str(), volume_of(volume)->guid.data(), error);
        return gone_or(base, error);
    }
    // This has to come before release(), after which fd.get() would be null.
    hand_on_seen(fd.get(), call);
    *handle = qx_cp_make_handle(fd.release());
    return qx_success();
}

qx_result MemberSink::close(qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle)
{
    // Ownership comes back from the handle here, so the descriptor object is freed even when
    // closing it reports an error. The handle must not be used again after either outcome.
    std::unique_ptr<qx_xkpi_fd> fd(descriptor_of(handle));
    if (!fd)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const int error = qx_xkpi_fd_close(fd.get());
    if (error != 0) {
        qx_result r = qx_errno_to_result(error);
        QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_close() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    return qx_success();
}

// Makes a new object under the parent or the root. The type and mode come from kind or from the
// POSIX create key, and the result is either closed again or handed back open, depending on
// whether the call carries a place for the handle.
qx_result MemberSink::create(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                             std::uint32_t kind, qx_cp_handle parent)
{
    if (volume == nullptr || name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (has_key(call, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME))
        return qx_errno_to_result(ENODATA);

    qx_xkpi_create create;
    void* value = nullptr;
    std::uint64_t size = 0;
    // An unknown kind gives 0 and is not refused yet, because the POSIX key read next may still
    // supply the type.
    mode_t type = kind == QX_CP_OBJECT_FILE      ? S_IFREG
                  : kind == QX_CP_OBJECT_FOLDER  ? S_IFDIR
                  : kind == QX_CP_OBJECT_SYMLINK ? S_IFLNK
                                                 : 0;
    if (has_key(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATE, &value, &size)) {
        // The decoder gets only a pointer, so the length has to be checked before it reads.
        if (size < QX_CP_POSIX_CREATE_SIZE)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        const qx_cp_posix_create c = qx_cp_posix_create_decode(static_cast<const std::uint8_t*>(value));
        // A type in the key's mode wins over kind. Mode 0040700 makes a folder with 0700, while
        // plain 0700 keeps the type that kind gave.
        if (c.mode & S_IFMT)
            type = c.mode & S_IFMT;
        // Keeps the permission bits together with setuid, setgid and sticky; the type is added
        // back once it is settled.
        create.mode = c.mode & 07777;
        create.set_owner = true;
        create.uid = c.uid;
        create.gid = c.gid;
    } else {
        create.mode = type == S_IFDIR ? 0755 : 0644;
    }
    if (type == 0)
        return qx_error(QX_CODE_UNEXPECTED);
    create.mode |= type;
    // Declared outside the branch so that the target text is still alive when the open below uses
    // create.
    std::string link;
    if (type == S_IFLNK) {
        if (!has_key(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET, &value, &size)) {
            QX_LOG(
                kLog, QX_LOG_WARNING,
                "qx_cp_context_get() failed to get QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET.");
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        }
        link.assign(static_cast<const char*>(value), size);
        // The stored size may count closing NUL bytes: four bytes holding "a/b" and a NUL become
        // "a/b".
        while (!link.empty() && link.back() == '\0')
            link.pop_back();
        create.link_target = link.c_str();
    }

    qx_xkpi_fd* base = qx_cp_handle_is_null(parent) ? &volume_of(volume)->root : descriptor_of(parent);
    std::string path = name;
    if (qx_cp_handle_is_null(parent)) {
        const qx_result r = native_path(name, &path);
        if (qx_failed(r))
            return r;
    }
    // Asked for the new object open (key 304): it is handed back as made,
    // with the access asked, instead of being closed and opened again.
    qx_cp_posix_created* created = qx_cp_posix_created_of(call);
    // Without key 304 the descriptor serves only to make the object, so the least access is enough
    // and it is closed at the end.
    int open_flags = O_RDONLY;
    bool lookup_only = true;
    if (created != nullptr) {
        // Set before anything below can fail, so a caller that gets an error finds no handle that
        // looks open.
        created->handle = qx_g_handle_invalid_value;
        open_flags = access_of(created->flags);
        if (open_flags < 0) {
            QX_LOG(kLog, QX_LOG_ERROR, "Incorrect value of cp open flags");
            return qx_error(QX_CODE_OUT_OF_RANGE);
        }
        open_flags |= posix_open_flags(call);
        lookup_only = has_key(call, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    }
    auto made = std::make_unique<qx_xkpi_fd>();
    // O_EXCL makes an existing name fail with EEXIST instead of opening the object already there.
    const int error =
        qx_xkpi_fd_open(base, path.c_str(), O_CREAT | O_EXCL | open_flags, &create, lookup_only, made.get());
    if (error == EEXIST)
        return qx_error(QX_CODE_ALREADY_EXISTS);
    if (error != 0) {
        if (error != ENOENT)
            QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_open failed. Result is %d", error);
        // From the root a null is passed, which turns the errno straight into a result; with a
        // parent, the folder itself may have been deleted.
        return gone_or(qx_cp_handle_is_null(parent) ? nullptr : base, error);
    }
    // The context is passed on only when the descriptor outlives this call.
    hand_on_seen(made.get(), created != nullptr ? call : nullptr);
    if (created != nullptr) {
        created->handle = qx_cp_make_handle(made.release());
        return qx_success();
    }
    // The object already exists at this point, so a failed close is logged and the create still
    // succeeds.
    const int closed = qx_xkpi_fd_close(made.get());
    if (closed != 0)
        QX_LOG(kLog, QX_LOG_WARNING,
               "qx_xkpi_fd_close failed on closure of temporary open for create. Result is %d", closed);
    return qx_success();
}

qx_result MemberSink::remove(qx_cp_volume_handle, qx_cp_context, qx_cp_handle handle)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const int error = qx_xkpi_fd_remove(fd);
    if (error != 0) {
        // ENOENT stays out of the log, as in open and create; gone_or then decides between STALE
        // and the plain error.
        if (error != ENOENT)
            QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_remove failed. Result is %d", error);
        return gone_or(fd, error);
    }
    return qx_success();
}

qx_result MemberSink::read(qx_cp_volume_handle, qx_cp_context, std::uint64_t offset, qx_cp_buffer* buffer,
                           std::uint64_t* bytes_read, qx_cp_handle handle)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || buffer == nullptr || bytes_read == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    bool mine = false;
    // Acquiring comes before make(), because make() copies the buffer's address into the iovec and
    // refuses a null one with a size above 0. The other buffer types must arrive with their memory
    // in place.
    if (buffer->type == QX_CP_MEMTYPE_KERNEL) {
        const qx_result r = qx_cp_buffer_acquire(buffer, &mine);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR,
                   "Cannot allocate %llu bytes of memory for read buffer Result is %_r (%_z)",
                   static_cast<unsigned long long>(buffer->size), &r, &r);
            return r;
        }
    }
    Request request;
    qx_result r = request.make(buffer);
    std::uint64_t done = 0;
    if (qx_succeeded(r)) {
        // One call is made and not repeated, so a shorter read is a success and the caller has to
        // look at *bytes_read.
        const int error = qx_xkpi_fd_io(fd, request.uio(), offset, false, buffer->size, &done);
        if (error != 0)
            r = gone_or(fd, error);
    }
    // From here each path settles the buffer once, with 0 bytes after a failure and with the count
    // read after a success. *bytes_read is not written on failure.
    if (qx_failed(r)) {
        qx_cp_buffer_settle(buffer, mine, 0);
        return r;
    }
    *bytes_read = done;
    qx_cp_buffer_settle(buffer, mine, done);
    return qx_success();
}

// Succeeds only when the whole buffer was written. A buffer of size 0 makes no I/O call and
// succeeds at once.
qx_result MemberSink::write(qx_cp_volume_handle, qx_cp_context call, std::uint64_t offset,
                            const qx_cp_buffer* buffer, qx_cp_handle handle)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || buffer == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    Request request;
    qx_result r = request.make(buffer);
    if (qx_failed(r))
        return r;
    std::uint64_t written = 0;
    // For 10000 bytes at offset 500, a first round that takes 4096 leads to a second that asks for
    // 5904 at offset 4596. The same request is passed each time, so the loop relies on the I/O
    // call moving it past the bytes taken.
    while (written < buffer->size) {
        std::uint64_t done = 0;
        const int error =
            qx_xkpi_fd_io(fd, request.uio(), offset + written, true, buffer->size - written, &done);
        // A full member takes what fits, then refuses the rest: the caller
        // may answer the bytes that landed.
        if (error != 0 || done == 0) {
            // Counts the rounds completed before this one, and is stored ahead of both error
            // returns below. A write that succeeds in full leaves the field untouched.
            if (qx_cp_posix_written* landed = qx_cp_posix_written_of(call))
                landed->bytes = written;
        }
        if (error != 0)
            return gone_or(fd, error);
        if (done == 0) { // the member took nothing: asking again would never end
            QX_LOG(kLog, QX_LOG_ERROR, "The member wrote no byte at offset %llu.",
                   static_cast<unsigned long long>(offset + written));
            return qx_errno_to_result(EIO);
        }
        written += done;
    }
    return qx_success();
}

// On success the caller receives the allocated record; after a failure it is freed here and
// *record is not written. For a symlink the target text is also placed in the call's context.
qx_result MemberSink::get_attr(qx_cp_volume_handle, qx_cp_context call, qx_cp_attr** record,
                               qx_cp_handle handle)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || record == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* block = nullptr;
    qx_result r = qx_memory_allocate(&block, QX_CP_ATTR_GET_ALLOCATION);
    if (qx_failed(r))
        return r;
    r = qx_cp2vfs_get_attr_helper(fd, 0, block, QX_CP_ATTR_GET_ALLOCATION);
    // Without a context there is nowhere to put the target, so a symlink then yields its record
    // alone.
    if (qx_succeeded(r) && call != nullptr &&
        static_cast<qx_cp_attr*>(block)->object_type == QX_CP_OBJECT_SYMLINK) {
        void* text = nullptr;
        r = qx_memory_allocate(&text, kLinkTextMost);
        std::uint64_t length = 0;
        if (qx_succeeded(r)) {
            const int error = qx_xkpi_fd_readlink(fd, static_cast<char*>(text), kLinkTextMost, &length);
            if (error != 0)
                r = gone_or(fd, error);
        }
        if (qx_succeeded(r))
            r = qx_cp_context_set(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET, text, length,
                                  0);
        // Up to 8 bytes the context keeps a copy; above, the text is the caller's.
        if (qx_failed(r) || length <= 8)
            qx_memory_deallocate(text);
    }
    // Shared by the attribute read and the symlink steps: a link whose target cannot be delivered
    // gives no record either.
    if (qx_failed(r)) {
        qx_memory_deallocate(block);
        return r;
    }
    *record = static_cast<qx_cp_attr*>(block);
    return qx_success();
}

// Applies the size first and then the times, stopping at the first error. A size already changed
// stays changed when setting the times fails.
qx_result MemberSink::set_attr(qx_cp_volume_handle, qx_cp_context, std::uint32_t mask,
                               const qx_cp_attr* record, qx_cp_handle handle)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (fd == nullptr || record == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Linux keeps no settable creation or change time: those bits change nothing.
    int error = 0;
    if (mask & QX_CP_ATTR_SET_DATA_SIZE) // first: a size change stamps the modification time
        error = qx_xkpi_fd_set_size(fd, record->data_size);
    if (error == 0 && (mask & (QX_CP_ATTR_SET_ACCESS_TIME | QX_CP_ATTR_SET_MODIFICATION_TIME))) {
        // Both times go into one call, and UTIME_OMIT leaves the one not asked for as it is; a
        // plain 0 would set it to 1970. With only the modification bit and a value of 1000, the
        // access entry stays omitted and the other becomes 1000 seconds, 0 nanoseconds.
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (mask & QX_CP_ATTR_SET_ACCESS_TIME)
            times[0] = {static_cast<time_t>(record->access_time), 0};
        if (mask & QX_CP_ATTR_SET_MODIFICATION_TIME)
            times[1] = {static_cast<time_t>(record->modification_time), 0};
        error = qx_xkpi_fd_set_times(fd, times);
    }
    if (error != 0) {
        const qx_result r = gone_or(fd, error);
        // A deleted object is reported to the caller as STALE but not logged as an error.
        if (!qx_is_code(r, QX_CODE_STALE))
            QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_setattr failed. Result is %d", error);
        return r;
    }
    return qx_success();
}

// Moves the object behind handle to new_name, which is a cp path from the root when new_parent is
// null and otherwise a name used unchanged under that folder.
qx_result MemberSink::rename(qx_cp_volume_handle volume, qx_cp_context, const qx_char* new_name,
                             std::uint32_t flags, qx_cp_handle handle, qx_cp_handle new_parent)
{
    qx_xkpi_fd* fd = descriptor_of(handle);
    if (volume == nullptr || fd == nullptr || new_name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_xkpi_fd* target = &volume_of(volume)->root;
    std::string path = new_name;
    if (qx_cp_handle_is_null(new_parent)) {
        const qx_result r = native_path(new_name, &path);
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR,
                   "qx_cp_cp_to_native_path() failed to convert path '%s' Result is %_r (%_z)", new_name, &r,
                   &r);
            return r;
        }
    } else {
        target = descriptor_of(new_parent);
    }
    // Exchange takes precedence, and the replace bit is then not looked at. Otherwise the last
    // argument is true when replace was not asked for, so an existing target makes the rename
    // fail.
    const int error = (flags & QX_CP_RENAME_EXCHANGE) != 0
                          ? qx_xkpi_fd_exchange(fd, target, path.c_str())
                          : qx_xkpi_fd_rename(fd, target, path.c_str(), (flags & QX_CP_RENAME_REPLACE) == 0);
    if (error != 0) {
        // EEXIST is an ordinary answer to a rename without replace, so it is not logged.
        if (error != EEXIST)
            QX_LOG(kLog, QX_LOG_ERROR, "qx_xkpi_fd_rename failed. Result is %d", error);
        // Only ENOENT raises the question whether the moved object itself is gone; other errors
        // keep their own meaning.
        return error == ENOENT ? gone_or(fd, error) : qx_errno_to_result(error);
    }
    return qx_success();
}

} // namespace talvek::cp2vfs

qx_result qx_cp2vfs_is_file_deleted(qx_xkpi_fd* fd, std::uint32_t* flag)
{
    if (fd == nullptr || flag == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const int error = qx_xkpi_fd_is_gone(fd, flag);
    // The errno is converted directly here, because gone_or calls this function and using it would
    // recurse.
    return error == 0 ? qx_success() : qx_errno_to_result(error);
}

// Reads the attributes through the descriptor and encodes them into the caller's buffer. A nonzero
// without_name leaves the name out.
qx_result qx_cp2vfs_get_attr_helper(qx_xkpi_fd* fd, std::uint32_t without_name, void* buffer,
                                    std::uint64_t size)
{
    if (fd == nullptr || buffer == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // A record with a name needs room for the full allocation. Without one, the size is left to
    // the encoder to judge.
    if (without_name == 0 && size < QX_CP_ATTR_GET_ALLOCATION)
        return qx_error(QX_CODE_OUT_OF_RANGE);
    struct statx st {};
    const int error = qx_xkpi_fd_getattr(fd, &st);
    if (error != 0) {
        if (error != ENOENT)
            QX_LOG(talvek::cp2vfs::kLog, QX_LOG_ERROR, "qx_xkpi_fd_getattr failed. Result is %d", error);
        return talvek::cp2vfs::gone_or(fd, error);
    }
    if (st.stx_nlink == 0) // still open here, but no name leads to it any more
        return qx_error(QX_CODE_STALE);
    qx_cp_attr_info info{};
    const mode_t type = st.stx_mode & S_IFMT;
    info.object_type = type == S_IFREG   ? QX_CP_OBJECT_FILE
                       : type == S_IFDIR ? QX_CP_OBJECT_FOLDER
                       : type == S_IFLNK ? QX_CP_OBJECT_SYMLINK
                                         : 0;
    // Sockets, pipes and devices have no record type here and are refused.
    if (info.object_type == 0) {
        QX_LOG(talvek::cp2vfs::kLog, QX_LOG_ERROR, "Unsupported type %d is returned.",
               static_cast<int>(type));
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    info.access_time = talvek::cp2vfs::seconds32(st.stx_atime);
    info.change_time = talvek::cp2vfs::seconds32(st.stx_ctime);
    info.modification_time = talvek::cp2vfs::seconds32(st.stx_mtime);
    // Without a birth time the earliest time the member keeps stands in.
    info.creation_time = (st.stx_mask & STATX_BTIME) ? talvek::cp2vfs::seconds32(st.stx_btime)
                                                     : std::min(info.modification_time, info.change_time);
    info.data_size = st.stx_size;
    std::string name;
    if (without_name == 0) {
        // The name is copied under the lock, and the record points at the local copy, which lives
        // until the encoding is done. The root has an empty name.
        std::lock_guard guard(fd->lock);
        name = fd->root ? std::string() : fd->name;
        info.name = name.c_str();
    }
    std::uint64_t written = 0;
    return qx_cp_attr_encode(buffer, size, &info, &written);
}
