// A small io_uring over the raw system calls (see vfs2cp_io_ring.h).
#include "vfs2cp_io_ring.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvek::vfs2cp {
namespace {

// Sets up an io_uring, maps its shared memory and moves submissions to the kernel. After open()
// succeeds, next_submission() hands out cleared slots and moves the shared tail, and enter()
// passes them on; queued_ counts those the kernel has not taken yet. The three submit calls differ
// only in whether they wait and whether they ask for completion work.
constexpr std::size_t kSubmissionSize = 128; // IORING_SETUP_SQE128

template <class T> T* at(void* base, std::uint32_t offset)
{
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

} // namespace

IoRing::~IoRing()
{
    if (sqes_ != nullptr)
        ::munmap(sqes_, sqes_size_);
    if (rings_ != nullptr)
        ::munmap(rings_, rings_size_);
    if (fd_ >= 0)
        ::close(fd_);
}

// A failed step returns at once and leaves cleanup to the destructor. Each mapping is stored in
// its member only after the MAP_FAILED check, so the destructor never unmaps a failed one.
int IoRing::open(unsigned entries, unsigned completions)
{
    io_uring_params p{};
    // One thread submits and waits; work the kernel leaves for it runs when
    // it waits, not as an interruption of its request.
    p.flags =
        IORING_SETUP_SQE128 | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    p.cq_entries = completions;
    fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, entries, &p));
    if (fd_ < 0)
        return errno;
    // With this feature one mapping holds both rings, so its size is that of the ring reaching
    // further.
    if ((p.features & IORING_FEAT_SINGLE_MMAP) == 0)
        return ENOSYS;
    rings_size_ = std::max(p.sq_off.array + p.sq_entries * sizeof(unsigned),
                           p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe));
    void* rings = ::mmap(nullptr, rings_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                         IORING_OFF_SQ_RING);
    if (rings == MAP_FAILED)
        return errno;
    rings_ = rings;
    sqes_size_ = p.sq_entries * kSubmissionSize;
    void* sqes =
        ::mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
    if (sqes == MAP_FAILED)
        return errno;
    sqes_ = sqes;
    sq_tail_ = at<unsigned>(rings_, p.sq_off.tail);
    sq_array_ = at<unsigned>(rings_, p.sq_off.array);
    sq_mask_ = *at<unsigned>(rings_, p.sq_off.ring_mask);
    sq_entries_ = p.sq_entries;
    cq_head_ = at<unsigned>(rings_, p.cq_off.head);
    cq_tail_ = at<unsigned>(rings_, p.cq_off.tail);
    cq_mask_ = *at<unsigned>(rings_, p.cq_off.ring_mask);
    cqes_ = at<io_uring_cqe>(rings_, p.cq_off.cqes);
    return 0;
}

io_uring_sqe* IoRing::next_submission()
{
    if (queued_ == sq_entries_)
        return nullptr;
    const unsigned tail = *sq_tail_;
    // The tail counts on without being reset; the mask picks the slot. With 8 entries, tail 9
    // gives slot 1.
    const unsigned index = tail & sq_mask_;
    auto* sqe = reinterpret_cast<io_uring_sqe*>(static_cast<char*>(sqes_) + index * kSubmissionSize);
    std::memset(sqe, 0, kSubmissionSize);
    sq_array_[index] = index;
    // The tail moves before the caller has filled the slot. The kernel reads it only on enter(),
    // so it must be filled before the next submit.
    __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);
    ++queued_;
    return sqe;
}

int IoRing::submit_and_wait()
{
    return enter(true);
}

int IoRing::submit()
{
    return enter(false);
}

int IoRing::submit_and_collect()
{
    return enter(false, true);
}

void IoRing::discard_queued()
{
    __atomic_store_n(sq_tail_, *sq_tail_ - queued_, __ATOMIC_RELEASE);
    queued_ = 0;
}

int IoRing::enter(bool wait, bool collect)
{
    // GETEVENTS with a minimum of 0 runs the deferred work without blocking.
    const long taken = ::syscall(__NR_io_uring_enter, fd_, queued_, wait ? 1 : 0,
                                 wait || collect ? IORING_ENTER_GETEVENTS : 0, nullptr, 0);
    if (taken < 0)
        return errno;
    // The kernel may take fewer than offered; the rest stay counted for the next call. After an
    // error the count is unchanged, so discard_queued() can take them back.
    queued_ -= static_cast<unsigned>(taken);
    return 0;
}

} // namespace talvek::vfs2cp
