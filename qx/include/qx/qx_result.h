// qx_result: the 32-bit result of every operation.
//   bit 31      failure flag (a failure reads negative as a signed value)
//   bits 24-30  code space (1 BSD errno -- the host's errno on Linux --,
//               2 internal, 3 Linux, 4 Win32, 6 Windows, 12 Mach, 14 Forth)
//   bits 16-23  the result source of the deliverable that made it
//   bits 0-15   the code within its space
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_types.h"

typedef std::uint32_t qx_result;

// Each deliverable defines its source number, already shifted into bits 16-23.
extern "C" const std::uint32_t qx_result_source;

enum qx_result_space : std::uint32_t {
    QX_SPACE_ERRNO = 1,
    QX_SPACE_INTERNAL = 2,
    QX_SPACE_LINUX = 3,
    QX_SPACE_WIN32 = 4,
    QX_SPACE_WINDOWS = 6,
    QX_SPACE_MACH = 12,
    QX_SPACE_FORTH = 14,
};

inline constexpr qx_result QX_RESULT_INVALID = 0xFFFFFFFFu;
inline constexpr qx_result QX_FAILURE_BIT = 0x80000000u;

constexpr qx_result qx_make_result(bool failure, std::uint32_t space, std::uint32_t source,
                                   std::uint32_t code)
{
    return (failure ? QX_FAILURE_BIT : 0u) | ((space & 0x7Fu) << 24) | (source & 0x00FF0000u) |
           (code & 0xFFFFu);
}

constexpr bool qx_failed(qx_result r)
{
    return (r & QX_FAILURE_BIT) != 0;
}
constexpr bool qx_succeeded(qx_result r)
{
    return (r & QX_FAILURE_BIT) == 0;
}
constexpr std::uint32_t qx_result_code(qx_result r)
{
    return r & 0xFFFFu;
}
constexpr std::uint32_t qx_result_space_of(qx_result r)
{
    return (r >> 24) & 0x7Fu;
}
constexpr std::uint32_t qx_result_source_of(qx_result r)
{
    return (r >> 16) & 0xFFu;
}

// A result of this deliverable in the internal space.
inline qx_result qx_error(std::uint32_t code)
{
    return qx_make_result(true, QX_SPACE_INTERNAL, qx_result_source, code);
}
inline qx_result qx_success(std::uint32_t code = 0)
{
    return qx_make_result(false, QX_SPACE_INTERNAL, qx_result_source, code);
}

// A failure in the errno space carrying `error` as the host gave it, for
// callers that pass the host's own answer on (qx_errno_to_result maps
// well-known errnos to internal codes instead).
inline qx_result qx_errno_failure(int error)
{
    return qx_make_result(true, QX_SPACE_ERRNO, qx_result_source, static_cast<std::uint32_t>(error));
}

// True when `r` is the internal answer `code` (success or failure alike);
// callers compare space and code, never the source.
constexpr bool qx_is_code(qx_result r, std::uint32_t code)
{
    return qx_result_space_of(r) == QX_SPACE_INTERNAL && qx_result_code(r) == code;
}

