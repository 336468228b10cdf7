// Lookups of names over a pool's members (vpcore_member_lookup.cpp): opening
// an object on one member, deciding which member holds a name, gathering
// same-named copies, creating an object with its parent folders on one
// member, closing what a failed step opened.
#pragma once

#include <cstdint>
#include <vector>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_posix.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"
#include "vpcore_native_volumes.h"

// Answer of the open resolution.
struct vpcore_open_resolution {
    std::uint32_t found = 0;
    std::uint32_t all_members = 0; // a folder: open it on every member that has it
    std::uint32_t chosen_index = 0;
    std::uint32_t first_index = 0;
};

// Opens `name` on one member (parent: the null handle for a path from the
// member's root) and learns its type. QX_CODE_DOES_NOT_EXIST passes silently.
// With `seen`, what the member's open read of the object (filled 0 when it
// read none); a slot of the caller's own in `call` (key 305) is not written.
qx_result get_native_file(const qx_cp_sink* sink, vpcore_native_volume* volume, qx_cp_context call,
                          const qx_char* name, std::uint32_t open_flags, vpcore_native_file* out,
                          qx_cp_handle parent, qx_cp_posix_seen* seen = nullptr);

// Where `name` lives: without a parent over every member from its root,
// with one over the parent's native files. QX_CODE_ON_NO_MEMBER when on no member.
// With `opened`, the member objects the decision opened (read-only, with the
// call's context) are handed over instead of closed, one slot a candidate
// (a null handle where none); the caller closes what it does not keep.
// With `opened_seen` too, what each member's open read of its object.
qx_result resolve_open_request(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
                               const vpcore_pool_file* parent, const qx_char* name,
                               vpcore_open_resolution* out, std::vector<vpcore_native_file>* opened = nullptr,
                               std::vector<qx_cp_posix_seen>* opened_seen = nullptr);
qx_result resolve_open_request_show_first(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                          qx_cp_context call, const vpcore_pool_file* parent,
                                          const qx_char* name, vpcore_open_resolution* out,
                                          std::vector<vpcore_native_file>* opened = nullptr,
                                          std::vector<qx_cp_posix_seen>* opened_seen = nullptr);
qx_result resolve_open_request_show_latest(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                           qx_cp_context call, const vpcore_pool_file* parent,
                                           const qx_char* name, vpcore_open_resolution* out,
                                           std::vector<vpcore_native_file>* opened = nullptr,
                                           std::vector<qx_cp_posix_seen>* opened_seen = nullptr);

// The same-named files and links of a file's object on the other members,
// opened read-write, in table order.
qx_result get_open_file_brothers_and_cousins(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                             qx_cp_context call, const vpcore_pool_file* file,
                                             std::vector<vpcore_native_file>* copies);

// Creates `path` (a cp path from the root) as `kind` on one member, making its
// missing parent folders first; a made folder raises the generation number.
// A folder made for the object takes the mode, owner and group of the folder
// the pool shows under that name when the member sink offers "posix".
qx_result create_object_by_full_path(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                     qx_cp_volume_handle volume, qx_cp_context call, const qx_char* path,
                                     std::uint32_t kind);
// The same for a folder `path` and its parents, each made like those above;
// folders already there are success.
qx_result create_folders_by_full_path(vpcore_pool_volume* pool, const qx_cp_sink* sink,
                                      qx_cp_volume_handle volume, const qx_char* path);

// Closes every native file on its member and empties the array; always success.
qx_result cleanup_dirty_objects(vpcore_pool_volume* pool, const qx_cp_sink* sink, qx_cp_context call,
                                std::vector<vpcore_native_file>* files);

// Closes one member object; a failure is logged and otherwise ignored (the
// caller is already on its way out with its own answer).
void vpcore_close_native_quietly(const qx_cp_sink* sink, const vpcore_native_file& nf, qx_cp_context call);
