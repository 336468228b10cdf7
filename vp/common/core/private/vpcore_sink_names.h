// Name rules of the pool (vpcore_sink_names.cpp): the search-index folder
// and the members' volume icons.
#pragma once

#include <cstdint>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"

// The name with its first component ".Spotlight-V100" (exactly, case
// matters) stored as ".Spotlight-V100_Talvek". `full_path`: `name` is a cp
// path whose components are split at unescaped separators; otherwise it is
// one raw name. *mapped is null when nothing was mapped, else a new string
// the caller frees with qx_memory_deallocate. QX_CODE_UNEXPECTED when out of memory.
qx_result vpcore_map_shadow_folder(const qx_char* name, bool full_path, qx_char** mapped);
// A cp path from the root that names the root's ".VolumeIcon.icns".
bool vpcore_is_volume_icon_path(const qx_char* path);
// A get_attr record of the stored search-index folder gets the pool's name
// for it (name size and record size 7 bytes less). Other records stay.
void vpcore_patch_shadow_folder_attr(qx_cp_attr* record);
