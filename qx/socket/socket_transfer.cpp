// Send and receive with a deadline: each call moves the whole count, or
// answers QX_CODE_TIMEOUT once less than 100 ms of its time-out remain, QX_CODE_REMOTE_CLOSED when the peer
// closed or reset the connection (receive), or the system's error. Data
// already moved stays moved. The time-out is copied under the lock and the
// transfer runs without it, so one thread may send while another receives.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "qx/internal/socket_send_now.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "socket_internal.h"

using namespace qx_socket_detail;

namespace {

// Less than this much time left is a time-out.
constexpr std::chrono::milliseconds kLeastTimeLeft{100};

// Sends and receives share one path; the direction picks the time-out, the system call, the poll
// event, the messages and the counters.
enum class Direction { Send, Receive };

// Takes a reference and the descriptor and deadline of a transfer; QX_CODE_INVALID_ARGUMENT
// when the state is not connected or accepted.
qx_result begin_transfer(qx_socket* socket, Direction direction, int* fd, Clock::time_point* deadline)
{
    // Held until the reference is taken, so that a destroy cannot free the object between the
    // state check and add_reference.
    std::lock_guard guard(socket->lock);
    if (socket->state != QX_SOCKET_CONNECTED && socket->state != QX_SOCKET_ACCEPTED) {
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR,
               direction == Direction::Send ? "Cannot send through not connected nor accepted socket."
                                            : "Cannot receive through not connected nor accepted socket.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    std::chrono::milliseconds timeout{};
    qx_result result =
        timeout_of(direction == Direction::Send ? &socket->send_timeout : &socket->receive_timeout, &timeout);
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR,
               direction == Direction::Send ? "Failed to set send timeout. Result is %_r (%_z)"
                                            : "Failed to set receive timeout. Result is %_r (%_z)",
               &result, &result);
        return result;
    }
    *fd = socket->fd;
    *deadline = Clock::now() + timeout;
    // Taken last, so no earlier return has to give it back. Callers release the reference only
    // after this function succeeded.
    add_reference(socket);
    return result;
}

// Waits until the descriptor is ready or the deadline is near: success,
// 74, or a system error.
qx_result wait_ready(int fd, short events, Clock::time_point deadline)
{
    // Goes round again after a signal or a poll that ran out, each time with the time left worked
    // out anew from the fixed deadline, so interruptions do not lengthen the wait.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left < kLeastTimeLeft)
            return qx_error(QX_CODE_TIMEOUT);
        pollfd entry{fd, events, 0};
        // The cap keeps the value within poll's int and splits long waits: with 150 s left it
        // polls for 60 s, 60 s and 30 s.
        int ready = poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        // An error or hang-up on the descriptor also counts as ready. The caller's next system
        // call then reports what happened.
        if (ready > 0)
            return qx_success();
        if (ready < 0 && errno != EINTR)
            return qx_errno_failure(errno);
    }
}

