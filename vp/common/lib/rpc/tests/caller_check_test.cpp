// The servers serve only root and members of sudo, admin or wheel. Real
// processes call: a child in a private mount namespace with its own user and
// group files runs the server, and its children call as nobody, as a member
// of sudo and as root.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "op_harness.h"
#include "plain_user.h"
#include "private_mounts.h"

namespace rpc_harness {
namespace {

// Must equal the uid of operator in the passwd text that server() writes; the group text lists
// that name under sudo.
constexpr uid_t kSudoUid = 4321;
constexpr uid_t kNobody = 65534;

// Counted in the server process, where the runtime may run a body on a thread other than the one
// reading the count.
std::atomic<int> g_body_calls{0};

// Answers five bytes, the four letters and their NUL, which caller() compares to tell a real
// answer from a bare success.
qx_result counting_body(VP_POOL_HANDLE, qx_char** name)
{
    ++g_body_calls;
    void* m = nullptr;
    qx_result r = qx_memory_allocate(&m, 5);
    if (qx_succeeded(r)) {
        std::memcpy(m, "pool", 5);
        *name = static_cast<qx_char*>(m);
    }
    return r;
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// One caller, already `uid`: waits for the port, calls GetPoolName once.
// 0 when served, 1 when not, 2 when it could not try.
int caller(int port_pipe)
{
    std::uint16_t port = 0;
    // Blocks until the server sends the port. End of file, when the server stopped first, gives a
    // short read and so code 2.
    if (read(port_pipe, &port, sizeof port) != sizeof port)
        return 2;
    char root[] = "/tmp/talvek-caller-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 2;
    // Set before the Runtime below is built, so the environment already names this caller's own
    // folder when it starts.
    setenv("TALVEK_ROOT", root, 1);
    int code = 2;
    {
        // Lives in an inner block so that the runtime is gone before its folder is removed.
        Runtime runtime;
        qx_rpc_parameters* context = nullptr;
        if (runtime.started() && qx_succeeded(qx_rpc_enable_mport(VP_RPC_MPORT)) &&
            qx_succeeded(RpcCreateContext(kLoopback, port, 1500, &context))) {
            qx_char* name = nullptr;
            qx_result r = vp_rpc_GetPoolName(context, reinterpret_cast<VP_POOL_HANDLE>(16), &name);
            // Reached only once runtime, port and context are up; until then code stays 2, so a
            // broken setup is not mistaken for a refusal.
            code = qx_succeeded(r) && name != nullptr && std::strcmp(name, "pool") == 0 ? 0 : 1;
            qx_memory_deallocate(name);
            RpcCloseContext(context);
            qx_rpc_disable_mport(VP_RPC_MPORT);
        }
    }
    std::filesystem::remove_all(root);
    return code;
}

// The server side, in its own mount namespace; reports one line per caller.
[[noreturn]] void server(int report)
{
    // Sends the reason up the report pipe, then exits with 3, which fails the parent's status
    // check and prints the reason there.
    auto fail = [&](const char* what) {
        dprintf(report, "setup failed: %s (%s)\n", what, std::strerror(errno));
        _exit(3);
    };
    // Has to come before the bind mounts below, which would otherwise cover the machine's own user
    // files.
    if (!talvek::testing::enter_private_mount_namespace())
        fail("private mounts");
    char folder[] = "/tmp/talvek-users-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        fail("mkdtemp");
    const std::string passwd = std::string(folder) + "/passwd", group = std::string(folder) + "/group";
    // operator's primary group is 4321; only the member list of the sudo line ties it to sudo.
    if (!write_file(passwd, "root:x:0:0:root:/root:/bin/sh\n"
                            "operator:x:4321:4321::/nonexistent:/usr/sbin/nologin\n"
                            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n") ||
        !write_file(group, "root:x:0:\nsudo:x:27:operator\noperator:x:4321:\nnogroup:x:65534:\n"))
        fail("user files");
    if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
        fail("bind mounts");

    // The callers are forked before the runtime starts any thread.
    const uid_t uids[] = {kNobody, kSudoUid, 0};
    pid_t pids[3];
    int pipes[3];
    for (int k = 0; k < 3; ++k) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            fail("pipe");
        // The callers get no supplementary groups, so operator's sudo membership can be learned
        // only from the group file.
        pids[k] = talvek::testing::start_as_user({.uid = uids[k], .gid = uids[k], .groups = {}}, [&] {
            // Holding its own copy of the write end would keep the caller from ever seeing end of
            // file if no port came.
            close(p[1]);
            return caller(p[0]);
        });
        close(p[0]);
        pipes[k] = p[1];
    }

    {
        talvek::testing::TempRoot root; // gone before _exit, which runs no destructors
        Runtime runtime;
        if (!runtime.started())
            fail("runtime");
        vp_service_bodies bodies;
        bodies.GetPoolName = counting_body;
        const std::uint16_t port = free_port();
        qx_rpc_server_handle handle = nullptr;
        if (qx_failed(InitRPCServer(port, &bodies, volpool_g_service_stubs, 0, &handle)))
            fail("server");
        for (int k = 0; k < 3; ++k) {
            // Read before the port is sent, since the port is what lets this caller start. The
            // callers therefore run one after another, and the difference below belongs to this
            // one alone.
            const int before = g_body_calls;
            (void)!write(pipes[k], &port, sizeof port);
            close(pipes[k]);
            int status = 0;
            waitpid(pids[k], &status, 0);
            // Uid, exit code, bodies run: "4321 0 1" is a served operator. A caller killed by a
            // signal shows as -1.
            dprintf(report, "%u %d %d\n", static_cast<unsigned>(uids[k]),
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1, g_body_calls - before);
        }
        UninitRPCServer(handle);
    }
    // A lazy unmount takes the file out of the tree at once, even if something still holds it
    // open.
    umount2("/etc/group", MNT_DETACH);
    umount2("/etc/passwd", MNT_DETACH);
    std::filesystem::remove_all(folder);
    _exit(0);
}

// The server runs in a forked child because it changes its mounts and leaves through _exit; the
// parent judges the callers by the report lines alone.
TEST(CallerCheck, ServesRootAndSudoMembersOnlyAndRefusesBeforeAnyFrame)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for namespaces and other users";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(p[0]);
        server(p[1]);
    }
    // The read loop ends only when every copy of the write end is closed, this one included.
    close(p[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    // Drains the pipe before waiting, so the child cannot block on a full pipe while the parent
    // waits for it.
    while ((n = read(p[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

    std::istringstream lines(text);
    std::map<unsigned, std::pair<int, int>> got; // uid -> (caller exit, bodies run)
    unsigned uid;
    int code, calls;
    while (lines >> uid >> code >> calls)
        got[uid] = {code, calls};
    // Keyed by uid, so a missing or repeated caller shows up as a wrong size.
    ASSERT_EQ(got.size(), 3u) << text;
    EXPECT_EQ(got[kNobody], std::make_pair(1, 0)) << "nobody is refused and no body runs";
    EXPECT_EQ(got[kSudoUid], std::make_pair(0, 1)) << "a member of sudo is served";
    EXPECT_EQ(got[0], std::make_pair(0, 1)) << "root is served";
}

} // namespace
} // namespace rpc_harness
