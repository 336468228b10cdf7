// The pool descriptor `_SYSCTL_VOLUME_POOL` and its member table
// `_VP_SYSCTL_NATIVE_VOLUME_TABLE` / `_VP_SYSCTL_NATIVE_VOLUME`.
//
// The descriptor arrives from another process, so the reader trusts nothing:
// every size, count, offset, record and NUL is checked against the bytes
// given, and anything that does not fit is refused with QX_CODE_INVALID_ARGUMENT. The views it
// hands out point into the caller's bytes and live as long as they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/qx_guid.h"
#include "qx/qx_result.h"

inline bool vpcore_guid_equal(const QXGUID& a, const QXGUID& b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// The five pool settings, kept as one block in descriptor order.
struct vpcore_pool_settings {
    std::uint32_t strategy = 0; // 1 harmonize, 2 sequential (fill-up), 3 affinity, 4 near-line
    std::uint32_t secondary_strategy = 0;
    std::uint32_t ambiguity_resolution = 0; // 1 show first, 2 show last modified
    std::uint32_t delete_all_ambiguous = 0;
    std::uint32_t rename_all_ambiguous = 0;
    friend bool operator==(const vpcore_pool_settings&, const vpcore_pool_settings&) = default;
};
static_assert(sizeof(vpcore_pool_settings) == 20);

inline constexpr std::uint32_t VPCORE_AMBIGUITY_SHOW_FIRST = 1;
inline constexpr std::uint32_t VPCORE_AMBIGUITY_SHOW_LATEST = 2;
inline constexpr std::uint32_t VPCORE_MEMBER_FLAG_NO_NEW_FILES = 0x1;
inline constexpr std::uint32_t VPCORE_MEMBER_TYPE_LOCAL = 1;

// Byte layout of the descriptor (offsets from its start).
namespace talvek::vpcore::desc {
inline constexpr std::size_t kSize = 0;
inline constexpr std::size_t kPoolGuid = 4;
inline constexpr std::size_t kName = 20;
inline constexpr std::size_t kNameField = 260;
inline constexpr std::size_t kSettings = 280; // five u32: 280, 284, 288, 292, 296
inline constexpr std::size_t kForce = 300;
inline constexpr std::size_t kTable = 304;
// Member table, offsets from the table start.
inline constexpr std::size_t kTableCount = 0;
inline constexpr std::size_t kTableSlots = 8;
// Member record, offsets from the record start.
inline constexpr std::size_t kMemberGuid = 0;
inline constexpr std::size_t kMemberPath = 16;
inline constexpr std::size_t kMemberPathField = 260;
inline constexpr std::size_t kMemberPriority = 276;
inline constexpr std::size_t kMemberType = 280;
inline constexpr std::size_t kMemberFlags = 284;
inline constexpr std::size_t kMemberSoftLimit = 288;
inline constexpr std::size_t kMemberAffinityLength = 292;
inline constexpr std::size_t kMemberAffinity = 296;
inline constexpr std::size_t kMemberFixed = 300;  // a record is 300 + affinity length bytes
inline constexpr std::size_t kMinimumBuilt = 320; // what the service builds for a pool without members
} // namespace talvek::vpcore::desc

static_assert(talvek::vpcore::desc::kName + talvek::vpcore::desc::kNameField ==
              talvek::vpcore::desc::kSettings);
static_assert(talvek::vpcore::desc::kSettings + sizeof(vpcore_pool_settings) == talvek::vpcore::desc::kForce);
static_assert(talvek::vpcore::desc::kMemberPath + talvek::vpcore::desc::kMemberPathField ==
              talvek::vpcore::desc::kMemberPriority);

// One member record as read; the texts point into the descriptor bytes.
struct vpcore_member_record_view {
    QXGUID guid{};
    std::string_view mount_path;
    std::uint32_t priority = 0;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t soft_limit = 0;
    std::string_view affinity; // exactly the affinity length; a NUL follows it in the bytes
};

// A whole descriptor as read; members in the table's slot order.
struct vpcore_pool_descriptor_view {
    std::uint32_t declared_size = 0;
    QXGUID pool_guid{};
    std::string_view name;
    vpcore_pool_settings settings;
    std::uint32_t force = 0;
    std::vector<vpcore_member_record_view> members;
    // Members of the pool the table leaves out (offline): the offset slots
    // before the first record that no record uses. Unknown (0) without records.
    std::uint32_t left_out = 0;
};

// Reads and checks a descriptor of `bytes.size()` bytes. QX_CODE_INVALID_ARGUMENT for anything
// that does not fit (sizes, counts, offsets, unterminated texts, a wrong
// affinity length, records that share a byte, a member GUID listed twice);
// QX_CODE_OUT_OF_MEMORY when out of memory.
qx_result vpcore_descriptor_parse(std::span<const std::uint8_t> bytes, vpcore_pool_descriptor_view* out);

// What the builder writes; for tests and tools that hand pools to the core.
struct vpcore_member_outline {
    QXGUID guid{};
    std::string mount_path;
    std::uint32_t priority = 1;
    std::uint32_t type = VPCORE_MEMBER_TYPE_LOCAL;
    std::uint32_t flags = 0;
    std::uint32_t soft_limit = 0;
    std::string affinity;
};

struct vpcore_pool_outline {
    QXGUID pool_guid{};
    std::string name;
    vpcore_pool_settings settings{1, 0, VPCORE_AMBIGUITY_SHOW_FIRST, 0, 0};
    std::uint32_t force = 0;
    std::vector<vpcore_member_outline> members;
    // Members counted in the size and the offset slots but left out of the
    // table (offline members); each adds a slot and 300 bytes.
    std::uint32_t left_out = 0;
};

// Builds the descriptor bytes the way the service lays them out: a name is cut
// to 259 bytes; a mount path of 260 bytes or more fails with QX_CODE_BUFFER_TOO_SMALL.
qx_result vpcore_descriptor_build(const vpcore_pool_outline& outline, std::vector<std::uint8_t>* out);
