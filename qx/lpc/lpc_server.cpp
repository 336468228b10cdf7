// Kernel calls, the serving side. One listening Unix socket per process (the
// node), an accept thread, and a thread pool that handles one call per
// connection: check the peer (root only), read the record and the block
// (capped, with a deadline so a silent peer cannot hold a thread), run the
// stub and send back status, record and block.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lpc_internal.h"
#include "platform/paths.h"
#include "platform/unix_listener.h"
#include "qx/qx_log.h"
#include "qx/qx_lpc_server.h"
#include "qx/qx_memory.h"
#include "qx/qx_thread.h"
#include "qx/qx_threadpool.h"

using namespace talvek::qx::lpc;

namespace {

// How long a caller may take to deliver its call, and to take the answer.
constexpr std::chrono::seconds kTransferDeadline{10};
constexpr std::uint32_t kMaxHandlerThreads = 32;
// Connections waiting for a handler beyond this are closed at once.
constexpr std::size_t kMaxConnections = 1024;

struct Server {
    std::mutex lock;
    std::condition_variable wake;
    bool running = false;
    bool stopping = false;
    bool accept_running = false;
    std::vector<qx_lpc_stub_descriptor> table;
    std::string path;
    int listen_fd = -1;
    qx_thread_pool* handlers = nullptr;
    std::set<int> connections; // accepted and not yet finished
};

Server& server()
{
    static Server s;
    return s;
}

void send_status(int fd, std::uint32_t status)
{
    std::uint8_t word[4];
    qx_put_le32(word, status);
    write_all(fd, word, sizeof word, Clock::now() + kTransferDeadline);
}

bool peer_is_root(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == 0;
}

// One call on an accepted connection.
void serve(int fd)
{
    QX_LOG(QX_LOG_CAT_LPC, QX_LOG_CALL, "Enter ()");
    int answer = 0;
    if (!peer_is_root(fd)) {
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_WARNING, "caller is not root; call refused");
        send_status(fd, EPERM);
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_CALL | QX_LOG_EXIT, "Return %d", EPERM);
        return;
    }
    Clock::time_point deadline = Clock::now() + kTransferDeadline;
    std::uint8_t wire[QX_LPC_CALL_DESCRIPTOR_SIZE];
    if (read_all(fd, wire, sizeof wire, deadline) != 0) {
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_DEBUG, "call descriptor copyin failed.");
        return; // nobody left to answer
    }
    qx_lpc_call_descriptor record{};
    qx_lpc_call_descriptor_decode(wire, &record);
    if (record.argument_size > QX_LPC_MAX_ARGUMENT_SIZE) {
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_WARNING, "argument block of %ll_u bytes refused",
               static_cast<unsigned long long>(record.argument_size));
        send_status(fd, E2BIG);
        return;
    }
    std::vector<std::uint8_t> block;
    // Never empty, so a stub always gets a valid address.
    if (qx_failed(qx_guard_allocation([&] {
            block.resize(record.argument_size == 0 ? 1 : static_cast<std::size_t>(record.argument_size));
        }))) {
        send_status(fd, ENOMEM);
        return;
    }
    if (record.argument_size > 0 &&
        read_all(fd, block.data(), static_cast<std::size_t>(record.argument_size), deadline) != 0) {
        qx_result failure = qx_errno_failure(EFAULT);
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_WARNING, "qx_memcpy_ex (copyin) failed. Result is %_r (%_z)", &failure,
               &failure);
        send_status(fd, EFAULT);
        return;
    }
    const qx_lpc_stub_descriptor* row = stub_lookup(record.function_id);
    if (row == nullptr) {
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_WARNING, "function id not found");
        send_status(fd, EINVAL);
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_CALL | QX_LOG_EXIT, "Return %d", EINVAL);
        return;
    }
    std::uint32_t memory_type = row->copy != 0 ? QX_LPC_MEMTYPE_SERVER_COPY : record.memory_type;
    QX_LOG(QX_LOG_CAT_LPC, QX_LOG_DEBUG, "calling LPC stub %d with memtype %d, size %zu and buffer %p",
           static_cast<int>(record.function_id), static_cast<int>(memory_type),
           static_cast<std::size_t>(record.argument_size), static_cast<void*>(block.data()));
    qx_result result = row->stub(row->context, memory_type, record.argument_size, block.data());
    QX_LOG(QX_LOG_CAT_LPC, QX_LOG_DEBUG, "stub call complete Result is %_r (%_z)", &result, &result);
    record.result = static_cast<std::int32_t>(result);

    // Status, record and block go out as one piece; the block whatever the stub answered.
    std::vector<std::uint8_t> reply;
    if (qx_failed(qx_guard_allocation([&] {
            reply.resize(4 + QX_LPC_CALL_DESCRIPTOR_SIZE + static_cast<std::size_t>(record.argument_size));
        }))) {
        send_status(fd, ENOMEM);
        return;
    }
    qx_put_le32(reply.data(), kStatusAccepted);
    qx_lpc_call_descriptor_encode(&record, reply.data() + 4);
    std::memcpy(reply.data() + 4 + QX_LPC_CALL_DESCRIPTOR_SIZE, block.data(),
                static_cast<std::size_t>(record.argument_size));
    answer = write_all(fd, reply.data(), reply.size(), Clock::now() + kTransferDeadline);
    if (answer == 0)
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_DEBUG, "calldesc copyout succeeded.");
    QX_LOG(QX_LOG_CAT_LPC, QX_LOG_CALL | QX_LOG_EXIT, "Return %d", answer);
}

