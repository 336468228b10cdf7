// Kernel calls, the caller's side. A resolved module word is kept in a small
// process-wide table; the two-integer MIB the caller keeps names its row,
// and each call finds the node's socket in the run folder.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "lpc_internal.h"
#include "platform/unix_request.h"
#include "qx/qx_log.h"
#include "qx/qx_lpc.h"
#include "qx/qx_memory.h"

using namespace talvek::qx::lpc;

namespace {

// First integer of every MIB this side hands out; the second is the row.
constexpr int kMibTag = 0x4C5043;     // "LPC"
constexpr std::size_t kMaxNodes = 32; // module words; a system has two

std::mutex nodes_lock;
std::vector<std::string>& nodes()
{
    static std::vector<std::string> table;
    return table;
}

bool node_of(const int mib[2], std::string* path)
{
    if (mib == nullptr || mib[0] != kMibTag || mib[1] < 0)
        return false;
    std::string module;
    {
        std::lock_guard guard(nodes_lock);
        if (static_cast<std::size_t>(mib[1]) >= nodes().size())
            return false;
        module = nodes()[static_cast<std::size_t>(mib[1])];
    }
    return qx_succeeded(node_path(module.c_str(), path));
}

// A call that has not finished by then fails with ETIMEDOUT: a server that
// stopped answering never holds its caller for ever.
constexpr std::chrono::seconds kCallDeadline{60};

int closed_early_as_reset(int error)
{
    return error == talvek::kUnixClosedEarly ? ECONNRESET : error;
}

// One exchange on a connected node: 0 or an errno.
int exchange(talvek::UnixConnection& node, qx_lpc_call_descriptor* record, void* argument, std::uint64_t size)
{
    std::uint8_t wire[QX_LPC_CALL_DESCRIPTOR_SIZE];
    qx_lpc_call_descriptor_encode(record, wire);
    std::uint8_t status[4];
    int sent = node.send_all(wire);
    if (sent == 0 && size > 0)
        sent = node.send_all(
            std::span(static_cast<const std::uint8_t*>(argument), static_cast<std::size_t>(size)));
    if (sent != 0) {
        // A server that refuses a call answers and closes without reading
        // the rest: its status is still waiting to be read.
        if (node.read_all(status) == 0 && qx_get_le32(status) != kStatusAccepted)
            return static_cast<int>(qx_get_le32(status));
        return closed_early_as_reset(sent);
    }

    if (int error = node.read_all(status); error != 0)
        return closed_early_as_reset(error);
    if (std::uint32_t code = qx_get_le32(status); code != kStatusAccepted)
        return static_cast<int>(code);

    if (int error = node.read_all(wire); error != 0)
        return closed_early_as_reset(error);
    qx_lpc_call_descriptor answer{};
    qx_lpc_call_descriptor_decode(wire, &answer);
    if (answer.argument_size != size || answer.function_id != record->function_id)
        return EPROTO;
    // The block is taken over only when it arrived whole.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(size));
    if (size > 0) {
        if (int error = node.read_all(block); error != 0)
            return closed_early_as_reset(error);
        std::memcpy(argument, block.data(), block.size());
    }
    record->result = answer.result;
    return 0;
}

} // namespace

qx_result qx_lpc_mac_get_id(const char* module, int mib[2])
{
    if (mib == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::string path;
    qx_result result = node_path(module, &path);
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "qx_string_concatenate_duplicate_three() failed to compose LPC destination string Result is "
               "%_r (%_z)",
               &result, &result);
        return result;
    }
    struct stat status {};
    int error = 0;
    if (stat(path.c_str(), &status) != 0)
        error = errno;
    else if (!S_ISSOCK(status.st_mode))
        error = ENOTSOCK;
    if (error != 0) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "sysctlnametomib() failed. errno = %d.", error);
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    std::lock_guard guard(nodes_lock);
    auto& table = nodes();
    std::size_t row = 0;
    while (row < table.size() && table[row] != module)
        ++row;
    if (row == table.size()) {
        if (table.size() >= kMaxNodes)
            return qx_error(QX_CODE_OUT_OF_MEMORY);
        if (qx_result r = qx_guard_allocation([&] { table.push_back(module); }); qx_failed(r))
            return r;
    }
    mib[0] = kMibTag;
    mib[1] = static_cast<int>(row);
    return qx_success();
}

qx_result qx_lpc_client_call(const int mib[2], std::uint32_t function_id, std::uint32_t memory_type,
                             void* argument, std::uint64_t argument_size)
{
    std::string path;
    if (!node_of(mib, &path))
        return qx_errno_failure(ENOENT);
    if (argument == nullptr && argument_size > 0)
        return qx_errno_failure(EFAULT);
    if (argument_size > QX_LPC_MAX_ARGUMENT_SIZE)
        return qx_errno_failure(E2BIG);

    qx_lpc_call_descriptor record{};
    record.memory_type = memory_type;
    record.argument = reinterpret_cast<std::uintptr_t>(argument);
    record.argument_size = argument_size;
    record.result = static_cast<std::int32_t>(qx_error(QX_CODE_UNEXPECTED));
    record.function_id = function_id;

    talvek::UnixConnection node;
    int error = node.connect(path, talvek::UnixClock::now() + kCallDeadline);
    if (error != 0)
        return qx_errno_failure(error);
    if (qx_failed(qx_guard_allocation([&] { error = exchange(node, &record, argument, argument_size); })))
        error = ENOMEM;
    if (error != 0)
        return qx_errno_failure(error);
    return static_cast<qx_result>(record.result);
}
