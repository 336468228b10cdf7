// Revalidation of pool files: a pool file remembers the member objects behind
// it; when the pool's generation moves (or a member is not local) they are
// looked up again over the members and replaced.
#pragma once

#include <cstdint>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"

struct vpcore_pool_volume;
struct vpcore_pool_file;

// Non-failure QX_CODE_YES ("Yes") or 32 ("No").
qx_result qx_vpcore_handle_needs_revalidate(vpcore_pool_volume* pool, const vpcore_pool_file* file);
// Folders and the root are revalidated when needed; other pool files get
// the non-failure QX_CODE_NOTHING_TO_REVALIDATE. A folder also takes the
// copies made on its members since (vpcore_recheck_folder_copies, at most
// once a VPCORE_FOLDER_COPIES_RECHECK_NS).
qx_result qx_vpcore_pool_dir_smart_revalidate(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                              vpcore_pool_file* file);
// How often a folder in use looks for copies made on members underneath: as
// often as the kernel asks again for a name it found missing.
inline constexpr std::int64_t VPCORE_FOLDER_COPIES_RECHECK_NS = 1'000'000'000;
// A folder's copies made underneath, on members that had none when it was
// opened or last looked at, join its native files (in member order), so
// lookups in it and its listings find what they hold. Only the members
// without a copy are asked, and only once the last look is
// VPCORE_FOLDER_COPIES_RECHECK_NS old (a folder opened again for a listing
// looks at its first use). The caller holds the pool lock for reading, not
// the revalidation lock. Best effort: a member that cannot be asked is
// passed over.
void vpcore_recheck_folder_copies(vpcore_pool_volume* pool, const qx_cp_sink* sink, vpcore_pool_file* file);
// The caller holds the pool lock for reading. QX_CODE_STALE when the object can no
// longer be found as before.
qx_result qx_vpcore_revalidate_pool_handle(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                           vpcore_pool_file* file, std::uint32_t force);
// Replaces a folder's native files (non-failure QX_CODE_RECHECKED); QX_CODE_STALE when no
// member has it any more.
qx_result qx_vpcore_revalidate_pool_dir(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
                                        vpcore_pool_file* file, const qx_char* path, std::uint32_t force);
// Moves a file's native file to the member the resolution chose (181).
qx_result qx_vpcore_revalidate_pool_file(vpcore_pool_volume* pool, std::uint32_t chosen_index,
                                         const qx_cp_sink* sink, qx_cp_context call, vpcore_pool_file* file,
                                         const qx_char* path);
qx_bool vpcore_pool_file_is_valid(const vpcore_pool_file* file);
