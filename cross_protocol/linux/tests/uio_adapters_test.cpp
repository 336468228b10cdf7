// Typed memory as I/O requests and back, across chunk edges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cp/qx_xkpi_uio.h"
#include "qx/qx_init.h"

namespace {

// Tests the conversion between typed memory references and I/O requests in both directions, with
// data split over several buffers. The fixture starts the library and builds a vector whose chunks
// refer to the test's own strings; a test then turns a range of it into a request and drains that,
// or turns a partly consumed request into a new vector. Because buffers are referenced and not
// copied, the strings must stay alive and unresized while the data is read. A last test checks the
// readdir size estimates and needs no fixture.
class UioAdapters : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qx_memvec_use();
        ASSERT_TRUE(qx_succeeded(qx_init()));
    }
    void TearDown() override
    {
        // Stays null in a test that never calls make_vector. The vector goes before the library is
        // shut down.
        if (vector != nullptr)
            qx_memvec_destroy(vector);
        qx_cleanup();
    }

    // A vector over `pieces`, each adopted as one chunk of `types[i]`.
    void make_vector(std::initializer_list<std::string*> pieces, std::initializer_list<qx_memtype> types)
    {
        std::uint64_t total = 0;
        for (auto* p : pieces)
            total += p->size();
        ASSERT_TRUE(qx_succeeded(qx_memvec_create(total, &vector)));
        // Running start of each piece: sizes 5, 7 and 4 start at 0, 5 and 12. The types advance in
        // step with the pieces and are not checked, so there must be at least one per piece.
        std::uint64_t at = 0;
        auto type = types.begin();
        for (auto* p : pieces) {
            qx_memvec_cursor* c = nullptr;
            ASSERT_TRUE(qx_succeeded(qx_memvec_offset(vector, static_cast<std::int64_t>(at), &c)));
            ASSERT_TRUE(qx_succeeded(qx_memvec_chunk(c, p->size())));
            ASSERT_TRUE(
                qx_succeeded(qx_memvec_memcpy_or_ref(QX_MEMTYPE_MEMVEC, c, *type++, p->data(), p->size())));
            qx_memvec_release_handle(c);
            at += p->size();
        }
    }

    static std::string drain(qx_uio* uio)
    {
        // Sized before the move, which counts resid down as it copies.
        std::string out(uio->resid, '\0');
        EXPECT_TRUE(qx_succeeded(qx_uiomove(out.data(), out.size(), 0, uio)));
        return out;
    }

    // Also serves as a cursor at offset 0 where a test passes it as a memory reference.
    qx_memvec_cursor* vector = nullptr;
};

TEST_F(UioAdapters, VectorChunksBecomeOneIovecEachFromTheCursorToTheSize)
{
    std::string a = "01234", b = "5678901", c = "2345";
    make_vector({&a, &b, &c}, {QX_MEMTYPE_KERNEL, QX_MEMTYPE_KERNEL, QX_MEMTYPE_KERNEL});
    qx_memvec_cursor* at3 = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_memvec_offset(vector, 3, &at3)));

    // The chunks cover bytes 0 to 4, 5 to 11 and 12 to 15. Ten bytes from offset 3 end at byte 12,
    // which gives pieces of 2, 7 and 1.
    qx_mem_ref ref{QX_MEMTYPE_MEMVEC, at3, 10};
    qx_uio* uio = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_mem_as_uio(&ref, &uio)));
    ASSERT_EQ(uio->iovcnt, 3u);
    EXPECT_EQ(uio->iov[0].iov_len, 2u);        // from the cursor to its chunk's end
    EXPECT_EQ(uio->iov[2].iov_len, 1u);        // cut to the size
    EXPECT_EQ(uio->iov[1].iov_base, b.data()); // the chunk itself, no copy
    EXPECT_EQ(drain(uio), "3456789012");
    qx_uio_free(uio);

    // Failures: past the vector, size 0, an unknown type.
    ref.size = 14;
    EXPECT_TRUE(qx_is_code(qx_mem_as_uio(&ref, &uio), QX_CODE_UNEXPECTED));
    ref.size = 0;
    EXPECT_TRUE(qx_is_code(qx_mem_as_uio(&ref, &uio), QX_CODE_INVALID_ARGUMENT));
    char plain[4];
    qx_mem_ref odd{QX_MEMTYPE_FILL, plain, sizeof plain};
    EXPECT_TRUE(qx_is_code(qx_mem_as_uio(&odd, &uio), QX_CODE_NOT_IMPLEMENTED));
    qx_memvec_release_handle(at3);
}

TEST_F(UioAdapters, MixedChunkTypesAreRefused)
{
    std::string a = "abc", b = "def";
    make_vector({&a, &b}, {QX_MEMTYPE_PROCESS, QX_MEMTYPE_KERNEL});
    qx_mem_ref ref{QX_MEMTYPE_MEMVEC, vector, 6};
    qx_uio* uio = nullptr;
    EXPECT_TRUE(qx_is_code(qx_mem_as_uio(&ref, &uio), QX_CODE_INVALID_ARGUMENT));
    // Only chunks inside the requested range count, so stopping at byte 3 leaves the second type
    // out.
    ref.size = 3; // the first chunk alone is fine
    ASSERT_TRUE(qx_succeeded(qx_mem_as_uio(&ref, &uio)));
    EXPECT_EQ(drain(uio), "abc");
    qx_uio_free(uio);
}

TEST_F(UioAdapters, WhatIsLeftOfARequestBecomesAVectorOverItsBuffers)
{
    std::string a = "hello", b = "big", c = "world";
    iovec iov[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    qx_uio uio;
    qx_uio_init(&uio, iov, 3);
    char skipped[6];
    // Six bytes use up "hello" and the "b" of "big", leaving "ig" and "world", 7 bytes.
    ASSERT_TRUE(qx_succeeded(qx_uiomove(skipped, sizeof skipped, 0, &uio))); // mid second buffer

    // The type set on the way in picks the kind of memory wanted. The refusal consumes nothing, as
    // the same request converts right after.
    qx_mem_ref ref{QX_MEMTYPE_KERNEL, nullptr, 0};
    EXPECT_TRUE(qx_is_code(qx_uio_as_mem(&uio, &ref), QX_CODE_NOT_IMPLEMENTED));
    ref.type = QX_MEMTYPE_MEMVEC;
    ASSERT_TRUE(qx_succeeded(qx_uio_as_mem(&uio, &ref)));
    EXPECT_EQ(ref.size, 7u);
    std::string out(7, '\0');
    ASSERT_TRUE(
        qx_succeeded(qx_memvec_copy_to_generic(out.data(), static_cast<qx_memvec_cursor*>(ref.address), 7)));
    EXPECT_EQ(out, "igworld");
    // The new vector belongs to the caller and is released by its memory type.
    qx_memory_deallocate_ex(QX_MEMTYPE_MEMVEC, ref.address);
}

TEST(ReaddirEstimates, EntriesAndBytes)
{
    // The estimates work out to 48 bytes an entry with true and 32 with false. Counts round down:
    // 4096 / 48 is 85.3, so 85.
    EXPECT_EQ(qx_readdir_estimate_entries_count(4096, true), 85u);
    EXPECT_EQ(qx_readdir_estimate_entries_count(4096, false), 128u);
    EXPECT_EQ(qx_readdir_estimate_entries_count(0, false), 0u);
    EXPECT_EQ(qx_readdir_estimate_buffer_size(100, false), 3200u);
    EXPECT_EQ(qx_readdir_estimate_buffer_size(100, true), 4800u);
}

} // namespace
