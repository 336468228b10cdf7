// Plain memory, growable buffers and the typed dispatch for process memory.
#include <gtest/gtest.h>

#include <cstring>

#include "qx/qx_memory.h"

namespace {

// Owns one block for a test. The allocation calls rewrite p and capacity through pointers, so the
// destructor frees whichever block is current, even when a failed ASSERT leaves the test early.
// Pass it by reference, as fill_pattern does, because a copy would free the same block again.
struct buffer {
    void* p = nullptr;
    std::size_t capacity = 0;
    ~buffer() { qx_memory_deallocate(p); }
    unsigned char* bytes() const { return static_cast<unsigned char*>(p); }
};

// Byte i gets i + 1, so 50 bytes hold 1 to 50. No byte is zero at that size, which keeps a freshly
// zeroed block from passing for carried-over content.
void fill_pattern(const buffer& b)
{
    for (std::size_t i = 0; i < b.capacity; ++i)
        b.bytes()[i] = static_cast<unsigned char>(i + 1);
}

TEST(MemorySmart, GrowsOnlyWhenTooSmallAndCarriesBytesOver)
{
    buffer b;
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_smart(&b.p, &b.capacity, 50)));
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(b.capacity, 50u);
    fill_pattern(b);

    void* const first = b.p;
    // A request for 40 fits in the 50 already there, so neither the pointer nor the capacity may
    // change.
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_smart(&b.p, &b.capacity, 40)));
    EXPECT_EQ(b.p, first) << "a large enough buffer is left alone";
    EXPECT_EQ(b.capacity, 50u);

    // Growing may move the block, so the address is not compared here. What must hold is that the
    // first 50 bytes survive; bytes 50 to 59 have no defined content yet.
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_smart(&b.p, &b.capacity, 60)));
    EXPECT_EQ(b.capacity, 60u);
    for (std::size_t i = 0; i < 50; ++i)
        ASSERT_EQ(b.bytes()[i], i + 1) << i;
    b.bytes()[59] = 0xAA; // the whole new capacity is usable (ASan checks)
}

TEST(MemorySmart, PreallocateAddsExtraOnlyWhenGrowing)
{
    buffer b;
    // The last argument is the extra room. With no block yet it is ignored, so 50 with an extra of
    // 100 gives 50 and not 150.
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_smart_with_preallocate(&b.p, &b.capacity, 50, 100)));
    EXPECT_EQ(b.capacity, 50u) << "the first allocation is exactly the size";
    fill_pattern(b);
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_smart_with_preallocate(&b.p, &b.capacity, 50, 100)));
    EXPECT_EQ(b.capacity, 50u);
    // 60 exceeds the capacity of 50, so the extra now counts: 60 + 100 = 160.
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_smart_with_preallocate(&b.p, &b.capacity, 60, 100)));
    EXPECT_EQ(b.capacity, 160u);
    // The pattern put 49 + 1 = 50 in the last old byte, so this shows the content survived the
    // growth.
    EXPECT_EQ(b.bytes()[49], 50);
    b.bytes()[159] = 1;
}

TEST(MemorySmart, FailureKeepsTheOldBuffer)
{
    buffer b;
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_smart(&b.p, &b.capacity, 8)));
    void* const old = b.p;
    // A block exists, so size and extra are added. The sum is SIZE_MAX + 1, which wraps to 0 in
    // std::size_t; an unchecked addition would look like a tiny request instead of an impossible
    // one.
    qx_result r =
        qx_memory_allocate_smart_with_preallocate(&b.p, &b.capacity, SIZE_MAX / 2, SIZE_MAX / 2 + 2);
    EXPECT_TRUE(qx_is_code(r, QX_CODE_OUT_OF_MEMORY));
    EXPECT_TRUE(qx_failed(r));
    // Pointer and capacity have to stay a matching pair after a failure, since the caller goes on
    // using and finally freeing the old block.
    EXPECT_EQ(b.p, old);
    EXPECT_EQ(b.capacity, 8u);

    EXPECT_TRUE(qx_is_code(qx_memory_allocate_smartEx(QX_MEMTYPE_MEMVEC, &b.p, &b.capacity, 100),
                           QX_CODE_NOT_IMPLEMENTED));
    // The same buffer then grows from 8 to 100, so the refusal above left it usable.
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_smartEx(QX_MEMTYPE_PROCESS, &b.p, &b.capacity, 100)));
    EXPECT_EQ(b.capacity, 100u);
}

