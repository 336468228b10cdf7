// FUSE requests over io_uring, a queue a CPU (see vfs2cp_ring_transport.h).
#include "vfs2cp_ring_transport.h"

#include <fuse_lowlevel.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vfs2cp_fuse_wire.h"
#include "vfs2cp_io_ring.h"
#include "vfs2cp_ring_priority.h"

namespace talvek::vfs2cp {
namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

// A queue's threads: one blocked in a slow member call leaves others of its
// CPU serving.
constexpr unsigned kThreadsPerCpu = 4;

// The kernel's commands on /dev/fuse through io_uring.
constexpr std::uint32_t kRegister = 1;
constexpr std::uint32_t kCommitAndFetch = 2;

// An entry's header block, as the kernel reads and writes it: the in or out
// header, the operation's own header, then the entry's in-out record.
constexpr std::size_t kInOutOffset = 0;
constexpr std::size_t kOpOffset = 128;
constexpr std::size_t kOpSize = 128;
constexpr std::size_t kCommitIdOffset = 256 + 8;
constexpr std::size_t kPayloadSizeOffset = 256 + 16;
constexpr std::size_t kHeaderBlockSize = 288;
static_assert(kPayloadSizeOffset + 4 + 4 + 8 == kHeaderBlockSize);

// The command record in a submission's spare bytes: flags, commit id, queue.
constexpr std::size_t kCmdCommitIdOffset = 8;
constexpr std::size_t kCmdQueueOffset = 16;
constexpr std::size_t kCmdRecordSize = 24;
static_assert(kCmdRecordSize <= 80);

using fuse_wire::kInHeaderSize;
using fuse_wire::kOutHeaderSize;

// Requests up to this payload are copied out before they are served, so an
// answer written into the payload buffer never overwrites a name the
// operation still reads; larger ones (writes) are served where they lie.
constexpr std::size_t kCopyLimit = 64 * 1024;

constexpr std::uint64_t kStopTag = 0;
constexpr std::uint64_t kEntryTag = 1;

// One registered entry: its header block and its payload buffer, with room
// before the payload to put a request's headers back in front of it.
class Entry {
  public:
    ~Entry()
    {
        if (block_ != nullptr)
            ::munmap(block_, block_size_);
    }
    bool allocate(std::size_t payload_size)
    {
        block_size_ = kHeadroom + payload_size + kInHeaderSize + kOpSize + kCopyLimit;
        void* block =
            ::mmap(nullptr, block_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            block_ = nullptr;
            return false;
        }
        block_ = static_cast<std::uint8_t*>(block);
        payload_size_ = payload_size;
        iov_[0] = {header_, kHeaderBlockSize};
        iov_[1] = {payload(), payload_size};
        return true;
    }
    std::uint8_t* header() { return header_; }
    std::uint8_t* payload() { return block_ + kHeadroom; }
    std::size_t payload_size() const { return payload_size_; }
    // Room for a small request copied whole.
    std::uint8_t* copy_area() { return block_ + kHeadroom + payload_size_; }
    const iovec* iov() const { return iov_; }

    std::uint64_t unique = 0;
    bool answered = true;

