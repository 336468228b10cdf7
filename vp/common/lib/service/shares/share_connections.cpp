/*
 * Mounts a network share by sending the share-mount daemon one request with the credentials and
 * the ids to mount as, then turning the status in its reply into a result. Unmounting does not
 * involve the daemon: the mount path is looked up from the URL and umount2 is called directly. A
 * list of share URLs under one mutex records the connections; an entry is added before the attempt
 * and taken out again when that attempt fails. The mutex is not held during a mount or an unmount,
 * as both can take long. Hiding or showing a share is a cancel followed by a new connection with
 * the other flag.
 */
#include <pwd.h>
#include <sys/mount.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <string>

#include "platform/paths.h"
#include "platform/unix_request.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "tools/share_mount_protocol.h"
#include "vplib/vp_network_paths.h"
#include "vplib/vp_share_connections.h"
#include "vplib/vp_stored_credentials.h"

namespace {

// Guarded: hiding a member does not suspend every caller, and two mount
// steps may overlap.
std::mutex g_connections_lock;
// Holds URLs as exact text, so two spellings of one share are two entries, while the same text is
// in it once at most. An entry does not prove a mount: it is there during the attempt, and it
// stays when nobody was at the console.
std::list<std::string> g_connections;

// Overwrites the request (it holds the password) before it goes away.
struct WipedRequest {
    std::array<std::uint8_t, talvek::tools::kShareMountRequestSize> bytes{};
    // explicit_bzero, because the compiler may drop a plain memset on an object about to go away.
    // As a destructor it also covers the early returns of the exchange with the daemon.
    ~WipedRequest() { explicit_bzero(bytes.data(), bytes.size()); }
};

} // namespace

namespace talvek::service {

qx_result console_user(std::int32_t* uid, std::int32_t* gid)
{
    // A missing file needs no check of its own: the first getline fails and the function ends with
    // QX_CODE_NOT_FOUND.
    std::ifstream in(talvek::root_prefix() + "/run/systemd/seats/seat0");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ACTIVE_UID=", 0) != 0)
            continue;
        // 11 is the length of "ACTIVE_UID=", so "ACTIVE_UID=1000" leaves "1000".
        const std::string text = line.substr(11);
        char* end = nullptr;
        // strtoul sets errno on overflow but does not clear it, so an older error would make a
        // good number look bad.
        errno = 0;
        const unsigned long value = std::strtoul(text.c_str(), &end, 10);
        // An empty text needs its own test, as its end pointer also stands on the final NUL. "10x"
        // stops at the x, and "-1" wraps round to a huge value that the range test refuses. A bad
        // value ends the search; later lines are not tried.
        if (text.empty() || *end != '\0' || errno != 0 || value > 0x7fffffffUL)
            break;
        *uid = static_cast<std::int32_t>(value);
        // A user without a passwd entry gets the uid as the group: uid 1000 gives gid 1000.
        const passwd* pw = ::getpwuid(static_cast<uid_t>(value));
        *gid = pw ? static_cast<std::int32_t>(pw->pw_gid) : static_cast<std::int32_t>(value);
        return qx_success();
    }
    return qx_error(QX_CODE_NOT_FOUND);
}

// The answer holds only for the moment of the lock; another thread may add or remove the URL right
// after. `share_url` must not be null, as it is compared with a std::string.
bool connection_is_listed(const char* share_url)
{
    std::lock_guard guard(g_connections_lock);
    for (const std::string& url : g_connections)
        if (url == share_url)
            return true;
    return false;
}

} // namespace talvek::service

qx_result vp_InitNetworkShareConnectionsList()
{
    // Nothing to set up: the list is a static object that starts empty. A second call does not
    // clear it.
    return qx_success();
}

qx_result vp_UninitNetworkShareConnectionsList()
{
    // A later cancel by URL still unmounts the share and merely warns that it is not listed, but
    // vp_CancelAllNetworkShareConnections no longer finds it.
    std::lock_guard guard(g_connections_lock);
    g_connections.clear();
    return qx_success();
}

