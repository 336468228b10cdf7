/*
 * Reads the kernel's mount table and answers questions about it. read_mountinfo hands the text to
 * parse_mountinfo, which splits and decodes each line and yields entries in table order; the
 * lookups work on that list. The order matters, since a later mount can lie over an earlier one.
 * mount_with_id and mount_holding return pointers into the caller's list, valid only while it is
 * unchanged, so mount_of_path copies its entry out.
 */
#include "platform/mountinfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace talvek {

namespace {

std::vector<std::string_view> split(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t space = line.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? line.size() : space;
        if (end > at)
            fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

bool to_int(std::string_view text, int* value)
{
    // Nine digits at most keep the value at 999999999 or below, which fits an int without an
    // overflow check.
    if (text.empty() || text.size() > 9)
        return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

} // namespace

std::string decode_mount_field(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // A first digit up to 3 keeps the result within a byte. The kernel writes a space as
            // \040: 0*64 + 4*8 + 0 = 32.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool MountEntry::read_only() const
{
    std::size_t at = 0;
    while (at <= options.size()) {
        const std::size_t comma = options.find(',', at);
        const std::size_t end = comma == std::string::npos ? options.size() : comma;
        // Whole options are compared, so ro matches but errors=remount-ro does not.
        if (options.compare(at, end - at, "ro") == 0)
            return true;
        at = end + 1;
    }
    return false;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text)
{
    std::vector<MountEntry> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::string_view line = text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const std::vector<std::string_view> f = split(line);
        // Optional fields vary in number, so the lone dash is searched for from index 6. In 36 35
        // 98:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw it is at 7, which puts the type at 8 and the
        // source at 9.
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        MountEntry e;
        // A line that is too short or has a bad id is dropped, and the rest of the table still
        // counts.
        if (dash + 2 >= f.size() || !to_int(f[0], &e.mount_id) || !to_int(f[1], &e.parent_id))
            continue;
        e.device = f[2];
        e.root = decode_mount_field(f[3]);
        e.mount_point = decode_mount_field(f[4]);
        e.options = f[5];
        e.fs_type = decode_mount_field(f[dash + 1]);
        e.source = decode_mount_field(f[dash + 2]);
        if (dash + 3 < f.size())
            e.super_options = f[dash + 3];
        entries.push_back(std::move(e));
    }
    return entries;
}

bool read_mountinfo(std::vector<MountEntry>* entries)
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in)
        return false;
    std::stringstream text;
    text << in.rdbuf();
    *entries = parse_mountinfo(text.str());
    return true;
}

const MountEntry* mount_holding(const std::vector<MountEntry>& entries, std::string_view path)
{
    const MountEntry* best = nullptr;
    for (const MountEntry& e : entries) {
        const std::string& mp = e.mount_point;
        // The slash test keeps /mnt/data from holding /mnt/database.
        const bool holds =
            mp == "/" || path == mp ||
            (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/');
        // The longest mount point wins; on a tie >= takes the later entry, which is the one
        // mounted on top.
        if (holds && (best == nullptr || mp.size() >= best->mount_point.size()))
            best = &e;
    }
    return best;
}

const MountEntry* mount_with_id(const std::vector<MountEntry>& entries, std::uint64_t mount_id)
{
    for (const MountEntry& e : entries)
        if (static_cast<std::uint64_t>(e.mount_id) == mount_id)
            return &e;
    return nullptr;
}

bool mount_is_covered(const std::vector<MountEntry>& entries, std::size_t index)
{
    const std::string& mine = entries[index].mount_point;
    // Only later entries can hide this one, either at the same point or at a folder above it.
    for (std::size_t i = index + 1; i < entries.size(); ++i) {
        const std::string& mp = entries[i].mount_point;
        if (mp == "/" || mp == mine ||
            (mine.size() > mp.size() && mine.compare(0, mp.size(), mp) == 0 && mine[mp.size()] == '/'))
            return true;
    }
    return false;
}

bool mount_of_path(const char* path, MountEntry* entry)
{
    struct statx st {};
    if (::statx(AT_FDCWD, path, 0, STATX_MNT_ID, &st) != 0)
        return false;
    std::vector<MountEntry> entries;
    // A kernel that does not fill in the id leaves its bit out of the mask, so stx_mnt_id means
    // something only after this test.
    if ((st.stx_mask & STATX_MNT_ID) == 0 || !read_mountinfo(&entries)) {
        errno = ENOENT;
        return false;
    }
    const MountEntry* found = mount_with_id(entries, st.stx_mnt_id);
    if (found == nullptr) {
        errno = ENOENT;
        return false;
    }
    *entry = *found;
    return true;
}

std::uint64_t unique_mount_id(const char* path)
{
    // Older headers lack the flag; older kernels leave it out of the mask.
    constexpr unsigned kMntIdUnique = 0x4000;
    struct statx st {};
    // Asked for this way, stx_mnt_id carries an id the kernel does not reuse, a different number
    // from the one in mountinfo; 0 means none was available.
    if (::statx(AT_FDCWD, path, 0, kMntIdUnique, &st) != 0 || (st.stx_mask & kMntIdUnique) == 0)
        return 0;
    return st.stx_mnt_id;
}

} // namespace talvek