  private:
    static constexpr std::size_t kHeadroom = 4096; // the payload stays page aligned
    alignas(64) std::uint8_t header_[kHeaderBlockSize]{};
    std::uint8_t* block_ = nullptr;
    std::size_t block_size_ = 0;
    std::size_t payload_size_ = 0;
    iovec iov_[2]{};
};

thread_local Entry* t_serving = nullptr;

void put_error(Entry& e, int error)
{
    std::uint8_t* h = e.header() + kInOutOffset;
    qx_put_le32(h, kOutHeaderSize);
    qx_put_le32(h + 4, static_cast<std::uint32_t>(-error));
    qx_put_le64(h + 8, e.unique);
    qx_put_le32(e.header() + kPayloadSizeOffset, 0);
    e.answered = true;
}

void put_command(io_uring_sqe* sqe, int fuse_fd, std::uint32_t command, unsigned queue, const Entry& e,
                 std::uint64_t commit_id)
{
    sqe->opcode = IORING_OP_URING_CMD;
    sqe->fd = fuse_fd;
    sqe->cmd_op = command;
    sqe->user_data = kEntryTag;
    if (command == kRegister) {
        sqe->addr = reinterpret_cast<std::uint64_t>(e.iov());
        sqe->len = 2;
    }
    std::uint8_t* record = sqe->cmd;
    qx_put_le64(record + kCmdCommitIdOffset, commit_id);
    qx_put_le16(record + kCmdQueueOffset, static_cast<std::uint16_t>(queue));
}

// The number of CPUs the kernel may ever run ("0-7": 8), which is its
// number of queues.
unsigned possible_cpus()
{
    std::ifstream in("/sys/devices/system/cpu/possible");
    std::string text;
    std::getline(in, text);
    const auto last = text.find_last_of("-,");
    const char* number = text.c_str() + (last == std::string::npos ? 0 : last + 1);
    const unsigned highest = static_cast<unsigned>(std::strtoul(number, nullptr, 10));
    return text.empty() ? 1 : highest + 1;
}

void pin_to(unsigned cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    char name[16];
    std::snprintf(name, sizeof(name), "kova-ring-%u", cpu);
    pthread_setname_np(pthread_self(), name);
}

// Hands the entry's request to libfuse, whose answer comes back through
// route_reply on this thread.
void serve_request(fuse_session* session, Entry& e)
{
    const std::uint8_t* h = e.header();
    const std::uint32_t length = qx_get_le32(h + kInOutOffset);
    const std::uint32_t payload = qx_get_le32(h + kPayloadSizeOffset);
    e.unique = qx_get_le64(h + kInOutOffset + 8);
    e.answered = false;
    // The operation's header is what the length holds beyond the in header
    // and the payload.
    if (length < kInHeaderSize + payload || length - kInHeaderSize - payload > kOpSize ||
        payload > e.payload_size()) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring request of %u bytes with a payload of %u is malformed", length,
               payload);
        put_error(e, EIO);
        return;
    }
    const std::size_t op_size = length - kInHeaderSize - payload;
    std::uint8_t* request;
    if (payload <= kCopyLimit) {
        request = e.copy_area();
        std::memcpy(request + kInHeaderSize + op_size, e.payload(), payload);
    } else {
        request = e.payload() - kInHeaderSize - op_size;
    }
    std::memcpy(request, h + kInOutOffset, kInHeaderSize);
    std::memcpy(request + kInHeaderSize, h + kOpOffset, op_size);
    fuse_buf buf{};
    buf.size = length;
    buf.mem = request;
    t_serving = &e;
    fuse_session_process_buf(session, &buf);
    t_serving = nullptr;
    if (!e.answered) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring request %u went unanswered", qx_get_le32(h + kInOutOffset + 4));
        put_error(e, EIO);
    }
}

} // namespace

std::unique_ptr<RingTransport> RingTransport::start(fuse_session* session, int fuse_fd,
                                                    std::size_t payload_size)
{
    std::unique_ptr<RingTransport> t(new (std::nothrow) RingTransport);
    if (t == nullptr)
        return nullptr;
    t->session_ = session;
    t->fuse_fd_ = fuse_fd;
    t->payload_size_ = payload_size;
    t->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (t->stop_fd_ < 0)
        return nullptr;
    const unsigned cpus = possible_cpus();
    t->priority_ = RingPriority::start(cpus, cpus * kThreadsPerCpu);
    try {
        for (unsigned cpu = 0; cpu < cpus; ++cpu)
            for (unsigned i = 0; i < kThreadsPerCpu; ++i)
                t->threads_.emplace_back(
                    [raw = t.get(), cpu, index = cpu * kThreadsPerCpu + i] { raw->serve(cpu, index); });
    } catch (const std::system_error& e) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring threads could not start: %s", e.what());
        return nullptr; // the destructor stops those started
    }
    QX_LOG(kLog, QX_LOG_ALWAYS, "FUSE requests over io_uring: %u queues, %u threads each", cpus,
           kThreadsPerCpu);
    return t;
}

RingTransport::~RingTransport()
{
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof(one));
    }
    for (std::thread& thread : threads_)
        thread.join();
    if (stop_fd_ >= 0)
        ::close(stop_fd_);
}

bool RingTransport::serving()
{
    return t_serving != nullptr && !t_serving->answered;
}

