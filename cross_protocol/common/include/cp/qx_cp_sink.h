// qx_cp_sink: the operation table that every file-system request of a
// mounted pool travels through.
//
// The file-system entry points call the pool sink; the pool core calls the
// member sink, which carries the request out on one member volume. Both fill
// the same table, take the same arguments and return the same records, so a
// test can put any implementation (an in-memory fake, a recording proxy)
// on either side.
//
// A sink never sees its caller's structures. It receives:
//   - its table's `context` as the first argument of every slot;
//   - a volume handle: its own object, returned by its volume_connect;
//   - object handles (qx_cp_handle, by value): its own objects, returned by
//     its open;
//   - plain values and the records of cp/qx_cp_records.h.
// What it returns is written into the caller's variables or allocated for
// the caller, who frees it with qx_memory_deallocate.
//
// Names and paths are NUL-terminated qx_char strings in the cross-protocol
// path form (separator 0x01, escape 0x03).
#pragma once

#include <cstdint>

#include "cp/qx_cp_context.h"
#include "qx/qx_memory.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

// ---------------------------------------------------------------------------
// Object handle: 24 bytes, passed by value.
//
// `object` is the sink's pointer to its open object. Every handle made by
// the sinks of this system has word32 and word64 zero. The null handle has
// all fields zero; copy qx_g_handle_invalid_value to initialise a handle.
struct qx_cp_handle {
    std::uint32_t word32;
    std::uint32_t reserved; // padding made explicit; always 0
    std::uint64_t word64;
    void* object;
};
static_assert(sizeof(qx_cp_handle) == 24, "qx_cp_handle is 24 bytes");
static_assert(sizeof(void*) == 8, "the sink interface assumes 64-bit pointers");

extern const qx_cp_handle qx_g_handle_invalid_value;

inline bool qx_cp_handle_is_null(const qx_cp_handle& h)
{
    return h.word32 == 0 && h.reserved == 0 && h.word64 == 0 && h.object == nullptr;
}
inline qx_cp_handle qx_cp_make_handle(void* object)
{
    qx_cp_handle h{};
    h.object = object;
    return h;
}

// Volume handle: the sink's own record for a connected volume (the member
// sink's member-volume record, the pool sink's pool record).
typedef void* qx_cp_volume_handle;

// ---------------------------------------------------------------------------
// Records crossing the table (byte layouts and helpers: cp/qx_cp_records.h).
struct qx_cp_attr;
struct qx_cp_vol_attr;
struct qx_cp_vol_properties;

// Buffer descriptor of read and write: 24 bytes.
//   type 201 (QX_CP_MEMTYPE_KERNEL): address is process memory;
//   type 203 (QX_CP_MEMTYPE_UIO): address is a qx_uio (an iovec list with
//   its progress, qx/qx_uio.h); data moves straight between those
//   buffers and the member file. Helpers: cp/qx_cp_buffer.h.
struct qx_cp_buffer {
    qx_memtype type;
    std::uint32_t reserved; // always 0
    std::uint64_t address;
    std::uint64_t size;
};
static_assert(sizeof(qx_cp_buffer) == 24, "qx_cp_buffer is 24 bytes");

// Memory types of the sink interface. The pool file system runs as a
// process: "kernel memory" is the process heap (qx_memory_allocate), and an
// I/O request's scatter list is an iovec list.
inline constexpr qx_memtype QX_CP_MEMTYPE_KERNEL = 201;
inline constexpr qx_memtype QX_CP_MEMTYPE_UIO = 203;

// ---------------------------------------------------------------------------
// Values of the operations' arguments.

// Open flags.
inline constexpr std::uint32_t QX_CP_OPEN_READ = 0x1;
inline constexpr std::uint32_t QX_CP_OPEN_WRITE = 0x2;
inline constexpr std::uint32_t QX_CP_OPEN_READ_WRITE = 0x3;

// Object kinds (create) and object types (qx_cp_attr).
inline constexpr std::uint32_t QX_CP_OBJECT_FILE = 1;
inline constexpr std::uint32_t QX_CP_OBJECT_FOLDER = 2;
inline constexpr std::uint32_t QX_CP_OBJECT_SYMLINK = 3;

// Rename flags: bit 0 lets the rename replace an existing target; bit 1
// swaps the object with the existing target in one step (both stay), where
// the sink can do that atomically, and fails otherwise.
inline constexpr std::uint32_t QX_CP_RENAME_REPLACE = 0x1;
inline constexpr std::uint32_t QX_CP_RENAME_EXCHANGE = 0x2;

