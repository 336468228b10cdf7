// talvekd as a real process in a private root and port offset, with the real
// kova and kovabd: a root caller is served, a plain user's connection is
// closed unanswered, SIGTERM ends it with 0 and frees the port, and without
// kova it retries, then exits 1 naming kova.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <wx/init.h>

#include "child_process.h"
#include "loopback.h"
#include "notify_socket.h"
#include "plain_user.h"
#include "platform/paths.h"
#include "rpc_runtime.h"
#include "temp_root.h"
#include "tools/share_mount_protocol.h"
#include "vplib/vp_client.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_store.h"
#include "vplib/vp_stored_credentials.h"

extern char** environ;

namespace {

using talvek::testing::NotifySocket;

using namespace std::chrono_literals;

using talvek::testing::eventually;
using Process = talvek::testing::ChildProcess;

bool node_exists(const char* name)
{
    struct stat st {};
    return stat(talvek::path_of(talvek::PathKind::Run, name).c_str(), &st) == 0;
}

// A loopback connection to the service port, -1 when refused.
int connect_service()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(talvek::port_of(8555));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool service_listens()
{
    const int fd = connect_service();
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

bool port_free()
{
    // As a restarted server binds: connections left in TIME_WAIT do not count.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(talvek::port_of(8555));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return free;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A service call from this (root) process is answered.
bool root_call_answered(const talvek::testing::TempRoot& root)
{
    talvek::testing::RpcRuntime runtime("TALVEK_TEST_LOG");
    wxInitializer wx;
    if (!runtime.started() || qx_failed(qx_rpc_enable_mport(VP_RPC_MPORT)))
        return false;
    bool answered = false;
    if (qx_succeeded(RpcCreateContext(INADDR_LOOPBACK, talvek::port_of(8555), VP_SERVICE_RPC_TIMEOUT_MS,
                                      &VP::g_hServiceRpcContext))) {
        wxString store;
        answered = VP::svc_GetVPDStorePath(store) &&
                   store.ToStdString() == root.join("var/lib/talvek/Pool Definitions");
        RpcCloseContext(VP::g_hServiceRpcContext);
        VP::g_hServiceRpcContext = nullptr;
    }
    qx_rpc_disable_mport(VP_RPC_MPORT);
    return answered;
}

// A plain user's connection is closed before anything it sends is read.
bool plain_user_dropped()
{
    const int status = talvek::testing::run_as_plain_user([] {
        int fd = connect_service();
        if (fd < 0)
            return 1;
        const char frame[16] = {1};
        (void)send(fd, frame, sizeof(frame), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return 2;
        char byte = 0;
        const ssize_t got = recv(fd, &byte, 1, 0);
        close(fd);
        return got <= 0 ? 0 : 3;
    });
    return status == 0;
}

class Talvekd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        offset_ = std::to_string(talvek::testing::net::port_offset_for_this_process(0));
        setenv("TALVEK_PORT_OFFSET", offset_.c_str(), 1);
    }
    void TearDown() override { unsetenv("TALVEK_PORT_OFFSET"); }
    void start_kova()
    {
        kova_ = std::make_unique<Process>(KOVA_PROGRAM);
        kovabd_ = std::make_unique<Process>(KOVABD_PROGRAM);
        ASSERT_TRUE(
            eventually([] { return node_exists("talvek_fs.lpc") && node_exists("talvek_kovabd.lpc"); }));
        std::this_thread::sleep_for(20ms); // listening follows the bind
    }
    std::string err_path() const { return root_.join("talvekd.err"); }

    talvek::testing::TempRoot root_{"run/talvek", "var/log"};
    std::string offset_;
    std::unique_ptr<Process> kova_;
    std::unique_ptr<Process> kovabd_;
};

TEST_F(Talvekd, ServesRootDropsAPlainUserAndStopsOnSigterm)
{
    NotifySocket notify(root_.join("notify"));
    ASSERT_TRUE(notify.bound());
    start_kova();
    Process talvekd(TALVEKD_PROGRAM, err_path());
    ASSERT_TRUE(eventually(service_listens)) << read_text(err_path());
    // kova, kovabd and talvekd each tell the manager once they serve.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(notify.next(), "READY=1");

    EXPECT_TRUE(root_call_answered(root_));
    EXPECT_TRUE(plain_user_dropped());
    EXPECT_TRUE(talvekd.running());

    EXPECT_EQ(talvekd.stop(), 0);
    EXPECT_TRUE(port_free());
}

TEST_F(Talvekd, WithoutKovaRetriesThenExitsNamingIt)
{
    const auto started = std::chrono::steady_clock::now();
    Process talvekd(TALVEKD_PROGRAM, err_path());
    EXPECT_EQ(talvekd.wait(30s), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_NE(read_text(err_path()).find("kova is not running"), std::string::npos) << read_text(err_path());
    EXPECT_TRUE(port_free());
}

TEST_F(Talvekd, StartsOnceKovaComesUpWithinTheRetry)
{
    Process talvekd(TALVEKD_PROGRAM, err_path());
    // Short, so that kova's own start-up on a loaded machine stays well
    // inside talvekd's 10 s retry.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(talvekd.running());
    start_kova();
    EXPECT_TRUE(eventually(service_listens)) << read_text(err_path());
    EXPECT_EQ(talvekd.stop(), 0);
}

// A talvekd killed during a save leaves the save's temporary file beside
// the definition; the next start removes it, and nothing that only looks
// like one.
TEST_F(Talvekd, StartRemovesTheTemporaryFilesOfSavesCutShort)
{
    const std::string store = root_.join("var/lib/talvek/Pool Definitions");
    std::filesystem::create_directories(store);
    // The pid of a writer that is gone: a child waited for.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string gone = std::to_string(child), running = std::to_string(getpid());
    const std::string definition = "0123456789ABCDEF0123456789ABCDEF.vpd";
    const std::string leftover = "." + definition + ".tmp-" + gone + "-3";
    const std::string kept[] = {
        definition + ".refused",                     // a refused definition set aside
        "." + definition + ".tmp-" + running + "-0", // a writer that still runs
        ".PendingRemoval.bin.tmp-" + gone + "-0",    // not a definition's
        definition + ".tmp-" + gone + "-0",          // not hidden
        "." + definition + ".tmp-" + gone,           // no counter
        "." + definition + ".tmp-x" + gone + "-1",   // not a pid
        "notes.txt",
    };
    for (const std::string& name : kept)
        std::ofstream(store + "/" + name) << "kept";
    std::ofstream(store + "/" + leftover) << "<VOLUME_POOL_LIS";

    start_kova();
    Process talvekd(TALVEKD_PROGRAM, err_path());
    // The store starts before the service listens.
    ASSERT_TRUE(eventually(service_listens)) << read_text(err_path());
    EXPECT_FALSE(std::filesystem::exists(store + "/" + leftover));
    for (const std::string& name : kept)
        EXPECT_EQ(read_text(store + "/" + name), "kept") << name;
    const std::string log = read_text(root_.join("var/log/talvekd.log"));
    EXPECT_NE(log.find("Removed " + store + "/" + leftover), std::string::npos) << log;
    EXPECT_EQ(talvekd.stop(), 0);
}

// The first request a share-mount daemon on the real socket gets within 20 s,
// answered with success; the socket is closed after it, so that later
// requests fail at once.
struct ShareRequest {
    bool arrived = false;
    std::string share, user, password;
    std::int32_t uid = -1;
};
ShareRequest first_share_request(int listener)
{
    ShareRequest got;
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1)
        return got;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::array<std::uint8_t, talvek::tools::kShareMountRequestSize> bytes{};
    std::size_t have = 0;
    for (ssize_t n = 1; n > 0 && have<bytes.size(); have += n> 0 ? static_cast<std::size_t>(n) : 0)
        n = read(fd, bytes.data() + have, bytes.size() - have);
    talvek::tools::ShareMountRequest request;
    if (have == bytes.size() &&
        talvek::tools::decode_share_mount_request(bytes, &request) == talvek::tools::ShareMountField::None) {
        got = {true, std::string(request.share), std::string(request.user), std::string(request.password),
               request.uid};
        std::array<std::uint8_t, talvek::tools::kShareMountReplySize> reply{};
        talvek::tools::encode_share_mount_reply({0, 1}, reply);
        (void)write(fd, reply.data(), reply.size());
    }
    close(fd);
    return got;
}

// talvekd polls the pools' share members from its start: an unreachable one
// is connected, as the user at the console, with the credentials stored for
// its server; SIGTERM still ends it with 0.
TEST_F(Talvekd, PollingConnectsShareMembersThroughTheDaemon)
{
    std::filesystem::create_directories(root_.join("run/systemd/seats"));
    std::ofstream(root_.join("run/systemd/seats/seat0")) << "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=1000\n";
    qx_memory_ptr<qx_char> folder(VP::GetVPDefDir());
    ASSERT_TRUE(folder && qx_succeeded(vpd_InitVPDef(folder.get())));
    VP_POOL_HANDLE pool = nullptr;
    VP_MEMBER_HANDLE member = nullptr;
    const QXGUID volume{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
    ASSERT_TRUE(qx_succeeded(vpd_CreatePool(&pool)));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolName(pool, "Shared")));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolStrategy(pool, VP_POOL_STRATEGY_HARMONIZE)));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolSecondaryStrategy(pool, VP_POOL_STRATEGY_HARMONIZE)));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolAmbiguityResolution(pool, VP_AMBIGUITY_RESOLUTION_SHOW_FIRST)));
    ASSERT_TRUE(qx_succeeded(vpd_AddVolumeToPool(pool, nullptr, &volume, VP_MEMBER_TYPE_NETWORK, &member)));
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedPath(member, "smb://srv/share")));
    vpd_UninitVPDef();
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://srv/share", "ann", "pw")));

    const std::string socket_path = talvek::path_of(talvek::PathKind::Run, talvek::kShareAttachSocket);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    start_kova();
    Process talvekd(TALVEKD_PROGRAM, err_path());
    const ShareRequest request = first_share_request(listener);
    close(listener);
    ASSERT_TRUE(request.arrived) << read_text(root_.join("var/log/talvekd.log"));
    EXPECT_EQ(request.share, "smb://srv/share");
    EXPECT_EQ(request.user, "ann");
    EXPECT_EQ(request.password, "pw");
    EXPECT_EQ(request.uid, 1000);
    EXPECT_EQ(talvekd.stop(), 0);
}

} // namespace

