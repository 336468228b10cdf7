/*
 * Hides and shows mounted volumes by two marks: an option in the volume's line of libmount's utab,
 * and a hidden flag in the file flags of the mount point. vplib_hide_show_volumes pauses share
 * polling, passes the members of a pool descriptor to vplib_hide_show_volume one by one, and turns
 * the earlier ones back when one fails. That call has the volume's own notifications ignored while
 * the hide or show function runs; these hand network shares on and give local volumes both marks.
 * Lines in utab are tied to mounts by id as well as by path, and are rewritten under libmount's
 * lock.
 */
#include <libmount/libmount.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/mountinfo.h"
#include "qx/qx_log.h"
#include "vpcore/vpcore_descriptor.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_hide_volumes.h"
#include "vplib/vp_share_connections.h"
#include "vplib/vp_share_polling.h"
#include "vplib/vp_volume_notify.h"

namespace {

std::mutex g_hooks_lock;
talvek::service::HideVolumeHooks g_hooks;

// Returns a copy, so the lock is not held while the hooks are called and one run keeps the same
// pair from start to end.
talvek::service::HideVolumeHooks hooks()
{
    std::lock_guard guard(g_hooks_lock);
    return g_hooks;
}

const char* utab_path()
{
    const char* path = std::getenv("LIBMOUNT_UTAB");
    return path && *path ? path : "/run/mount/utab";
}

// Frees only the lock object; releasing the lock itself is left to Unlock in write_utab_entry.
struct LockFree {
    void operator()(libmnt_lock* lock) const { mnt_free_lock(lock); }
};

// The user options of a comma list, without the hide and show options.
std::vector<std::string> other_user_options(const char* options)
{
    std::vector<std::string> kept;
    std::string_view rest = options ? options : "";
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        // Without a further comma, substr takes the whole rest and the next line ends the loop.
        // Empty parts are dropped too: "a,,x-gvfs-show,b" gives a and b.
        std::string_view one = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (!one.empty() && one != VP_HIDE_OPTION && one != "x-gvfs-show")
            kept.emplace_back(one);
    }
    return kept;
}

// utab escapes as the kernel's mount table does.
void append_escaped(std::string& out, std::string_view text)
{
    static const char digits[] = "01234567";
    for (unsigned char c : text) {
        // Left bare, these characters would split a path into two fields or lines. Each becomes a
        // backslash and three octal digits: a space, 32, gives \040 and a backslash, 92, gives
        // \134.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            out += '\\';
            out += digits[(c >> 6) & 7];
            out += digits[(c >> 3) & 7];
            out += digits[c & 7];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// The unescaped value of `key` ("TARGET=") in a utab line; none when absent.
std::optional<std::string> utab_field(std::string_view line, std::string_view key)
{
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos)
            end = line.size();
        std::string_view field = line.substr(at, end - at);
        at = end + 1;
        // The key must stand at the start of a field, so a search for ID= does not hit UNIQID=.
        if (field.substr(0, key.size()) == key)
            return talvek::decode_mount_field(field.substr(key.size()));
    }
    return std::nullopt;
}

// The number after `key` ("ID=") in a utab line; 0 when there is none.
std::uint64_t utab_number(std::string_view line, std::string_view key)
{
    std::optional<std::string> text = utab_field(line, key);
    std::uint64_t value = 0;
    // Text that does not begin with a digit, or a number too large for 64 bits, gives 0 as well,
    // so callers can read 0 as "no id".
    if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc{})
        return 0;
    return value;
}

// The mount a utab line is written for: its mountinfo entry and, where the
// kernel has one, its never-reused id.
struct UtabMount {
    // A reference, so the entry must outlive this struct.
    const talvek::MountEntry& entry;
    std::uint64_t unique_id = 0;
};

