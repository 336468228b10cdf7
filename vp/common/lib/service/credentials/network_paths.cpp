// URL text of shares and the server part of paths, URLs and UNC names.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_net.h"
#include "qx/qx_string.h"
#include "vplib/vp_network_paths.h"

namespace talvek::service {

// Turns mounts, URLs and UNC names into one another's terms: a mount's source becomes URL text,
// and a server name is cut out of whatever form the caller has. Local paths go through the mount
// table to a URL and then to its host, while URLs and UNC names are parsed directly. The reverse
// lookups walk the mount table and compare URL texts exactly. The one shared state is the
// replaceable mount table reader, held in an atomic pointer. Texts handed out are duplicates the
// caller must free.
bool url_of_mount(const talvek::MountEntry& mount, std::string* url)
{
    std::string_view source = mount.source;
    const std::string& type = mount.fs_type;
    if (type == "cifs" || type == "smb3") {
        if (source.size() < 3 || source.substr(0, 2) != "//")
            return false;
        *url = "smb:" + std::string(source);
        return true;
    }
    if (type == "nfs" || type == "nfs4") {
        // "host:/path", or "[v6 address]:/path".
        std::size_t colon = source.find(':');
        if (!source.empty() && source.front() == '[') {
            const std::size_t close = source.find(']');
            colon = close == std::string_view::npos ? close : source.find(':', close);
        }
        if (colon == std::string_view::npos || colon == 0)
            return false;
        std::string_view path = source.substr(colon + 1);
        *url = "nfs://" + std::string(source.substr(0, colon));
        if (path.empty() || path.front() != '/')
            *url += '/';
        *url += path;
        return true;
    }
    return false;
}

bool host_of_url(std::string_view url, std::string* host)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return false;
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    // The last '@' counts, so a user part that itself contains '@' is still removed whole.
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    // A bracketed IPv6 host is returned without brackets and without its port, since cutting at
    // the first ':' would break it: "[fe80::1]:2049" gives "fe80::1".
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return false;
        rest = rest.substr(1, close - 1);
    } else {
        rest = rest.substr(0, rest.find(':'));
    }
    if (rest.empty())
        return false;
    host->assign(rest);
    return true;
}

} // namespace talvek::service

namespace {

using talvek::service::host_of_url;
using talvek::service::url_of_mount;

qx_result hand_out(qx_char** out, const std::string& text)
{
    return qx_string_duplicate(out, text.c_str());
}

// Null means the real mount table is read through talvek::read_mountinfo.
std::atomic<talvek::service::MountTableReader> g_mount_table{nullptr};

// The first listed mount, on top at its mount point, whose URL text is `url`.
bool find_mount_with_url(std::string_view url, talvek::MountEntry* found)
{
    std::vector<talvek::MountEntry> mounts;
    const talvek::service::MountTableReader read = g_mount_table.load();
    if (!(read != nullptr ? read(&mounts) : talvek::read_mountinfo(&mounts)))
        return false;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        std::string text;
        // Covered mounts are passed over because their mount point now shows another file system.
        // The comparison is plain text, so a difference in letter case or a trailing slash means
        // no match.
        if (!talvek::mount_is_covered(mounts, i) && url_of_mount(mounts[i], &text) && text == url) {
            *found = mounts[i];
            return true;
        }
    }
    return false;
}

} // namespace

namespace talvek::service {
// Passing null restores the default reader. A lookup loads the pointer once, so a change affects
// lookups that start later.
void set_mount_table_reader(MountTableReader reader)
{
    g_mount_table.store(reader);
}
} // namespace talvek::service

qx_result vplib_CheckIfUrl(const qx_char* text)
{
    const char* colon = text != nullptr ? std::strchr(text, ':') : nullptr;
    return qx_success(colon != nullptr && std::strncmp(colon + 1, "//", 2) == 0 ? QX_CODE_YES : QX_CODE_NO);
}

