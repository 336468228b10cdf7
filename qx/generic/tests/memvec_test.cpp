// Memory vectors: chunking, cursors across chunks, adopting and owning
// backings, and copies and fills that span chunks.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "qx/qx_init.h"
#include "qx/qx_memory.h"

namespace {

// SetUp and TearDown give each test a freshly initialised library, and each test destroys its own
// vectors before TearDown runs. The helpers use EXPECT because gtest's ASSERT macros return
// without a value and so cannot be used in functions that return one.
class Memvec : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Vectors are selected before qx_init here; keep this order when changing the setup.
        qx_memvec_use();
        ASSERT_TRUE(qx_succeeded(qx_init()));
    }
    void TearDown() override { qx_cleanup(); }

    qx_memvec_chunk_info chunk_of(const qx_memvec_cursor* k)
    {
        // Zeroed first, so that after a failed lookup the caller compares against zeros and not
        // against indeterminate values.
        qx_memvec_chunk_info info{};
        EXPECT_TRUE(qx_succeeded(qx_memvec_chunk_at(k, &info)));
        return info;
    }

    // Yields null when the offset is refused. Each cursor made here takes one of the vector's
    // limited slots until it is released or the vector is destroyed.
    qx_memvec_cursor* at(qx_memvec_cursor* base, std::int64_t offset)
    {
        qx_memvec_cursor* k = nullptr;
        EXPECT_TRUE(qx_succeeded(qx_memvec_offset(base, offset, &k)));
        return k;
    }

    // A vector of 100 bytes as chunks of 16 and 84 bytes, both owned.
    qx_memvec_cursor* split_16_84()
    {
        qx_memvec_cursor* base = nullptr;
        EXPECT_TRUE(qx_succeeded(qx_memvec_create(100, &base)));
        // Asking for 16 bytes of an unbacked 100-byte chunk first splits it and then gives memory
        // to the front part only, which leaves 84 bytes for the second call.
        EXPECT_TRUE(qx_succeeded(qx_memvec_ensure_allocated(base, 16)));
        qx_memvec_cursor* second = at(base, 16);
        EXPECT_TRUE(qx_succeeded(qx_memvec_ensure_allocated(second, 84)));
        // Releasing the cursor frees only its slot. The 84-byte chunk and its memory belong to the
        // vector and stay.
        qx_memvec_release_handle(second);
        return base;
    }
};

TEST_F(Memvec, ChunkingSplitsAndCursorsLandInTheRightChunk)
{
    qx_memvec_cursor* base = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_memvec_create(100, &base)));
    EXPECT_EQ(qx_memvec_size(base), 100u);
    EXPECT_EQ(chunk_of(base).length, 100u);
    EXPECT_EQ(chunk_of(base).backing, nullptr);

    // Taken while there is one chunk. After the split at 16 the cursor still stands at byte 50 of
    // the vector, which is now 50 - 16 = 34 bytes into the second chunk.
    qx_memvec_cursor* late = at(base, 50); // moves with the split below
    ASSERT_TRUE(qx_succeeded(qx_memvec_chunk(base, 16)));
    EXPECT_EQ(chunk_of(base).length, 16u);
    EXPECT_EQ(chunk_of(late).length, 84u);
    EXPECT_EQ(chunk_of(late).offset_in_chunk, 34u);

    qx_memvec_cursor* second = at(base, 16);
    EXPECT_EQ(chunk_of(second).offset_in_chunk, 0u) << "lands at the start of the second chunk";
    EXPECT_EQ(chunk_of(second).length, 84u);

    // Chunk [40, 60) from a cursor inside the second chunk: three pieces there.
    qx_memvec_cursor* mid = at(base, 40);
    // The new chunk starts at the cursor, not at the start of the chunk it stands in. [16, 100)
    // becomes pieces of 24, 20 and 40 bytes, which again add up to 84.
    ASSERT_TRUE(qx_succeeded(qx_memvec_chunk(mid, 20)));
    EXPECT_EQ(chunk_of(second).length, 24u) << "[16, 40)";
    EXPECT_EQ(chunk_of(mid).length, 20u);
    EXPECT_EQ(chunk_of(mid).offset_in_chunk, 0u);
    EXPECT_EQ(chunk_of(late).length, 20u) << "the cursor at 50 stays in [40, 60)";
    EXPECT_EQ(chunk_of(late).offset_in_chunk, 10u);
    qx_memvec_cursor* tail = at(base, 99);
    EXPECT_EQ(chunk_of(tail).length, 40u) << "[60, 100)";
    // Position 99 minus the piece's start at 60 gives 39, the last byte of the 40.
    EXPECT_EQ(chunk_of(tail).offset_in_chunk, 39u);

    // A length beyond the chunk leaves it unchanged: a region never spans chunks.
    ASSERT_TRUE(qx_succeeded(qx_memvec_chunk(mid, 70)));
    EXPECT_EQ(chunk_of(mid).length, 20u);
    ASSERT_TRUE(qx_succeeded(qx_memvec_destroy(base)));
}

