/*
 * Reads the user extended attributes of an open file into a map from name to value, and implements
 * the owning wrapper for file descriptors. Both constructors lead to Create, which first fetches
 * the list of names and then each value. Each fetch asks for the size, provides a buffer and
 * reads, and starts again if the data outgrew the buffer in between. A ValueBuffer frees its bytes
 * with the qx deallocator, so they must come from qx_memory_allocate.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "files_internal.h"
#include "qx/qx_memory.h"
#include "vplib/vp_file_attributes.h"

namespace VP {

namespace {
constexpr char kUserPrefix[] = "user.";
}

// Takes over value, so the caller must not free it. A null value forces the size to 0, whatever
// size was passed.
ExtendedAttributes::ValueBuffer::ValueBuffer(void* value, std::size_t size)
    : m_bytes(value, [](void* p) { qx_memory_deallocate(p); }), m_size(value ? size : 0)
{
}

bool ExtendedAttributes::ValueBuffer::operator==(const ValueBuffer& other) const
{
    if (m_size != other.m_size)
        return false;
    // Size 0 is settled first, so memcmp is not called with the null pointer of an empty buffer.
    return m_size == 0 || m_bytes == other.m_bytes ||
           std::memcmp(m_bytes.get(), other.m_bytes.get(), m_size) == 0;
}

ExtendedAttributes::ExtendedAttributes(int descriptor, int options)
{
    m_valid = Create(descriptor, options);
}

ExtendedAttributes::ExtendedAttributes(const char* path, int options)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO. If the open
    // fails, Create is not run and nothing is read.
    FileDescriptor fd(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!fd.IsOk()) {
        VPF_LOG(QX_LOG_WARNING, "Unable to open file %s Result is %d", path, errno);
        return;
    }
    m_valid = Create(fd, options);
}

bool ExtendedAttributes::Create(int descriptor, int options)
{
    (void)options; // Linux has no options for these calls
    m_map.clear();
    std::vector<char> names;
    for (;;) {
        // A null buffer of size 0 makes the call return the space needed without copying any
        // names.
        ssize_t size = ::flistxattr(descriptor, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP)
                return true; // a file system without extended attributes has none
            VPF_LOG(QX_LOG_ERROR, "Unable to get the size of xattr names buffer Result is %d", errno);
            return false;
        }
        if (size == 0)
            return true;
        names.resize(static_cast<size_t>(size));
        ssize_t got = ::flistxattr(descriptor, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) { // ERANGE: the list grew meanwhile, ask again
            VPF_LOG(QX_LOG_ERROR, "Unable to get the xattr names Result is %d", errno);
            return false;
        }
    }
    for (size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        size_t length = ::strnlen(name, names.size() - at);
        // Names are stored back to back, each ended by a zero byte. With "user.a" and "user.bc"
        // the first has length 6, so the second starts at 7 and the walk ends at 15.
        at += length + 1;
        if (std::strncmp(name, kUserPrefix, sizeof kUserPrefix - 1) != 0)
            continue;
        std::string key(name, length);
        for (;;) {
            ssize_t size = ::fgetxattr(descriptor, key.c_str(), nullptr, 0);
            if (size < 0) {
                if (errno == ENODATA)
                    break; // removed since it was listed
                VPF_LOG(QX_LOG_ERROR, "Unable to get the size of xattr %s Result is %d",
                        DisplayTextOfBytes(key).c_str(), errno);
                return false;
            }
            if (size == 0) {
                m_map[key] = ValueBuffer(); // an empty attribute still gets an entry
                break;
            }
            void* value = nullptr;
            qx_result r = qx_memory_allocate(&value, static_cast<size_t>(size));
            if (qx_failed(r)) {
                VPF_LOG(QX_LOG_ERROR, "Unable to allocate memory for value of xattr %s Result is %_r (%_z)",
                        DisplayTextOfBytes(key).c_str(), &r, &r);
                return false;
            }
            // The buffer owns the memory before the read, so the retry and the error returns below
            // release it without further code.
            ValueBuffer buffer(value, static_cast<size_t>(size));
            ssize_t got = ::fgetxattr(descriptor, key.c_str(), value, static_cast<size_t>(size));
            if (got < 0 && errno == ERANGE)
                continue; // the value grew meanwhile
            if (got < 0) {
                VPF_LOG(QX_LOG_ERROR, "Unable to get the value of xattr %s Result is %d",
                        DisplayTextOfBytes(key).c_str(), errno);
                return false;
            }
            // Keep the size actually read; the bytes stay with the buffer.
            m_map[key] = got == 0 ? ValueBuffer() : ValueBuffer(buffer);
            // The value shrank between the two calls. If 10 bytes were announced and 6 read, the
            // entry is replaced by a 6-byte copy, so that its size does not cover 4 bytes that
            // were not read.
            if (got != 0 && got != size) {
                void* exact = nullptr;
                if (qx_failed(qx_memory_allocate(&exact, static_cast<size_t>(got))))
                    return false;
                std::memcpy(exact, value, static_cast<size_t>(got));
                m_map[key] = ValueBuffer(exact, static_cast<size_t>(got));
            }
            break;
        }
    }
    return true;
}

FileDescriptor::FileDescriptor(const char* path, int flags, unsigned short mode)
    : m_fd(::open(path, flags, static_cast<mode_t>(mode)))
{
}

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this test a self-assignment would close the descriptor and then keep its stale
    // number. Release hands the descriptor over, so that only one object closes it.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.Release();
    }
    return *this;
}

} // namespace VP