// The result speaks of the exchange alone; whether the share was mounted is in `status`. On a
// failure neither output is written, and both pointers may be null.
qx_result vp_ConnectToNetworkShareHelperTool(const qx_char* share_url, const qx_char* user_name,
                                             const qx_char* password, std::int32_t uid, std::int32_t gid,
                                             std::int32_t hide, std::int16_t* volume_ref,
                                             std::int32_t* status)
{
    namespace tools = talvek::tools;
    // Strictly shorter than the field, which leaves a byte for the ending NUL: a field of n bytes
    // takes n - 1 characters. A null text counts as not fitting.
    auto fits = [](const qx_char* text, std::size_t field) { return text && std::strlen(text) < field; };
    const char* failures[] = {"Failed to copy share path. Result is %_r (%_z)",
                              "Failed to copy user name. Result is %_r (%_z)",
                              "Failed pass. Result is %_r (%_z)"};
    // In the same order as the messages above, since one index picks both.
    const bool fit[] = {fits(share_url, tools::kShareFieldSize), fits(user_name, tools::kUserFieldSize),
                        fits(password, tools::kPasswordFieldSize)};
    for (int i = 0; i < 3; ++i) {
        if (!fit[i]) {
            qx_result r = qx_error(QX_CODE_BUFFER_TOO_SMALL);
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, failures[i], &r, &r);
            return r;
        }
    }
    WipedRequest request;
    tools::ShareMountRequest fields{share_url, user_name, password, uid, gid, hide};
    if (!tools::encode_share_mount_request(fields, request.bytes)) {
        qx_result r = qx_error(QX_CODE_BUFFER_TOO_SMALL);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to copy share path. Result is %_r (%_z)", &r, &r);
        return r;
    }

    talvek::UnixConnection daemon;
    const std::string path = talvek::path_of(talvek::PathKind::Run, talvek::kShareAttachSocket);
    // A length equal to the room is refused too, as the ending NUL would have no place.
    if (path.size() >= talvek::kUnixPathRoom) {
        qx_result r = qx_error(QX_CODE_BUFFER_TOO_SMALL);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Failed to populate path of the socket '%s'. Result is %_r (%_z)", path.c_str(), &r, &r);
        return r;
    }
    // The deadline is a point in time, fixed once before connecting. The send and the read below
    // are given none of their own.
    if (const int error = daemon.connect(path, talvek::UnixClock::now() + tools::kShareMountAnswerDeadline);
        error != 0) {
        qx_result r = qx_errno_failure(error);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to connect to '%s'. Result is %_r (%_z)",
               path.c_str(), &r, &r);
        return r;
    }
    if (const int error = daemon.send_all(request.bytes); error != 0) {
        qx_result r = qx_errno_failure(error);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to send request to mount '%s'. Result is %_r (%_z)",
               share_url, &r, &r);
        return r;
    }
    // Wiped as soon as it is sent, so the password does not stay in this buffer while the daemon
    // works on the mount. The destructor's wipe remains for the returns before this point.
    explicit_bzero(request.bytes.data(), request.bytes.size());

    std::array<std::uint8_t, tools::kShareMountReplySize> reply{};
    std::size_t got = 0;
    if (const int error = daemon.read_until_end(reply, &got); error != 0) {
        qx_result r = qx_errno_failure(error);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to get response mount of '%s'. Result is %_r (%_z)",
               share_url, &r, &r);
        return r;
    }
    // No byte at all means the daemon closed the connection without answering, which gets its own
    // code. A partly filled reply is refused below and not decoded.
    if (got == 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "EOF encountered. Fail mount of '%s'.", share_url);
        return qx_error(QX_CODE_END_OF_FILE);
    }
    if (got != reply.size()) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Short reply (%zu of %zu bytes). Fail mount of '%s'.", got,
               reply.size(), share_url);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    const tools::ShareMountReply answer = tools::decode_share_mount_reply(reply);
    if (status)
        *status = answer.status;
    // The reference is handed on only for a mount that worked; otherwise the caller's variable
    // keeps its value.
    if (answer.status == 0 && volume_ref)
        *volume_ref = answer.reference;
    return qx_success();
}