// set_attr mask.
inline constexpr std::uint32_t QX_CP_ATTR_SET_CREATION_TIME = 0x01;
inline constexpr std::uint32_t QX_CP_ATTR_SET_ACCESS_TIME = 0x02;
inline constexpr std::uint32_t QX_CP_ATTR_SET_CHANGE_TIME = 0x04;
inline constexpr std::uint32_t QX_CP_ATTR_SET_MODIFICATION_TIME = 0x08;
inline constexpr std::uint32_t QX_CP_ATTR_SET_DATA_SIZE = 0x10;

// set_vol_attr selectors: 0 and 1 set the volume name; others fail with QX_CODE_OUT_OF_RANGE.
inline constexpr std::uint32_t QX_CP_VOL_ATTR_SELECT_NAME = 0;
inline constexpr std::uint32_t QX_CP_VOL_ATTR_SELECT_NAME_ALT = 1;

// qx_cp_vol_properties flags.
inline constexpr std::uint32_t QX_CP_VOL_CASE_SENSITIVE = 0x1;
inline constexpr std::uint32_t QX_CP_VOL_CASE_PRESERVING = 0x2;
inline constexpr std::uint32_t QX_CP_VOL_READ_ONLY = 0x4;
inline constexpr std::uint32_t QX_CP_VOL_JOURNALED = 0x8;

// ---------------------------------------------------------------------------
// Extensions: names for get_extension and volume_check_extension, and the
// flags callers keep (an 8-bit set) for the supported ones.
#define QX_CP_EXTENSION_MAC "mac"
#define QX_CP_EXTENSION_EATTR "eattr"
#define QX_CP_EXTENSION_STREAM "stream"
#define QX_CP_EXTENSION_SYMLINK "symlink"

inline constexpr std::uint8_t QX_CP_EXTENSION_FLAG_MAC = 1;
inline constexpr std::uint8_t QX_CP_EXTENSION_FLAG_EATTR = 4;
inline constexpr std::uint8_t QX_CP_EXTENSION_FLAG_STREAM = 8;
inline constexpr std::uint8_t QX_CP_EXTENSION_FLAG_SYMLINK = 16;

// The extension flag of a name; 0 for an unknown name.
std::uint8_t qx_cp_extension_flag(const qx_char* name);

// The only named stream the member sink serves (size 23 with the NUL).
#define QX_CP_RESOURCE_FORK_STREAM_NAME "com.apple.ResourceFork"

// ---------------------------------------------------------------------------
// Internal codes (space 2, names in qx/qx_result.h) with a fixed meaning
// across the interface:
//   QX_CODE_GENERIC (0)            get_extension / volume_check_extension: not supported
//   QX_CODE_OUT_OF_MEMORY (2)      no VFS context or no memory
//   QX_CODE_UNEXPECTED (3)         the member did not report what the operation needs
//   QX_CODE_VOLUME_NOT_FOUND (11)  volume_connect: not this sink's volume; member not in the list
//   QX_CODE_INVALID_ARGUMENT (12)  missing link target, stream operation on a stream, ...
//   QX_CODE_ALREADY_EXISTS (122)   EEXIST from the member
//   QX_CODE_DOES_NOT_EXIST (123)   ENOENT, or a missing extended attribute
//   QX_CODE_NO_MORE_ENTRIES (134)  success: enumerate returned the folder's last entries
//   QX_CODE_STALE (201)            the object behind the handle is gone from its member
//   QX_CODE_OUT_OF_RANGE (202)     bad open flags, unknown selector, record buffer too small

// ---------------------------------------------------------------------------
// Call-context keys (values travel in a qx_cp_context, cp/qx_cp_context.h).
// Keys 0x40000000 to 0x7FFFFFFF are custom; keys below are system keys.
enum : std::uint32_t {
    // A named stream's name, NUL included in the size.
    QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME = 100,
    // The text of a symbolic link; the size counts the bytes stored. Set by
    // get_attr of a link as memory allocated for the caller.
    QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET = 200,
    // Presence only (the empty string): enumerate lists symbolic links.
    QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_LIST_SYMLINKS = 201,
    // The platform's attribute record of a create, by reference.
    QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_CREATE_ATTRIBUTES = 300,
    // u32 1: the caller asked for extended directory entries.
    QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_EXTENDED_READDIR = 301,
    // Presence only (the empty string): open references the member object
    // without opening it.
    QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY = 302,
    // Custom, presence only (the empty string): the caller of enumerate reads
    // names and types alone, so records may carry times and size 0 (the
    // member sink then reads no attributes of an entry whose type its folder
    // read already gave).
    QX_CP_CONTEXT_KEY_LIST_NAMES_AND_TYPES = 0x40000000,
};