// Internal codes (space 2) that the runtime and its callers name.
enum qx_internal_code : std::uint32_t {
    QX_CODE_GENERIC = 0,
    QX_CODE_END_OF_FILE = 1,
    QX_CODE_OUT_OF_MEMORY = 2,
    QX_CODE_UNEXPECTED = 3,
    QX_CODE_OPEN_CONFIG_FILE = 4,
    QX_CODE_CONFIG_FILE_SYNTAX = 5,
    QX_CODE_RPC_COMMUNICATION = 6,
    QX_CODE_VOLUME_NOT_FOUND = 11,
    QX_CODE_INVALID_ARGUMENT = 12,
    QX_CODE_NO_USABLE_ADDRESS = 19, // no interface address fits the request
    QX_CODE_DNS_HOSTNAME = 27,
    QX_CODE_IP_ADDRESS_HOSTNAME = 28,
    QX_CODE_TCP_UDP_PORT = 29,
    QX_CODE_YES = 31,
    QX_CODE_NO = 32,
    QX_CODE_BUFFER_TOO_SMALL = 33, // also the "text was cut to fit" answer
    QX_CODE_NOT_IMPLEMENTED = 34,
    QX_CODE_UNKNOWN_SYSCTL = 40,
    QX_CODE_BAD_OBJECT_ID = 41,
    QX_CODE_RPC_SERVER = 43,
    QX_CODE_TCP_CONNECTION = 44,
    QX_CODE_RPC_STUB_REGISTRATION = 45,
    QX_CODE_DIRECTORY_REQUIRED = 46,
    QX_CODE_NOT_ONLINE = 50, // a member volume is not online
    QX_CODE_READ_CONFIG_FILE = 51,
    QX_CODE_CONFIG_FILE = 55,
    QX_CODE_DUPLICATE_CONFIG_SECTION = 56,
    QX_CODE_MATCH = 58,
    QX_CODE_NOT_FOUND = 59,      // "Not found": a key, section, peer or entry missing from a table
    QX_CODE_VOLUME_REMOVED = 60, // a pool removed while held; a member's volume that joined another pool
    QX_CODE_FOUND = 62,
    QX_CODE_MISSING_CONFIG_PARAMETER = 63,
    QX_CODE_REGULAR_FILE_REQUIRED = 66,
    QX_CODE_CORRUPTED_FILESYSTEM = 67,
    QX_CODE_SEEK_FAILED = 69,
    QX_CODE_DATA_UNCHANGED = 72,
    QX_CODE_REMOTE_CLOSED = 73,
    QX_CODE_TIMEOUT = 74,
    QX_CODE_ALREADY_CONNECTED = 75, // success: the pool was connected already
    QX_CODE_OVERFLOW = 77,
    QX_CODE_ZERO = 78,
    QX_CODE_REMOTE_DOWN = 84,
    QX_CODE_WOULD_BLOCK = 86,    // errno EAGAIN; no text of its own
    QX_CODE_WAIT_WOKEN = 92,     // a timed wait was woken
    QX_CODE_WAIT_TIMED_OUT = 93, // a timed wait ran out of time
    QX_CODE_FILE_NOT_OPENED = 94,
    QX_CODE_CANCELLED = 96,       // connect on a cancelled socket, cancelled send
    QX_CODE_ALREADY_RUNNING = 98, // a thread of that kind already runs (a pool's automount)
    QX_CODE_CORRUPTED = 100,
    QX_CODE_COPY_FAILED = 106,              // a scatter-list copy past the list's end
    QX_CODE_ATTRIBUTES_NOT_PRESERVED = 107, // the item's attributes cannot be kept on its copy
    QX_CODE_ALREADY_MARKED = 108,           // already queued
    QX_CODE_NOT_MARKED = 109,               // a volume without identity file
    QX_CODE_NOP = 112,
    QX_CODE_WRONG_CREDENTIALS = 113,
    QX_CODE_TIME_REVERSED = 120,
    QX_CODE_PRINTF_FORMAT = 121,
    QX_CODE_ALREADY_EXISTS = 122,
    QX_CODE_DOES_NOT_EXIST = 123, // "Item does not exist": ENOENT, an object or attribute on no member
    QX_CODE_SHARING_VIOLATION = 125,
    QX_CODE_ACCESS_DENIED = 126,
    QX_CODE_INVALID_HANDLE = 127,
    QX_CODE_IO_ERROR = 128,
    QX_CODE_CONNECTION_REFUSED = 129,
    QX_CODE_NETWORK = 130,
    QX_CODE_SERVER_MARSHALING = 131,
    QX_CODE_CLIENT_MARSHALING = 132,
    QX_CODE_MARSHALING = 133,
    QX_CODE_NO_MORE_ENTRIES = 134,
    QX_CODE_FILTER_DISCONNECTED = 140,
    QX_CODE_BUSY = 141,
    QX_CODE_NO_ATTRIBUTE = 147, // errno ENOATTR (ENODATA on Linux); no text of its own
    QX_CODE_GREATER = 151,
    QX_CODE_LESS = 152,
    QX_CODE_EQUAL = 153,
    QX_CODE_VERSION_MISMATCH = 155,
    QX_CODE_INVALID_DEFINITION = 156, // a definition or identity file that is not valid
    QX_CODE_ALREADY_POOLED = 157,     // volume or pool already a member of a pool
    QX_CODE_POOL_NAME_EXISTS = 158,
    QX_CODE_POOL_GUID_EXISTS = 159,
    QX_CODE_MOUNT_FAILED = 160,
    QX_CODE_UNMOUNT_FAILED = 161,
    QX_CODE_SET_SETTINGS_FAILED = 162,
    QX_CODE_GET_SETTINGS_FAILED = 163,
    QX_CODE_DIRECTORY_NOT_EMPTY = 164,
    QX_CODE_NO_FREE_DRIVE_LETTER = 165,     // a pool mount found no drive letter (never on Linux)
    QX_CODE_NOT_A_POOL = 166,               // the member is no pool, or its type is not set
    QX_CODE_INDEX_OUT_OF_RANGE = 167,       // an index past the last record
    QX_CODE_ON_NO_MEMBER = 168,             // a pool name that no member holds
    QX_CODE_MEMBER_OF_MOUNTED_POOL = 169,   // the volume is a member of a mounted pool
    QX_CODE_MEMBER_OF_UNMOUNTED_POOL = 170, // the volume is a member of a pool not mounted
    QX_CODE_POOL_NOT_LOADED = 171,          // the volume's pool is not loaded
    QX_CODE_NOT_POOLED = 172,               // the volume is no pool member
    QX_CODE_VOLUME_FOUND = 173,             // success: a member is bound to the mount path
    QX_CODE_FREE_SPACE_UNKNOWN = 178,       // a member's free space could not be read
    QX_CODE_SOURCE_NOT_REMOVED = 179,       // a move could not remove its source (or open a folder)
    QX_CODE_NO_SPACE = 180,                 // errno ENOSPC; no text of its own
    // success: looked at again and sound (a pool file's member objects looked
    // up again; a volume's identity file well formed); also the optimization
    // host's answer that a run started, or that its stop took effect
    QX_CODE_RECHECKED = 181,
    QX_CODE_IS_ROOT = 184, // a native path that names the root, which has no cp path
    QX_CODE_IS_DIRECTORY = 185,
    QX_CODE_NOTHING_TO_REVALIDATE = 186,
    QX_CODE_MESSAGING_ALREADY_SENT =
        187,                        // a cancel of an item already handed to the socket; no text of its own
    QX_CODE_POOL_IS_MOUNTED = 188,  // a mounted pool cannot be removed
    QX_CODE_POOL_NOT_MOUNTED = 189, // an unmount of a pool that is not mounted
    QX_CODE_POOL_OPTIMIZING = 190,  // the pool is busy with an optimization
    QX_CODE_NOT_OPTIMIZING = 191,   // a stop of an optimization this host does not run
    QX_CODE_POOL_RELEASING = 192,   // the pool is busy with a member release
    // success: mounted after members another pool took over were removed
    QX_CODE_MOUNTED_WITHOUT_DISOWNED = 193,
    QX_CODE_ALL_MEMBERS_MISSING = 194,
    QX_CODE_POOL_EMPTY = 195,        // a pool without members is not mounted
    QX_CODE_REPLACED_EXISTING = 196, // success: a copy replaced an existing destination
    QX_CODE_MEMORY_POOL_FULL = 197,
    QX_CODE_STALE = 201,        // the object behind a sink handle is gone from its member
    QX_CODE_OUT_OF_RANGE = 202, // bad open flags, unknown selector, record buffer too small
};