qx_result vp_DoMakeConnectionToNetworkShareHelper(const qx_char* share_url, const qx_char* user_name,
                                                  const qx_char* password, std::uint8_t hide, bool as_root,
                                                  std::int16_t* volume_ref)
{
    // Zero is root's uid and gid, and these values stand when `as_root` skips the console lookup.
    std::int32_t uid = 0;
    std::int32_t gid = 0;
    if (!as_root) {
        qx_result r = talvek::service::console_user(&uid, &gid);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG,
                   "There is no logged user currently or we can't get it. Result is %_r (%_z)", &r, &r);
            // qx_failed is false for this result, so a caller that must know whether a mount was
            // made has to look at the code. vp_MakeConnectionToNetworkShare keeps its list entry
            // in this case.
            return qx_success(QX_CODE_NOT_FOUND);
        }
    }
    std::int32_t status = 0;
    qx_result r = vp_ConnectToNetworkShareHelperTool(share_url, user_name, password, uid, gid, hide,
                                                     volume_ref, &status);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "The share-mount daemon did not answer for '%s'. Result is %_r (%_z)", share_url, &r, &r);
        return r;
    }
    if (status == 0)
        return qx_success();
    // Told apart so that a caller can tell a refused password from other trouble. The remaining
    // statuses all become QX_CODE_GENERIC, and their number appears only in the log.
    if (status == talvek::tools::kShareMountAuthenticationFailed) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "User authentication failed (usually, password is not correct) for '%s' - error %d", share_url,
               status);
        return qx_error(QX_CODE_WRONG_CREDENTIALS);
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Failed to connect share '%s' - error %d", share_url, status);
    return qx_error(QX_CODE_GENERIC);
}

qx_result vp_DoMakeConnectionToNetworkShare(const qx_char* share_url, const qx_char* user_name,
                                            const qx_char* password, bool hide)
{
    return vp_DoMakeConnectionToNetworkShareHelper(share_url, user_name, password, hide ? 1 : 0, false,
                                                   nullptr);
}

qx_result vp_MakeConnectionToNetworkShare(const qx_char* share_url, const qx_char* user_name,
                                          const qx_char* password, bool hide)
{
    // All three are checked before returning, so a call with a null user name and a null password
    // logs both.
    const char* nulls[] = {share_url ? nullptr : "Null pointer passed for share path",
                           user_name ? nullptr : "Null pointer passed for user name",
                           password ? nullptr : "Null pointer passed for password"};
    bool any = false;
    for (const char* text : nulls) {
        if (text) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "%s", text);
            any = true;
        }
    }
    if (any)
        return qx_error(QX_CODE_INVALID_ARGUMENT);

    // Remembers whether this call made the entry. A failed attempt for a share that was listed
    // before must not remove the earlier entry.
    bool added = false;
    {
        // Search and insertion share one hold of the lock, so two overlapping calls for one URL
        // cannot both add it. The block ends before the mount, which waits for the daemon.
        std::lock_guard guard(g_connections_lock);
        bool listed = false;
        for (const std::string& url : g_connections)
            listed = listed || url == share_url;
        if (!listed) {
            g_connections.emplace_back(share_url);
            added = true;
        }
    }
    qx_result r = vp_DoMakeConnectionToNetworkShare(share_url, user_name, password, hide);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to establish connection to share %_s Result is %_r (%_z)", share_url, &r, &r);
        if (added) {
            std::lock_guard guard(g_connections_lock);
            for (auto it = g_connections.begin(); it != g_connections.end(); ++it) {
                if (*it == share_url) {
                    // Erasing invalidates the iterator, so the loop must end here; the URL is
                    // listed once at most.
                    g_connections.erase(it);
                    break;
                }
            }
        }
    }
    return r;
}