qx_result vp_ExtractNetworkLocationFromMountPath(qx_char** url, const qx_char* mount_path)
{
    if (url == nullptr || mount_path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *url = nullptr;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Extract URL for '%s'.", mount_path);
    talvek::MountEntry mount;
    // Both failures below return the same generic code and leave `*url` null; only the log tells
    // an unresolved path from a mount that is neither SMB nor NFS.
    if (!talvek::mount_of_path(mount_path, &mount)) {
        qx_result r = qx_error(QX_CODE_GENERIC);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "vplib_GetCFURLForMountPath failed for '%s'. Result is %_r (%_z)", mount_path, &r, &r);
        return r;
    }
    std::string text;
    if (!url_of_mount(mount, &text)) {
        qx_result r = qx_error(QX_CODE_GENERIC);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "vplib_GetStringURLFromCFURL failed for '%s'. Result is %_r (%_z)", mount_path, &r, &r);
        return r;
    }
    return hand_out(url, text);
}

qx_result vp_ExtractServerFromNetworkPath(qx_char** server, const qx_char* path)
{
    if (server == nullptr || path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *server = nullptr;
    std::string host;
    std::string_view text(path);
    qx_result r = qx_success();
    // The order of the tests matters: a local path such as "/mnt/a:b" contains a colon and must be
    // resolved as a path before the URL test sees it.
    if (!text.empty() && text.front() == '/') {
        qx_char* url = nullptr;
        r = vp_ExtractNetworkLocationFromMountPath(&url, path);
        if (qx_succeeded(r)) {
            if (!host_of_url(url, &host))
                r = qx_error(QX_CODE_GENERIC);
            // The URL can be freed here because host_of_url has copied the host into its own
            // string.
            qx_memory_deallocate(url);
        }
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "vp_ExtractServerFromNetworkPath failed for '%s'. Result is %_r (%_z)", path, &r, &r);
            return r;
        }
    } else if (text.size() >= 2 && text.substr(0, 2) == "\\\\") {
        // "\\server\share" gives "server"; without a further backslash the rest of the text is the
        // name.
        text.remove_prefix(2);
        host.assign(text.substr(0, text.find('\\')));
    } else if (text.find(':') != std::string_view::npos) {
        if (!host_of_url(text, &host)) {
            r = qx_error(QX_CODE_GENERIC);
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to convert '%s' to CFURL", path);
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "vplib_GetServerNameFromStringURL failed for '%s'. Result is %_r (%_z)", path, &r, &r);
            return r;
        }
    } else {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unknown path format '%s'.", path);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Got server name '%s'.", host.c_str());
    return hand_out(server, host);
}

qx_result vplib_GetFSVolumeRefNumForMountWithStringURL(const qx_char* url, std::int16_t* volume_ref)
{
    if (url == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    talvek::MountEntry mount;
    if (!find_mount_with_url(url, &mount)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Iterated trough %d volumes to search for '%s' without match.",
               0, url);
        return qx_error(QX_CODE_NOT_FOUND);
    }
    // `volume_ref` may be null when the caller only asks whether the URL is mounted. An id that
    // doesn't fit 16 bits, such as 40000, is reported as -1 and the call still succeeds.
    if (volume_ref != nullptr)
        *volume_ref = mount.mount_id >= 0 && mount.mount_id <= INT16_MAX
                          ? static_cast<std::int16_t>(mount.mount_id)
                          : std::int16_t{-1};
    return qx_success();
}

qx_result vplib_GetMountPathForURL(const qx_char* url, qx_char** mount_path)
{
    if (url == nullptr || mount_path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *mount_path = nullptr;
    talvek::MountEntry mount;
    // Not being mounted is reported as QX_CODE_NOT_FOUND with `*mount_path` left null, so callers
    // can tell it from a bad argument.
    if (!find_mount_with_url(url, &mount)) {
        qx_result r = qx_error(QX_CODE_NOT_FOUND);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG,
               "vplib_GetFSVolumeRefNumForMountWithStringURL failed for '%s'. Result is %_r (%_z)", url, &r,
               &r);
        return r;
    }
    return hand_out(mount_path, mount.mount_point);
}

int vp_IsServerOS()
{
    return 0;
}

qx_result vp_GetIPofServer(const qx_char* server, std::uint32_t* address)
{
    if (server == nullptr || address == nullptr)
        return qx_error(QX_CODE_GENERIC);
    // The resolver's own error is dropped: null arguments and failed lookups alike come back as
    // QX_CODE_GENERIC.
    if (qx_failed(qx_string_hoststr_to_ipv4(server, address)))
        return qx_error(QX_CODE_GENERIC);
    return qx_success();
}
