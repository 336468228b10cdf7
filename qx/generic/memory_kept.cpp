// Kept memory: large buffers that a process makes and drops again and again
// (a large folder's listing builds several MiB and frees them when it ends)
// come from blocks the process keeps once they are touched.
//
// Fresh memory costs a page fault a page when first written; on a virtual
// machine whose host takes back the memory a guest frees, 10 to 16 µs a
// page. The C library keeps freed memory in the heap of the thread that
// made it, and a large listing is built by whichever thread serves its
// first request: with a heap a thread, the next listing mostly lands in a
// heap that does not hold such memory yet (and each heap grows to hold one).
// Here freed blocks wait for the next caller, whichever thread it is.
//
// Blocks come from one reserved address range, split into a span a size
// class (64 KiB doubled up to 32 MiB): a block's class and slot follow from
// its address, so a free needs no header and any other pointer is told apart
// by two compares. A block's pages are made usable when its slot is first
// handed out; up to kKeepIdle bytes of freed blocks stay in memory, and
// blocks freed beyond that go back to the system (their slots stay for the
// next caller).
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "memory_kept.h"
#include "qx/qx_allocation_guard.h"
#include "qx/qx_memory.h"
#include "qx/qx_process_lifetime.h"
#include "qx/qx_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QX_KEPT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QX_KEPT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QX_KEPT_POISON(p, n) ((void)(p), (void)(n))
#define QX_KEPT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr std::size_t kSmallestBlock = std::size_t{64} << 10;
constexpr int kClasses = 10; // 64 KiB ... 32 MiB
constexpr std::size_t kClassSpan = std::size_t{1} << 30;
constexpr std::size_t kKeepIdle = std::size_t{64} << 20;

// Held for a few list operations by any thread that frees a large block.
class BriefLock {
  public:
    BriefLock()
    {
        if (qx_pthread_mutex_init_brief(&m_) != 0)
            m_ = PTHREAD_MUTEX_INITIALIZER; // the plain kind still locks
    }
    BriefLock(const BriefLock&) = delete;
    BriefLock& operator=(const BriefLock&) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t m_;
};

enum class Slot : std::uint8_t { in_use, free_kept, free_returned };

struct SizeClass {
    std::vector<Slot> slots;          // by slot number; grows as slots are first used
    std::vector<std::uint32_t> freed; // slots to hand out again, last freed first
};

class KeptBlocks {
  public:
    // The block for `size` bytes, or null when the size is outside the
    // classes or the range is used up or cannot be reserved: the caller
    // takes malloc's memory then.
    void* take(std::size_t size)
    {
        const int c = class_of(size);
        if (c < 0 || !reserve())
            return nullptr;
        const std::size_t block = block_size(c);
        std::byte* p = nullptr;
        {
            std::lock_guard guard(lock_);
            SizeClass& sc = classes_[c];
            if (!sc.freed.empty()) {
                const std::uint32_t slot = sc.freed.back();
                sc.freed.pop_back();
                if (sc.slots[slot] == Slot::free_kept)
                    idle_ -= block;
                sc.slots[slot] = Slot::in_use;
                p = address(c, slot);
            } else {
                const std::size_t slot = sc.slots.size();
                if (slot >= kClassSpan / block)
                    return nullptr;
                p = address(c, slot);
                // Room for the slot's free entry now: a later free never
                // allocates.
                const bool noted = qx_guard_allocation_as(
                    [&] {
                        if (sc.freed.capacity() < slot + 1)
                            sc.freed.reserve(std::max<std::size_t>(16, 2 * (slot + 1)));
                        sc.slots.push_back(Slot::in_use);
                        return true;
                    },
                    [] { return false; });
                if (!noted)
                    return nullptr;
                if (::mprotect(p, block, PROT_READ | PROT_WRITE) != 0) {
                    sc.slots.pop_back();
                    return nullptr;
                }
            }
        }
        QX_KEPT_UNPOISON(p, size);
        QX_KEPT_POISON(p + size, block - size);
        return p;
    }