bool RingTransport::route_reply(std::span<const iovec> reply)
{
    Entry* e = t_serving;
    if (e == nullptr || e->answered || reply.empty() || reply[0].iov_len < kOutHeaderSize)
        return false;
    const auto* out = static_cast<const std::uint8_t*>(reply[0].iov_base);
    if (qx_get_le64(out + 8) != e->unique)
        return false; // a notification, or another request's answer
    std::size_t total = 0;
    for (const iovec& part : reply)
        total += part.iov_len;
    if (total - kOutHeaderSize > e->payload_size()) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE answer of %zu bytes exceeds its ring entry", total);
        put_error(*e, EIO);
        return true;
    }
    std::memcpy(e->header() + kInOutOffset, out, kOutHeaderSize);
    std::size_t at = 0;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const std::size_t skip = i == 0 ? kOutHeaderSize : 0;
        const std::size_t length = reply[i].iov_len - skip;
        std::memmove(e->payload() + at, static_cast<const std::uint8_t*>(reply[i].iov_base) + skip, length);
        at += length;
    }
    qx_put_le32(e->header() + kPayloadSizeOffset, static_cast<std::uint32_t>(at));
    e->answered = true;
    return true;
}

void RingTransport::serve(unsigned cpu, unsigned index)
{
    pin_to(cpu);
    RingPriority::Slot* slot = priority_ != nullptr ? &priority_->enroll(index, cpu) : nullptr;
    IoRing ring;
    Entry entry;
    int error = ring.open(4);
    if (error == 0 && !entry.allocate(payload_size_))
        error = ENOMEM;
    if (error != 0) {
        QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring queue %u could not be served. Result is %d", cpu, error);
        return;
    }
    io_uring_sqe* stop = ring.next_submission();
    stop->opcode = IORING_OP_POLL_ADD;
    stop->fd = stop_fd_;
    stop->poll32_events = POLLIN;
    stop->user_data = kStopTag;
    put_command(ring.next_submission(), fuse_fd_, kRegister, cpu, entry, 0);
    bool stopping = false;
    bool entry_live = true;
    bool answering = false; // an answer is queued for the next call
    while (!stopping && entry_live) {
        if (slot != nullptr && answering)
            priority_->before_wait(*slot);
        error = ring.submit_and_wait();
        if (slot != nullptr)
            priority_->after_wait(*slot);
        answering = false;
        if (error == EINTR)
            continue;
        if (error != 0) {
            QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring queue %u: io_uring_enter failed. Result is %d", cpu, error);
            break;
        }
        ring.for_each_completion([&](const io_uring_cqe& done) {
            if (done.user_data == kStopTag) {
                stopping = true;
                return;
            }
            if (done.res < 0) {
                // The connection ended (unmounted, aborted) or never took rings.
                if (done.res != -ENOTCONN && done.res != -ECONNABORTED)
                    QX_LOG(kLog, QX_LOG_ERROR, "FUSE ring queue %u ended. Result is %d", cpu, -done.res);
                entry_live = false;
                return;
            }
            serve_request(session_, entry);
            put_command(ring.next_submission(), fuse_fd_, kCommitAndFetch, cpu, entry,
                        qx_get_le64(entry.header() + kCommitIdOffset));
            answering = true;
        });
    }
    if (stopping && entry_live)
        ring.submit(); // a request answered as the stop came still gets its answer
}

bool choose_ring_road()
{
    const char* classic = std::getenv("TALVEK_FUSE_CLASSIC");
    if (classic != nullptr && classic[0] != '\0' && std::strcmp(classic, "0") != 0) {
        QX_LOG(kLog, QX_LOG_ALWAYS, "FUSE requests over /dev/fuse only (TALVEK_FUSE_CLASSIC)");
        return false;
    }
    constexpr char kParameter[] = "/sys/module/fuse/parameters/enable_uring";
    std::string value;
    {
        std::ifstream in(kParameter);
        if (!in)
            return false; // a kernel without FUSE over io_uring
        std::getline(in, value);
    }
    if (value == "Y")
        return true;
    // The parameter only lets servers ask for rings: others go on as before.
    if (::geteuid() == 0) {
        std::ofstream out(kParameter);
        out << "Y";
        out.flush();
        if (out) {
            QX_LOG(kLog, QX_LOG_ALWAYS, "FUSE over io_uring turned on (%s)", kParameter);
            return true;
        }
    }
    QX_LOG(kLog, QX_LOG_ALWAYS, "FUSE over io_uring is off in the kernel: requests go over /dev/fuse");
    return false;
}

} // namespace talvek::vfs2cp
