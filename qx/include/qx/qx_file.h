// A thin layer over the file calls that returns qx_result values, and the
// platform helpers the service asks about volumes and firmware options.
//
// Errors of system calls come back in code space 1 carrying the errno
// itself (0x81SS0000 | errno); nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

// Open flags (one bit field).
enum : std::uint32_t {
    QX_FILE_CREATE = 0x1,   // create when missing (0666 less the umask)
    QX_FILE_TRUNCATE = 0x2, // truncate to length 0
    QX_FILE_READ = 0x4,     // access bits 2-3: 4 read, 8 write, 12 both
    QX_FILE_WRITE = 0x8,
    QX_FILE_READ_WRITE = 0xC,
    QX_FILE_ACCESS_MASK = 0xC,
};

// Failure 12 when no access bits are given; else the open's errno.
qx_result qx_file_open(const qx_char* path, std::uint32_t flags, int* descriptor);
// One read call: success when all `size` bytes arrived; fewer (0 at the end
// of the file included) give failure 1 "End of file".
qx_result qx_file_read(int descriptor, void* buffer, std::size_t size);
// One write call: success when all bytes went out; a short write is failure 0.
qx_result qx_file_write(int descriptor, const void* data, std::size_t size);
qx_result qx_file_close(int descriptor);
qx_result qx_file_delete(const qx_char* path);
// Success QX_CODE_YES for an existing regular file; success QX_CODE_NO for anything
// else that exists and for a missing path; other status errors as errno.
qx_result qx_file_exists(const qx_char* path);

// Firmware option test: on Linux a key is present when the file
// <root>/etc/talvek/nvram/<key> exists. Success QX_CODE_YES or QX_CODE_NO; failure QX_CODE_INVALID_ARGUMENT
// for a key that is empty, holds '/' or is "." or "..".
qx_result qx_is_nvram_entry_present(const qx_char* key);
// Nonzero when the volume mounted at `mount_path` holds an operating system
// (os-release, init or a kernel image below it), else 0.
int qx_macos_is_boot_volume(const qx_char* mount_path);
// Nonzero when folder/name exists (any kind of file), else 0.
int qx_macos_check_path_exists(const qx_char* folder, const qx_char* name);