// Moves `total` bytes through the pieces of `pieces`, advancing them.
qx_result transfer(int fd, Direction direction, std::vector<iovec>& pieces, std::uint64_t total,
                   Clock::time_point deadline)
{
    // first is the piece being worked on and done the bytes moved so far. The lengths left from
    // first on must add up to at least total - done, or the loop would run out of pieces.
    std::size_t first = 0;
    std::uint64_t done = 0;
    const short events = direction == Direction::Send ? POLLOUT : POLLIN;
    // A total of zero skips the loop, touches neither deadline nor descriptor, and still counts as
    // a completed transfer.
    while (done < total) {
        // Try the descriptor first and poll only when it has nothing for us:
        // a busy connection then costs one system call a piece, not two.
        if (deadline - Clock::now() < kLeastTimeLeft)
            return qx_error(QX_CODE_TIMEOUT);
        ssize_t moved = 0;
        if (direction == Direction::Send) {
            // One call offers all remaining pieces, so scattered memory goes out without being
            // copied together first. The system may take only part of it; the advance at the end
            // of the loop handles that.
            msghdr message{};
            message.msg_iov = &pieces[first];
            message.msg_iovlen = pieces.size() - first;
            // MSG_DONTWAIT keeps the call from sleeping even on a blocking descriptor. All waiting
            // thus happens in wait_ready, where the deadline holds.
            moved = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            // Each receive asks for at most one piece of QX_SOCKET_RECEIVE_PIECE bytes.
            std::vector<iovec> window;
            // The window is a shortened copy, so the caller's pieces keep their full lengths. If
            // the limit were 100 bytes, pieces of 60 and 70 would give a window of 60 and 40.
            std::uint64_t room = QX_SOCKET_RECEIVE_PIECE;
            for (std::size_t i = first; i < pieces.size() && room > 0; ++i) {
                std::size_t length =
                    static_cast<std::size_t>(std::min<std::uint64_t>(pieces[i].iov_len, room));
                window.push_back({pieces[i].iov_base, length});
                room -= length;
            }
            msghdr message{};
            message.msg_iov = window.data();
            message.msg_iovlen = window.size();
            moved = recvmsg(fd, &message, MSG_DONTWAIT);
        }
        if (moved < 0) {
            // Copied at once, because the log calls and wait_ready below may change errno.
            int error = errno;
            if (error == EINTR)
                continue;
            // Nothing can move right now. After a successful wait the loop starts over, checking
            // the deadline once more before it tries the descriptor.
            if (error == EAGAIN || error == EWOULDBLOCK) {
                qx_result result = wait_ready(fd, events, deadline);
                if (qx_failed(result))
                    return result;
                continue;
            }
            // Only a receive turns a reset into QX_CODE_REMOTE_CLOSED; a send passes on the
            // system's error.
            if (direction == Direction::Receive && error == ECONNRESET) {
                QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "Remote closed/reset connection.");
                return qx_error(QX_CODE_REMOTE_CLOSED);
            }
            qx_result failure = qx_errno_failure(error);
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR,
                   direction == Direction::Send
                       ? "Cannot send %u bytes through socket. Result is %_r (%_z)"
                       : "Cannot receive %u bytes through socket. Result is %_r (%_z)",
                   static_cast<unsigned>(total - done), &failure, &failure);
            return failure;
        }
        // A receive of zero bytes means the peer closed its side in good order. As the loop runs
        // only while bytes are missing, that is an end before the whole count arrived. A send that
        // moved nothing is simply tried again until the deadline.
        if (moved == 0) {
            if (direction == Direction::Receive) {
                QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "Remote closed/reset connection.");
                return qx_error(QX_CODE_REMOTE_CLOSED);
            }
            continue;
        }
        // Keeps done from passing total, since total - done is unsigned and would wrap to a huge
        // number.
        if (static_cast<std::uint64_t>(moved) > total - done) {
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR,
                   direction == Direction::Send
                       ? "send() returned size greater than requested !!! What does it mean ?"
                       : "recv() returned size greater than requested !!! What does it mean ?");
            return qx_error(QX_CODE_UNEXPECTED);
        }
        // Counted after each system call, so the bytes of a transfer that later fails or times out
        // are in the statistics too.
        if (direction == Direction::Send) {
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "%u bytes writen to socket",
                   static_cast<unsigned>(moved));
            count(Counter::BytesSent, static_cast<std::uint64_t>(moved));
            count(Counter::SendCalls);
        } else {
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "%u bytes read from socket",
                   static_cast<unsigned>(moved));
            count(Counter::BytesReceived, static_cast<std::uint64_t>(moved));
            count(Counter::ReceiveCalls);
        }
        done += static_cast<std::uint64_t>(moved);
        // Advance past the bytes moved.
        std::size_t left = static_cast<std::size_t>(moved);
        // With pieces of 10 and 20 bytes and 15 moved, the first step uses up the 10 and goes to
        // the second piece. The next step takes 5, leaving that piece 5 bytes further on with 15
        // to go.
        while (left > 0 && first < pieces.size()) {
            std::size_t step = std::min(left, pieces[first].iov_len);
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + step;
            pieces[first].iov_len -= step;
            left -= step;
            if (pieces[first].iov_len == 0)
                ++first;
        }
    }
    // Reached only when the whole count has moved, so the completed counters leave out partial
    // transfers.
    count(direction == Direction::Send ? Counter::SendsCompleted : Counter::ReceivesCompleted);
    return qx_success();
}

