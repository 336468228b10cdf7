// An allocator for the few containers that hold a whole log: a block of
// 2 MiB or more is mapped with transparent huge pages asked for, since the
// first touch of every 4 KiB page costs more than reading the log itself.
// Smaller blocks come from the ordinary heap. Elements made without a value
// are left uninitialised, so a buffer grown to be read into is not cleared first.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <utility>

namespace VP_UI {

template <class T> class BulkAllocator {
  public:
    using value_type = T;

    BulkAllocator() = default;
    template <class U> BulkAllocator(const BulkAllocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kBulkBytes)
            return static_cast<T*>(::operator new(bytes));
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            throw std::bad_alloc();
        ::madvise(block, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(block);
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kBulkBytes)
            ::operator delete(p);
        else
            ::munmap(p, bytes);
    }

    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args> void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U> bool operator==(const BulkAllocator<U>&) const noexcept { return true; }

  private:
    static constexpr std::size_t kBulkBytes = std::size_t{2} << 20;
};

} // namespace VP_UI
