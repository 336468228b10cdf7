// The member sink on Linux: the sink interface carried out on member
// volumes, each a mounted file system given by its mount path.
//
//   qx_cp_sink* sink = nullptr;
//   qx_cp2vfs_create_sink(&sink);
//   qx_cp2vfs_add_volume(sink, guid, "/mnt/disk1");   // held open from now on
//   ... the pool core calls the table ...
//   qx_cp2vfs_remove_volume(sink, guid);              // refused while connected
//   qx_cp2vfs_destroy_sink(sink);
//
// A member is the folder at its mount path, held open while it is in the
// list, so the system refuses to unmount it (EBUSY). Errors of the member
// are passed on with qx_errno_to_result; QX_CODE_STALE means the object behind a
// handle is gone from its member.
#pragma once

#include <cstdint>

#include "cp/qx_cp_sink.h"
#include "qx/qx_init.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

// Module "cp2vfs": raises the open-file limit to its hard limit (members
// hold a folder open for every folder the pool keeps looked up).
qx_init_descriptor* qx_cp2vfs_get_init_descriptor(void);
qx_result qx_cp2vfs_use(void);

qx_result qx_cp2vfs_create_sink(qx_cp_sink** sink);
// Frees the sink; members still in its list are closed (logged).
qx_result qx_cp2vfs_destroy_sink(qx_cp_sink* sink);
// Adds the member volume at `mount_path`; the same GUID twice gives two
// records, and lookups find the first.
qx_result qx_cp2vfs_add_volume(qx_cp_sink* sink, const std::uint8_t* volume_guid, const qx_char* mount_path);
// QX_CODE_VOLUME_NOT_FOUND when not in the list, QX_CODE_UNEXPECTED while connected.
qx_result qx_cp2vfs_remove_volume(qx_cp_sink* sink, const std::uint8_t* volume_guid);