namespace {

// The run script starts kova, kovabd, shareattachd and talvekd in a private
// root, waiting until each serves; its stop form ends them all.
TEST(RunScript, StartsEachServingAndStopsThemInReverse)
{
    talvek::testing::TempRoot root;
    const std::string offset = std::to_string(talvek::testing::net::port_offset_for_this_process(2));
    setenv("TALVEK_PORT_OFFSET", offset.c_str(), 1);
    const std::string script = std::string("bash '") + TALVEK_SOURCE_DIR + "/scripts/run' ";
    const std::string quiet = " >'" + root.join("run.out") + "' 2>&1";

    const std::string prebuilt = std::string("--prebuilt '") + TALVEK_BUILD_DIR + "'";
    ASSERT_EQ(std::system((script + prebuilt + " --no-demo" + quiet).c_str()), 0)
        << read_text(root.join("run.out"));
    EXPECT_TRUE(node_exists("talvek_fs.lpc"));
    EXPECT_TRUE(node_exists("talvek_kovabd.lpc"));
    EXPECT_TRUE(node_exists("shareattach.socket"));
    EXPECT_TRUE(root_call_answered(root));
    EXPECT_TRUE(plain_user_dropped());

    EXPECT_EQ(std::system((script + "stop " + prebuilt + quiet).c_str()), 0)
        << read_text(root.join("run.out"));
    EXPECT_NE(read_text(root.join("run.out")).find("stopped talvekd"), std::string::npos);
    for (const char* name : {"kova", "kovabd", "shareattachd", "talvekd"})
        EXPECT_FALSE(std::filesystem::exists(root.join(std::string("run/talvek/") + name + ".pid"))) << name;
    EXPECT_TRUE(port_free());
    unsetenv("TALVEK_PORT_OFFSET");
}

} // namespace
