// One connection: check the peer, read the whole request, answer once.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shareattachd.h"
#include "shareattachd_mount.h"
#include "shareattachd_secrets.h"
#include "tools/share_mount_protocol.h"
#include "tools/share_url.h"

namespace shareattachd {

namespace {

namespace tools = talvek::tools;

// The alarm takes a plain count, so the 120 s of the header become 120 here.
constexpr unsigned kConnectionAlarmSeconds = kConnectionAlarm.count();
// Returned both when the client closes without sending anything and when it stops partway through
// a request.
constexpr int kShortRequest = 89;

// The secrets go on every way out of the connection.
struct WipeOnExit {
    // serve already wipes once the secrets are no longer needed; this covers its early returns,
    // such as a short read that may have left part of a password behind.
    ~WipeOnExit() { wipe_secrets(); }
};

// Reads until the request is whole or the stream ends; the bytes read, or -1
// with errno set.
ssize_t read_request(int fd, std::uint8_t* buffer, std::size_t size)
{
    // A stream may deliver the request in pieces: 1546 bytes arriving as 1000 and 546 take two
    // reads, the second starting at offset 1000.
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // The peer has closed its side; the count so far is returned and serve decides whether it
        // is enough.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Writes the whole reply; the bytes written, or -1 with errno set.
ssize_t write_reply(int fd, const std::uint8_t* bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        // Without MSG_NOSIGNAL a client that has already gone would end this process by SIGPIPE;
        // with it the send fails with EPIPE and is logged.
        ssize_t n = send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A failure after some bytes went out returns their count, so send_reply can tell a
            // cut reply from one that never started.
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Failures are only logged and not returned, so a lost reply does not change the exit status of
// the connection.
void send_reply(int fd, const tools::ShareMountReply& reply, const char* share)
{
    std::uint8_t bytes[tools::kShareMountReplySize];
    tools::encode_share_mount_reply(reply, bytes);
    ssize_t n = write_reply(fd, bytes, sizeof bytes);
    if (n < 0)
        syslog(LOG_ERR, "Failed to send request to mount '%s'.", share);
    else if (static_cast<std::size_t>(n) < sizeof bytes)
        syslog(LOG_ERR, "Not all bytes were written to the socket %zd of %zu. Fail.", n, sizeof bytes);
    else
        syslog(LOG_DEBUG, "Response sent for '%s'.", share);
}

// Returns the exit status of the connection process. The client gets a reply only for a malformed
// request or when process_mount gives value 0; in the other cases it just sees the connection
// close.
int serve(int fd)
{
    unsigned uid = 0;
    if (!peer_is_root(fd, &uid)) {
        if (errno != 0) {
            // Saved first, because syslog may change errno; %m still prints the original error.
            int error = errno;
            syslog(LOG_ERR, "read(req): %m.");
            return error;
        }
        syslog(LOG_WARNING, "Request from uid %u refused: only root may mount shares.", uid);
        return EPERM;
    }
    auto& buffer = request_buffer();
    ssize_t got = read_request(fd, buffer.data(), buffer.size());
    if (got < 0) {
        int error = errno;
        syslog(LOG_ERR, "read(req): %m.");
        return error;
    }
    if (got == 0) {
        syslog(LOG_ERR, "read(req) :EOF.");
        return kShortRequest;
    }
    // Decoding needs the full fixed size, so a partial request is refused before any field is
    // looked at.
    if (static_cast<std::size_t>(got) < buffer.size()) {
        syslog(LOG_ERR, "Not all bytes were written to the socket %zd of %zu. Fail.", got, buffer.size());
        return kShortRequest;
    }

    tools::ShareMountRequest request;
    const tools::ShareMountField bad_field = tools::decode_share_mount_request(buffer, &request);
    switch (bad_field) {
    case tools::ShareMountField::None:
        break;
    case tools::ShareMountField::Share:
        syslog(LOG_ERR, "Request parameter - share name is not valid.");
        break;
    case tools::ShareMountField::User:
        syslog(LOG_ERR, "Request parameter - user name is not valid.");
        break;
    case tools::ShareMountField::Password:
        syslog(LOG_ERR, "Request parameter - password is not valid.");
        break;
    }
    if (bad_field != tools::ShareMountField::None) {
        syslog(LOG_ERR, "Invalid request was sent");
        wipe_secrets();
        // The client is told that the request was invalid, and the process still ends with EINVAL.
        // The share is given as empty since no field was accepted.
        send_reply(fd, {tools::kShareMountInvalidRequest, 0}, "");
        return EINVAL;
    }
    // This shortened, log-ready form serves the messages; the request itself goes to process_mount
    // unaltered.
    std::string share = tools::share_url_for_log(request.share.substr(0, tools::kShareFieldSize - 1));
    syslog(LOG_DEBUG, "Request got for '%s'.", share.c_str());
    MountAnswer answer = process_mount(request, share, read_settings());
    // Done as soon as the mount attempt is over, so the secrets do not stay in memory while the
    // reply is being sent.
    wipe_secrets();
    if (answer.value != 0) {
        syslog(LOG_ERR, "Failed to mount '%s' - err %d", share.c_str(), answer.value);
        return answer.value;
    }
    // The mount's own status travels inside the reply, so serve returns 0 here even if that status
    // reports a failure.
    send_reply(fd, {answer.status, answer.reference}, share.c_str());
    return 0;
}

} // namespace

int run_connection(int fd)
{
    openlog("Talvek net mount processor", LOG_PID | LOG_PERROR, LOG_DAEMON);
    // The listener ignores SIGCHLD and that survives the exec; the mount
    // program's exit status is needed here.
    signal(SIGCHLD, SIG_DFL);
    // The mount program gets no copy of the client's connection.
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    WipeOnExit wipe;
    // Armed before the first read, so a client that connects and sends nothing cannot hold this
    // process beyond the limit.
    arm_alarm(kConnectionAlarmSeconds);
    int status = serve(fd);
    if (fd >= 0)
        close(fd);
    closelog();
    return status;
}

} // namespace shareattachd
