// Value marshalling of the service RPC. A body is the plain concatenation of
// its values, little-endian, with no tags or gaps:
//   bool 1 byte (0 or 1); int and unsigned int 4; u64 8; handle 8 (as in
//   memory, null = 8 zero bytes); GUID 16 (memory order);
//   string: u64 L (bytes with the NUL), then those bytes; null = L 0, "" = L 1;
//   volumes table: u64 N, then the table's N bytes; null = N 0, else N is
//   the size its count implies (vp_volumes_table.h).
// GetPackedSizeOf measures a value; Pack writes it at a position the caller
// sized with GetPackedSizeOf and returns the position after it; Unpack reads
// one from a position with `remaining` bytes after it and returns the
// position after it, or null when the value does not fit or is malformed. A
// null position makes Unpack fail too, so a chain is tested once at its end.
// Strings and tables are read in place: they point into the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx/qx_guid.h"
#include "vplib/vp_handles.h"
#include "vplib/vp_volumes_table.h"

namespace VP {

std::uint64_t GetPackedSizeOf(bool value);
std::uint64_t GetPackedSizeOf(int value);
std::uint64_t GetPackedSizeOf(unsigned int value);
std::uint64_t GetPackedSizeOf(unsigned long value);
std::uint64_t GetPackedSizeOf(unsigned long long value);
std::uint64_t GetPackedSizeOf(const void* handle);
std::uint64_t GetPackedSizeOf(const QXGUID& value);
std::uint64_t GetPackedSizeOf(const char* text);
std::uint64_t GetPackedSizeOf(const QX_VP_VOLUMES_INFO_TABLE* table);

char* Pack(char* at, bool value);
char* Pack(char* at, int value);
char* Pack(char* at, unsigned int value);
char* Pack(char* at, unsigned long value);
char* Pack(char* at, unsigned long long value);
char* Pack(char* at, const void* handle);
char* Pack(char* at, const QXGUID& value);
char* Pack(char* at, const char* text);
char* Pack(char* at, const QX_VP_VOLUMES_INFO_TABLE* table);

// A bool byte other than 0 or 1, a string whose last counted byte is not its
// NUL, and a table whose N disagrees with its count are malformed.
const char* Unpack(const char* at, std::uint64_t remaining, bool& value);
const char* Unpack(const char* at, std::uint64_t remaining, int& value);
const char* Unpack(const char* at, std::uint64_t remaining, unsigned int& value);
const char* Unpack(const char* at, std::uint64_t remaining, unsigned long& value);
const char* Unpack(const char* at, std::uint64_t remaining, unsigned long long& value);
const char* Unpack(const char* at, std::uint64_t remaining, VP_POOL_HANDLE& handle);
const char* Unpack(const char* at, std::uint64_t remaining, VP_MEMBER_HANDLE& handle);
const char* Unpack(const char* at, std::uint64_t remaining, void*& handle);
const char* Unpack(const char* at, std::uint64_t remaining, QXGUID& value);
const char* Unpack(const char* at, std::uint64_t remaining, const char*& text);
const char* Unpack(const char* at, std::uint64_t remaining, const QX_VP_VOLUMES_INFO_TABLE*& table);
// What is read in place is read-only.
const char* Unpack(const char* at, std::uint64_t remaining, char*& text) = delete;
const char* Unpack(const char* at, std::uint64_t remaining, QX_VP_VOLUMES_INFO_TABLE*& table) = delete;

} // namespace VP
