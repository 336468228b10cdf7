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
// namespace). "mac" passes the other platform's kernel attribute records,
// which Linux does not have: get_extension("mac") and
// volume_check_extension("mac") answer code 0 (not supported) and the
// pool's "mac" flag stays clear.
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

// ---------------------------------------------------------------------------
// Name rules of the pool (vpcore_sink_names.cpp).

// The name with its first component ".Spotlight-V100" (exactly, case
// matters) stored as ".Spotlight-V100_Talvek". `full_path`: `name` is a cp
// path whose components are split at unescaped separators; otherwise it is
// one raw name. *mapped is null when nothing was mapped, else a new string
// the caller frees with qx_memory_deallocate. Code 3 when out of memory.
qx_result vpcore_map_shadow_folder(const qx_char* name, bool full_path, qx_char** mapped);
// A cp path from the root that names the root's ".VolumeIcon.icns".
bool vpcore_is_volume_icon_path(const qx_char* path);
// A get_attr record of the stored search-index folder gets the pool's name
// for it (name size and record size 7 bytes less). Other records stay.
void vpcore_patch_shadow_folder_attr(qx_cp_attr* record);

// Fills the seventeen operation slots of a pool sink record (its context is
// already the pool core object). vpcore_sink_create calls it.
void vpcore_sink_fill_operations(qx_cp_sink* sink);

// ---------------------------------------------------------------------------
// The seventeen operations, in slot order. `context` is the pool core object;
// `volume` the pool record.
qx_result vpcore_get_extension(void* context, const qx_char* name, void** table);
qx_result vpcore_volume_connect(void* context, const std::uint8_t* volume_guid, qx_cp_context call,
                                const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                                qx_cp_vol_properties** properties);
// Always success.
qx_result vpcore_volume_disconnect(void* context, qx_cp_volume_handle volume, qx_cp_context call);
// "eattr", "stream", "symlink": success and the pool's flag set when every
// member supports it, else the first refusal; "mac" and other names: code 0.
qx_result vpcore_volume_check_extension(void* context, qx_cp_volume_handle volume, const qx_char* name);
qx_result vpcore_get_vol_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              qx_cp_vol_attr** record);
qx_result vpcore_set_vol_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              std::uint32_t selector, const qx_cp_vol_attr* record);
// Code 123 for a member's volume icon at the pool's root.
qx_result vpcore_open(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                      std::uint32_t flags, qx_cp_handle* handle, qx_cp_handle parent);
qx_result vpcore_close(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
// Code 12 for a stream create on a pool without the "stream" flag.
qx_result vpcore_create(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                        std::uint32_t kind, qx_cp_handle parent);
qx_result vpcore_remove(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
// Code 12 for the null handle.
qx_result vpcore_read(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                      qx_cp_buffer* buffer, std::uint64_t* bytes_read, qx_cp_handle handle);
qx_result vpcore_write(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                       const qx_cp_buffer* buffer, qx_cp_handle handle);
// The stored name of the search-index folder is shown as the pool's name for it.
qx_result vpcore_get_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_attr** record,
                          qx_cp_handle handle);
qx_result vpcore_set_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t mask,
                          const qx_cp_attr* record, qx_cp_handle handle);
qx_result vpcore_enumerate(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t* count,
                           std::uint64_t* size, void** buffer, qx_cp_handle handle);
qx_result vpcore_rewind(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
qx_result vpcore_rename(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* new_name,
                        std::uint32_t flags, qx_cp_handle handle, qx_cp_handle new_parent);

// ---------------------------------------------------------------------------
// The pool's "eattr" table (qx_cp_eattr_sink slots; context: the pool core
// object, volume: the pool record, handle: the pool sink's object handle).
// Names outside the `user.` namespace answer EOPNOTSUPP as a result.
//
// get and enumerate read the first member that holds the object; set and
// remove write every member that holds it, carry on past a failing member
// and answer the first failure (remove counts a member without the
// attribute only when no member had it). The pool's root never reports the
// Finder's invisible flag, and the members' roots keep it when it is written;
// the caller's value is never changed.
qx_result vpcore_get_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           qx_memtype memtype, std::uint64_t* value, qx_cp_handle handle, std::uint64_t* size);
qx_result vpcore_set_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           qx_memtype memtype, std::uint64_t value, qx_cp_handle handle, std::uint64_t size);
// Lists only the `user.` names of the member's list.
qx_result vpcore_enumerate_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 std::uint64_t* buffer, std::uint64_t* size, qx_cp_handle handle);
qx_result vpcore_remove_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                              qx_cp_handle handle);
