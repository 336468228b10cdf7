// shareattachd as real processes in a temporary root and a private mount
// namespace, with a fake mount program that records how it was run and
// mounts a tmpfs. Clients are plain Unix sockets.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plain_user.h"
#include "platform/paths.h"
#include "private_mounts.h"
#include "temp_root.h"
#include "tools/share_mount_protocol.h"
#include "tools_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace tools_test;
using talvek::tools::ShareMountReply;
using talvek::tools::ShareMountRequest;
using Request = std::array<std::uint8_t, talvek::tools::kShareMountRequestSize>;

Request make_request(const ShareMountRequest& fields)
{
    Request bytes{};
    EXPECT_TRUE(talvek::tools::encode_share_mount_request(fields, bytes));
    return bytes;
}

std::optional<ShareMountReply> parse_reply(const std::string& bytes)
{
    if (bytes.size() != talvek::tools::kShareMountReplySize)
        return std::nullopt;
    std::array<std::uint8_t, 6> raw;
    std::memcpy(raw.data(), bytes.data(), raw.size());
    return talvek::tools::decode_share_mount_reply(raw);
}

// Sends `pieces` on `fd` with pauses between them, then reads until the peer closes.
std::string talk(int fd, const std::vector<std::string>& pieces, bool close_write)
{
    for (const std::string& piece : pieces) {
        // A peer that closes early (a refused client) is read like any other.
        if (!piece.empty() &&
            send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size()))
            break;
        std::this_thread::sleep_for(20ms);
    }
    if (close_write)
        shutdown(fd, SHUT_WR);
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buffer[64];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
}

std::string as_text(const Request& request)
{
    return std::string(reinterpret_cast<const char*>(request.data()), request.size());
}

int connect_to(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = slurp("/proc/" + name + "/stat");
        std::size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        int parent = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            found.push_back(std::stoi(name));
    }
    return found;
}

// One run of the fake mount program: its "key=value" lines and arguments.
struct Invocation {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;
};

class ShareAttachd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Mounts made here stay in this test's own namespace.
        ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
        temp_.emplace(std::initializer_list<std::string_view>{"etc/talvek"});
        write_settings(FAKE_MOUNT_PROGRAM, 60, 120);
    }

    void TearDown() override
    {
        for (pid_t pid : {listener_, handed_}) {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        unmount_all();
        temp_.reset();
    }

    void write_settings(const std::string& program, int time_limit, int idle_timeout)
    {
        std::ofstream(temp_->join("etc/talvek/shareattachd.conf"))
            << "[mount]\nprogram=" << program << "\ntime_limit=" << time_limit
            << "\n\n[listener]\nidle_timeout=" << idle_timeout << "\n";
    }

    void unmount_all()
    {
        std::vector<std::string> points;
        std::istringstream info(slurp("/proc/self/mountinfo"));
        for (std::string line; std::getline(info, line);) {
            std::istringstream fields(line);
            std::string field, point;
            for (int i = 0; i < 5 && fields >> field; ++i)
                point = field;
            if (point.rfind(temp_->path() + "/", 0) == 0)
                points.push_back(point);
        }
        std::sort(points.begin(), points.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
        for (const std::string& point : points)
            umount2(point.c_str(), MNT_DETACH);
    }

    std::string socket_path() const
    {
        return talvek::path_of(talvek::PathKind::Run, talvek::kShareAttachSocket);
    }
    std::string daemon_log() const { return slurp(temp_->join("daemon.err")); }
    std::string volume(const std::string& name) const { return temp_->join("Volumes/" + name); }

    pid_t start_listener()
    {
        pid_t pid = spawn({SHAREATTACHD_PROGRAM}, temp_->join("daemon.out"), temp_->join("daemon.err"));
        EXPECT_GT(pid, 0);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            int fd = connect_to(socket_path());
            if (fd >= 0) {
                close(fd);
                break;
            }
            int status = 0;
            if (std::chrono::steady_clock::now() > deadline || waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "the listener never served its socket\n" << daemon_log();
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return pid;
    }

    std::optional<ShareMountReply> exchange(const Request& request, const std::string& path = {})
    {
        int fd = connect_to(path.empty() ? socket_path() : path);
        if (fd < 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
            return std::nullopt;
        }
        std::string answer = talk(fd, {as_text(request)}, false);
        close(fd);
        return parse_reply(answer);
    }

    // Serves one connection with "-f 3" directly; what came back and the exit status.
    std::pair<std::string, int> serve_direct(const std::vector<std::string>& pieces, bool close_write = true)
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        pid_t pid = spawn({SHAREATTACHD_PROGRAM, "-f 3"}, temp_->join("daemon.out"),
                          temp_->join("daemon.err"), pair[1]);
        close(pair[1]);
        std::string answer = talk(pair[0], pieces, close_write);
        close(pair[0]);
        return {answer, exit_code(wait_for(pid))};
    }

    std::vector<Invocation> invocations() const
    {
        std::vector<Invocation> runs;
        std::istringstream record(slurp(temp_->join("fake_mount.record")));
        Invocation current;
        for (std::string line; std::getline(record, line);) {
            if (line == "end") {
                runs.push_back(current);
                current = {};
            } else if (line.rfind("arg=", 0) == 0) {
                current.args.push_back(line.substr(4));
            } else {
                std::istringstream words(line);
                for (std::string word; words >> word;)
                    if (auto eq = word.find('='); eq != std::string::npos)
                        current.values[word.substr(0, eq)] =
                            line.rfind("credentials=", 0) == 0 ? line.substr(12) : word.substr(eq + 1);
            }
        }
        return runs;
    }

    // Credentials files still in the run folder.
    std::vector<std::string> credential_files() const
    {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(temp_->join("run/talvek"), ignored))
            if (entry.path().filename().string().rfind("shareattach-", 0) == 0)
                found.push_back(entry.path());
        return found;
    }

    std::optional<talvek::testing::TempRoot> temp_;
    pid_t listener_ = -1;
    pid_t handed_ = -1;
};