TEST_F(Memvec, OffsetBoundsAndCursorSlots)
{
    qx_memvec_cursor* base = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_memvec_create(100, &base)));
    qx_memvec_cursor* k = nullptr;
    // A cursor has to stand on a byte, so a 100-byte vector accepts positions 0 to 99. There is no
    // past-the-end position, and 100 itself is refused.
    const std::int64_t bad[] = {100, 1000, -1, INT64_MIN, INT64_MAX};
    for (std::int64_t delta : bad)
        EXPECT_TRUE(qx_is_code(qx_memvec_offset(base, delta, &k), QX_CODE_INVALID_ARGUMENT)) << delta;
    // The limit applies to the resulting position and not to the step: 99 + 1 is refused, while 99
    // - 99 = 0 is fine with a negative step.
    qx_memvec_cursor* last = at(base, 99);
    EXPECT_TRUE(qx_is_code(qx_memvec_offset(last, 1, &k), QX_CODE_INVALID_ARGUMENT));
    qx_memvec_cursor* back = at(last, -99);
    EXPECT_EQ(qx_memvec_position(back), 0u);

    // A released slot is the one handed out next.
    qx_memvec_release_handle(back);
    // The new cursor has the same address as the released one, so an old pointer kept after
    // release would silently refer to another position. The slot now counts as taken again.
    EXPECT_EQ(at(base, 5), back);

    // 127 extra cursors at most.
    std::vector<qx_memvec_cursor*> extra;
    qx_result r = qx_success();
    // Runs until the slots are used up. With last and the reused slot already taken, 125 more
    // succeed; base is not part of the 127.
    while (qx_succeeded(r = qx_memvec_offset(base, 1, &k)))
        extra.push_back(k);
    EXPECT_TRUE(qx_is_code(r, QX_CODE_NOT_IMPLEMENTED));
    EXPECT_EQ(extra.size() + 2, 127u) << "two extra cursors were already taken";
    // Afterwards base, last and the other cursors are invalid too, since they belong to the same
    // vector.
    ASSERT_TRUE(qx_succeeded(qx_memvec_destroy(extra.front()))) << "any cursor destroys the whole vector";
}

TEST_F(Memvec, AdoptedBackingStaysTheCallersAndOwnedBackingIsFreed)
{
    qx_memvec_cursor* base = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_memvec_create(100, &base)));
    ASSERT_TRUE(qx_succeeded(qx_memvec_chunk(base, 16)));
    qx_memvec_cursor* second = at(base, 16);

    std::vector<unsigned char> caller(84, 0x11);
    // Adoption has to cover the whole chunk: 80 of 84 bytes would leave the last 4 without memory.
    EXPECT_TRUE(
        qx_is_code(qx_memvec_memcpy_or_ref(QX_MEMTYPE_MEMVEC, second, QX_MEMTYPE_PROCESS, caller.data(), 80),
                   QX_CODE_NOT_IMPLEMENTED))
        << "a partial adoption is refused";
    // The chunk has no backing and the length matches it, so the vector takes over the pointer
    // itself. The caller's buffer must therefore outlive the vector's use of it.
    ASSERT_TRUE(qx_succeeded(
        qx_memcpy_or_ref(QX_MEMTYPE_MEMVEC, second, QX_MEMTYPE_PROCESS, caller.data(), caller.size())));
    EXPECT_EQ(chunk_of(second).backing, caller.data()) << "adopted, not copied";

    // Copying into an adopted 202 chunk writes the caller's buffer.
    const unsigned char patch[4] = {1, 2, 3, 4};
    qx_memvec_cursor* inside = at(base, 20);
    ASSERT_TRUE(
        qx_succeeded(qx_memvec_memcpy_or_ref(QX_MEMTYPE_MEMVEC, inside, QX_MEMTYPE_PROCESS, patch, 4)));
    // Position 20 is 4 bytes into the chunk that starts at 16, so the patch shows up at index 4 of
    // the caller's buffer.
    EXPECT_EQ(caller[4], 1);
    // Only 84 - 4 = 80 bytes are left in the chunk after the cursor. patch holds just 4 bytes, so
    // the refusal has to come before anything is read.
    EXPECT_TRUE(qx_is_code(qx_memvec_memcpy_or_ref(QX_MEMTYPE_MEMVEC, inside, QX_MEMTYPE_PROCESS, patch, 81),
                           QX_CODE_NOT_IMPLEMENTED));

    // Gives the first chunk memory owned by the vector, so that destroy meets both kinds of
    // backing.
    ASSERT_TRUE(qx_succeeded(qx_memvec_ensure_allocated(base, 16)));
    EXPECT_NE(chunk_of(base).backing, nullptr);
    // ASan: the owned 16 bytes are freed here, the caller's vector is not.
    ASSERT_TRUE(qx_succeeded(qx_memvec_destroy(base)));
    // Writing after destroy would trip ASan if the vector had freed memory it only borrowed.
    caller[0] = 0x22;
}