    bool owns(const void* p) const
    {
        const auto base = reinterpret_cast<std::uintptr_t>(base_.load(std::memory_order_acquire));
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        return base != 0 && at >= base && at - base < kClasses * kClassSpan;
    }

    // Frees a block that owns() says is one of ours.
    void give_back(void* p)
    {
        const std::size_t offset = static_cast<std::size_t>(static_cast<std::byte*>(p) - base_.load());
        const int c = static_cast<int>(offset / kClassSpan);
        const std::size_t block = block_size(c);
        const std::size_t slot = (offset % kClassSpan) / block;
        std::lock_guard guard(lock_);
        SizeClass& sc = classes_[c];
        if ((offset % kClassSpan) % block != 0 || slot >= sc.slots.size() || sc.slots[slot] != Slot::in_use) {
            std::fputs("qx_memory_deallocate: not a block in use (freed twice, or inside one)\n", stderr);
            std::abort();
        }
        QX_KEPT_POISON(p, block);
        if (idle_ + block <= kKeepIdle) {
            idle_ += block;
            sc.slots[slot] = Slot::free_kept;
        } else {
            // MADV_DONTNEED reads zeros back: the slot is as good as fresh.
            ::madvise(p, block, MADV_DONTNEED);
            sc.slots[slot] = Slot::free_returned;
        }
        sc.freed.push_back(static_cast<std::uint32_t>(slot)); // room reserved when first taken
    }

    std::size_t idle() const
    {
        std::lock_guard guard(lock_);
        return idle_;
    }

    void release_idle()
    {
        if (base_.load(std::memory_order_acquire) == nullptr)
            return;
        std::lock_guard guard(lock_);
        for (int c = 0; c < kClasses; ++c)
            for (Slot& slot : classes_[c].slots)
                if (slot == Slot::free_kept) {
                    const std::size_t at = static_cast<std::size_t>(&slot - classes_[c].slots.data());
                    ::madvise(address(c, at), block_size(c), MADV_DONTNEED);
                    slot = Slot::free_returned;
                }
        idle_ = 0;
    }

  private:
    static std::size_t block_size(int c) { return kSmallestBlock << c; }
    static int class_of(std::size_t size)
    {
        for (int c = 0; c < kClasses; ++c)
            if (size <= block_size(c))
                return c;
        return -1;
    }
    std::byte* address(int c, std::size_t slot) const
    {
        return base_.load(std::memory_order_relaxed) + c * kClassSpan + slot * block_size(c);
    }
    // The range, reserved without memory behind it on first use.
    bool reserve()
    {
        std::call_once(reserved_, [this] {
            void* p = ::mmap(nullptr, kClasses * kClassSpan, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED)
                base_.store(static_cast<std::byte*>(p), std::memory_order_release);
        });
        return base_.load(std::memory_order_acquire) != nullptr;
    }

    std::once_flag reserved_;
    std::atomic<std::byte*> base_{nullptr};
    mutable BriefLock lock_;
    SizeClass classes_[kClasses]; // guarded by lock_
    std::size_t idle_ = 0;        // bytes of kept free blocks; guarded by lock_
};

// Blocks may still be freed while the process exits.
KeptBlocks& kept_blocks()
{
    return qx_process_lifetime<KeptBlocks>();
}

} // namespace

qx_result qx_memory_allocate_kept(void** out, std::size_t size)
{
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (size >= kSmallestBlock / 2)
        if (void* p = kept_blocks().take(size)) {
            *out = p;
            return qx_success();
        }
    return qx_memory_allocate(out, size);
}

bool qx_memory_kept_give_back(void* address)
{
    KeptBlocks& blocks = kept_blocks();
    if (!blocks.owns(address))
        return false;
    blocks.give_back(address);
    return true;
}

std::size_t qx_memory_kept_idle()
{
    return kept_blocks().idle();
}

void qx_memory_kept_release_idle()
{
    kept_blocks().release_idle();
}
