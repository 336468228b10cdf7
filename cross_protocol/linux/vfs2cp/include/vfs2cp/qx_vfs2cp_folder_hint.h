// Folder hints: one per listing, owned by the FUSE directory handle
// (fi->fh) from opendir to releasedir.
//
// A hint keeps the listing's enumeration handle, a hold on the folder's node
// and every entry read so far, numbered from 1 in listing order; a readdir
// at offset N is served from entry N on, and only entries past the end of
// what was read cause a new enumeration. Each hint has its own lock, so two
// listings of one folder (or two continuations of one) never mix.
#pragma once

#include <fuse_lowlevel.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cp/qx_cp_sink.h"
#include "vfs2cp/qx_vfs2cp_node.h"

struct qx_vfs2cp_folder_hint;

// Entries asked of the sink per enumeration.
inline constexpr std::uint32_t QX_VFS2CP_FOLDER_HINT_BATCH = 1024;
// A folder whose last listing had more entries than this is listed without
// a kernel copy: the kernel fills its copy entry by entry while the lister
// waits, which a listing that large pays for in full, and the copy's pages
// grow with the folder (about 32 bytes an entry).
inline constexpr std::uint64_t QX_VFS2CP_KERNEL_COPY_MOST_ENTRIES = 16384;

// Takes `handle` (open on the folder) and a hold on `node`. EINVAL for a
// null node or output, ENOMEM.
int qx_vfs2cp_add_folder_hint(tnode* node, qx_cp_handle handle, qx_vfs2cp_folder_hint** hint);
// Closes the handle (a failure is logged), gives the hold back and frees the hint.
void qx_vfs2cp_remove_folder_hint(qx_vfs2cp_folder_hint* hint);
// Fills `buffer` (capacity `size`) with the entries from offset `offset` on,
// each carrying the offset of the one after it; the first entry has offset
// `first_offset` (the ones below belong to the caller: "." and ".."). *used
// is the bytes filled, 0 at the end of the listing. Sink failures answer
// their errno. A name the merged listing gives once per type is handed out
// once, with the type a lookup of it finds.
int qx_vfs2cp_folder_hint_fill(qx_vfs2cp_folder_hint* hint, std::uint64_t offset, std::uint64_t first_offset,
                               char* buffer, std::size_t size, std::size_t* used);
// Entries read into the hint so far: the whole listing once a fill reached
// its end.
std::uint64_t qx_vfs2cp_folder_hint_entries(const qx_vfs2cp_folder_hint* hint);
// The folder's change count when the hint was made: a listing read to its
// end is as new as that.
std::uint64_t qx_vfs2cp_folder_hint_changes(const qx_vfs2cp_folder_hint* hint);
// Enumerations made for this hint so far.
std::uint32_t qx_vfs2cp_folder_hint_enumerations(const qx_vfs2cp_folder_hint* hint);

// One directory entry as the kernel reads it (what fuse_add_direntry writes):
// ENAMETOOLONG for a name above 255 bytes, ENOSPC when it does not fit in
// `size` (nothing written).
int qx_vfs2cp_fill_dirent(char* buffer, std::size_t size, std::string_view name, std::uint64_t ino,
                          std::uint32_t mode, std::uint64_t next_offset, std::size_t* written);