TEST(MemoryTyped, ProcessMemoryAndUnsupportedTypes)
{
    void* p = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_ex(QX_MEMTYPE_PROCESS, &p, 32)));
    qx_memset(QX_MEMTYPE_PROCESS, p, 0x5A, 32);
    unsigned char copy[32] = {};
    ASSERT_TRUE(qx_succeeded(qx_memcpy_ex(QX_MEMTYPE_PROCESS, copy, QX_MEMTYPE_PROCESS, p, 32)));
    EXPECT_EQ(copy[0], 0x5A);
    EXPECT_EQ(copy[31], 0x5A);

    unsigned char filled[8] = {};
    qx_memset(QX_MEMTYPE_FILL, filled, 7, sizeof filled);
    EXPECT_EQ(filled[7], 7);
    // The call has no result to test, so the 7 written before is what shows that this type stores
    // nothing.
    qx_memset(QX_MEMTYPE_MESSAGING, filled, 9, sizeof filled); // logged only
    EXPECT_EQ(filled[0], 7);

    void* view = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_mem_offset_rw(QX_MEMTYPE_PROCESS, p, 10, &view)));
    EXPECT_EQ(view, static_cast<char*>(p) + 10);
    // The update form moves the view itself, relative to where it stands: 10 + 5 = 15 from the
    // start of the block.
    ASSERT_TRUE(qx_succeeded(qx_mem_offset_update_rw(QX_MEMTYPE_PROCESS, 5, &view)));
    EXPECT_EQ(view, static_cast<char*>(p) + 15);
    EXPECT_TRUE(qx_succeeded(qx_mem_ensure_allocated(QX_MEMTYPE_PROCESS, p, 32)));

    // The calls run in row order while the array is being initialised, and the loop only inspects
    // stored results. They need p to be live, so the block is freed after the loop.
    const struct {
        const char* what;
        qx_result r;
    } unsupported[] = {
        {"allocate type 5", qx_memory_allocate_ex(QX_MEMTYPE_FILL, &view, 8)},
        {"copy 10002 <- 202", qx_memcpy_ex(QX_MEMTYPE_MESSAGING, copy, QX_MEMTYPE_PROCESS, p, 4)},
        {"copy 202 <- 5", qx_memcpy_ex(QX_MEMTYPE_PROCESS, copy, QX_MEMTYPE_FILL, p, 4)},
        {"copy-or-ref 10002 <- 202", qx_memcpy_or_ref(QX_MEMTYPE_MESSAGING, copy, QX_MEMTYPE_PROCESS, p, 4)},
        {"offset of 10002", qx_mem_offset_rw(QX_MEMTYPE_MESSAGING, p, 1, &view)},
        {"chunk of 202", qx_mem_chunk(QX_MEMTYPE_PROCESS, p, 4)},
        {"ensure-allocated of 10002", qx_mem_ensure_allocated(QX_MEMTYPE_MESSAGING, p, 4)},
    };
    for (const auto& u : unsupported) {
        // Failure and code are checked separately because a code alone does not say that a call
        // failed.
        EXPECT_TRUE(qx_failed(u.r)) << u.what;
        EXPECT_TRUE(qx_is_code(u.r, QX_CODE_NOT_IMPLEMENTED)) << u.what;
    }
    qx_memory_deallocate_ex(QX_MEMTYPE_MESSAGING, p); // logged only: p stays ours
    qx_memory_deallocate_ex(QX_MEMTYPE_PROCESS, p);
}

// In the pool file-system process "kernel memory" (201) is the heap: sink
// buffers of that type copy to and from process memory.
TEST(MemoryTyped, KernelMemoryIsProcessMemory)
{
    void* k = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_ex(QX_MEMTYPE_KERNEL, &k, 16)));
    qx_memset(QX_MEMTYPE_KERNEL, k, 0x11, 16);
    unsigned char out[16] = {};
    ASSERT_TRUE(qx_succeeded(qx_memcpy_ex(QX_MEMTYPE_PROCESS, out, QX_MEMTYPE_KERNEL, k, 16)));
    // The last of the 16 bytes is checked, so a fill or copy that stops short is noticed.
    EXPECT_EQ(out[15], 0x11);
    qx_memory_deallocate_ex(QX_MEMTYPE_KERNEL, k);
}

TEST(MemoryPlain, ZeroSizeGivesAFreeableBlock)
{
    void* a = nullptr;
    void* b = nullptr;
    // The C library may answer a zero-size request with null. Here two such blocks, live at the
    // same time, must be non-null and distinct, so each can be freed by its own pointer.
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate(&a, 0)));
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate(&b, 0)));
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    qx_memory_deallocate(a);
    qx_memory_deallocate(b);
    // Freeing null must be accepted; the destructor of buffer depends on it when nothing was
    // allocated.
    qx_memory_deallocate(nullptr);
}

} // namespace