TEST_F(Memvec, SplittingABackedChunkIsRefused)
{
    qx_memvec_cursor* base = split_16_84();
    // Position 30 is 14 bytes into the second chunk, so a chunk starting there would need that
    // chunk's memory to be split.
    qx_memvec_cursor* inside = at(base, 30);
    EXPECT_TRUE(qx_is_code(qx_memvec_chunk(inside, 10), QX_CODE_NOT_IMPLEMENTED))
        << "cursor inside a backed chunk";
    EXPECT_TRUE(qx_is_code(qx_memvec_chunk(base, 8), QX_CODE_NOT_IMPLEMENTED))
        << "shorter than a backed chunk";
    EXPECT_TRUE(qx_succeeded(qx_memvec_chunk(base, 16))) << "no split needed";
    // Ensuring memory for part of a chunk needs a split as well, so it meets the same refusal even
    // though memory is already present.
    EXPECT_TRUE(qx_is_code(qx_memvec_ensure_allocated(inside, 10), QX_CODE_NOT_IMPLEMENTED));
    // The refused calls must leave the layout untouched, so the chunk still has its 84 bytes.
    EXPECT_EQ(chunk_of(inside).length, 84u);
    qx_memvec_destroy(base);
}

TEST_F(Memvec, CopiesAndFillsSpanChunks)
{
    qx_memvec_cursor* base = split_16_84();
    std::array<unsigned char, 100> in{};
    // Each byte holds its own position, so a wrong value in a later check shows where it came
    // from.
    std::iota(in.begin(), in.end(), 0);
    ASSERT_TRUE(qx_succeeded(qx_memvec_copy_from_generic(base, in.data(), in.size())));

    // 20 bytes from offset 10: 6 from the first chunk, 14 from the second.
    std::array<unsigned char, 20> out{};
    qx_memvec_cursor* from10 = at(base, 10);
    ASSERT_TRUE(qx_succeeded(qx_memvec_copy_to_generic(out.data(), from10, out.size())));
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], 10 + i) << i;

    // 10 + 91 = 101 passes the 100-byte end. out holds only 20 bytes, so the call must refuse
    // before copying a part.
    EXPECT_TRUE(qx_is_code(qx_memvec_copy_to_generic(out.data(), from10, 91), QX_CODE_INVALID_ARGUMENT))
        << "past the end";
    ASSERT_TRUE(qx_succeeded(qx_memvec_copy_to_generic(out.data(), from10, 0)));

    // One-chunk copies: within the chunk only.
    unsigned char four[4] = {};
    // The typed copy does not cross chunks. From position 10 the first chunk has 6 bytes left, so
    // 4 succeed, ending with the value 13, and 7 are refused.
    EXPECT_TRUE(qx_succeeded(qx_memcpy_ex(QX_MEMTYPE_PROCESS, four, QX_MEMTYPE_MEMVEC, from10, 4)));
    EXPECT_EQ(four[3], 13);
    EXPECT_TRUE(qx_is_code(qx_memcpy_ex(QX_MEMTYPE_PROCESS, four, QX_MEMTYPE_MEMVEC, from10, 7),
                           QX_CODE_NOT_IMPLEMENTED));
    // The same overrun in the writing direction answers with a different code, so callers cannot
    // test for just one of them.
    EXPECT_TRUE(qx_is_code(qx_memcpy_ex(QX_MEMTYPE_MEMVEC, from10, QX_MEMTYPE_PROCESS, four, 7),
                           QX_CODE_INVALID_ARGUMENT));
    // A copy from vector to vector is refused even for a single byte.
    EXPECT_TRUE(qx_is_code(qx_memcpy_ex(QX_MEMTYPE_MEMVEC, from10, QX_MEMTYPE_MEMVEC, base, 1),
                           QX_CODE_NOT_IMPLEMENTED));

    // The fill crosses the boundary at 16: 6 bytes go to the first chunk and 4 to the second.
    qx_memvec_memset(from10, 0xEE, 10); // [10, 20)
    // 10 + 91 passes the end, and the fill is dropped whole instead of being cut short. The
    // comparison below would find 0x77 otherwise.
    qx_memvec_memset(from10, 0x77, 91); // passes the end: nothing
    std::array<unsigned char, 100> all{};
    ASSERT_TRUE(qx_succeeded(qx_memvec_copy_to_generic(all.data(), base, all.size())));
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], i >= 10 && i < 20 ? 0xEE : i) << i;
    qx_memvec_destroy(base);
}

