// The mount table of /proc/self/mountinfo: one entry per mount, with the
// octal escapes of the kernel (\040 space, \011 tab, \012 line feed, \134
// backslash) decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvek {

struct MountEntry {
    int mount_id = 0;
    int parent_id = 0;
    std::string device; // "major:minor"
    std::string root;   // the root of the mount inside its file system
    std::string mount_point;
    std::string options; // per-mount options ("rw,nosuid,...")
    std::string fs_type; // "ext4", "cifs", "fuse.kova", ...
    std::string source;  // "/dev/sdb1", "//server/share", ...
    std::string super_options;

    bool read_only() const;
};

// A field with the kernel's octal escapes decoded (utab uses the same ones).
std::string decode_mount_field(std::string_view field);
// Parses the text of a mountinfo file; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Reads and parses /proc/self/mountinfo; false when it cannot be read.
bool read_mountinfo(std::vector<MountEntry>* entries);
// The mount that holds `path` (an absolute, normalised path): the entry with
// the longest mount point that is `path` or a folder above it; of several at
// one mount point the last (the one on top). Null when none.
const MountEntry* mount_holding(const std::vector<MountEntry>& entries, std::string_view path);
// The mount whose id is `mount_id` (statx's STATX_MNT_ID); null when none.
const MountEntry* mount_with_id(const std::vector<MountEntry>& entries, std::uint64_t mount_id);
// Whether a mount listed after entries[index] sits at its mount point or at a
// folder above it, hiding it.
bool mount_is_covered(const std::vector<MountEntry>& entries, std::size_t index);
// The mount that holds `path` exactly: the mount id of the path (statx) looked
// up in a fresh read of the table. False, with errno set, when the path cannot
// be reached or its mount is not listed (errno ENOENT then).
bool mount_of_path(const char* path, MountEntry* entry);
// The never-reused id of the mount that holds `path` exactly (mountinfo's ids
// are handed out again once freed); 0 when the kernel (before 6.8) has none.
std::uint64_t unique_mount_id(const char* path);

} // namespace talvek