TEST_F(ShareAttachd, ConnectionProcessChecksArgumentsAndRequests)
{
    struct ArgCase {
        std::vector<std::string> argv;
        int status;
        std::string message;
    };
    for (const ArgCase& c : {
             ArgCase{{SHAREATTACHD_PROGRAM, "-f 3", "extra"}, 1, "Invalid number of arguments provided 3."},
             ArgCase{{SHAREATTACHD_PROGRAM, "-f 0"}, 1, "Failed to get filedesc from ' 0'."},
             ArgCase{{SHAREATTACHD_PROGRAM, "-fx"}, 1, "Failed to get filedesc from 'x'."},
             ArgCase{{SHAREATTACHD_PROGRAM, "-x 3"}, 1, "Invalid args provided."},
             ArgCase{{SHAREATTACHD_PROGRAM, "junk"}, EBADF, "Bad file descriptor"},
         }) {
        std::string err = temp_->join("args.err");
        unlink(err.c_str());
        EXPECT_EQ(exit_code(wait_for(spawn(c.argv, temp_->join("args.out"), err))), c.status) << c.argv[1];
        EXPECT_TRUE(contains(slurp(err), c.message)) << slurp(err);
    }

    Request valid = make_request({"afp://srv/share", "alice", "pw", 1000, 1000, 0});
    std::string whole = as_text(valid);
    Request no_user_nul = valid;
    std::fill(no_user_nul.begin() + 1024, no_user_nul.begin() + 1279, 'u');
    Request no_share_nul = valid;
    std::fill(no_share_nul.begin(), no_share_nul.begin() + 1024, 's');
    Request not_utf8 = make_request({"smb://srv/\xC3\x28", "alice", "pw", 1000, 1000, 0});
    Request bad_user = make_request({"smb://srv/share", "alice\nusername=root", "pw", 1000, 1000, 0});
    Request negative_uid = make_request({"smb://srv/share", "alice", "pw", -1, 1000, 0});

    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::optional<ShareMountReply> reply;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"three pieces",
         {whole.substr(0, 10), whole.substr(10, 1000), whole.substr(1010)},
         ShareMountReply{EPROTONOSUPPORT, 0},
         0,
         "Failed to connect to 'afp://srv/share'. err:93."},
        {"user without NUL",
         {as_text(no_user_nul)},
         ShareMountReply{-3221, 0},
         EINVAL,
         "Request parameter - user name is not valid."},
        {"share without NUL",
         {as_text(no_share_nul)},
         ShareMountReply{-3221, 0},
         EINVAL,
         "Request parameter - share name is not valid."},
        {"1000 bytes then close",
         {whole.substr(0, 1000)},
         std::nullopt,
         89,
         "Not all bytes were written to the socket 1000 of 1546. Fail."},
        {"nothing", {}, std::nullopt, 89, "read(req) :EOF."},
        {"share not UTF-8", {as_text(not_utf8)}, std::nullopt, EINVAL, "to url."},
        {"line break in user name", {as_text(bad_user)}, std::nullopt, ENOMEM, "to CFString."},
        {"negative uid", {as_text(negative_uid)}, std::nullopt, EINVAL, "Invalid user or group id -1:1000"},
    };
    for (const Case& c : cases) {
        unlink(temp_->join("daemon.err").c_str());
        auto [answer, status] = serve_direct(c.pieces);
        std::optional<ShareMountReply> reply = parse_reply(answer);
        EXPECT_EQ(status, c.status) << c.name;
        ASSERT_EQ(reply.has_value(), c.reply.has_value()) << c.name << ": " << answer.size() << " bytes";
        if (reply) {
            EXPECT_EQ(reply->status, c.reply->status) << c.name;
            EXPECT_EQ(reply->reference, 0) << c.name;
        } else {
            EXPECT_TRUE(answer.empty()) << c.name;
        }
        EXPECT_TRUE(contains(daemon_log(), c.message)) << c.name << "\n" << daemon_log();
    }
    EXPECT_TRUE(invocations().empty()) << "no request above reached the mount program";
}

