// Memory: plain allocation, growable buffers, typed memory operations and
// memory vectors (a buffer of fixed logical size made of chunks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "qx/qx_result.h"

struct qx_init_descriptor;

typedef std::uint32_t qx_memtype;

// Plain memory that qx_memset fills like process memory (nothing else accepts it).
inline constexpr qx_memtype QX_MEMTYPE_FILL = 5;
// What the pool file system calls kernel memory: in its process on Linux,
// simply the process heap, so it is treated like process memory.
inline constexpr qx_memtype QX_MEMTYPE_KERNEL = 201;
// Process memory from qx_memory_allocate.
inline constexpr qx_memtype QX_MEMTYPE_PROCESS = 202;
// A memory vector, named by one of its cursors.
inline constexpr qx_memtype QX_MEMTYPE_MEMVEC = 10001;
// A message-transport buffer (process memory with header room in front).
inline constexpr qx_memtype QX_MEMTYPE_MESSAGING = 10002;

// ---- Plain memory ----
// Failure QX_CODE_OUT_OF_MEMORY "Out of memory". A size of 0 gives a valid, unique block.
qx_result qx_memory_allocate(void** out, std::size_t size);
// Frees what qx_memory_allocate (or any runtime function) gave; null is fine.
void qx_memory_deallocate(void* address);
void qx_memcpy(void* destination, const void* source, std::size_t size);
void qx_memory_check();

// ---- Kept memory ----
// For large buffers made and dropped again and again (a large folder's
// listing): from 32 KiB to 32 MiB a block comes from blocks the process keeps
// once touched, whichever thread freed them, so reusing one costs no page
// faults; other sizes, or when no block is left, come from
// qx_memory_allocate. Freed with qx_memory_deallocate. Up to 64 MiB of freed
// blocks stay in memory.
qx_result qx_memory_allocate_kept(void** out, std::size_t size);
// Bytes of freed blocks kept in memory now.
std::size_t qx_memory_kept_idle();
// Gives the pages of every kept free block back to the system (a process
// whose work is over for now); the blocks are handed out again as fresh.
void qx_memory_kept_release_idle();

// A standard allocator over kept memory, for the large arrays of such work.
template <class T> struct qx_kept_allocator {
    using value_type = T;
    qx_kept_allocator() = default;
    template <class U> qx_kept_allocator(const qx_kept_allocator<U>&) noexcept {}
    T* allocate(std::size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        void* p = nullptr;
        if (qx_failed(qx_memory_allocate_kept(&p, n * sizeof(T))))
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { qx_memory_deallocate(p); }
    template <class U> bool operator==(const qx_kept_allocator<U>&) const noexcept { return true; }
};

// Owns what a runtime function allocated: frees it with qx_memory_deallocate.
struct qx_memory_deleter {
    void operator()(void* address) const { qx_memory_deallocate(address); }
};
template <class T> using qx_memory_ptr = std::unique_ptr<T, qx_memory_deleter>;

// Runs `body` (returning a qx_result, or nothing for plain success) and turns
// a C++ allocation failure inside it into failure QX_CODE_OUT_OF_MEMORY "Out of memory", so
// no exception leaves a runtime call. `on_out_of_memory(result)` runs only
// for such a failure (to undo, log), not for a failure `body` returns.
template <class F, class G> qx_result qx_guard_allocation(F&& body, G&& on_out_of_memory) noexcept
{
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            body();
            return qx_success();
        } else {
            return body();
        }
    } catch (const std::bad_alloc&) {
        const qx_result r = qx_error(QX_CODE_OUT_OF_MEMORY);
        on_out_of_memory(r);
        return r;
    }
}
template <class F> qx_result qx_guard_allocation(F&& body) noexcept
{
    return qx_guard_allocation(std::forward<F>(body), [](qx_result) {});
}

// Growable buffers: make *address hold at least `size` bytes. A buffer that
// must grow is replaced (old capacity's bytes carried over); on failure the
// old buffer and capacity stay.
qx_result qx_memory_allocate_smart(void** address, std::size_t* capacity, std::size_t size);
// As above, but a buffer that grows gets size + extra (a first allocation is exactly size).
qx_result qx_memory_allocate_smart_with_preallocate(void** address, std::size_t* capacity, std::size_t size,
                                                    std::size_t extra);
// Type 202 only (else QX_CODE_NOT_IMPLEMENTED).
qx_result qx_memory_allocate_smartEx(qx_memtype type, void** address, std::size_t* capacity,
                                     std::size_t size);