qx_result vp_DoCancelConnectionToNetworkShare(const qx_char* share_url)
{
    qx_char* mount_path = nullptr;
    qx_result r = vplib_GetMountPathForURL(share_url, &mount_path);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "vplib_GetFSVolumeRefNumForMountWithStringURL failed for '%s'. Result is %_r (%_z)", share_url,
               &r, &r);
        return r;
    }
    // Without flags a busy share is not detached: the call fails and the share stays mounted.
    const int rc = ::umount2(mount_path, 0);
    // Saved at once, because freeing the path may change errno before it is logged.
    const int error = errno;
    qx_memory_deallocate(mount_path);
    if (rc != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "FSUnmountVolumeSync failed for '%s' with err:%d", share_url,
               error);
        return qx_error(QX_CODE_GENERIC);
    }
    return qx_success();
}

// The list entry goes whether or not the unmount worked, and the result is the unmount's. A share
// that was not listed is unmounted all the same, with only a warning.
qx_result vp_CancelConnectionToNetworkShare(const qx_char* share_url)
{
    if (!share_url) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for share path");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    qx_result r = vp_DoCancelConnectionToNetworkShare(share_url);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to cancel the connection to share %_s Result is %_r (%_z)", share_url, &r, &r);
    bool found = false;
    {
        std::lock_guard guard(g_connections_lock);
        for (auto it = g_connections.begin(); it != g_connections.end(); ++it) {
            if (*it == share_url) {
                g_connections.erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "The network share %_s is not in the connections list",
               share_url);
    return r;
}

qx_result vp_CancelAllNetworkShareConnections()
{
    std::list<std::string> urls;
    {
        std::lock_guard guard(g_connections_lock);
        // Works on a copy, because cancelling takes the same mutex, which is not recursive, and
        // erases from the list being walked.
        urls = g_connections;
    }
    qx_result last = qx_success();
    for (const std::string& url : urls) {
        qx_result r = vp_CancelConnectionToNetworkShare(url.c_str());
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                   "Unable to cancel connection to a share Result is %_r (%_z)", &r, &r);
            // The walk goes on after a failure and the last one is returned: if the first of three
            // fails and the others work, the first one's result comes back.
            last = r;
        }
    }
    return last;
}

qx_result vplib_hide_show_network_share(const qx_char* mount_path, int hide)
{
    // Nobody at the console: unmounting now would leave the member gone.
    std::int32_t uid = 0;
    std::int32_t gid = 0;
    // Only the presence of a user counts here; the ids are not used further, and the connection
    // below looks them up again.
    qx_result r = talvek::service::console_user(&uid, &gid);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Nobody is at the console to mount '%s' again. Result is %_r (%_z)", mount_path, &r, &r);
        return r;
    }
    qx_char* url = nullptr;
    r = vp_ExtractNetworkLocationFromMountPath(&url, mount_path);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "vp_ExtractNetworkLocationFromMountPath failed for '%s'. Result is %_r (%_z)", mount_path, &r,
               &r);
        return r;
    }
    // Null from the start, so the release at the end gets defined values even when the lookup
    // fails.
    qx_char* user = nullptr;
    qx_char* password = nullptr;
    // Looked up before the unmount, since without them the share could not be mounted again.
    r = vp_GetStoredCredentialsForShare(url, &user, &password);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "No stored credentials for '%s'. Result is %_r (%_z)", url,
               &r, &r);
    } else {
        // The hide flag is given at mount time, so the share has to come off first. If it does
        // not, no second mount is tried.
        r = vp_CancelConnectionToNetworkShare(url);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "vp_CancelConnectionToNetworkShare failed for '%s'. Result is %_r (%_z)", url, &r, &r);
        } else {
            // Puts back the list entry that the cancel removed. If this fails, the share is left
            // unmounted and unlisted, and the caller learns it from the result.
            r = vp_MakeConnectionToNetworkShare(url, user, password, hide != 0);
            if (qx_failed(r))
                QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                       "vp_MakeConnectionToNetworkShare failed for '%s'. Result is %_r (%_z)", url, &r, &r);
        }
    }
    // Reached on all paths once the URL was extracted, failures included. A return added above it
    // would skip releasing the URL, the user name and the password.
    vp_ReleaseNetworkShareCredentials(url, user, password);
    return r;
}