// Ties the steps together: begin_transfer checks the state and takes the reference, transfer moves
// the data without the lock, and the reference is given back whether that succeeded or not. The
// null check belongs here, as begin_transfer locks the socket straight away.
qx_result run_transfer(qx_socket* socket, Direction direction, std::vector<iovec>& pieces,
                       std::uint64_t total)
{
    if (socket == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    int fd = -1;
    Clock::time_point deadline;
    qx_result result = begin_transfer(socket, direction, &fd, &deadline);
    if (qx_failed(result))
        return result;
    QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG,
           direction == Direction::Send ? "Sending %u bytes through socket..."
                                        : "Receiving %u bytes through socket...",
           static_cast<unsigned>(total));
    result = transfer(fd, direction, pieces, total, deadline);
    release_reference(socket);
    return result;
}

// The pieces of `count` bytes of a memory vector from `cursor` on. Chunks
// must have plain backing (QX_CODE_NOT_IMPLEMENTED otherwise, 12 past the vector's end).
qx_result vector_pieces(qx_memvec_cursor* cursor, std::uint64_t count, std::vector<iovec>* pieces)
{
    // Compares with what remains after the position instead of adding count to it, so a very large
    // count cannot wrap around and pass.
    if (count > qx_memvec_size(cursor) - qx_memvec_position(cursor))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint64_t done = 0;
    // Each round looks up the chunk that holds the byte at done and adds one piece for it, so a
    // range across three chunks yields three pieces.
    while (done < count) {
        qx_memvec_cursor* at = cursor;
        // The first round uses the caller's cursor as it is. Later rounds get a cursor of their
        // own from qx_memvec_offset, which this loop has to release.
        if (done > 0) {
            qx_result result = qx_memvec_offset(cursor, static_cast<std::int64_t>(done), &at);
            if (qx_failed(result))
                return result;
        }
        qx_memvec_chunk_info info{};
        qx_result result = qx_memvec_chunk_at(at, &info);
        // Released before the lookup's result is examined, so the early return cannot leak it. The
        // caller's own cursor is left alone.
        if (at != cursor)
            qx_memvec_release_handle(at);
        if (qx_failed(result))
            return result;
        bool plain = info.type == QX_MEMTYPE_PROCESS || info.type == QX_MEMTYPE_FILL ||
                     info.type == QX_MEMTYPE_MESSAGING;
        // An offset at or past the chunk's length is refused as well: the subtraction below would
        // give zero, which never advances the loop, or wrap around.
        if (info.backing == nullptr || !plain || info.offset_in_chunk >= info.length)
            return qx_error(QX_CODE_NOT_IMPLEMENTED);
        // Takes the rest of the chunk or the rest of the count, whichever is smaller. For 5000
        // bytes starting at offset 1000 of a 4096-byte chunk, the first piece has 3096 bytes and
        // 1904 remain for the next chunk.
        std::uint64_t length = std::min(info.length - info.offset_in_chunk, count - done);
        pieces->push_back(
            {static_cast<char*>(info.backing) + info.offset_in_chunk, static_cast<std::size_t>(length)});
        done += length;
    }
    return qx_success();
}

// Turns either kind of memory into pieces: process memory becomes a single one, a memory vector
// one per chunk. The const_cast is needed because iovec has no const form; a send only reads
// through it.
qx_result typed_pieces(qx_memtype type, const void* memory, std::uint64_t count, std::vector<iovec>* pieces)
{
    if (type == QX_MEMTYPE_PROCESS) {
        pieces->push_back({const_cast<void*>(memory), static_cast<std::size_t>(count)});
        return qx_success();
    }
    if (type == QX_MEMTYPE_MEMVEC)
        return vector_pieces(static_cast<qx_memvec_cursor*>(const_cast<void*>(memory)), count, pieces);
    QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "Unsupported memory type %u", type);
    return qx_error(QX_CODE_NOT_IMPLEMENTED);
}

} // namespace

