// The records that cross the sink interface, with their byte layouts.
//
// All three are little-endian, a fixed head followed by a NUL-terminated
// UTF-8 name, and are allocated for the caller, who frees them with
// qx_memory_deallocate. The structs below describe the head of a record
// that starts on an 8-byte boundary (a record from a sink's allocation).
// Records inside an enumerate buffer follow each other at their record
// size and may be unaligned: read those with qx_cp_attr_decode, never
// through a struct pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cp/qx_cp_sink.h"
#include "qx/qx_le.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

// ---------------------------------------------------------------------------
// Object attribute record (get_attr, enumerate).
//
//  off size field
//    0    8 record size: 64 without a name, 64 + name size with one
//    8    4 creation time, seconds since 1970 (truncated to 32 bits)
//   12    4 last access time
//   16    4 attribute change time
//   20    4 modification time
//   24    8 data size in bytes
//   32    4 name offset: 56
//   36    4 (not set)
//   40    8 name size including the NUL
//   48    4 object type: 1 file, 2 folder, 3 symbolic link
//   52    4 (not set)
//   56    . name
struct qx_cp_attr {
    std::uint64_t record_size;
    std::uint32_t creation_time;
    std::uint32_t access_time;
    std::uint32_t change_time;
    std::uint32_t modification_time;
    std::uint64_t data_size;
    std::uint32_t name_offset;
    std::uint32_t reserved1;
    std::uint64_t name_size;
    std::uint32_t object_type;
    std::uint32_t reserved2;
    // the name follows at offset 56
};
static_assert(sizeof(qx_cp_attr) == 56, "qx_cp_attr head is 56 bytes");
static_assert(offsetof(qx_cp_attr, creation_time) == 8);
static_assert(offsetof(qx_cp_attr, change_time) == 16);
static_assert(offsetof(qx_cp_attr, modification_time) == 20);
static_assert(offsetof(qx_cp_attr, data_size) == 24);
static_assert(offsetof(qx_cp_attr, name_offset) == 32);
static_assert(offsetof(qx_cp_attr, name_size) == 40);
static_assert(offsetof(qx_cp_attr, object_type) == 48);

inline constexpr std::uint32_t QX_CP_ATTR_NAME_OFFSET = 56;
inline constexpr std::uint64_t QX_CP_ATTR_BASE_SIZE = 64;
// get_attr allocates this much for one record: a 1032-byte name area.
inline constexpr std::uint64_t QX_CP_ATTR_GET_ALLOCATION = 1088;
inline constexpr std::uint64_t QX_CP_ATTR_NAME_AREA = 1032;

// ---------------------------------------------------------------------------
// Volume attribute record (get_vol_attr, set_vol_attr).
//
//  off size field
//    0    8 record size: 49 + the name's length
//    8    8 total bytes
//   16    8 free bytes
//   24    4 name offset: 40
//   28    4 (not set)
//   32    8 name size including the NUL
//   40    . volume name
struct qx_cp_vol_attr {
    std::uint64_t record_size;
    std::uint64_t total_bytes;
    std::uint64_t free_bytes;
    std::uint32_t name_offset;
    std::uint32_t reserved;
    std::uint64_t name_size;
};
static_assert(sizeof(qx_cp_vol_attr) == 40, "qx_cp_vol_attr head is 40 bytes");
static_assert(offsetof(qx_cp_vol_attr, name_offset) == 24);
static_assert(offsetof(qx_cp_vol_attr, name_size) == 32);

inline constexpr std::uint32_t QX_CP_VOL_ATTR_NAME_OFFSET = 40;

// ---------------------------------------------------------------------------
// Volume properties (volume_connect).
//
//  off size field
//    0    8 record size: 41 + the type name's length
//    8    4 flags: 1 case-sensitive, 2 case-preserving, 4 read-only, 8 journaled
//   12    4 (not set)
//   16    4 name offset: 32
//   20    4 (not set)
//   24    8 name size including the NUL
//   32    . the member file system's type name
struct qx_cp_vol_properties {
    std::uint64_t record_size;
    std::uint32_t flags;
    std::uint32_t reserved1;
    std::uint32_t name_offset;
    std::uint32_t reserved2;
    std::uint64_t name_size;
};
static_assert(sizeof(qx_cp_vol_properties) == 32, "qx_cp_vol_properties head is 32 bytes");
static_assert(offsetof(qx_cp_vol_properties, flags) == 8);
static_assert(offsetof(qx_cp_vol_properties, name_offset) == 16);
static_assert(offsetof(qx_cp_vol_properties, name_size) == 24);

inline constexpr std::uint32_t QX_CP_VOL_PROPERTIES_NAME_OFFSET = 32;

// ---------------------------------------------------------------------------
// Decoded values of an attribute record.
struct qx_cp_attr_info {
    std::uint32_t creation_time;
    std::uint32_t access_time;
    std::uint32_t change_time;
    std::uint32_t modification_time;
    std::uint64_t data_size;
    std::uint32_t object_type;
    const qx_char* name; // null for a record without a name; points into the record when decoded
};