// Description of a result: verdict, code text and source text, for example
//   error "Out of memory" from "Linux kernel"
// `size` is the buffer's size in bytes. Returns plain success, or success
// code QX_CODE_BUFFER_TOO_SMALL when the text was cut to fit; code QX_CODE_UNEXPECTED for a size of 0.
qx_result qx_get_result_description(qx_result result, qx_char* buffer, std::size_t size);
// The same with the size by address: on return it holds the size the whole
// description needs, its NUL included. `buffer` may be null to measure.
qx_result qx_get_result_description2(qx_result result, qx_char* buffer, std::size_t* size);

// Per-space code texts: look up the low 16 bits of `code`, copy the text
// (or the space's "unknown" text) into the buffer; code QX_CODE_BUFFER_TOO_SMALL when it does not
// fit with its NUL.
qx_result GetMacBSDResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size);   // space 1
qx_result GetInternalResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size); // space 2
qx_result GetLinuxResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size);    // space 3
qx_result GetWin32ResultDescription(std::uint32_t code, qx_char* buffer,
                                    std::size_t size); // space 4: writes nothing
qx_result GetWindowsResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size); // space 6
qx_result GetMacMachResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size); // space 12
qx_result GetForthResultDescription(std::uint32_t code, qx_char* buffer, std::size_t size);   // space 14

// The text of a result source (bits 16-23 of a result), "Unknown source"
// for a number no deliverable uses. Never null.
const qx_char* qx_result_source_text(std::uint32_t source_number);

// Host errno (Linux numbers) to a result of this deliverable, and back.
// Errnos without a special meaning become failures in space 1 carrying the
// errno; results without an errno give EIO.
qx_result qx_errno_to_result(int error_number);
int qx_result_to_errno(qx_result result);
