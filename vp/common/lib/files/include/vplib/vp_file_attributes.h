// Attribute snapshots of files and folders (mode, owner, group, file flags,
// extended attributes), the extended attributes of one file, an owned file
// descriptor, the file flags and the package test.
//
// On Linux the file flags are the u32 (little-endian) in the extended
// attribute "user.talvek.flags": an absent attribute reads 0, setting 0
// removes it. Extended attributes read, compared and written here are the
// "user." ones.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <wx/string.h>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

namespace VP {

inline constexpr qx_ui32 FILE_FLAG_LOCKED = 0x2;
inline constexpr qx_ui32 FILE_FLAG_HIDDEN = 0x8000;
inline constexpr const char* FILE_FLAGS_XATTR = "user.talvek.flags";

// The flags of `path` (links followed). An absent attribute, or a file system
// without extended attributes, reads 0. Returns success or the errno result.
qx_result ReadFileFlags(const char* path, qx_ui32& flags);
// Sets the flags of `path` (links followed); 0 removes the attribute.
qx_result WriteFileFlags(const char* path, qx_ui32 flags);

class ExtendedAttributes {
  public:
    // Value bytes shared between copies of a map, never duplicated.
    class ValueBuffer {
      public:
        ValueBuffer() = default;
        // Takes ownership of `value` (from qx_memory_allocate; null for an empty value).
        ValueBuffer(void* value, std::size_t size);
        const void* GetValue() const { return m_bytes.get(); }
        std::size_t GetSize() const { return m_size; }
        bool operator==(const ValueBuffer& other) const;

      private:
        std::shared_ptr<void> m_bytes;
        std::size_t m_size = 0;
    };
    // Attribute names are bytes: a name is kept exactly as the file system gave it.
    using Map = std::map<std::string, ValueBuffer>;

    ExtendedAttributes() = default;
    // Reads the attributes of an open descriptor / of a path (opened
    // read-only, links followed); the answer is the validity flag.
    ExtendedAttributes(int descriptor, int options);
    ExtendedAttributes(const char* path, int options);

    // Reads the "user." attributes of `descriptor`; false on a failed read.
    bool Create(int descriptor, int options);
    bool IsValid() const { return m_valid; }
    const Map& Attributes() const { return m_map; }

    // Same names and, name by name, the same value bytes; validity not compared.
    bool operator==(const ExtendedAttributes& other) const { return m_map == other.m_map; }
    bool operator!=(const ExtendedAttributes& other) const { return !(*this == other); }

  private:
    Map m_map;
    bool m_valid = false;
};

// One descriptor from open(2), -1 when the open failed; closed on destruction.
class FileDescriptor {
  public:
    FileDescriptor(const char* path, int flags, unsigned short mode = 0);
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    bool IsOk() const { return m_fd >= 0; }
    operator int() const { return m_fd; }
    int Release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd = -1;
};

class OSXFileAttributes {
  public:
    enum ComparisonSemanticsType {
        COMPARE_ALL_BASIC = 0,
        COMPARE_HIDDEN_FLAG = 1,
    };

    OSXFileAttributes() = default;
    OSXFileAttributes(const OSXFileAttributes& other);
    OSXFileAttributes& operator=(const OSXFileAttributes& other);

    bool BasicAttributesAreEqualTo(const OSXFileAttributes& other, ComparisonSemanticsType semantics) const;
    bool SecurityAttributesAreEqualTo(const OSXFileAttributes& other,
                                      ComparisonSemanticsType semantics) const;

    qx_ui16 mode = 0;
    qx_ui32 owner = 0;
    qx_ui32 group = 0;
    qx_ui32 flags = 0;
    std::unique_ptr<ExtendedAttributes> extendedAttributes; // null until read
};

// Reads mode, owner, group and flags (links followed) and the extended
// attributes. Failure QX_CODE_GENERIC when stat fails or the attributes cannot be
// read (the other fields are then filled).
qx_result GetFileAttributes(const wxString& path, OSXFileAttributes& snapshot);
qx_result OSXGetFileAttributes(const char* path, OSXFileAttributes& snapshot);
// Applies mode, owner and group, flags and extended attributes in this order,
// stopping at the first failure (failure QX_CODE_GENERIC). Refusals to set extended
// attributes (EPERM, ENOTSUP) only warn.
qx_result SetFileAttributes(const wxString& path, const OSXFileAttributes& snapshot);
qx_result OSXSetFileAttributes(const char* path, const OSXFileAttributes& snapshot);

// True for a folder (not a link) whose name ends in one of the package
// extensions (docs/file-helpers.md), compared without regard to case.
bool OSXPathIsPackagedDir(const wxString& path);
bool PathIsPackagedDir(const char* path);

} // namespace VP