TEST_F(ShareAttachd, MountsSharesAsRootForTheRequestingUser)
{
    listener_ = start_listener();
    ASSERT_GT(listener_, 0);
    const std::string password = "s3cret pass";

    std::optional<ShareMountReply> first =
        exchange(make_request({"smb://srv/share", "alice", password, 1000, 1001, 0}));
    ASSERT_TRUE(first.has_value()) << daemon_log();
    EXPECT_EQ(first->status, 0) << daemon_log();
    EXPECT_NE(first->reference, 0);
    // The reference names the new mount.
    struct statx status {};
    ASSERT_EQ(statx(AT_FDCWD, volume("share").c_str(), 0, STATX_MNT_ID, &status), 0);
    EXPECT_EQ(first->reference, static_cast<std::int16_t>((status.stx_mnt_id - 1) % 32767 + 1));
    EXPECT_TRUE(contains(slurp("/proc/self/mountinfo"), " " + volume("share") + " ")) << "mounted here";
    EXPECT_TRUE(contains(slurp("/proc/self/mountinfo"), " tmpfs //srv/share "));

    // The same share again, hidden: the next free folder and x-gvfs-hide.
    std::optional<ShareMountReply> second =
        exchange(make_request({"smb://srv/share", "alice", password, 1000, 1001, 1}));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, 0) << daemon_log();
    EXPECT_NE(second->reference, first->reference);

    std::optional<ShareMountReply> nfs =
        exchange(make_request({"nfs://nas:2049/export/data", "", "", 1000, 1001, 0}));
    ASSERT_TRUE(nfs.has_value());
    EXPECT_EQ(nfs->status, 0) << daemon_log();

    std::vector<Invocation> runs = invocations();
    ASSERT_EQ(runs.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        const Invocation& run = runs[i];
        ASSERT_EQ(run.args.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(run.args.begin(), run.args.begin() + 5),
                  (std::vector<std::string>{"-t", "cifs", "//srv/share", volume(i == 0 ? "share" : "share-1"),
                                            "-o"}));
        std::string options = run.args[5];
        std::string prefix = "credentials=" + temp_->join("run/talvek/shareattach-");
        EXPECT_EQ(options.rfind(prefix, 0), 0u) << options;
        std::string rest = options.substr(options.find(','));
        EXPECT_EQ(rest, i == 0 ? ",uid=1000,gid=1001" : ",uid=1000,gid=1001,x-gvfs-hide");
        EXPECT_EQ(run.values.at("uid"), "0");
        EXPECT_EQ(run.values.at("euid"), "0");
        EXPECT_EQ(run.values.at("credentials_mode"), "0600");
        EXPECT_EQ(run.values.at("owner"), "0");
        EXPECT_EQ(run.values.at("credentials"), "username=alice\\npassword=" + password + "\\n");
        EXPECT_EQ(run.values.at("password_in_environment"), "0");
        EXPECT_EQ(run.values.at("open_sockets"), "0") << "the client's connection is not handed on";
        EXPECT_EQ(run.values.at("point_owner"), "1000:1001");
        for (const std::string& arg : run.args)
            EXPECT_FALSE(contains(arg, "s3cret")) << arg;
    }
    EXPECT_EQ(runs[2].args,
              (std::vector<std::string>{"-t", "nfs", "nas:/export/data", volume("data"), "-o", "port=2049"}));
    EXPECT_EQ(runs[2].values.at("point_owner"), "1000:1001");

    EXPECT_TRUE(credential_files().empty()) << "credentials files are removed";
    std::string log = daemon_log();
    EXPECT_TRUE(contains(log, "Successfully mounted 'smb://srv/share'.")) << log;
    EXPECT_FALSE(contains(log, "s3cret")) << log;

    // Connection processes are reaped by the system, none is left as a zombie.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!children_of(listener_).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(children_of(listener_).empty());
}