// Whether a utab line at `target` belongs to `mount`. A mount detached by
// another program leaves its line behind, and a later mount at the same path
// must not inherit it: a line counts only for the mount it names. Mountinfo's
// ids are handed out again, so the never-reused id decides where both sides
// have one. A line naming no mount (older writers) is matched as libmount
// does, by source and root, which every line must match anyway.
bool utab_line_names(std::string_view line, const std::string& target, const UtabMount& mount)
{
    const talvek::MountEntry& entry = mount.entry;
    // An absent field is unequal to every string, so a line lacking one of the three is no match.
    // The fallbacks none and / are the ones write_utab_entry uses for an empty source or root.
    if (utab_field(line, "TARGET=") != target ||
        utab_field(line, "SRC=") != (entry.source.empty() ? "none" : entry.source) ||
        utab_field(line, "ROOT=") != (entry.root.empty() ? "/" : entry.root))
        return false;
    // The unique id has the last word. With ID=36 on both sides, but UNIQID=900 in the line and
    // 950 for the mount, the line belongs to an earlier mount and is refused.
    if (std::uint64_t unique = utab_number(line, "UNIQID="); unique != 0 && mount.unique_id != 0)
        return unique == mount.unique_id;
    const std::uint64_t id = utab_number(line, "ID=");
    return id == 0 || id == static_cast<std::uint64_t>(entry.mount_id);
}

// The user options utab holds for `mount` at `target`, whatever mount(8) or
// udisks put there; empty when no line names it.
std::string utab_options(const std::string& target, const UtabMount& mount)
{
    std::ifstream in(utab_path());
    std::string line;
    // The first matching line wins, and a utab that cannot be opened reads as no options.
    while (std::getline(in, line)) {
        if (utab_line_names(line, target, mount))
            return utab_field(line, "OPTS=").value_or("");
    }
    return {};
}

// Whether a utab line at `target` must go when the target's line is written:
// the line being replaced, a line of a mount that is gone, or an older
// writer's line of another mount there. A live covered mount keeps its own.
bool utab_line_replaced(std::string_view line, const std::string& target, const UtabMount& mount,
                        const std::vector<talvek::MountEntry>& live)
{
    if (utab_field(line, "TARGET=") != target)
        return false;
    // UNIQID is not asked here: a line with this mount's id is either its own or left by a dead
    // mount that had the same id, and both must go.
    const std::uint64_t id = utab_number(line, "ID=");
    if (id == 0 || id == static_cast<std::uint64_t>(mount.entry.mount_id))
        return true;
    // Say mount 52 is written on top of live mount 47: a line with ID=47 stays, while one with
    // ID=39, absent from the live table, goes.
    for (const talvek::MountEntry& entry : live) {
        if (static_cast<std::uint64_t>(entry.mount_id) == id)
            return false;
    }
    return true;
}

// Rewrites utab with the entry of `mount` at `target` carrying `options`
// (none: no entry), under libmount's lock so mount(8) and udisks never
// interleave.
qx_result write_utab_entry(const UtabMount& mount, const std::string& target, const std::string& options)
{
    const char* path = utab_path();
    std::vector<talvek::MountEntry> live;
    // Without the live mounts, stale lines cannot be told from covered ones, so nothing is
    // written. EIO keeps the result a failure when errno is 0.
    if (!talvek::read_mountinfo(&live))
        return qx_errno_failure(errno ? errno : EIO);
    // libmount makes its run folder on first use; a fresh boot may not have it yet.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::unique_ptr<libmnt_lock, LockFree> lock(mnt_new_lock(path, 0));
    if (!lock)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    int rc = mnt_lock_file(lock.get());
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to lock '%s', errno = %d", path, -rc);
        return qx_errno_failure(-rc);
    }
    // Declared after lock and so destroyed before it: the file is unlocked first, then the lock
    // object is freed, on every return below.
    struct Unlock {
        libmnt_lock* lock;
        ~Unlock() { mnt_unlock_file(lock); }
    } unlock{lock.get()};

    // Other entries are kept byte for byte; only the target's are replaced.
    std::string text;
    {
        // Read only once the lock is held. A copy taken earlier could miss an entry written in the
        // meantime and wipe it out below.
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || utab_line_replaced(line, target, mount, live))
                continue;
            text += line + '\n';
        }
    }
    if (!options.empty()) {
        // A full line reads ID=52 UNIQID=900 SRC=/dev/sdb1 TARGET=/media/u/My\040Disk ROOT=/
        // OPTS=a,b. Ids that are 0 are left out.
        const talvek::MountEntry& entry = mount.entry;
        if (entry.mount_id > 0)
            text += "ID=" + std::to_string(entry.mount_id) + ' ';
        if (mount.unique_id != 0)
            text += "UNIQID=" + std::to_string(mount.unique_id) + ' ';
        text += "SRC=";
        append_escaped(text, entry.source.empty() ? "none" : entry.source);
        text += " TARGET=";
        append_escaped(text, target);
        text += " ROOT=";
        append_escaped(text, entry.root.empty() ? "/" : entry.root);
        text += " OPTS=";
        append_escaped(text, options);
        text += '\n';
    }
    if (const int error = talvek::replace_file(path, text); error != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to write '%s', errno = %d", path, error);
        return qx_errno_failure(error);
    }
    return qx_success();
}

