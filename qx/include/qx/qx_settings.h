// Settings: named values in groups and domains. A domain is one
// configuration file, <root>/etc/talvek/<domain>.conf; a group is a section
// of it and an entry a name=value line. Opening a domain reads the file once;
// every change rewrites the whole file from the domain's in-memory copy.
//
// Answers: 59 missing entry or group, 33 buffer too small, 12 names or texts
// too long (or a domain name that is empty, holds '/' or is "." or ".."),
// 77 a number out of its type's range; file failures as the configuration
// files give them. Typed accessors log failures in category "settings".
//
// No locks: a domain and its groups are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

struct QXGUID;
struct qx_time;

struct _qx_settings_domain;
struct _qx_settings_group;
typedef _qx_settings_domain* qx_settings_domain_handle;
typedef _qx_settings_group* qx_settings_group_handle;

inline constexpr std::size_t QX_SETTINGS_MAX_NAME = 127;   // group and entry names
inline constexpr std::size_t QX_SETTINGS_MAX_VALUE = 1023; // entry texts
inline constexpr std::size_t QX_SETTINGS_PATH_SIZE = 256;  // the domain file's path with its terminator

// Lends these functions to the log's override group "log" (see qx_log.h).
// Any program that links the settings has it done before main(); calling it
// again is harmless.
bool qx_settings_register_log_source();

// ---- Domains ----
// Reads the file (creating it empty when missing; its folder must exist).
qx_result qx_settings_domain_open(const qx_char* domain_name, qx_settings_domain_handle* domain);
// Drops the opener's reference; the last reference frees the domain.
qx_result qx_settings_domain_close(qx_settings_domain_handle domain);
// Success QX_CODE_YES when the domain's file exists and is a regular file, else QX_CODE_NO.
qx_result qx_settings_domain_exists(const qx_char* domain_name);
qx_result qx_settings_domain_delete(const qx_char* domain_name);
// Copies of the group names in file order; free with qx_settings_names_deallocate.
qx_result qx_settings_get_group_names(qx_settings_domain_handle domain, qx_char*** names,
                                      std::uint32_t* count);
void qx_settings_names_deallocate(qx_char** names, std::uint32_t count);

// ---- Groups (found by exact name) ----
// Opens the group, creating it (and rewriting the file) when missing. A
// failed write answers the failure without a handle; the group is kept only
// when the new file took the old one's place (its folder could not be synced).
qx_result qx_settings_group_open(qx_settings_domain_handle domain, const qx_char* group_name,
                                 qx_settings_group_handle* group);
qx_result qx_settings_group_close(qx_settings_group_handle group);
// Success QX_CODE_YES or QX_CODE_NO.
qx_result qx_settings_group_exists(qx_settings_domain_handle domain, const qx_char* group_name);
// Removes the group and rewrites the file (on a failed write the group is
// kept, at the end, unless the new file took the old one's place: its folder
// could not be synced, and the failure is answered). Handles still open on a
// removed group then answer QX_CODE_NOT_FOUND.
qx_result qx_settings_group_delete(qx_settings_domain_handle domain, const qx_char* group_name);

// ---- Entries (found regardless of ASCII case) ----
// Sets the text and rewrites the file; if the write fails the new value stays
// in memory and the failure is returned. Texts with a line feed, carriage
// return or '#' are refused (QX_CODE_INVALID_ARGUMENT).
qx_result qx_settings_set_string(qx_settings_group_handle group, const qx_char* name, const qx_char* text);
// A new 1024-byte buffer holding the text; free it with qx_memory_deallocate.
qx_result qx_settings_get_string_alloc(qx_settings_group_handle group, const qx_char* name, qx_char** text);
// The text in the caller's buffer; 33 when it cannot hold the text and its terminator.
qx_result qx_settings_get_string(qx_settings_group_handle group, const qx_char* name, std::size_t buffer_size,
                                 qx_char* buffer);
// Copies of the entry names in file order; free with qx_settings_names_deallocate.
qx_result qx_settings_get_entry_names(qx_settings_group_handle group, qx_char*** names, std::uint32_t* count);
// Removes the entry in memory only; the file follows at the domain's next write.
qx_result qx_settings_entry_delete(qx_settings_group_handle group, const qx_char* name);

