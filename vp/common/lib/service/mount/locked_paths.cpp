// Driver operations by path, and the paths each client connection locked.
#include "vplib/vp_locked_paths.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/tcp_peer.h"
#include "pool_mount_support_internal.h"
#include "qx/qx_log.h"
#include "store_hold.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_rpc_server.h"

namespace {

using talvek::service::ClientConnection;

constexpr auto kSweepInterval = std::chrono::milliseconds(500);
constexpr std::int32_t kContentChangedEvent = 4;

// The pool a full pool path lies in and the path below its mount point.
bool pool_part_of(const std::string& path, QXGUID* guid, std::string* relative)
{
    talvek::service::StoreHold hold;
    for (VP_POOL_HANDLE pool : talvek::service::loaded_pools()) {
        std::string mount_point;
        if (qx_failed(vpd_GetPoolGUID(pool, guid)) ||
            qx_failed(talvek::service::pool_mount_point(pool, *guid, &mount_point)))
            continue;
        while (mount_point.size() > 1 && mount_point.back() == '/')
            mount_point.pop_back();
        if (path.size() > mount_point.size() + 1 && path.compare(0, mount_point.size(), mount_point) == 0 &&
            path[mount_point.size()] == '/') {
            *relative = path.substr(mount_point.size() + 1);
            return true;
        }
    }
    return false;
}

// Revalidation and "content changed" for a path held locked.
qx_result announce(const std::string& path, const QXGUID& guid, const std::string& relative)
{
    qx_result r = vp_SYSCTL_RevalidateFileHandle(relative.c_str(), &guid);
    if (qx_succeeded(r))
        r = vp_SYSCTL_FileObjectNotify(path.c_str(), kContentChangedEvent);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to revalidate the file '%s' left locked. Result is %_r (%_z)",
               VP::DisplayTextOfBytes(path).c_str(), &r, &r);
    return r;
}

// A client that died holding a lock may have moved the item between members
// without telling kova: its handles still name the old copy, and a folder
// the move made on the destination member is unknown to the pool, which
// then finds no item that is whole there. Told here as the move would have
// told it: the item while it is still locked, its folder under a lock of
// its own (a folder another client holds is left to that client).
void revalidate_left_path(const std::string& path)
{
    QXGUID guid{};
    std::string relative;
    if (!pool_part_of(path, &guid, &relative)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "No mounted pool holds the file '%s' left locked",
               VP::DisplayTextOfBytes(path).c_str());
        return;
    }
    announce(path, guid, relative);
    const std::size_t slash = relative.find_last_of('/');
    if (slash == std::string::npos)
        return; // the pool's root
    const std::string folder = path.substr(0, path.size() - (relative.size() - slash));
    if (qx_failed(vp_SYSCTL_FileObjectLock(folder.c_str())))
        return;
    announce(folder, guid, relative.substr(0, slash));
    vp_SYSCTL_FileObjectUnlock(folder.c_str());
}

// Path -> the connection that locked it. kova holds a path locked once, so
// a path has at most one owner.
class LockRegistry {
  public:
    ~LockRegistry()
    {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (sweeper_.joinable())
            sweeper_.join();
    }

    void record(const std::string& path, const ClientConnection& connection)
    {
        std::lock_guard guard(mutex_);
        owners_[path] = connection;
        if (!sweeping_ && !stopping_) {
            if (sweeper_.joinable())
                sweeper_.join(); // ended: it left once the table was empty
            sweeping_ = true;
            sweeper_ = std::thread([this] { sweep_loop(); });
        }
    }
    void forget(const std::string& path)
    {
        std::lock_guard guard(mutex_);
        owners_.erase(path);
    }
    std::vector<std::string> paths_of(const ClientConnection& connection)
    {
        std::lock_guard guard(mutex_);
        std::vector<std::string> out;
        for (const auto& [path, owner] : owners_)
            if (owner == connection)
                out.push_back(path);
        return out;
    }

    std::size_t release_ended()
    {
        std::vector<std::pair<std::string, ClientConnection>> owners;
        {
            std::lock_guard guard(mutex_);
            owners.assign(owners_.begin(), owners_.end());
        }
        std::map<std::pair<std::uint32_t, std::uint16_t>, bool> ended;
        std::size_t released = 0;
        for (const auto& [path, owner] : owners) {
            const auto key = std::make_pair(owner.ipv4, owner.port);
            auto it = ended.find(key);
            if (it == ended.end())
                it = ended
                         .emplace(key,
                                  talvek::tcp_end_state(owner.ipv4, owner.port) == talvek::TcpEndState::Gone)
                         .first;
            if (!it->second)
                continue;
            {
                std::lock_guard guard(mutex_);
                auto at = owners_.find(path);
                if (at == owners_.end() || !(at->second == owner))
                    continue; // unlocked or locked anew meanwhile
                owners_.erase(at);
            }
            revalidate_left_path(path);
            // Whatever kova answers the record goes: a pool that went took
            // its locks with it.
            qx_result r = vp_SYSCTL_FileObjectUnlock(path.c_str());
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO,
                   "Unlocked file '%s' of an ended client connection (port %u). Result is %_r (%_z)",
                   VP::DisplayTextOfBytes(path).c_str(), static_cast<unsigned>(owner.port), &r, &r);
            ++released;
        }
        return released;
    }

  private:
    void sweep_loop()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_ && !owners_.empty()) {
            wake_.wait_for(lock, kSweepInterval, [this] { return stopping_; });
            if (stopping_)
                break;
            lock.unlock();
            release_ended();
            lock.lock();
        }
        sweeping_ = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, ClientConnection> owners_;
    std::thread sweeper_;
    bool sweeping_ = false;
    bool stopping_ = false;
};

LockRegistry& registry()
{
    static LockRegistry instance;
    return instance;
}

// The connection of the RPC request being served on this thread, if any.
bool current_connection(ClientConnection* out)
{
    const qx_rpc_parameters* caller = vp_rpc_current_caller();
    if (caller == nullptr || caller->address.kind != qx_address_type_tcpv4)
        return false;
    out->ipv4 = caller->address.ipv4;
    out->port = caller->address.port;
    return true;
}

} // namespace

qx_result vp_impl_LockFileInDriver(const qx_char* path)
{
    qx_result r = vp_SYSCTL_FileObjectLock(path);
    ClientConnection connection;
    if (!qx_failed(r) && current_connection(&connection))
        registry().record(path, connection);
    return r;
}

qx_result vp_impl_UnlockFileInDriver(const qx_char* path)
{
    qx_result r = vp_SYSCTL_FileObjectUnlock(path);
    if (!qx_failed(r) || qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
        registry().forget(path);
    return r;
}

qx_result vp_impl_RevalidateFileInDriver(const qx_char* path, const QXGUID* pool)
{
    return vp_SYSCTL_RevalidateFileHandle(path, pool);
}

qx_result vp_impl_GenerateFSEventForFile(const qx_char* path, std::int32_t event)
{
    return vp_SYSCTL_FileObjectNotify(path, event);
}

namespace talvek::service {

std::vector<std::string> paths_locked_by(const ClientConnection& connection)
{
    return registry().paths_of(connection);
}

std::size_t release_locks_of_ended_connections()
{
    return registry().release_ended();
}

} // namespace talvek::service