// Brings back the local volume's hidden flag; `hide` sets, otherwise clears.
qx_result set_hidden_flag(const qx_char* mount_path, bool hide)
{
    qx_ui32 flags = 0;
    qx_result r = VP::ReadFileFlags(mount_path, flags);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to read the file flags of '%s'. Result is %_r (%_z)",
               mount_path, &r, &r);
        return r;
    }
    bool hidden = (flags & VP::FILE_FLAG_HIDDEN) != 0;
    if (hidden == hide) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO,
               hide ? "Volume '%s' is already hidden with hidden flag, no need to hide it"
                    : "Volume '%s' is not hidden with hidden flag, no need to show it",
               mount_path);
        return qx_success();
    }
    // Only the hidden bit changes; the other flags are written back as they were read.
    r = VP::WriteFileFlags(mount_path, hide ? flags | VP::FILE_FLAG_HIDDEN : flags & ~VP::FILE_FLAG_HIDDEN);
    if (r == qx_errno_to_result(ENOTSUP)) {
        // A file system without user attributes (vfat): the mount option alone hides it.
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Volume '%s' keeps no file flags (ENOTSUP)", mount_path);
        return qx_success();
    }
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "chflags() failed on volume with mount path '%s'. Result is %d", mount_path,
               static_cast<int>(r));
    return r;
}

} // namespace

namespace talvek::service {

// Replaces both hooks together. A running vplib_hide_show_volumes keeps the pair it copied at its
// start.
void set_hide_volume_hooks(const HideVolumeHooks& new_hooks)
{
    std::lock_guard guard(g_hooks_lock);
    g_hooks = new_hooks;
}

// Compares whole list items, so a longer option that merely contains the hide option does not
// count. The path is matched with TARGET= as plain text and must be spelled as in utab. A null
// path, or one whose mount cannot be found, gives false.
bool mount_has_hide_option(const char* mount_point)
{
    talvek::MountEntry mount;
    if (!mount_point || !talvek::mount_of_path(mount_point, &mount))
        return false;
    const std::string options = utab_options(mount_point, {mount, talvek::unique_mount_id(mount_point)});
    std::string_view rest = options;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        if (rest.substr(0, comma) == VP_HIDE_OPTION)
            return true;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return false;
}

} // namespace talvek::service

// Nothing is mounted again here: the user options in utab are read, changed and written back.
// VP_MNT_DONTBROWSE is the one flag looked at, and without it the hide option is taken away. A
// null mount_path means the record's own mount point.
qx_result vplib_remount_volume(const vp_statfs* record, const qx_char* mount_path, int /*force*/,
                               std::uint32_t mount_flags)
{
    if (!record) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Null pointer passed for vol_info_ptr");
        return qx_error(QX_CODE_GENERIC);
    }
    std::string target = mount_path ? mount_path : record->mount.mount_point;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Remounting '%s' => '%s' ...", record->mount.source.c_str(),
           mount_path ? mount_path : "default mount path");
    const UtabMount mount{record->mount, talvek::unique_mount_id(target.c_str())};
    const std::string current = utab_options(target, mount);
    // The old hide and show options go first, so hiding twice does not list the option twice. From
    // "a,x-gvfs-show", hiding gives a and the hide option, showing gives a alone; an empty result
    // removes the line.
    std::vector<std::string> options = other_user_options(current.c_str());
    if (mount_flags & VP_MNT_DONTBROWSE)
        options.emplace_back(VP_HIDE_OPTION);
    std::string joined;
    for (const std::string& option : options)
        joined += (joined.empty() ? "" : ",") + option;
    qx_result r = write_utab_entry(mount, target, joined);
    if (qx_succeeded(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Successfully remounted '%s' => '%s' ...",
               record->mount.source.c_str(), target.c_str());
    return r;
}