TEST_F(Memvec, CopyFromAnUnbackedChunkFails)
{
    qx_memvec_cursor* base = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_memvec_create(32, &base)));
    // Backs only the first 8 of 32 bytes, so the 16-byte copies below run into a chunk without
    // memory and must fail in both directions.
    ASSERT_TRUE(qx_succeeded(qx_memvec_ensure_allocated(base, 8)));
    unsigned char out[16] = {};
    EXPECT_TRUE(qx_failed(qx_memvec_copy_to_generic(out, base, 16)));
    EXPECT_TRUE(qx_failed(qx_memvec_copy_from_generic(base, out, 16)));
    qx_memvec_destroy(base);
}

TEST_F(Memvec, TypedInterfaceDrivesVectors)
{
    void* base = nullptr;
    // For this type the void pointer carries a cursor and not an address of bytes, so it goes
    // through the typed calls and must not be used in pointer arithmetic.
    ASSERT_TRUE(qx_succeeded(qx_memory_allocate_ex(QX_MEMTYPE_MEMVEC, &base, 64)));
    ASSERT_TRUE(qx_succeeded(qx_mem_ensure_allocated(QX_MEMTYPE_MEMVEC, base, 64)));
    const char text[] = "0123456789";
    void* view = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_mem_offset_rw(QX_MEMTYPE_MEMVEC, base, 4, &view)));
    ASSERT_NE(view, base);
    // The update moves the existing cursor by 6 from 4, so no second cursor has to be released.
    ASSERT_TRUE(qx_succeeded(qx_mem_offset_update_rw(QX_MEMTYPE_MEMVEC, 6, &view))) << "now at 10";
    EXPECT_EQ(qx_memvec_position(static_cast<qx_memvec_cursor*>(view)), 10u);
    // 10 + 60 = 70 lies beyond the 64 bytes. The view must remain usable after the failure, as the
    // copy below writes through it.
    EXPECT_TRUE(qx_is_code(qx_mem_offset_update_rw(QX_MEMTYPE_MEMVEC, 60, &view), QX_CODE_INVALID_ARGUMENT));
    EXPECT_EQ(qx_memvec_position(static_cast<qx_memvec_cursor*>(view)), 10u) << "kept on failure";
    ASSERT_TRUE(qx_succeeded(qx_memcpy_ex(QX_MEMTYPE_MEMVEC, view, QX_MEMTYPE_PROCESS, text, 10)));
    qx_mem_release(QX_MEMTYPE_MEMVEC, view);

    char out[10] = {};
    const void* ro = nullptr;
    // The read-only form also makes a cursor, which has to be released in the same way as a
    // writable one.
    ASSERT_TRUE(qx_succeeded(qx_mem_offset_ro(QX_MEMTYPE_MEMVEC, base, 10, &ro)));
    ASSERT_TRUE(qx_succeeded(qx_memcpy_ex(QX_MEMTYPE_PROCESS, out, QX_MEMTYPE_MEMVEC, ro, 10)));
    EXPECT_EQ(std::string(out, 10), "0123456789");
    qx_mem_release(QX_MEMTYPE_MEMVEC, ro);
    qx_memory_deallocate_ex(QX_MEMTYPE_MEMVEC, base);
}

TEST_F(Memvec, ManyVectorsGrowThePools)
{
    // All 35 vectors stay alive until the second loop, so none can reuse what an earlier one gave
    // back. Each has a backed chunk of 10 bytes and an unbacked one of 990.
    std::vector<qx_memvec_cursor*> vectors;
    for (int i = 0; i < 35; ++i) {
        qx_memvec_cursor* v = nullptr;
        ASSERT_TRUE(qx_succeeded(qx_memvec_create(1000, &v)));
        ASSERT_TRUE(qx_succeeded(qx_memvec_chunk(v, 10)));
        ASSERT_TRUE(qx_succeeded(qx_memvec_ensure_allocated(v, 10)));
        vectors.push_back(v);
    }
    for (qx_memvec_cursor* v : vectors)
        ASSERT_TRUE(qx_succeeded(qx_memvec_destroy(v)));
}

} // namespace
