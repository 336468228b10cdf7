/*
 * Carries one mount request from its checks to a confirmed mount. process_mount() first checks the
 * share, the texts and the ids, and only then touches the disk: a folder for the mount, a
 * credentials file for cifs, then the mount program. The credentials file is wiped as soon as the
 * program has ended, and the folder is removed again on every failure after it was made. Malformed
 * requests are told through the answer's value, later failures through its status, and a success
 * needs a mount that the kernel confirms.
 */
#include "shareattachd_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/paths.h"
#include "shareattachd_folders.h"
#include "shareattachd_secrets.h"
#include "tools/run_program.h"
#include "tools/share_url.h"

extern char** environ;

namespace shareattachd {

namespace {

constexpr int kMaxFolderSuffix = 99;

// A user name or password must be UTF-8 and hold no control character (a
// line break would add lines to the credentials file).
bool plain_text(std::string_view text)
{
    // The bytes are taken as unsigned: with a signed char, the bytes of a letter such as é would
    // be negative and count as control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return talvek::tools::is_valid_utf8(text);
}

// <root>/Volumes/<name>, or <name>-1 to <name>-99 when taken; made for the
// user and group. Its path, or empty with errno set.
std::string make_mount_point(const std::string& name, std::int32_t uid, std::int32_t gid)
{
    std::string volumes = talvek::path_of(talvek::PathKind::Volumes);
    if (int error = make_folders(volumes); error != 0) {
        errno = error;
        return {};
    }
    // mkdir() itself tests whether a name is free, so two processes asking for the same share at
    // once cannot both get one folder. With "Movies" and "Movies-1" taken, the third round makes
    // "Movies-2". An error other than EEXIST ends the search at once.
    for (int suffix = 0; suffix <= kMaxFolderSuffix; ++suffix) {
        std::string path = volumes + "/" + name;
        if (suffix > 0)
            path += "-" + std::to_string(suffix);
        if (mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return {};
        }
        // The folder stays closed to others (0700) until its owner is set, and is opened to 0755
        // only then.
        if (lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 ||
            chmod(path.c_str(), 0755) != 0) {
            // rmdir() may overwrite errno, and the caller reports the first error.
            int error = errno;
            rmdir(path.c_str());
            errno = error;
            return {};
        }
        return path;
    }
    errno = EEXIST;
    return {};
}

// A non-zero 16-bit number naming the mount at `path`, or 0 when nothing is
// mounted there.
std::int16_t mount_reference(const std::string& path)
{
    struct statx status {};
    // AT_NO_AUTOMOUNT keeps the question itself from triggering a mount at the path.
    if (statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &status) != 0)
        return 0;
    // The attribute counts only when the mask says that it is supported; a plain folder, or a
    // kernel that cannot tell, gives 0 and so no success.
    if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
        (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0 || (status.stx_mask & STATX_MNT_ID) == 0)
        return 0;
    // Folds the mount id into 1 to 32767, so the result is never 0 or negative: id 32767 stays
    // 32767, and id 32768 becomes 1. Two mounts can therefore share a number.
    return static_cast<std::int16_t>((status.stx_mnt_id - 1) % 32767 + 1);
}

// The mount program's messages, one log line each.
void log_output(int priority, const std::string& output)
{
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        // Empty lines are skipped. The slice has no terminator of its own, so its length is passed
        // along; a last line without a line break ends at the end of the text.
        if (end > at)
            syslog(priority, "mount: %.*s", static_cast<int>(end - at), output.data() + at);
        at = end + 1;
    }
}

} // namespace