int vplib_create_dir_if_not_exists(const qx_char* path)
{
    struct stat st {};
    if (::stat(path, &st) == 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Dir '%s' already exists", path);
        return 0;
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Creating dir '%s'", path);
    // 0111, less the umask, grants search permission alone: ordinary users can pass through the
    // folder but not list or write it. The parent must already exist.
    if (::mkdir(path, 0111) != 0) {
        int error = errno;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to create directory '%s'. Result is %d", path,
               error);
        return error;
    }
    return 0;
}

// Fails whatever the arguments. The hide and show functions count on this: they log a failure and
// return without testing the result.
qx_result vplib_hide_show_quellan_volume(const qx_char*, int, int)
{
    return qx_error(QX_CODE_GENERIC);
}

namespace {

qx_result share_hide_show(const qx_char* mount_path, int hide)
{
    return vplib_hide_show_network_share(mount_path, hide);
}

// Fills the record and makes sure that the path also answers to stat. The level applies to a
// failed statfs only; a failed stat is logged as an error for both callers.
qx_result read_volume(const qx_char* mount_path, vp_statfs* record, int level)
{
    qx_result r = vp_statfs_path(mount_path, record);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, level, "statfs() failed on volume with mount path '%s'. Result is %d",
               mount_path, static_cast<int>(r));
        return r;
    }
    struct stat st {};
    if (::stat(mount_path, &st) != 0) {
        int error = errno;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "stat() failed on volume with mount path '%s'. Result is %d",
               mount_path, error);
        return qx_errno_to_result(error);
    }
    return qx_success();
}

} // namespace

// For a local volume the utab option comes first and the flag second, so a failed utab write
// leaves the flag untouched. The force argument changes nothing for local volumes, as
// vplib_remount_volume ignores it.
qx_result vplib_hide_volume_using_dontbrowse_flag(const qx_char* mount_path, int force)
{
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Hiding volume '%s'", mount_path);
    vp_statfs record;
    qx_result r = read_volume(mount_path, &record, QX_LOG_WARNING);
    if (qx_failed(r))
        return r;
    if (vp_is_quellan_volume(record)) {
        r = vplib_hide_show_quellan_volume(mount_path, 1, force);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to hide Quellan volume. Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    bool hidden = talvek::service::mount_has_hide_option(mount_path);
    if (vp_is_network_share(record)) {
        if (hidden) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO,
                   "Volume '%s' is already hidden with MNT_DONTBROWSE, no need to hide it", mount_path);
            return qx_success();
        }
        r = share_hide_show(mount_path, 1);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to hide network volume. Result is %_r (%_z)", &r,
                   &r);
        return r;
    }
    // An option that is already there does not end the work: the flag is still set below, which
    // completes a hide that stopped between the two steps.
    if (!hidden) {
        r = vplib_remount_volume(&record, mount_path, force, VP_MNT_DONTBROWSE);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "vplib_remount_volume() failed on volume with mount path '%s'. Result is %_r (%_z)",
                   mount_path, &r, &r);
            return r;
        }
    } else {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO,
               "Volume '%s' is already hidden with MNT_DONTBROWSE, no need to hide it", mount_path);
    }
    return set_hidden_flag(mount_path, true);
}

