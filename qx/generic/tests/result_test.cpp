// Result descriptions and the errno mapping. The test deliverable's source
// is 5 ("Linux kernel").
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/qx_result.h"

namespace {

// What one call leaves behind. size goes in as the capacity of the buffer and comes back as the
// bytes the full text needs with its NUL, so it can be larger than text when the text was cut.
struct Described {
    qx_result answer;
    std::string text;
    std::size_t size;
};

Described describe(qx_result result, std::size_t buffer_size)
{
    // Exactly the size asked for, so a write past it trips the sanitizer.
    std::vector<qx_char> buffer(buffer_size, '#');
    std::size_t size = buffer_size;
    const qx_result answer = qx_get_result_description2(result, buffer.data(), &size);
    // strnlen stops at buffer_size, so a missing terminator shows up as trailing '#' characters in
    // text and fails the comparison instead of reading past the buffer.
    return {answer, std::string(buffer.data(), strnlen(buffer.data(), buffer_size)), size};
}

// A result reads from the top: bit 31 is the failure verdict, the next seven bits the space, the
// next byte the source and the low 16 bits the code. 0x82050002 is thus a failure in space 2 from
// source 5 with code 2.
struct DescriptionCase {
    qx_result result;
    const char* text;
};

// The space chooses the table, so the same code can give different texts: code 0x0B is "Resource
// temporarily unavailable / Operation would block" in space 1 and "Try again" in space 3. The
// texts are compared byte for byte, spelling included.
TEST(ResultDescription, DescribesVerdictCodeAndSource)
{
    const DescriptionCase cases[] = {
        {0x82050002, R"(error "Out of memory" from "Linux kernel")"},
        {0x02050000, R"(success "Generic" from "Linux kernel")"},
        {0x02050021, R"(success "Supplied buffer is not large enough" from "Linux kernel")"},
        {0x82050056, R"(error "Unknown internal code" from "Linux kernel")"}, // 86: no text of its own
        {0x820500C6, R"(error "Unknown internal code" from "Linux kernel")"}, // above 197
        {0x05050007, R"(success "Unknown pool code" from "Linux kernel")"},   // space 5 has no table
        {0x84050005, R"(error "Unknown pool code" from "Linux kernel")"},     // space 4 writes nothing
        {0x823D0002, R"(error "Out of memory" from "Filesystem driver")"},
        {0x82010002, R"(error "Out of memory" from "KEXT/LKM")"},
        {0x82430002, R"(error "Out of memory" from "Unknown source")"},
        {0x82FF0002, R"(error "Out of memory" from "Unknown source")"},
        {0x8105000B,
         R"(error "Resource temporarily unavailable / Operation would block" from "Linux kernel")"},
        {0x8105003D, R"(error "Attribute not found" from "Linux kernel")"},       // ENODATA, i.e. ENOATTR
        {0x81050023, R"(error "Resource deadlock avoided" from "Linux kernel")"}, // EDEADLK is 35 on Linux
        {0x81050058, R"(error "Unknown macintosh BSD code" from "Linux kernel")"},
        {0x8305000B, R"(error "Try again" from "Linux kernel")"},
        {0x83050074, R"(error "Stale NFS file handle" from "Linux kernel")"},
        {0x83050029, R"(error "Unknown Linux code" from "Linux kernel")"}, // 41 has no text
        {0x8305007D, R"(error "Unknown Linux code" from "Linux kernel")"},
        {0x86050102, R"(error "Timeout" from "Linux kernel")"},
        {0x86050007, R"(error "Unknown NTSTATUS code" from "Linux kernel")"},
        {0x8C050005, R"(error "general error" from "Linux kernel")"},
        {0x0C050000, R"(success "success" from "Linux kernel")"},
        {0x8E050019, R"(error "Not supoprted div/mod operation" from "Linux kernel")"},
        {0x8E05001E, R"(error "Unknown forth code" from "Linux kernel")"},
        {QX_RESULT_INVALID, "Invalid result value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.result);
        // 256 bytes hold each text in the table whole, so no row may answer with the code for a
        // cut text.
        const Described d = describe(c.result, 256);
        // Compared with plain success on purpose: a cut text is also a success, with another code,
        // and a check with qx_failed would let it pass.
        EXPECT_EQ(d.answer, qx_success());
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.size, std::strlen(c.text) + 1);
    }
}

// A cut is reported as a success verdict carrying code 33, so a caller that looks at qx_failed
// alone does not notice it. The size that comes back still tells how large the buffer should have
// been.
TEST(ResultDescription, CutTextAnswers33AndReportsFullSize)
{
    const std::string full = R"(error "Out of memory" from "Linux kernel")";
    Described d = describe(0x82050002, 10);
    EXPECT_EQ(d.answer, qx_success(QX_CODE_BUFFER_TOO_SMALL));
    // Ten bytes hold nine characters and the NUL.
    EXPECT_EQ(d.text, "error \"Ou");
    // The full text has 41 characters, so 42 comes back although the capacity passed in was 10.
    EXPECT_EQ(d.size, full.size() + 1);

    // At the boundary: one byte short is cut, the exact size is not.
    d = describe(0x82050002, full.size());
    EXPECT_EQ(d.answer, qx_success(QX_CODE_BUFFER_TOO_SMALL));
    // With 41 bytes the NUL takes the place of the closing quote; with 42 everything fits.
    EXPECT_EQ(d.text, full.substr(0, full.size() - 1));
    d = describe(0x82050002, full.size() + 1);
    EXPECT_EQ(d.answer, qx_success());
    EXPECT_EQ(d.text, full);

    // A cut that falls on a piece boundary, and a one-byte buffer.
    d = describe(0x82050002, 6);
    EXPECT_EQ(d.answer, qx_success(QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(d.text, "error");
    d = describe(0x82050002, 1);
    EXPECT_EQ(d.answer, qx_success(QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(d.text, "");

    // The reserved value is cut the same way and stays terminated.
    d = describe(QX_RESULT_INVALID, 8);
    EXPECT_EQ(d.answer, qx_success(QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(d.text, "Invalid");
    // "Invalid result value" is 20 characters, plus the NUL. The first 7 of them and a NUL fill
    // the 8 bytes given.
    EXPECT_EQ(d.size, 21u);
}

// Without a buffer the incoming size is no limit: 5 is far below the 42 bytes needed, yet the
// answer is plain success and not the code for a cut text.
TEST(ResultDescription, NullBufferMeasuresOnly)
{
    std::size_t size = 5;
    EXPECT_EQ(qx_get_result_description2(0x82050002, nullptr, &size), qx_success());
    EXPECT_EQ(size, std::strlen(R"(error "Out of memory" from "Linux kernel")") + 1);

    size = 1;
    EXPECT_FALSE(qx_failed(qx_get_result_description2(QX_RESULT_INVALID, nullptr, &size)));
    EXPECT_EQ(size, 21u);
}

// Zero size leaves no room even for the NUL, so it is a real failure and not a cut text. The
// buffer must keep its old content.
TEST(ResultDescription, RefusesZeroSize)
{
    char buffer[4] = "abc";
    std::size_t size = 0;
    const qx_result r = qx_get_result_description2(0x82050002, buffer, &size);
    EXPECT_TRUE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_UNEXPECTED));
    EXPECT_STREQ(buffer, "abc");
    // This variant takes the size by value, so it cannot report the size needed. Zero is refused
    // for the reserved value too.
    EXPECT_TRUE(qx_is_code(qx_get_result_description(QX_RESULT_INVALID, buffer, 0), QX_CODE_UNEXPECTED));
    EXPECT_TRUE(qx_failed(qx_get_result_description2(0x82050002, buffer, nullptr)));
}

// Runs 8 spaces times 65536 codes, with and without a text of their own. ASSERT stops at the first
// mismatch, which keeps one broken table from printing thousands of failures.
TEST(ResultDescription, EveryCodeOfEverySpaceFitsAndMeasuresRight)
{
    // Must stay larger than the longest description: a cut text answers with code 33 and would
    // fail the comparison with plain success.
    char buffer[512];
    for (std::uint32_t space : {1u, 2u, 3u, 4u, 5u, 6u, 12u, 14u}) {
        for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
            // The source is passed already in place, in bits 16 to 23.
            const qx_result r = qx_make_result(true, space, 0x00050000, code);
            // Set again for each code, because the call overwrites it with the size of the text;
            // otherwise a short text would shrink the capacity announced for the next one.
            std::size_t size = sizeof buffer;
            ASSERT_EQ(qx_get_result_description2(r, buffer, &size), qx_success()) << std::hex << r;
            ASSERT_EQ(size, std::strlen(buffer) + 1) << std::hex << r;
        }
    }
}

// The functions for a single space do not cut as qx_get_result_description2 does. They copy the
// text with its NUL or fail and leave the buffer alone.
TEST(ResultSpaceText, CopiesWholeTextOrNothing)
{
    char buffer[14];
    std::memset(buffer, '#', sizeof buffer);
    // "Out of memory" with its NUL takes exactly 14 bytes.
    EXPECT_EQ(GetInternalResultDescription(2, buffer, 14), qx_success());
    EXPECT_STREQ(buffer, "Out of memory");

    // Clears the text of the successful call, so that a '#' in the first byte shows that the
    // refused call wrote nothing there.
    std::memset(buffer, '#', sizeof buffer);
    const qx_result r = GetInternalResultDescription(2, buffer, 13);
    EXPECT_TRUE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(buffer[0], '#');

    // Only the low 16 bits select the text.
    char wide[32];
    // 0x70002 keeps 2 after the upper bits are dropped.
    EXPECT_EQ(GetForthResultDescription(0x70002, wide, sizeof wide), qx_success());
    EXPECT_STREQ(wide, "Word not found");
    EXPECT_EQ(GetWin32ResultDescription(5, nullptr, 0), qx_success());
}

// back may differ from error_number, because several errno values share one code and the way back
// can name just one of them.
struct ErrnoCase {
    int error_number;
    qx_result result; // of qx_errno_to_result
    int back;         // qx_result_to_errno of that result
};

// Errno values with a meaning of their own become a code in space 2; the others keep their number
// in space 1, as EINVAL, 22, becomes 0x81050016. The first group can lose detail: ENETUNREACH
// becomes code 0x82, which reads back as ENETDOWN.
TEST(ResultErrno, LinuxErrnoRoundTrips)
{
    const ErrnoCase cases[] = {
        {0, 0x02050000, 0},
        {EPERM, 0x8205007E, EPERM},
        {ENOENT, 0x8205007B, ENOENT},
        {EIO, 0x82050080, EIO},
        {ENOMEM, 0x82050002, ENOMEM},
        {EBUSY, 0x8205008D, EBUSY},
        {EEXIST, 0x8205007A, EEXIST},
        {ENOSPC, 0x820500B4, ENOSPC},
        {EPIPE, 0x82050049, EIO}, // 73 has no errno
        {ECONNRESET, 0x82050049, EIO},
        {ERANGE, 0x82050021, ENOBUFS},
        {ENOBUFS, 0x82050021, ENOBUFS},
        {EAGAIN, 0x82050056, EAGAIN},
        {ENETDOWN, 0x82050082, ENETDOWN},
        {ENETUNREACH, 0x82050082, ENETDOWN},
        {ENETRESET, 0x82050082, ENETDOWN},
        {ECONNABORTED, 0x82050082, ENETDOWN},
        {EHOSTUNREACH, 0x82050082, ENETDOWN},
        {ETIMEDOUT, 0x8205004A, ETIMEDOUT},
        {ECONNREFUSED, 0x82050081, ECONNREFUSED},
        {EHOSTDOWN, 0x82050054, EHOSTDOWN},
        {ENOTEMPTY, 0x820500A4, ENOTEMPTY},
        {ENOSYS, 0x82050022, ENOSYS},
        {ENODATA, 0x82050093, ENODATA}, // ENOATTR on Linux
        {EINVAL, 0x81050016, EINVAL},   // no special meaning: space 1
        {EACCES, 0x8105000D, EACCES},
        {EROFS, 0x8105001E, EROFS},
        {EXDEV, 0x81050012, EXDEV},
        {EDQUOT, 0x8105007A, EDQUOT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_number);
        const qx_result r = qx_errno_to_result(c.error_number);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(qx_result_to_errno(r), c.back);
    }
    char buffer[128];
    qx_get_result_description(qx_errno_to_result(EINVAL), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, R"(error "Invalid argument" from "Linux kernel")");
}

// The two directions are separate mappings: ECONNRESET comes back as EIO above, while
// QX_CODE_BAD_OBJECT_ID gives ECONNRESET here. A failure with no match falls back to EIO.
TEST(ResultErrno, ResultsWithoutAnErrnoGiveEio)
{
    EXPECT_EQ(qx_result_to_errno(qx_error(QX_CODE_REMOTE_CLOSED)), EIO);
    EXPECT_EQ(qx_result_to_errno(qx_error(QX_CODE_BAD_OBJECT_ID)), ECONNRESET);
    EXPECT_EQ(qx_result_to_errno(qx_error(QX_CODE_RPC_COMMUNICATION)), EHOSTDOWN);
    EXPECT_EQ(qx_result_to_errno(qx_error(QX_CODE_END_OF_FILE)), ENODATA);
    EXPECT_EQ(qx_result_to_errno(qx_error(QX_CODE_INVALID_ARGUMENT)), EIO);
    // The verdict goes before the code: a success is errno 0 whatever code it carries.
    EXPECT_EQ(qx_result_to_errno(qx_success(QX_CODE_BUFFER_TOO_SMALL)), 0);
    // ENOENT in the Linux space is not taken as an errno, although the number is the same; the
    // space decides how a code is read.
    EXPECT_EQ(qx_result_to_errno(qx_make_result(true, QX_SPACE_LINUX, 0x00050000, ENOENT)), EIO);
    EXPECT_EQ(qx_result_to_errno(qx_make_result(true, QX_SPACE_WINDOWS, 0x00050000, 2)), EIO);
    // A failure must never read as errno 0.
    EXPECT_EQ(qx_result_to_errno(qx_make_result(true, QX_SPACE_ERRNO, 0x00050000, 0)), EIO);
}

} // namespace