// Sends what the system accepts at once and never waits for room. A full send buffer is no error:
// the result is success with *moved below count, so callers must look at both. moved must not be
// null, as it is set to zero before any check.
qx_result qx_socket_detail::send_now(qx_socket* socket, const void* bytes, std::uint64_t count,
                                     std::uint64_t* moved)
{
    *moved = 0;
    if (socket == nullptr || (bytes == nullptr && count > 0))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    int fd = -1;
    // Filled in by begin_transfer but not consulted, because nothing here waits.
    Clock::time_point deadline;
    qx_result result = begin_transfer(socket, Direction::Send, &fd, &deadline);
    if (qx_failed(result))
        return result;
    const auto* at = static_cast<const char*>(bytes);
    while (*moved < count) {
        ssize_t n =
            send(fd, at + *moved, static_cast<std::size_t>(count - *moved), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            // Leaves with result still a success; the rest is for the caller to send later.
            if (error == EAGAIN || error == EWOULDBLOCK)
                break;
            // Bytes accepted before the error stay counted in *moved.
            result = qx_errno_failure(error);
            QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR,
                   "Cannot send %u bytes through socket. Result is %_r (%_z)",
                   static_cast<unsigned>(count - *moved), &result, &result);
            break;
        }
        if (n == 0)
            break;
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "%u bytes writen to socket", static_cast<unsigned>(n));
        // Qualified because the parameter count hides the function of that name.
        qx_socket_detail::count(Counter::BytesSent, static_cast<std::uint64_t>(n));
        qx_socket_detail::count(Counter::SendCalls);
        *moved += static_cast<std::uint64_t>(n);
    }
    // A partial send is not counted as completed, even though its result is a success.
    if (qx_succeeded(result) && *moved == count)
        qx_socket_detail::count(Counter::SendsCompleted);
    release_reference(socket);
    return result;
}

// A null pointer is allowed for an empty send. The socket itself is checked in run_transfer.
qx_result qx_socket_send(qx_socket* socket, const void* bytes, std::uint32_t count)
{
    if (bytes == nullptr && count > 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<iovec> pieces{{const_cast<void*>(bytes), count}};
    return run_transfer(socket, Direction::Send, pieces, count);
}

// Fills the whole buffer or fails. After a failure the buffer may already hold the start of the
// data, and the result does not tell how much.
qx_result qx_socket_receive(qx_socket* socket, void* buffer, std::uint32_t count)
{
    if (buffer == nullptr && count > 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::vector<iovec> pieces{{buffer, count}};
    return run_transfer(socket, Direction::Receive, pieces, count);
}

// With a completion, the transfer's result goes to the callback alone and the function returns
// success even when the send failed. The callback runs on the calling thread before this returns,
// after the transfer has given back its reference. Without one, the result is returned directly.
qx_result qx_socket_send_ex(qx_socket* socket, qx_memtype memory_type, const void* memory,
                            std::uint64_t count, qx_socket_completion completion, void* completion_context)
{
    std::vector<iovec> pieces;
    // The list of pieces grows with the number of chunks, so it is built inside the guard, which
    // reports a failed allocation as a result.
    const qx_result result = qx_guard_allocation([&] {
        qx_result r = typed_pieces(memory_type, memory, count, &pieces);
        if (qx_succeeded(r))
            r = run_transfer(socket, Direction::Send, pieces, count);
        return r;
    });
    if (completion == nullptr)
        return result;
    completion(completion_context, result);
    return qx_success();
}

// Has no completion, so the result comes back directly. Both building the list and the transfer
// run inside the guard, as the receive windows allocate too.
qx_result qx_socket_receive_ex(qx_socket* socket, qx_memtype memory_type, void* memory, std::uint64_t count)
{
    std::vector<iovec> pieces;
    return qx_guard_allocation([&] {
        qx_result result = typed_pieces(memory_type, memory, count, &pieces);
        if (qx_failed(result))
            return result;
        return run_transfer(socket, Direction::Receive, pieces, count);
    });
}

// Answers QX_CODE_OUT_OF_MEMORY whatever the allocator's own error was, and leaves *out_buffer
// untouched then. The buffer is given back with qx_socket_deallocate.
qx_result qx_socket_allocate(void** out_buffer, std::uint32_t size)
{
    if (out_buffer == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* buffer = nullptr;
    if (qx_failed(qx_memory_allocate(&buffer, size))) {
        QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR,
               "Allocation of %u bytes of memory suitable for network transfers failed.", size);
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    }
    *out_buffer = buffer;
    return qx_success();
}

void qx_socket_deallocate(void* buffer)
{
    qx_memory_deallocate(buffer);
}