// ---- Typed memory ----
// 202: process memory; 10001: a new vector, *out is its base cursor; else QX_CODE_NOT_IMPLEMENTED.
qx_result qx_memory_allocate_ex(qx_memtype type, void** out, std::uint64_t size);
// 10001 destroys the whole vector of the cursor; 202 frees; else logged only.
void qx_memory_deallocate_ex(qx_memtype type, void* memory);
// Types 5 and 202 are filled; else logged only.
void qx_memset(qx_memtype type, void* memory, std::uint8_t byte, std::uint64_t size);
qx_result qx_memcpy_ex(qx_memtype destination_type, void* destination, qx_memtype source_type,
                       const void* source, std::uint64_t size);
// As qx_memcpy_ex, but a vector chunk without backing adopts the source buffer.
qx_result qx_memcpy_or_ref(qx_memtype destination_type, void* destination, qx_memtype source_type,
                           const void* source, std::uint64_t size);
// A view at an offset: 202 address + offset; 10001 a new cursor that must be
// given back with qx_mem_release.
qx_result qx_mem_offset_rw(qx_memtype type, void* memory, std::uint64_t offset, void** out);
qx_result qx_mem_offset_ro(qx_memtype type, const void* memory, std::uint64_t offset, const void** out);
// Replace a view by the view at a further offset; the old one is released
// only when the new one was obtained.
qx_result qx_mem_offset_update_rw(qx_memtype type, std::uint64_t offset, void** memory);
qx_result qx_mem_offset_update_ro(qx_memtype type, std::uint64_t offset, const void** memory);
void qx_mem_release(qx_memtype type, const void* view);
qx_result qx_mem_chunk(qx_memtype type, void* memory, std::uint64_t size);
qx_result qx_mem_ensure_allocated(qx_memtype type, void* memory, std::uint64_t size);

// ---- Memory vectors ----
struct qx_memvec_cursor;

inline constexpr std::uint32_t QX_MEMVEC_CURSORS = 128;

// One chunk without backing of the whole size; *out is the base cursor.
qx_result qx_memvec_create(std::uint64_t size, qx_memvec_cursor** out);
// Frees the vector through any of its cursors; adopted buffers stay the caller's.
qx_result qx_memvec_destroy(qx_memvec_cursor* cursor);
// A new cursor at cursor + delta (0 <= target < size, else QX_CODE_INVALID_ARGUMENT; no free slot
// QX_CODE_NOT_IMPLEMENTED).
qx_result qx_memvec_offset(qx_memvec_cursor* cursor, std::int64_t delta, qx_memvec_cursor** out);
void qx_memvec_release_handle(qx_memvec_cursor* cursor);
// Split unbacked chunks so that one begins at the cursor and is at most
// `length` long (a chunk that already has backing is not split: 34).
qx_result qx_memvec_chunk(qx_memvec_cursor* cursor, std::uint64_t length);
// Make the cursor's chunk exactly `length` and give it owned process memory.
qx_result qx_memvec_ensure_allocated(qx_memvec_cursor* cursor, std::uint64_t length);
// Copy into the cursor's chunk, or adopt `source` as the backing of a whole unbacked chunk.
qx_result qx_memvec_memcpy_or_ref(qx_memtype destination_type, void* cursor, qx_memtype source_type,
                                  const void* source, std::uint64_t length);
// Copy between plain memory and one chunk (one side must be 10001).
qx_result qx_memvec_memcpy(qx_memtype destination_type, void* destination, qx_memtype source_type,
                           const void* source, std::uint64_t length);
// Copy across as many chunks as needed.
qx_result qx_memvec_copy_to_generic(void* destination, qx_memvec_cursor* cursor, std::uint64_t length);
qx_result qx_memvec_copy_from_generic(qx_memvec_cursor* cursor, const void* source, std::uint64_t length);
// Fill across chunks; nothing when the range passes the vector's end.
void qx_memvec_memset(qx_memvec_cursor* cursor, std::uint8_t byte, std::uint64_t length);

// Read-only inspection for senders that gather a vector into one system
// call: the logical size, and the chunk holding the cursor (its backing,
// which is null while it has none, its memory type, its length and the
// cursor's offset in it).
std::uint64_t qx_memvec_size(const qx_memvec_cursor* cursor);
std::uint64_t qx_memvec_position(const qx_memvec_cursor* cursor);
struct qx_memvec_chunk_info {
    void* backing;
    qx_memtype type;
    std::uint64_t length;
    std::uint64_t offset_in_chunk;
};
qx_result qx_memvec_chunk_at(const qx_memvec_cursor* cursor, qx_memvec_chunk_info* info);

// Module "memory vector": the item pools "memvecv" and "memvecc".
qx_init_descriptor* qx_memvec_get_init_descriptor();
qx_result qx_memvec_use();
