// Scatter-list moves and the copies between the file system's memory types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qx/qx_memory.h"
#include "qx/qx_uio.h"

namespace {

// Checks that a qx_uio remembers its place between copies, and that qx_kmemcpy_ex picks its copy
// by the pair of memory types. The first test writes nine bytes in two calls and reads them back
// through a second qx_uio over the same buffers. The second test makes a plain kernel copy, then
// tries two pairs that must be refused.
TEST(UioTest, MovesAcrossBuffersAndKeepsItsPlace)
{
    char a[3], b[1], c[5];
    // The empty second entry makes the move step over a buffer with no room; the total is 3 + 0 +
    // 1 + 5 = 9.
    iovec iov[] = {{a, sizeof a}, {b, 0}, {b, sizeof b}, {c, sizeof c}};
    qx_uio uio;
    qx_uio_init(&uio, iov, 4);
    EXPECT_EQ(uio.resid, 9u);

    ASSERT_FALSE(qx_failed(qx_kmemcpy_ex(QX_MEMTYPE_UIO, &uio, QX_MEMTYPE_KERNEL, "abcde", 5)));
    // The first five bytes filled a and b and put one in c, so this call must resume at offset 1
    // of c.
    ASSERT_FALSE(qx_failed(qx_kmemcpy_ex(QX_MEMTYPE_UIO, &uio, QX_MEMTYPE_KERNEL, "fghi", 4)));
    EXPECT_EQ(std::string(a, 3) + std::string(b, 1) + std::string(c, 5), "abcdefghi");
    EXPECT_EQ(uio.resid, 0u);

    // A request too short for the copy: QX_CODE_COPY_FAILED, nothing moved.
    char more = 'x';
    EXPECT_TRUE(
        qx_is_code(qx_kmemcpy_ex(QX_MEMTYPE_UIO, &uio, QX_MEMTYPE_KERNEL, &more, 1), QX_CODE_COPY_FAILED));

    qx_uio back;
    qx_uio_init(&back, iov, 4);
    char out[10] = {};
    ASSERT_FALSE(qx_failed(qx_kmemcpy_ex(QX_MEMTYPE_KERNEL, out, QX_MEMTYPE_UIO, &back, 2)));
    ASSERT_FALSE(qx_failed(qx_kmemcpy_ex(QX_MEMTYPE_KERNEL, out + 2, QX_MEMTYPE_UIO, &back, 7)));
    EXPECT_STREQ(out, "abcdefghi");
    EXPECT_TRUE(
        qx_is_code(qx_kmemcpy_ex(QX_MEMTYPE_KERNEL, out, QX_MEMTYPE_UIO, &back, 1), QX_CODE_COPY_FAILED));
}

TEST(UioTest, PairsOfMemoryTypes)
{
    char destination[8] = {};
    ASSERT_FALSE(qx_failed(qx_kmemcpy_ex(QX_MEMTYPE_KERNEL, destination, QX_MEMTYPE_KERNEL, "1234567", 8)));
    EXPECT_STREQ(destination, "1234567");
    // User-space and process-memory types have no meaning here.
    EXPECT_TRUE(
        qx_is_code(qx_kmemcpy_ex(QX_MEMTYPE_KERNEL, destination, 202, "x", 1), QX_CODE_NOT_IMPLEMENTED));
    EXPECT_TRUE(qx_is_code(qx_kmemcpy_ex(QX_MEMTYPE_UIO, destination, QX_MEMTYPE_UIO, "x", 1),
                           QX_CODE_NOT_IMPLEMENTED));
}

} // namespace