void handle_connection(void*, void* item)
{
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(item));
    Server& s = server();
    bool stopping = false;
    {
        std::lock_guard guard(s.lock);
        stopping = s.stopping;
    }
    if (!stopping)
        serve(fd);
    std::lock_guard guard(s.lock);
    s.connections.erase(fd);
    close(fd);
    s.wake.notify_all();
}

void accept_thread(void*)
{
    Server& s = server();
    int listen_fd = -1;
    {
        std::lock_guard guard(s.lock);
        listen_fd = s.listen_fd;
    }
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        int error = fd < 0 ? errno : 0;
        bool out_of_resources = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
        if (out_of_resources)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(10)); // let calls in progress give some back
        std::lock_guard guard(s.lock);
        if (s.stopping) {
            if (fd >= 0)
                close(fd);
            break;
        }
        if (fd < 0) {
            if (error == EINTR || error == ECONNABORTED || out_of_resources)
                continue;
            break;
        }
        bool queued = false;
        if (s.connections.size() < kMaxConnections) {
            queued = qx_succeeded(qx_guard_allocation([&] {
                s.connections.insert(fd);
                return qx_thread_pool_submit_work(s.handlers, reinterpret_cast<void*>(std::intptr_t{fd}));
            }));
        }
        if (!queued) {
            s.connections.erase(fd);
            close(fd);
        }
    }
    std::lock_guard guard(s.lock);
    s.accept_running = false;
    s.wake.notify_all();
}

// Takes over the node's path: a live server there is left alone (EADDRINUSE),
// a stale socket is removed, anything else that is not a socket is kept.
int claim_path(const std::string& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(status.st_mode))
        return EEXIST;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    if (live)
        return EADDRINUSE;
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

int make_run_folder()
{
    std::string folder = talvek::path_of(talvek::PathKind::Run);
    // Parents first; existing folders are fine.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// Binds and listens on the node; the descriptor or -1 with `*error` set.
int listen_on(const std::string& path, int* error)
{
    if ((*error = make_run_folder()) != 0 || (*error = claim_path(path)) != 0)
        return -1;
    return talvek::listen_on_unix_node(path, 0600, 64, false, error);
}

} // namespace

qx_result qx_lpc_server_start(std::uint32_t, std::uint32_t row_count, const qx_lpc_stub_descriptor* rows)
{
    return qx_lpc_server_start_ex("fs", row_count, rows);
}

qx_result qx_lpc_server_start_ex(const char* module, std::uint32_t row_count,
                                 const qx_lpc_stub_descriptor* rows)
{
    if (rows == nullptr && row_count > 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::string path;
    qx_result result = node_path(module, &path);
    if (qx_failed(result))
        return result;
    Server& s = server();
    std::unique_lock guard(s.lock);
    if (s.running)
        return qx_error(QX_CODE_INVALID_ARGUMENT); // one node per process
    result = qx_guard_allocation([&] {
        s.table.assign(rows, rows + row_count);
        s.path = path;
    });
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_WARNING, "out of memory Result is %_r (%_z)", &result, &result);
        return result;
    }
    int error = 0;
    s.listen_fd = listen_on(path, &error);
    if (s.listen_fd < 0) {
        s.table.clear();
        result = qx_errno_failure(error);
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_ERROR, "Cannot serve kernel calls on %s. Result is %_r (%_z)",
               path.c_str(), &result, &result);
        return result;
    }
    result = qx_thread_pool_create(handle_connection, nullptr, 1, kMaxHandlerThreads, nullptr,
                                   QX_THREAD_CLASS_NORMAL, &s.handlers);
    if (qx_succeeded(result)) {
        s.stopping = false;
        s.accept_running = true;
        result = qx_thread_start_ex(accept_thread, QX_THREAD_CLASS_NORMAL, nullptr);
        if (qx_failed(result)) {
            s.accept_running = false;
            qx_thread_pool_destroy(s.handlers, 0);
            s.handlers = nullptr;
        }
    }
    if (qx_failed(result)) {
        close(s.listen_fd);
        unlink(path.c_str());
        s.listen_fd = -1;
        s.table.clear();
        return result;
    }
    s.running = true;
    return qx_success();
}

qx_result qx_lpc_server_stop()
{
    Server& s = server();
    std::unique_lock guard(s.lock);
    if (!s.running)
        return qx_success();
    // The node goes first, so no new call can arrive.
    s.stopping = true;
    unlink(s.path.c_str());
    shutdown(s.listen_fd, SHUT_RDWR); // wakes the accept thread
    s.wake.wait(guard, [&] { return !s.accept_running; });
    close(s.listen_fd);
    s.listen_fd = -1;
    // Calls still arriving are cut off; a stub already running finishes and answers.
    for (int fd : s.connections)
        shutdown(fd, SHUT_RD);
    s.wake.wait(guard, [&] { return s.connections.empty(); });
    qx_thread_pool_destroy(s.handlers, 1);
    s.handlers = nullptr;
    s.table.clear();
    s.running = false;
    return qx_success();
}

const qx_lpc_stub_descriptor* stub_lookup(std::uint32_t function_id)
{
    // The table changes only while no call is served (start and stop).
    for (const auto& row : server().table)
        if (row.function_id == function_id)
            return &row;
    return nullptr;
}