// Takes the two marks off in the opposite order, flag first. If the flag cannot be cleared, the
// function returns with the option still in place. Shares are handed on without a look at their
// option, unlike when hiding.
qx_result vplib_show_volume_using_dontbrowse_flag(const qx_char* mount_path, int force)
{
    vp_statfs record;
    qx_result r = read_volume(mount_path, &record, QX_LOG_ERROR);
    if (qx_failed(r))
        return r;
    if (vp_is_quellan_volume(record)) {
        r = vplib_hide_show_quellan_volume(mount_path, 0, force);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to show Quellan volume. Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    if (vp_is_network_share(record)) {
        r = share_hide_show(mount_path, 0);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to show network volume. Result is %_r (%_z)", &r,
                   &r);
        return r;
    }
    r = set_hidden_flag(mount_path, false);
    if (qx_failed(r))
        return r;
    if (talvek::service::mount_has_hide_option(mount_path)) {
        r = vplib_remount_volume(&record, mount_path, force, 0);
        // The flag is already cleared: a failed remount does not fail the show.
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "vplib_remount_volume() failed on volume with mount path '%s'. Result is %_r (%_z)",
                   mount_path, &r, &r);
    } else {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO,
               "Volume '%s' is not hidden with MNT_DONTBROWSE, no need to show it", mount_path);
    }
    return qx_success();
}

qx_result vplib_hide_show_volume(const QXGUID*, const qx_char* mount_path, int hide, int force)
{
    vp_statfs record;
    qx_result r = vp_statfs_path(mount_path, &record);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to statfs volume '%s', errno = %d", mount_path,
               static_cast<int>(r));
        return r;
    }
    // The volume's own events during the change are not the service's news.
    const std::string& source = record.mount.source;
    // A source such as /dev/sdb1 is its own key; for one such as //srv/s or tmpfs the mount path
    // is used.
    const std::string key = source.compare(0, 5, "/dev/") == 0 ? source : std::string(mount_path);
    vp_volume_notify_ignore_volume(key.c_str());
    r = hide ? vplib_hide_volume_using_dontbrowse_flag(mount_path, force)
             : vplib_show_volume_using_dontbrowse_flag(mount_path, force);
    // Takes the same key as the call above and is reached on success and failure alike, so the
    // volume does not stay ignored.
    vp_volume_notify_stop_ignoring_volume(key.c_str());
    return r;
}

// Treats the members as one change: the first failure stops the loop, the earlier members are
// turned back, and that first error is returned even if turning back fails too.
qx_result vplib_hide_show_volumes(const std::uint8_t* descriptor, std::size_t size, int hide, int force)
{
    vpcore_pool_descriptor_view view;
    qx_result r = vpcore_descriptor_parse(std::span<const std::uint8_t>(descriptor, size), &view);
    if (qx_failed(r))
        return r;
    talvek::service::HideVolumeHooks h = hooks();
    // Both hooks or neither: if one is missing the default pair is used, so that disabling and
    // enabling always belong together.
    if (!h.polling_temp_disable || !h.polling_temp_enable) {
        h.polling_temp_disable = vp_NetworkSharePollingThreadProcTempDisable;
        h.polling_temp_enable = vp_NetworkSharePollingThreadProcTempEnable;
    }
    // Both ways out below must call polling_temp_enable, or share polling would stay off.
    h.polling_temp_disable();
    const char* verb = hide ? "hide" : "show";
    for (std::size_t i = 0; i < view.members.size(); ++i) {
        std::string path(view.members[i].mount_path);
        r = vplib_hide_show_volume(&view.members[i].guid, path.c_str(), hide, force);
        if (qx_succeeded(r))
            continue;
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to %s volume '%s'. Result is %_r (%_z)", verb,
               path.c_str(), &r, &r);
        // If the third of three members fails, i is 2 and members 0 and 1 get the opposite call.
        // The failed member itself is not turned back.
        for (std::size_t j = 0; j < i; ++j) {
            std::string back(view.members[j].mount_path);
            qx_result undo = vplib_hide_show_volume(&view.members[j].guid, back.c_str(), !hide, force);
            if (qx_failed(undo))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                       "Unable to rollback %s of volume '%s'. Result is %_r (%_z)",
                       hide ? "hiding" : "showing", back.c_str(), &undo, &undo);
        }
        h.polling_temp_enable();
        return r;
    }
    h.polling_temp_enable();
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "All volumes were successfully %s.", hide ? "hidden" : "shown");
    return qx_success();
}
