// Kernel calls, the serving side. One listening Unix socket per process (the
// node) served by the platform's request server: a caller's call (record and
// block, capped) is gathered before a worker takes it, so a silent or slow
// peer holds no worker; the worker checks it, runs the stub and sends back
// status, record and block. Root callers only.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "lpc_internal.h"
#include "platform/paths.h"
#include "platform/unix_listener.h"
#include "platform/unix_request.h"
#include "platform/unix_server.h"
#include "qx/qx_log.h"
#include "qx/qx_lpc_server.h"
#include "qx/qx_memory.h"

using namespace talvek::qx::lpc;

namespace {

// A caller's call must begin this soon after its connect and be whole within
// the transfer deadline; the answer must be taken within it too.
constexpr std::chrono::seconds kFirstByteDeadline{2};
constexpr std::chrono::seconds kTransferDeadline{10};
constexpr unsigned kHandlerThreads = 16;
// Connections of one uid at once; beyond it its oldest waiting one goes.
constexpr unsigned kConnectionsPerUid = 128;
// Connections held in all; beyond it a new one is closed at once.
constexpr std::size_t kMaxConnections = 1024;
// How long a probe of an existing node waits to reach its server.
constexpr std::chrono::seconds kProbeDeadline{2};

struct Server {
    std::mutex lock;
    bool running = false;
    std::vector<qx_lpc_stub_descriptor> table;
    std::string path;
    int listen_fd = -1;
    talvek::UnixServer calls;
};

Server& server()
{
    static Server s;
    return s;
}

void send_status(talvek::UnixConnection& caller, std::uint32_t status)
{
    std::uint8_t word[4];
    qx_put_le32(word, status);
    caller.send_all(word);
}

// The size of the whole call once its record is in; -1 past the cap.
std::ptrdiff_t call_size(std::span<const std::uint8_t> head)
{
    if (head.size() < QX_LPC_CALL_DESCRIPTOR_SIZE)
        return 0;
    qx_lpc_call_descriptor record{};
    qx_lpc_call_descriptor_decode(head.data(), &record);
    if (record.argument_size > QX_LPC_MAX_ARGUMENT_SIZE)
        return -1;
    return static_cast<std::ptrdiff_t>(QX_LPC_CALL_DESCRIPTOR_SIZE + record.argument_size);
}

void refuse(talvek::UnixConnection& caller, uid_t)
{
    QX_LOG(QX_LOG_CAT_LPC, QX_LOG_WARNING, "caller is not root; call refused");
    send_status(caller, EPERM);
}

// One call, gathered whole by the waiting room (or what arrived of it).
void serve(talvek::UnixConnection& caller, std::span<const std::uint8_t> call)
{
    QX_LOG(QX_LOG_CAT_LPC, QX_LOG_CALL, "Enter ()");
    if (call.size() < QX_LPC_CALL_DESCRIPTOR_SIZE) {
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_DEBUG, "call descriptor copyin failed.");
        return; // nobody left to answer
    }
    qx_lpc_call_descriptor record{};
    qx_lpc_call_descriptor_decode(call.data(), &record);
    if (record.argument_size > QX_LPC_MAX_ARGUMENT_SIZE) {
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_WARNING, "argument block of %ll_u bytes refused",
               static_cast<unsigned long long>(record.argument_size));
        send_status(caller, E2BIG);
        return;
    }
    // Only the server makes a server copy: a caller's block that claims to
    // be one would pass for it at a stub that trusts the type.
    if (record.memory_type == QX_LPC_MEMTYPE_SERVER_COPY) {
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_WARNING, "call marked as a server copy refused");
        send_status(caller, EINVAL);
        return;
    }
    const auto size = static_cast<std::size_t>(record.argument_size);
    if (call.size() - QX_LPC_CALL_DESCRIPTOR_SIZE < size) {
        qx_result failure = qx_errno_failure(EFAULT);
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_WARNING, "qx_memcpy_ex (copyin) failed. Result is %_r (%_z)", &failure,
               &failure);
        send_status(caller, EFAULT);
        return;
    }
    // The stub works on the reply's own copy of the block: status, record
    // and block go out as one piece, the block whatever the stub answered.
    // Never empty, so a stub always gets a valid address.
    std::vector<std::uint8_t> reply;
    if (qx_failed(qx_guard_allocation([&] { reply.resize(4 + QX_LPC_CALL_DESCRIPTOR_SIZE + size + 1); }))) {
        send_status(caller, ENOMEM);
        return;
    }
    std::uint8_t* block = reply.data() + 4 + QX_LPC_CALL_DESCRIPTOR_SIZE;
    std::memcpy(block, call.data() + QX_LPC_CALL_DESCRIPTOR_SIZE, size);
    const qx_lpc_stub_descriptor* row = stub_lookup(record.function_id);
    if (row == nullptr) {
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_WARNING, "function id not found");
        send_status(caller, EINVAL);
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_CALL | QX_LOG_EXIT, "Return %d", EINVAL);
        return;
    }
    std::uint32_t memory_type = row->copy != 0 ? QX_LPC_MEMTYPE_SERVER_COPY : record.memory_type;
    QX_LOG(QX_LOG_CAT_LPC, QX_LOG_DEBUG, "calling LPC stub %d with memtype %d, size %zu and buffer %p",
           static_cast<int>(record.function_id), static_cast<int>(memory_type), size,
           static_cast<void*>(block));
    qx_result result = row->stub(row->context, memory_type, record.argument_size, block);
    QX_LOG(QX_LOG_CAT_LPC, QX_LOG_DEBUG, "stub call complete Result is %_r (%_z)", &result, &result);
    record.result = static_cast<std::int32_t>(result);

    qx_put_le32(reply.data(), kStatusAccepted);
    qx_lpc_call_descriptor_encode(&record, reply.data() + 4);
    reply.pop_back();
    const int answer = caller.send_all(reply);
    if (answer == 0)
        QX_LOG(QX_LOG_CAT_LPC, QX_LOG_DEBUG, "calldesc copyout succeeded.");
    QX_LOG(QX_LOG_CAT_LPC, QX_LOG_CALL | QX_LOG_EXIT, "Return %d", answer);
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
    // A server whose backlog stays full is live too.
    talvek::UnixConnection probe;
    const int reached = probe.connect(path, talvek::UnixClock::now() + kProbeDeadline);
    if (reached == 0 || reached == ETIMEDOUT)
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
    std::lock_guard guard(s.lock);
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
    talvek::UnixServerOptions options;
    options.first_byte_deadline = kFirstByteDeadline;
    options.request_deadline = kTransferDeadline;
    options.transfer_deadline = kTransferDeadline;
    options.workers = kHandlerThreads;
    options.per_uid = kConnectionsPerUid;
    options.max_connections = kMaxConnections;
    options.max_request = QX_LPC_CALL_DESCRIPTOR_SIZE + QX_LPC_MAX_ARGUMENT_SIZE;
    if (int failed = s.calls.start({s.listen_fd}, options, serve, call_size, refuse); failed != 0) {
        close(s.listen_fd);
        unlink(path.c_str());
        s.listen_fd = -1;
        s.table.clear();
        return qx_errno_failure(failed);
    }
    s.running = true;
    return qx_success();
}

qx_result qx_lpc_server_stop()
{
    Server& s = server();
    std::lock_guard guard(s.lock);
    if (!s.running)
        return qx_success();
    // The node goes first, so no new call can arrive. Calls still arriving
    // are cut off; a stub already running finishes and answers.
    unlink(s.path.c_str());
    s.calls.stop();
    close(s.listen_fd);
    s.listen_fd = -1;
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