// ---- Typed entries ----
// Numbers are written in decimal and read as decimal ("010" is ten). 64-bit
// getters take the text's own range; the 32-bit getters keep the low 32 bits
// of the 64-bit number; the 16- and 8-bit getters (and BOOL) refuse a number
// outside their type's range with QX_CODE_OVERFLOW. Setters of the narrow types cut the
// value to their width first.
qx_result qx_settings_set_signed_int(qx_settings_group_handle group, const qx_char* name, std::int64_t value);
qx_result qx_settings_set_unsigned_int(qx_settings_group_handle group, const qx_char* name,
                                       std::uint64_t value);
qx_result qx_settings_get_signed_int(qx_settings_group_handle group, const qx_char* name,
                                     std::int64_t* value);
qx_result qx_settings_get_unsigned_int(qx_settings_group_handle group, const qx_char* name,
                                       std::uint64_t* value);

qx_result qx_settings_set_INT64(qx_settings_group_handle group, const qx_char* name, std::int64_t value);
qx_result qx_settings_get_INT64(qx_settings_group_handle group, const qx_char* name, std::int64_t* value);
qx_result qx_settings_set_UINT64(qx_settings_group_handle group, const qx_char* name, std::uint64_t value);
qx_result qx_settings_get_UINT64(qx_settings_group_handle group, const qx_char* name, std::uint64_t* value);
qx_result qx_settings_set_INT32(qx_settings_group_handle group, const qx_char* name, std::int32_t value);
qx_result qx_settings_get_INT32(qx_settings_group_handle group, const qx_char* name, std::int32_t* value);
qx_result qx_settings_set_UINT32(qx_settings_group_handle group, const qx_char* name, std::uint32_t value);
qx_result qx_settings_get_UINT32(qx_settings_group_handle group, const qx_char* name, std::uint32_t* value);
qx_result qx_settings_set_INT16(qx_settings_group_handle group, const qx_char* name, std::int16_t value);
qx_result qx_settings_get_INT16(qx_settings_group_handle group, const qx_char* name, std::int16_t* value);
qx_result qx_settings_set_UINT16(qx_settings_group_handle group, const qx_char* name, std::uint16_t value);
qx_result qx_settings_get_UINT16(qx_settings_group_handle group, const qx_char* name, std::uint16_t* value);
qx_result qx_settings_set_INT8(qx_settings_group_handle group, const qx_char* name, std::int8_t value);
qx_result qx_settings_get_INT8(qx_settings_group_handle group, const qx_char* name, std::int8_t* value);
qx_result qx_settings_set_UINT8(qx_settings_group_handle group, const qx_char* name, std::uint8_t value);
qx_result qx_settings_get_UINT8(qx_settings_group_handle group, const qx_char* name, std::uint8_t* value);
// Written as 1 for any nonzero flag, else 0; any nonzero number reads as true (1).
qx_result qx_settings_set_BOOL(qx_settings_group_handle group, const qx_char* name, qx_bool value);
qx_result qx_settings_get_BOOL(qx_settings_group_handle group, const qx_char* name, qx_bool* value);
// The simple form (32 upper-case hex digits); a longer text reads as QX_CODE_BUFFER_TOO_SMALL.
qx_result qx_settings_set_guid(qx_settings_group_handle group, const qx_char* name, const QXGUID* guid);
qx_result qx_settings_get_guid(qx_settings_group_handle group, const qx_char* name, QXGUID* guid);
// Dotted decimal; a text over 15 characters reads as QX_CODE_BUFFER_TOO_SMALL.
qx_result qx_settings_set_ip_address(qx_settings_group_handle group, const qx_char* name,
                                     std::uint32_t address);
qx_result qx_settings_get_ip_address(qx_settings_group_handle group, const qx_char* name,
                                     std::uint32_t* address);
// "a.b.c.d/prefix": a prefix of 256 or more is refused (QX_CODE_INVALID_ARGUMENT on set, 0 on get);
// a text without '/' reads as failure 0, one over 19 characters as 33.
qx_result qx_settings_set_ip_subnet(qx_settings_group_handle group, const qx_char* name,
                                    std::uint32_t address, std::uint32_t prefix);
qx_result qx_settings_get_ip_subnet(qx_settings_group_handle group, const qx_char* name,
                                    std::uint32_t* address, std::uint32_t* prefix);
// A relative time as its length in nanoseconds (UINT64); read back as a
// relative time in nanoseconds.
qx_result qx_settings_set_relative_time(qx_settings_group_handle group, const qx_char* name,
                                        const qx_time* time);
qx_result qx_settings_get_relative_time(qx_settings_group_handle group, const qx_char* name, qx_time* time);