TEST_F(ShareAttachd, FailedMountsAreAnsweredAndLeaveNothingBehind)
{
    // Limit 3 s: the slow program outlives it, the others end well within it
    // on a busy machine.
    write_settings(FAKE_MOUNT_PROGRAM, 3, 120);
    listener_ = start_listener();
    ASSERT_GT(listener_, 0);
    struct Case {
        const char* url;
        const char* password;
        std::int32_t status;
        bool runs_program;
    };
    const Case cases[] = {
        {"smb://srv/share", "wrong", talvek::tools::kShareMountAuthenticationFailed, true},
        {"smb://broken/share", "pw", 32, true},
        {"smb://liar/share", "pw", EIO, true},
        {"smb://slow/share", "pw", ETIMEDOUT, true},
        {"afp://srv/share", "pw", EPROTONOSUPPORT, false},
    };
    std::size_t expected_runs = 0;
    for (const Case& c : cases) {
        std::optional<ShareMountReply> reply =
            exchange(make_request({c.url, "alice", c.password, 1000, 1000, 0}));
        ASSERT_TRUE(reply.has_value()) << c.url << "\n" << daemon_log();
        EXPECT_EQ(reply->status, c.status) << c.url << "\n" << daemon_log();
        EXPECT_EQ(reply->reference, 0) << c.url;
        expected_runs += c.runs_program ? 1 : 0;
        EXPECT_EQ(invocations().size(), expected_runs) << c.url;
    }
    // The hung mount program was killed at its limit.
    pid_t slow = std::stoi(invocations()[3].values.at("pid"));
    EXPECT_TRUE(slurp("/proc/" + std::to_string(slow) + "/stat").empty() ||
                contains(slurp("/proc/" + std::to_string(slow) + "/stat"), ") Z "));

    // A mount program that is not there answers its errno.
    write_settings("/nonexistent/mount", 60, 120);
    std::optional<ShareMountReply> missing =
        exchange(make_request({"smb://srv/share", "alice", "pw", 1000, 1000, 0}));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, ENOENT);

    EXPECT_TRUE(credential_files().empty());
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(temp_->join("Volumes"), ignored))
        << "failed mounts leave no folder";
    std::string log = daemon_log();
    EXPECT_TRUE(contains(log, "Failed to connect to 'smb://srv/share'. err:-5023.")) << log;
    EXPECT_TRUE(contains(log, "mount: mount error(112): Host is down")) << log;
    EXPECT_FALSE(contains(log, "wrong")) << log;
}

