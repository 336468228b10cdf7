// The pool sink: the qx_cp_sink whose context is the pool core object and
// whose operations work on pools. The file-system front end calls it for
// every request on a mounted pool; each operation takes the pool lock and
// enters the pool core's body for it.
//
// Volume handle: the pool record (vpcore_pool_volume), held with one
// reference from volume_connect to volume_disconnect. Object handle:
// {0, 0, pool file}; the null handle means "no object" (a name is then a
// full path from the pool's root).
//
// Extensions: "eattr" is served across the members (names in the `user.`
// namespace); "posix" (Linux attributes and durability) by the members
// that hold each object, when the member sink has it. "mac" passes the other platform's kernel attribute
// records, which Linux does not have: get_extension("mac") and volume_check_extension("mac") answer
// QX_CODE_GENERIC (not supported) and the pool's "mac" flag stays clear.
#pragma once

#include <cstdint>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"

struct qx_vpcore_context;

// The name the pool shows for the search-index folder, and the name it is
// stored under on the members (so each member's own index stays apart).
#define VPCORE_SHADOW_FOLDER_NAME ".Spotlight-V100"
#define VPCORE_SHADOW_FOLDER_STORED_NAME ".Spotlight-V100_Talvek"
// The volume icon of a member is never shown at the pool's root.
#define VPCORE_VOLUME_ICON_NAME ".VolumeIcon.icns"
// Finder information on Linux: byte 8, bit 0x40 is the invisible flag.
#define VPCORE_FINDER_INFO_EATTR_NAME "user.com.apple.FinderInfo"
// The only extended-attribute namespace the pool passes to its members.
#define VPCORE_EATTR_NAMESPACE "user."

inline constexpr std::uint32_t VPCORE_FINDER_INFO_FLAGS_BYTE = 8;
inline constexpr std::uint8_t VPCORE_FINDER_INFO_INVISIBLE = 0x40;

// The pool sink record (context: the pool core object, operations filled
// in), made by qx_vpcore_create and freed by qx_vpcore_destroy.
qx_result vpcore_sink_create(qx_vpcore_context* core, qx_cp_sink** sink);