// The answer has two ways to fail: a non-zero value ends the process without a reply, while status
// is what the peer is told. A path that sets either must leave reference at 0.
MountAnswer process_mount(const talvek::tools::ShareMountRequest& request, const std::string& share_for_log,
                          const Settings& settings)
{
    const char* share = share_for_log.c_str();
    MountAnswer answer;
    talvek::tools::ShareTarget target;
    talvek::tools::ShareUrlVerdict verdict = talvek::tools::parse_share_url(request.share, &target);
    if (verdict == talvek::tools::ShareUrlVerdict::Invalid) {
        syslog(LOG_ERR, "Failed to convert '%s' to url.", share);
        answer.value = EINVAL;
        return answer;
    }
    if (!plain_text(request.user)) {
        syslog(LOG_ERR, "Failed to convert '%s' to CFString.", std::string(request.user).c_str());
        answer.value = ENOMEM;
        return answer;
    }
    if (!plain_text(request.password)) {
        syslog(LOG_ERR, "Failed to convert pass to CFString for share '%s'.", share);
        answer.value = ENOMEM;
        return answer;
    }
    if (request.uid < 0 || request.gid < 0) {
        syslog(LOG_ERR, "Invalid user or group id %d:%d for '%s'.", request.uid, request.gid, share);
        answer.value = EINVAL;
        return answer;
    }
    // Tested only after the texts and ids, so a request that is malformed as well as unsupported
    // ends without a reply rather than with EPROTONOSUPPORT.
    if (verdict == talvek::tools::ShareUrlVerdict::Unsupported) {
        answer.status = EPROTONOSUPPORT;
        syslog(LOG_ERR, "Failed to connect to '%s'. err:%d.", share, answer.status);
        return answer;
    }

    std::string mount_point = make_mount_point(target.name, request.uid, request.gid);
    if (mount_point.empty()) {
        // errno is taken before the first syslog() call, which may change it.
        answer.status = errno;
        syslog(LOG_ERR, "Cannot make a folder for '%s' in Volumes: %m", share);
        syslog(LOG_ERR, "Failed to connect to '%s'. err:%d.", share, answer.status);
        return answer;
    }
    std::vector<std::string> options;
    const bool cifs = target.type == "cifs";
    if (cifs) {
        // The password reaches the mount program through this file; the argument list, which other
        // processes may be able to read, carries only the file's path.
        std::string credentials = write_credentials_file(request.user, request.password);
        if (credentials.empty()) {
            answer.status = errno;
            syslog(LOG_ERR, "Cannot write the credentials file for '%s': %m", share);
            syslog(LOG_ERR, "Failed to connect to '%s'. err:%d.", share, answer.status);
            // From here on a failure must also remove the folder made above; it is still empty.
            rmdir(mount_point.c_str());
            return answer;
        }
        options.push_back("credentials=" + credentials);
        options.push_back("uid=" + std::to_string(request.uid));
        options.push_back("gid=" + std::to_string(request.gid));
    }
    if (!target.port.empty())
        options.push_back("port=" + target.port);
    if (request.hide != 0)
        options.push_back("x-gvfs-hide");

    // A cifs share with a port gives: program, -t, cifs, source, folder, -o,
    // "credentials=...,uid=501,gid=20,port=1445". Without options the "-o" pair is left out.
    std::vector<std::string> argv{settings.mount_program, "-t", target.type, target.source, mount_point};
    if (!options.empty()) {
        std::string joined;
        for (const std::string& option : options)
            joined += (joined.empty() ? "" : ",") + option;
        argv.push_back("-o");
        argv.push_back(joined);
    }
    talvek::tools::RunOutcome run = talvek::tools::run_program(
        argv, environ, std::chrono::duration_cast<std::chrono::milliseconds>(settings.mount_time_limit));
    // Comes before the outcome is looked at, so every branch below runs with the credentials file
    // gone.
    wipe_credentials_file();

    // The order matters: an exit status means something only once the program has started, ended
    // in time and was not killed by a signal.
    if (run.error != 0) {
        answer.status = run.error;
        syslog(LOG_ERR, "Cannot run '%s': %s", settings.mount_program.c_str(), std::strerror(run.error));
    } else if (run.timed_out) {
        answer.status = ETIMEDOUT;
        syslog(LOG_ERR, "'%s' took longer than %lld s and was stopped.", settings.mount_program.c_str(),
               static_cast<long long>(settings.mount_time_limit.count()));
    } else if (run.signal != 0) {
        // The shell's convention: a program killed by SIGKILL (9) gives 137.
        answer.status = 128 + run.signal;
    } else if (run.exit_status != 0) {
        // mount.cifs reports the server's refusal of the login as error 13.
        bool refused = cifs && run.output.find("mount error(13)") != std::string::npos;
        answer.status = refused ? talvek::tools::kShareMountAuthenticationFailed : run.exit_status;
    } else {
        // Exit status 0 alone is not believed; the folder must really be the root of a mount, or
        // the answer becomes EIO.
        answer.reference = mount_reference(mount_point);
        if (answer.reference == 0) {
            answer.status = EIO;
            syslog(LOG_ERR, "'%s' answered success, but nothing is mounted on '%s'.",
                   settings.mount_program.c_str(), mount_point.c_str());
        }
    }
    log_output(answer.status == 0 ? LOG_DEBUG : LOG_ERR, run.output);
    if (answer.status != 0) {
        answer.reference = 0;
        // rmdir() removes only an empty folder and refuses a mount point, so it cannot delete
        // anything on a share.
        rmdir(mount_point.c_str());
        syslog(LOG_ERR, "Failed to connect to '%s'. err:%d.", share, answer.status);
    } else {
        syslog(LOG_DEBUG, "Successfully mounted '%s'.", share);
    }
    return answer;
}

} // namespace shareattachd