TEST_F(ShareAttachd, OnlyRootIsServedAndOneListenerRuns)
{
    // A stale socket file from an earlier run is replaced.
    std::filesystem::create_directories(temp_->join("run/talvek"));
    {
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(stale);
    }
    write_settings(FAKE_MOUNT_PROGRAM, 60, 1);
    listener_ = start_listener();
    ASSERT_GT(listener_, 0);
    struct stat status {};
    ASSERT_EQ(stat(socket_path().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, 0u);

    // A second listener refuses to start and leaves the first one serving.
    EXPECT_EQ(exit_code(wait_for(
                  spawn({SHAREATTACHD_PROGRAM}, temp_->join("second.out"), temp_->join("second.err")))),
              1);
    EXPECT_TRUE(contains(slurp(temp_->join("second.err")), "Another listener serves"))
        << slurp(temp_->join("second.err"));

    // A user who is not root: the socket's mode keeps it out, and with the
    // mode opened up the daemon still closes the connection unanswered.
    auto as_nobody = [&](bool expect_connect) {
        const pid_t child = talvek::testing::start_as_plain_user([&] {
            int fd = connect_to(socket_path());
            if (!expect_connect)
                return fd < 0 && errno == EACCES ? 0 : 11;
            if (fd < 0)
                return 12;
            Request request{};
            talvek::tools::encode_share_mount_request({"smb://srv/share", "alice", "pw", 0, 0, 0}, request);
            return talk(fd, {as_text(request)}, false).empty() ? 0 : 13;
        });
        return exit_code(wait_for(child, 30s));
    };
    ASSERT_EQ(chmod(temp_->path().c_str(), 0755), 0); // the way in for the user
    EXPECT_EQ(as_nobody(false), 0);
    ASSERT_EQ(chmod(socket_path().c_str(), 0666), 0);
    EXPECT_EQ(as_nobody(true), 0);
    EXPECT_TRUE(invocations().empty());
    EXPECT_TRUE(contains(daemon_log(), "Connection from uid 65534 refused")) << daemon_log();

    // A listener with its own socket ignores the idle time-out (1 s here).
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(waitpid(listener_, nullptr, WNOHANG), 0) << "the listener is still running";
    std::optional<ShareMountReply> reply =
        exchange(make_request({"afp://srv/share", "alice", "pw", 0, 0, 0}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, EPROTONOSUPPORT);

    // SIGTERM stops it and takes the socket away.
    kill(listener_, SIGTERM);
    EXPECT_EQ(exit_code(wait_for(listener_)), 0);
    listener_ = -1;
    EXPECT_NE(lstat(socket_path().c_str(), &status), 0);
}

TEST_F(ShareAttachd, HandedOverSocketIsServedUntilIdle)
{
    // Idle after 3 s: long enough for a start-up on a busy machine.
    write_settings(FAKE_MOUNT_PROGRAM, 60, 3);
    std::string path = temp_->join("handed.socket");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    std::string err_path = temp_->join("daemon.err");

    handed_ = fork();
    if (handed_ == 0) {
        // As a service manager hands it over: descriptor 3, LISTEN_PID and LISTEN_FDS.
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(err, 2);
        if (listener == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(listener, 3);
        char pid_text[16];
        std::snprintf(pid_text, sizeof pid_text, "%d", getpid());
        setenv("LISTEN_PID", pid_text, 1);
        setenv("LISTEN_FDS", "1", 1);
        char program[] = SHAREATTACHD_PROGRAM;
        char* argv[] = {program, nullptr};
        execv(program, argv);
        _exit(127);
    }
    close(listener);
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        std::optional<ShareMountReply> reply =
            exchange(make_request({"afp://srv/share", "alice", "pw", 0, 0, 0}), path);
        ASSERT_TRUE(reply.has_value()) << daemon_log();
        EXPECT_EQ(reply->status, EPROTONOSUPPORT);
    }
    EXPECT_FALSE(std::filesystem::exists(socket_path())) << "no socket of its own";
    std::optional<int> end = wait_for(handed_, 20s);
    ASSERT_TRUE(end.has_value()) << "the listener did not leave when idle";
    handed_ = -1;
    EXPECT_EQ(exit_code(end), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

} // namespace
