// A small io_uring over the raw system calls, with 128-byte submissions: a
// FUSE queue command carries its request in a submission's spare bytes.
#pragma once

#include <linux/io_uring.h>

#include <cstddef>
#include <cstdint>

namespace talvek::vfs2cp {

class IoRing {
  public:
    IoRing() = default;
    ~IoRing();
    IoRing(const IoRing&) = delete;
    IoRing& operator=(const IoRing&) = delete;

    // Made by the one thread that submits on it, with room for `completions`
    // completions waiting at once; an errno, 0 on success.
    int open(unsigned entries, unsigned completions);
    // A cleared submission slot, null when every slot waits to be submitted.
    io_uring_sqe* next_submission();
    // Submits what is queued and waits for one completion at least; an
    // errno (EINTR among them), 0 on success.
    int submit_and_wait();
    // Submits what is queued without waiting.
    int submit();
    // Submits what is queued and runs the work the kernel left for this
    // thread (a request copied into an entry), without waiting.
    int submit_and_collect();
    // Slots filled and not submitted yet.
    unsigned queued() const { return queued_; }
    // Takes back the slots not submitted (after a failed submission), so
    // what they held can go another way.
    void discard_queued();
    // f(const io_uring_cqe&) for each completion ready; their slots are
    // given back after.
    template <class F> void for_each_completion(F f)
    {
        unsigned head = *cq_head_;
        const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
        for (; head != tail; ++head)
            f(cqes_[head & cq_mask_]);
        __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
    }

  private:
    int enter(bool wait, bool collect = false);

    int fd_ = -1;
    void* rings_ = nullptr;
    std::size_t rings_size_ = 0;
    void* sqes_ = nullptr;
    std::size_t sqes_size_ = 0;
    unsigned* sq_tail_ = nullptr;
    unsigned* sq_array_ = nullptr;
    unsigned sq_mask_ = 0;
    unsigned sq_entries_ = 0;
    unsigned* cq_head_ = nullptr;
    unsigned* cq_tail_ = nullptr;
    unsigned cq_mask_ = 0;
    io_uring_cqe* cqes_ = nullptr;
    unsigned queued_ = 0; // filled slots not submitted yet
};

} // namespace talvek::vfs2cp