// ---------------------------------------------------------------------------
// The sink table. Built by the sink's creator, who keeps it for the sink's
// life. Every slot is called as slot(table.context, ...).
struct qx_cp_sink {
    void* context;

    // "mac" -> qx_cp_mac_sink*, "eattr" -> qx_cp_eattr_sink*, allocated for the
    // caller; any other name: failure QX_CODE_GENERIC.
    qx_result (*get_extension)(void* context, const qx_char* name, void** table);
    // volume_guid and machine_guid: addresses of 16 bytes. *properties is the caller's.
    // QX_CODE_VOLUME_NOT_FOUND when this sink does not serve the volume.
    qx_result (*volume_connect)(void* context, const std::uint8_t* volume_guid, qx_cp_context call,
                                const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                                qx_cp_vol_properties** properties);
    qx_result (*volume_disconnect)(void* context, qx_cp_volume_handle volume, qx_cp_context call);
    // Success when supported, failure QX_CODE_GENERIC when not.
    qx_result (*volume_check_extension)(void* context, qx_cp_volume_handle volume, const qx_char* name);
    qx_result (*get_vol_attr)(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              qx_cp_vol_attr** record);
    qx_result (*set_vol_attr)(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              std::uint32_t selector, const qx_cp_vol_attr* record);
    // Null parent, null name: the root. Null parent, name: full path. Parent,
    // name: child. Parent, null name: a second handle on the parent's object.
    qx_result (*open)(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                      std::uint32_t flags, qx_cp_handle* handle, qx_cp_handle parent);
    qx_result (*close)(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
    // Creates and leaves closed; no handle is returned.
    qx_result (*create)(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                        std::uint32_t kind, qx_cp_handle parent);
    // The caller still closes the handle.
    qx_result (*remove)(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
    // Address 0 in the descriptor: the sink allocates `size` bytes (type 201)
    // and hands them over; when nothing was read it frees them and sets the
    // address back to 0.
    qx_result (*read)(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                      qx_cp_buffer* buffer, std::uint64_t* bytes_read, qx_cp_handle handle);
    // Writes the whole buffer; there is no partial result (a caller may ask
    // "posix" key 306 for the bytes a failing write put down).
    qx_result (*write)(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                       const qx_cp_buffer* buffer, qx_cp_handle handle);
    qx_result (*get_attr)(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_attr** record,
                          qx_cp_handle handle);
    qx_result (*set_attr)(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t mask,
                          const qx_cp_attr* record, qx_cp_handle handle);
    // count: in the most entries wanted, out the entries returned. *buffer
    // holds that many qx_cp_attr records (with names), *size bytes, for the
    // caller. Success QX_CODE_NO_MORE_ENTRIES when no entries follow these.
    qx_result (*enumerate)(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                           std::uint32_t* count, std::uint64_t* size, void** buffer, qx_cp_handle handle);
    qx_result (*rewind)(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
    // A null new parent: new_name is a full path from the root.
    qx_result (*rename)(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                        const qx_char* new_name, std::uint32_t flags, qx_cp_handle handle,
                        qx_cp_handle new_parent);
};
static_assert(sizeof(qx_cp_sink) == 18 * sizeof(void*), "context and 17 slots");

// ---------------------------------------------------------------------------
// Extension "mac": the platform's own attribute records pass straight
// through. Results are errno values (0 success; ESTALE for a stale object,
// ENOMEM when no context could be made). On Linux these records have no
// form; a sink answers ENOTSUP where it has nothing to pass.
struct qx_cp_mac_sink {
    void* context;
    int (*get_vol_attr)(void* context, qx_cp_volume_handle volume, void* vfs_attr);
    int (*open_by_id)(void* context, qx_cp_volume_handle volume, std::uint64_t file_id, qx_cp_handle* handle);
    int (*get_attr)(void* context, qx_cp_volume_handle volume, void* vnode_attr, qx_cp_handle handle);
    int (*set_attr)(void* context, qx_cp_volume_handle volume, void* vnode_attr, qx_cp_handle handle);
    int (*enumerate)(void* context, qx_cp_volume_handle volume, std::uint32_t flags, int* count, int* eof,
                     void* uio, qx_cp_handle handle);
    int (*enumerate_attr)(void* context, qx_cp_volume_handle volume, void* attribute_list,
                          std::uint32_t options, std::uint32_t* count, std::uint32_t* new_state,
                          qx_cp_handle handle, int* eof, void* uio);
    int (*exchange)(void* context, qx_cp_volume_handle volume, qx_cp_handle first, qx_cp_handle second);
    int (*searchfs)(void* context, qx_cp_volume_handle volume, void* search_parameters_1,
                    void* search_parameters_2, void* search_attributes, std::uint32_t most_matches,
                    qx_cp_handle search_root, void* time_limit, void* return_attributes,
                    std::uint32_t script_code, std::uint32_t options, std::uint64_t* matches,
                    void* search_state, void* uio);
};
static_assert(sizeof(qx_cp_mac_sink) == 9 * sizeof(void*), "context and 8 slots");

// ---------------------------------------------------------------------------
// Extension "eattr": extended attributes. Results are qx_result.
//
// get_eattr: a null `value` pointer: *size receives the attribute's size.
// *value == 0: the sink allocates the attribute's size (type 201), reads the
// value and hands it over (left 0 for an empty value). Otherwise at most
// *size bytes are read into *value (of `memtype`; 203 is a qx_uio) and
// *size receives the bytes read. A missing attribute is QX_CODE_DOES_NOT_EXIST.
// enumerate_eattr: the NUL-terminated names one after another, with the same
// three cases.
struct qx_cp_eattr_sink {
    void* context;
    qx_result (*get_eattr)(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           qx_memtype memtype, std::uint64_t* value, qx_cp_handle handle,
                           std::uint64_t* size);
    qx_result (*set_eattr)(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           qx_memtype memtype, std::uint64_t value, qx_cp_handle handle, std::uint64_t size);
    qx_result (*enumerate_eattr)(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 std::uint64_t* buffer, std::uint64_t* size, qx_cp_handle handle);
    qx_result (*remove_eattr)(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              const qx_char* name, qx_cp_handle handle);
};
static_assert(sizeof(qx_cp_eattr_sink) == 5 * sizeof(void*), "context and 4 slots");

// ---------------------------------------------------------------------------
// Calls through a table. Messages write a call as "qx_cp_<operation>()".
// A null slot answers failure QX_CODE_NOT_IMPLEMENTED ("Function not implemented").
qx_result qx_cp_get_extension(const qx_cp_sink* sink, const qx_char* name, void** table);
qx_result qx_cp_volume_connect(const qx_cp_sink* sink, const std::uint8_t* volume_guid, qx_cp_context call,
                               const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                               qx_cp_vol_properties** properties);
qx_result qx_cp_volume_disconnect(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call);
qx_result qx_cp_volume_check_extension(const qx_cp_sink* sink, qx_cp_volume_handle volume,
                                       const qx_char* name);
qx_result qx_cp_get_vol_attr(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                             qx_cp_vol_attr** record);
qx_result qx_cp_set_vol_attr(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                             std::uint32_t selector, const qx_cp_vol_attr* record);
qx_result qx_cp_open(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                     const qx_char* name, std::uint32_t flags, qx_cp_handle* handle, qx_cp_handle parent);
qx_result qx_cp_close(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                      qx_cp_handle handle);
qx_result qx_cp_create(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                       const qx_char* name, std::uint32_t kind, qx_cp_handle parent);
qx_result qx_cp_remove(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                       qx_cp_handle handle);
qx_result qx_cp_read(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                     std::uint64_t offset, qx_cp_buffer* buffer, std::uint64_t* bytes_read,
                     qx_cp_handle handle);
qx_result qx_cp_write(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                      std::uint64_t offset, const qx_cp_buffer* buffer, qx_cp_handle handle);
qx_result qx_cp_get_attr(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                         qx_cp_attr** record, qx_cp_handle handle);
qx_result qx_cp_set_attr(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                         std::uint32_t mask, const qx_cp_attr* record, qx_cp_handle handle);
qx_result qx_cp_enumerate(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                          std::uint32_t* count, std::uint64_t* size, void** buffer, qx_cp_handle handle);
qx_result qx_cp_rewind(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                       qx_cp_handle handle);
qx_result qx_cp_rename(const qx_cp_sink* sink, qx_cp_volume_handle volume, qx_cp_context call,
                       const qx_char* new_name, std::uint32_t flags, qx_cp_handle handle,
                       qx_cp_handle new_parent);