// Record size of an attribute record: 64 + name size (size includes the NUL),
// 64 without a name.
std::uint64_t qx_cp_attr_record_size(const qx_char* name);

// Writes one attribute record at `destination` (any alignment) when it fits
// in `capacity` bytes (else failure QX_CODE_OUT_OF_RANGE, nothing written). *written
// receives the record size. Unset fields and the slack behind the name are 0.
qx_result qx_cp_attr_encode(void* destination, std::uint64_t capacity, const qx_cp_attr_info* info,
                            std::uint64_t* written);
// Reads the record at `source` (any alignment) of which `available` bytes
// are readable. Checks that the record size, name offset and name size stay
// inside the record and that the name ends with its NUL; failure QX_CODE_INVALID_ARGUMENT
// for a malformed record. info->name points into the record.
qx_result qx_cp_attr_decode(const void* source, std::uint64_t available, qx_cp_attr_info* info,
                            std::uint64_t* record_size);
// A new record for the caller: get_attr form (QX_CP_ATTR_GET_ALLOCATION
// bytes, or the record size when that is larger; names up to 1032 bytes,
// else QX_CODE_OUT_OF_RANGE) when get_attr_form is true, else exactly the record size.
qx_result qx_cp_attr_allocate(const qx_cp_attr_info* info, bool get_attr_form, qx_cp_attr** record);

// Builds enumerate buffers: records appended one after another.
struct qx_cp_attr_list {
    std::uint8_t* buffer; // qx_memory_allocate'd; handed to the caller by release
    std::uint64_t size;   // bytes of records
    std::uint64_t capacity;
    std::uint32_t count;
};
qx_result qx_cp_attr_list_append(qx_cp_attr_list* list, const qx_cp_attr_info* info);
// A listing's record of a name and type alone (times and size 0), the name's
// length known: nothing measured. The name holds no NUL.
qx_result qx_cp_attr_list_append_name(qx_cp_attr_list* list, std::string_view name,
                                      std::uint32_t object_type);
// Room for at least `bytes` more of records, so appends do not grow it again.
qx_result qx_cp_attr_list_reserve(qx_cp_attr_list* list, std::uint64_t bytes);
// Hands the buffer to the caller (count, size, buffer) and empties the list.
void qx_cp_attr_list_release(qx_cp_attr_list* list, std::uint32_t* count, std::uint64_t* size, void** buffer);
// Frees a list that was not released.
void qx_cp_attr_list_free(qx_cp_attr_list* list);

// Walks an enumerate buffer: decodes the record at *offset and moves
// *offset past it. Success QX_CODE_NO_MORE_ENTRIES (and nothing decoded) at the end of the
// buffer; failure QX_CODE_INVALID_ARGUMENT for a malformed record.
qx_result qx_cp_attr_next(const void* buffer, std::uint64_t size, std::uint64_t* offset,
                          qx_cp_attr_info* info);

// What a listing reads of one record: the name with its length taken from
// the record (not measured), the type and change time, and where the record
// lies in the buffer.
struct qx_cp_attr_entry {
    std::string_view name; // in the record, followed by its NUL
    std::uint32_t object_type;
    std::uint32_t change_time;
    const std::uint8_t* record;
    std::uint64_t record_size;
};
// Walks an enumerate buffer as qx_cp_attr_next does; a record without a name
// or with a NUL inside its name is malformed (failure QX_CODE_INVALID_ARGUMENT).
qx_result qx_cp_attr_next_entry(const void* buffer, std::uint64_t size, std::uint64_t* offset,
                                qx_cp_attr_entry* entry);
// The type and change time of a record qx_cp_attr_next_entry has walked: a
// merge that keeps only the record reads them where two names tie.
inline std::uint32_t qx_cp_attr_record_type(const std::uint8_t* record)
{
    return qx_get_le32(record + offsetof(qx_cp_attr, object_type));
}
inline std::uint32_t qx_cp_attr_record_change_time(const std::uint8_t* record)
{
    return qx_get_le32(record + offsetof(qx_cp_attr, change_time));
}

// Volume attribute record: a new record for the caller, and its decoder.
qx_result qx_cp_vol_attr_allocate(std::uint64_t total_bytes, std::uint64_t free_bytes, const qx_char* name,
                                  qx_cp_vol_attr** record);
// Checks the record against `available` bytes; *name points into it.
qx_result qx_cp_vol_attr_decode(const void* source, std::uint64_t available, std::uint64_t* total_bytes,
                                std::uint64_t* free_bytes, const qx_char** name);

// Volume properties: a new record for the caller, and its decoder.
qx_result qx_cp_vol_properties_allocate(std::uint32_t flags, const qx_char* type_name,
                                        qx_cp_vol_properties** record);
qx_result qx_cp_vol_properties_decode(const void* source, std::uint64_t available, std::uint32_t* flags,
                                      const qx_char** type_name);
