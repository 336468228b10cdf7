// The pool's "posix" table (vpcore_posix.cpp): the Linux attributes and the
// durability of pool objects, carried to the members that hold them.
#pragma once

#include "cp/qx_cp_posix.h"

struct qx_vpcore_context;

// The member sink's "posix" table, fetched at the first call and kept for
// the pool core's life; its failure when the member sink offers none.
qx_result vpcore_member_posix_table(qx_vpcore_context* core, const qx_cp_posix_sink** table);

// get_stat and sync use the first member that holds the object (a file
// lives on one), get_stat of a folder on several the latest times of its
// copies; set_stat changes every member that holds it (a folder on
// several), carries on past a failing member and answers the first failure.
// QX_CODE_GENERIC when the member sink offers no "posix" table.
qx_result vpcore_posix_get_stat(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                qx_cp_handle handle, std::uint8_t* record);
qx_result vpcore_posix_set_stat(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                qx_cp_handle handle, std::uint32_t valid, const std::uint8_t* record);
qx_result vpcore_posix_sync(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                            qx_cp_handle handle, std::uint32_t how);
// Puts into `record` the times of `other` (both get_stat records) that are
// later than its own.
void vpcore_posix_take_later_times(std::uint8_t* record, const std::uint8_t* other);
// allocate and with_file reach the file's member (a file lives on one); a
// full member (ENOSPC) is recorded as a write's is.
qx_result vpcore_posix_allocate(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                qx_cp_handle handle, std::uint32_t mode, std::uint64_t offset,
                                std::uint64_t length);
qx_result vpcore_posix_with_file(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 qx_cp_handle handle, int (*use)(void* cookie, int fd), void* cookie);
// The type of the file system the file's member copy is on.
qx_result vpcore_posix_file_system_type(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                        qx_cp_handle handle, std::uint64_t* type);
// The member object of the file's first copy.
qx_result vpcore_posix_identity(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                qx_cp_handle handle, std::uint64_t* device, std::uint64_t* inode);
// The sums of the members' file counts (saturating).
qx_result vpcore_posix_get_file_counts(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                       std::uint64_t* files, std::uint64_t* free_files);
