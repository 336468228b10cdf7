// A pool served end to end for the move bench: kova,
// kovabd and talvekd as processes in a private root and port offset, two
// tmpfs members added to a pool through the service, the pool mounted over
// kova's control socket at <root>/Volumes/Pool and its mount point told to
// the service, and this process's client API connected to talvekd.
// Teardown leaves no mount and no process behind.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "child_process.h"
#include "child_program.h"
#include "kova_testing/kova_client.h"
#include "loopback.h"
#include "notify_socket.h"
#include "platform/paths.h"
#include "rpc_runtime.h"
#include "temp_root.h"
#include "vplib/vp_client.h"
#include "vplib/vp_rpc_server.h"
#include "vplib/vp_service_rpc.h"

namespace talvek::vplib::client::served {

using namespace std::chrono_literals;

using talvek::testing::eventually;

// A reference bound to the function itself: auto& takes the signature from the target, so callers
// here follow it when it changes.
inline constexpr auto& read_text = talvek::testing::read_whole_file;

using Process = talvek::testing::ChildProcess;

// A tmpfs mounted on a folder; unmounted on leaving.
class Tmpfs {
  public:
    // A failed mount throws nothing: mounted_ stays false, setup() turns that into an error text,
    // and the destructor leaves the folder alone.
    Tmpfs(const std::string& path, int megabytes) : path_(path)
    {
        std::filesystem::create_directories(path_);
        const std::string options = "size=" + std::to_string(megabytes) + "m";
        mounted_ = ::mount("talvek-test", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~Tmpfs()
    {
        // A plain unmount fails while a file is still open there. MNT_DETACH then takes the mount
        // out of the tree at once, and the kernel finishes the work when the last user is gone.
        if (mounted_ && ::umount2(path_.c_str(), 0) != 0)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    bool mounted_ = false;
};

// Whether the service's port takes a connection.
inline bool service_listens()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The same port_of(8555) that setup() hands to RpcCreateContext, so the probe tests the very
    // port the context will use.
    address.sin_port = htons(talvek::port_of(8555));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The constructor does the whole setup and leaves its outcome in error(), so callers test that
// before they use a handle or path. After a failed step the object is still complete, and the
// destructor undoes just what was reached, going by point_, mport_ and the null pointers.
class ServedPool {
  public:
    explicit ServedPool(int member_megabytes = 256)
        : offset_(std::to_string(talvek::testing::net::port_offset_for_this_process(3)))
    {
        // Set before the programs are started, because a child inherits the environment as it is
        // at its start.
        setenv("TALVEK_PORT_OFFSET", offset_.c_str(), 1);
        for (int i = 1; i <= 2; ++i)
            members_.push_back(
                std::make_unique<Tmpfs>(root_.join("members/m" + std::to_string(i)), member_megabytes));
        error_ = setup();
    }
    ~ServedPool()
    {
        // The pool goes first, while kova still runs and the members beneath are mounted. point_
        // is empty when setup stopped before the mount or kova refused it.
        if (!point_.empty() && ::umount2(point_.c_str(), 0) != 0)
            ::umount2(point_.c_str(), MNT_FORCE | MNT_DETACH);
        // Both globals hold one context, so it is closed once and both are cleared; a second close
        // through the other name would hit a closed context.
        if (VP::g_hServiceRpcContext != nullptr) {
            RpcCloseContext(VP::g_hServiceRpcContext);
            VP::g_hServiceRpcContext = nullptr;
            VP::g_hServiceFastRpcContext = nullptr;
        }
        if (mport_)
            qx_rpc_disable_mport(VP_RPC_MPORT);
        // Processes end in the reverse of their start order, and the tmpfs members follow once the
        // servers no longer hold files open in them.
        talvekd_.reset();
        kovabd_.reset();
        kova_.reset();
        members_.clear();
        unsetenv("TALVEK_PORT_OFFSET");
    }
    ServedPool(const ServedPool&) = delete;
    ServedPool& operator=(const ServedPool&) = delete;

    // Empty when the pool is served; otherwise what failed.
    const std::string& error() const { return error_; }
    void* pool() const { return pool_; }
    // Counts from 0: member(0) is folder m1 with priority 1, member(1) is m2 with priority 2.
    // Another index makes at() throw.
    void* member(int i) const { return member_handles_.at(i); }
    const std::string& member_path(int i) const { return members_.at(i)->path(); }
    const std::string& point() const { return point_; }
    const talvek::testing::TempRoot& root() const { return root_; }
    std::string service_log() const { return read_text(root_.join("var/log/talvekd.err")); }

  private:
    std::string setup()
    {
        for (const auto& m : members_)
            if (!m->mounted())
                return "a tmpfs member could not be mounted";
        kova_ = std::make_unique<Process>(KOVA_PROGRAM, root_.join("var/log/kova.err"));
        kovabd_ = std::make_unique<Process>(KOVABD_PROGRAM, root_.join("var/log/kovabd.err"));
        const auto node = [](const char* name) {
            struct stat st {};
            return ::stat(talvek::path_of(talvek::PathKind::Run, name).c_str(), &st) == 0;
        };
        if (!eventually([&] {
                return node("talvek_fs.lpc") && node("talvek_kovabd.lpc") && node(KOVA_MOUNT_SOCKET_NAME);
            }))
            return "kova or kovabd never served";
        // Used once its start-up is over: a pool made earlier would race
        // with the start-up's mount of every pool.
        talvek::testing::NotifySocket notify(root_.join("notify.sock"));
        talvekd_ = std::make_unique<Process>(TALVEKD_PROGRAM, root_.join("var/log/talvekd.err"));
        // The socket is made before talvekd starts, so the message cannot come too early. bound()
        // is tested first, so without a socket nothing waits for a message.
        if (!notify.bound() || notify.next() != "READY=1")
            return "talvekd did not tell it was ready";
        if (!runtime_.started() || qx_failed(qx_rpc_enable_mport(VP_RPC_MPORT)))
            return "the runtime did not start";
        mport_ = true;
        if (!eventually([] { return service_listens(); }) ||
            qx_failed(RpcCreateContext(talvek::testing::net::kLoopback, talvek::port_of(8555),
                                       VP_SERVICE_RPC_TIMEOUT_MS, &VP::g_hServiceRpcContext)))
            return "talvekd never answered: " + service_log();
        // The ping below is the first service call, so both contexts have to be in place before
        // it.
        VP::g_hServiceFastRpcContext = VP::g_hServiceRpcContext;
        if (!VP::svc_fast_Ping())
            return "talvekd did not answer a ping: " + service_log();

        unsigned result = 0;
        if (!VP::svc_CreatePool(&pool_, &result) || !VP::svc_SetPoolName(pool_, "Pool", &result))
            return "the pool could not be made";
        vpcore_pool_outline outline;
        if (!VP::svc_GetPoolGUID(pool_, &outline.pool_guid))
            return "no pool GUID";
        outline.name = "Pool";
        std::uint32_t priority = 1;
        for (const auto& m : members_) {
            void* member = nullptr;
            if (!VP::svc_AddVolumeToPool(pool_, wxString::FromUTF8(m->path()), 0, &member, &result))
                return "the member " + m->path() + " could not be added: " + std::to_string(result);
            // Pushed in the order of members_, which keeps member(i) and member_path(i) on the
            // same member.
            member_handles_.push_back(member);
            vpcore_member_outline mo;
            if (!VP::svc_GetVolumeGUID(member, &mo.guid))
                return "no member GUID";
            mo.mount_path = m->path();
            mo.priority = priority++;
            outline.members.push_back(mo);
        }
        point_ = root_.join("Volumes/Pool");
        std::filesystem::create_directories(point_);
        kova_mount_request request;
        // A nonzero start value: if the request fails before an answer is written, the text below
        // ends in 9999 and not in a misleading 0.
        std::uint32_t error = 9999;
        if (qx_failed(talvek::kova::testing::pool_request(outline, point_, "members",
                                                          KOVA_MOUNT_OPERATION_MOUNT, &request)) ||
            qx_failed(talvek::kova::testing::send_request(request, &error)) || error != 0) {
            // Nothing is mounted here, so the destructor must not try to unmount it.
            point_.clear();
            return "kova refused the mount: " + std::to_string(error);
        }
        // What the service's own mount will record once it mounts pools.
        if (qx_failed(vp_rpc_SetPoolMountPoint(VP::g_hServiceRpcContext, static_cast<VP_POOL_HANDLE>(pool_),
                                               point_.c_str())))
            return "the service did not take the mount point";
        return {};
    }

    // Declared first and so destroyed last: the members, logs and mount point all lie below this
    // folder.
    talvek::testing::TempRoot root_{"run/talvek", "var/log", "var/lib/talvek", "etc/talvek", "Volumes"};
    std::string offset_;
    std::vector<std::unique_ptr<Tmpfs>> members_;
    std::unique_ptr<Process> kova_;
    std::unique_ptr<Process> kovabd_;
    std::unique_ptr<Process> talvekd_;
    talvek::testing::RpcRuntime runtime_{"TALVEK_TEST_LOG"};
    wxInitializer wx_;
    bool mport_ = false;
    void* pool_ = nullptr;
    std::vector<void*> member_handles_;
    std::string point_;
    std::string error_;
};

} // namespace talvek::vplib::client::served
