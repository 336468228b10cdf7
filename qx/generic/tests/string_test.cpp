// qx_char strings: copies, comparison, number texts and UTF conversion.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/qx_memory.h"
#include "qx/qx_string.h"

namespace {

// The order comes back as the code of a successful result. All three pass qx_succeeded, so callers
// must compare the code; the failure verdict is left for bad arguments.
const qx_result k_greater = qx_success(QX_CODE_GREATER);
const qx_result k_less = qx_success(QX_CODE_LESS);
const qx_result k_equal = qx_success(QX_CODE_EQUAL);

// Heap bytes of exactly the given content (no terminator unless included),
// so reading past them trips the address sanitizer.
std::vector<qx_char> bytes(std::initializer_list<int> values)
{
    // The values come in as int so that bytes such as 0xC3 can be written in braces without a
    // narrowing error where qx_char is signed.
    std::vector<qx_char> v;
    for (int b : values)
        v.push_back(static_cast<qx_char>(b));
    return v;
}

// --- comparison -------------------------------------------------------------

struct CompareCase {
    // Each pair has two expected orders, because the two functions disagree once a byte is 0x80 or
    // above.
    const char* a;
    const char* b;
    qx_result plain;   // qx_string_compare: unsigned bytes
    qx_result generic; // qx_string_compare_generic: signed bytes
};

// 0xC3 is 195 as an unsigned byte and sorts after 'z', 122; as a signed byte it is -61 and sorts
// before it. Code that sorts with one function must not search with the other.
TEST(StringCompare, AnswersGreaterLessEqualInBothByteOrders)
{
    const CompareCase cases[] = {
        {"abc", "abd", k_less, k_less},
        {"abd", "abc", k_greater, k_greater},
        {"abc", "abc", k_equal, k_equal},
        {"ab", "abc", k_less, k_less},
        {"", "", k_equal, k_equal},
        {"\xC3\xA9", "z", k_greater, k_less}, // high bytes sort after ASCII only when unsigned
        {"a\x80", "a\x7F", k_greater, k_less},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(qx_string_compare(c.a, c.b), c.plain);
        EXPECT_EQ(qx_string_compare_generic(c.a, c.b), c.generic);
        // qx_string_equal gives a plain 1 or 0, not a qx_result, so it must not be passed to
        // qx_failed.
        EXPECT_EQ(qx_string_equal(c.a, c.b), c.plain == k_equal ? 1 : 0);
    }
}

// Just A to Z are folded. The last bytes of É and é, 0x89 and 0xA9, are also 0x20 apart, but they
// stay different and keep their byte order.
TEST(StringCompare, IgnoringCaseFoldsAsciiOnly)
{
    EXPECT_EQ(qx_string_compare_i("File://X", "file://x"), k_equal);
    EXPECT_EQ(qx_string_compare_i("ABC", "abd"), k_less);
    EXPECT_EQ(qx_string_compare_i("\xC3\x89", "\xC3\xA9"), k_less); // É and é differ
    EXPECT_EQ(qx_string_equal_i("Log", "LOG"), 1);
    EXPECT_EQ(qx_string_compare_generic_i("Log", "LOG"), k_equal);
    // The letters fold to the same byte, then 0x80 counts as -128 against 127: folding does not
    // change the signed order of the generic form.
    EXPECT_EQ(qx_string_compare_generic_i("a\x80", "A\x7F"), k_less);
    EXPECT_EQ(qx_string_compare_i("[", "{"), k_less); // 0x20 apart, yet no letters
}

// The length-bounded form: names that carry their size, NULs included.
TEST(StringCompare, AsciiEqualIgnoringCaseOnSizedText)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the literal, so "a\0B" below has three characters; as a C
    // string it would end after the first.
    EXPECT_TRUE(qx_ascii_equal_i("Photo.JPG"sv, "photo.jpg"sv));
    EXPECT_TRUE(qx_ascii_equal_i("a\0B"sv, "A\0b"sv));
    EXPECT_FALSE(qx_ascii_equal_i("[@"sv, "{`"sv));             // 0x20 apart but not letters
    EXPECT_FALSE(qx_ascii_equal_i("\xC3\x89"sv, "\xC3\xA9"sv)); // É and é differ
    EXPECT_FALSE(qx_ascii_equal_i("ab"sv, "abc"sv));
    // Both would be "a" as C strings; the lengths, 3 and 1, tell them apart.
    EXPECT_FALSE(qx_ascii_equal_i("a\0b"sv, "a"sv));
}

// qx_first_word puts byte i of the text at bits 8*i and leaves zero where the text is shorter than
// eight bytes. The two bytes 0xF1 0xCC give 0xCCF1.
TEST(StringWords, FirstWordAndLoweredWordMatchTheirBytes)
{
    // Every length to 12 (the short and overlapping loads), every byte value
    // in every position of the lowered word.
    std::string text;
    // Gives differing bytes on both sides of 0x80, so swapped positions or a sign extension would
    // change the word.
    for (int i = 0; i < 12; ++i)
        text.push_back(static_cast<char>(0xF1 - 37 * i));
    // From n = 8 on the expected word stays the same: longer texts must not let later bytes in.
    for (std::size_t n = 0; n <= text.size(); ++n) {
        std::uint64_t expected = 0;
        for (std::size_t i = 0; i < 8 && i < n; ++i)
            expected |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
        EXPECT_EQ(qx_first_word(std::string_view(text.data(), n)), expected) << n;
    }
    for (int at = 0; at < 8; ++at)
        for (int byte = 0; byte < 256; ++byte) {
            // The other bytes are the letters' edges: '@', 'A', 'Z', '[', '`', 'a', 'z', '{'.
            const std::uint64_t edges = 0x7b7a61605b5a4140u;
            // Clears one byte of the edge pattern and puts the tested value there. With at = 0 and
            // byte = 0x41 the lowest byte changes from '@' to 'A' and the other seven stay.
            const std::uint64_t word = (edges & ~(std::uint64_t{0xFF} << (8 * at))) | std::uint64_t(byte)
                                                                                          << (8 * at);
            // Built one character at a time with qx_ascii_lower, so the word version is held to
            // the single character version, and a carry from one byte into its neighbour would
            // show.
            std::uint64_t expected = 0;
            for (int i = 0; i < 8; ++i)
                expected |= std::uint64_t{static_cast<unsigned char>(
                                qx_ascii_lower(static_cast<char>(word >> (8 * i))))}
                            << (8 * i);
            EXPECT_EQ(qx_ascii_lower_word(word), expected) << at << ' ' << byte;
        }
}

// The count is an upper limit, not a promise about the length: with a limit of 10 the comparison
// of "ab" with "ab" still ends at the NUL.
TEST(StringCompare, PartCompareAndPrefix)
{
    EXPECT_EQ(qx_string_part_compare("abcX", "abcY", 3), k_equal);
    EXPECT_EQ(qx_string_part_compare("abcX", "abcY", 4), k_less);
    EXPECT_EQ(qx_string_part_compare("ab", "ab", 10), k_equal);
    // The generic form takes a count of 0 as nothing to compare and answers equal, while
    // qx_string_part_compare refuses it as an invalid argument.
    EXPECT_EQ(qx_string_part_compare_generic("abcX", "abcY", 0), k_equal);
    EXPECT_EQ(qx_string_part_compare_generic("abcX", "abcY", 4), k_less);

    EXPECT_EQ(qx_string_is_prefix("file:///var/log/vpui.log", "file://"), 1);
    EXPECT_EQ(qx_string_is_prefix("file:/", "file://"), 0);
    // An empty prefix counts as no match, so callers cannot use it to mean "accept anything".
    EXPECT_EQ(qx_string_is_prefix("file://", ""), 0);
}

TEST(StringCompare, RefusesNullAndZeroLength)
{
    EXPECT_TRUE(qx_is_code(qx_string_compare(nullptr, "a"), QX_CODE_INVALID_ARGUMENT));
    // The verdict is checked apart from the code, because a code can come with a success too, as
    // k_less does.
    EXPECT_TRUE(qx_failed(qx_string_compare("a", nullptr)));
    EXPECT_TRUE(qx_failed(qx_string_compare_i(nullptr, "a")));
    EXPECT_TRUE(qx_is_code(qx_string_part_compare("a", "a", 0), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_failed(qx_string_part_compare("a", "a", 0)));
    // Two null pointers are not equal here. With just 1 and 0 to answer, a bad argument reads as
    // "not equal".
    EXPECT_EQ(qx_string_equal(nullptr, nullptr), 0);
}

TEST(StringSearch, FindsFirstAndLastOccurrence)
{
    const char* s = "a/b/c";
    EXPECT_EQ(qx_string_find_char(s, '/'), s + 1);
    EXPECT_EQ(qx_string_find_char_generic(s, '/'), s + 1);
    EXPECT_EQ(qx_string_find_last_char_generic(s, '/'), s + 3);
    // Unlike strchr, searching for the NUL finds nothing, so this cannot be used to get the end of
    // a string.
    EXPECT_EQ(qx_string_find_char_generic(s, '\0'), nullptr);
    EXPECT_EQ(qx_string_find_last_char_generic(s, 'x'), nullptr);
    EXPECT_EQ(qx_string_find_substring(s, "b/c"), s + 2);
    EXPECT_EQ(qx_string_find_substring_generic(s, "b/c"), s + 2);
    // The 'c' matches at the very end and the next byte is the terminator; the search has to give
    // up there and not read on.
    EXPECT_EQ(qx_string_find_substring_generic(s, "c/"), nullptr);
    EXPECT_EQ(qx_string_find_substring_generic(s, "a/b/c/"), nullptr);
    // An empty text to find matches at the start, as with strstr, although qx_string_is_prefix
    // answers 0 for an empty prefix.
    EXPECT_EQ(qx_string_find_substring_generic(s, ""), s);
}

TEST(StringCase, LowersAsciiInPlace)
{
    // An array and not a pointer to a literal, since the function writes into its argument. The
    // bytes of É must come through unchanged.
    char s[] = "MiXeD \xC3\x89";
    EXPECT_EQ(qx_string_to_lower(s), s);
    EXPECT_STREQ(s, "mixed \xC3\x89");
    EXPECT_EQ(qx_string_to_lower(nullptr), nullptr);
}

// --- copy and append -------------------------------------------------------------

TEST(StringCopy, BoundedCopyNeverWritesPastSize)
{
    // Both versions must keep the same contract, so one body runs for each.
    for (auto copy : {qx_string_copy, qx_string_copy_generic}) {
        std::vector<qx_char> five(5, '#');
        EXPECT_TRUE(qx_is_code(copy(five.data(), five.size(), "hello"), QX_CODE_BUFFER_TOO_SMALL));
        EXPECT_TRUE(qx_failed(copy(five.data(), five.size(), "hello")));
        // When the text does not fit, the bytes that do are still written and no NUL follows.
        // After this failure the buffer must not be used as a C string, hence the explicit length
        // here.
        EXPECT_EQ(std::string(five.data(), 5), "hello"); // unterminated

        std::vector<qx_char> six(6, '#');
        EXPECT_EQ(copy(six.data(), six.size(), "hello"), qx_success());
        EXPECT_STREQ(six.data(), "hello");

        // A size of 0 is a wrong argument, not a buffer that is too small, so callers see a
        // different code.
        EXPECT_TRUE(qx_is_code(copy(six.data(), 0, "hello"), QX_CODE_INVALID_ARGUMENT));
        EXPECT_TRUE(qx_failed(copy(nullptr, 6, "hello")));
    }
}

// The size is that of the whole destination, not of the room left. "abc", "defg" and the NUL take
// exactly 8 bytes, so one more character is refused.
TEST(StringCopy, AppendCountsTheWholeDestination)
{
    for (auto append : {qx_string_concatenate, qx_string_concatenate_generic}) {
        std::vector<qx_char> buf(8, '#');
        std::strcpy(buf.data(), "abc");
        EXPECT_EQ(append(buf.data(), buf.size(), "defg"), qx_success());
        EXPECT_STREQ(buf.data(), "abcdefg");
        EXPECT_TRUE(qx_is_code(append(buf.data(), buf.size(), "h"), QX_CODE_BUFFER_TOO_SMALL));
        // A destination without a NUL inside its size has no room at all.
        std::vector<qx_char> full(3, 'x');
        EXPECT_TRUE(qx_is_code(append(full.data(), full.size(), ""), QX_CODE_BUFFER_TOO_SMALL));
    }
}

// Returns 1 when the text was cut and 0 when it was whole, and terminates in both cases. Four
// bytes give "hel" from "hello", while "hey" just fits.
TEST(StringCopy, TruncatingCopyAlwaysTerminates)
{
    std::vector<qx_char> four(4, '#');
    EXPECT_EQ(qx_string_copy_truncate(four.data(), four.size(), "hello"), 1);
    EXPECT_STREQ(four.data(), "hel");
    EXPECT_EQ(qx_string_copy_truncate(four.data(), four.size(), "hey"), 0);
    EXPECT_STREQ(four.data(), "hey");
}

// These take no size, so the caller must make sure of the room; the 7 bytes needed here are well
// within 16. Null pointers are still refused, and a refused append leaves the destination as it
// was.
TEST(StringCopy, UnsafeCopyAndAppend)
{
    char buf[16];
    EXPECT_EQ(qx_string_copy_unsafe(buf, "ab"), qx_success());
    EXPECT_EQ(qx_string_concatenate_unsafe(buf, "cd"), qx_success());
    EXPECT_EQ(qx_string_concatenate_unsafe_generic(buf, "ef"), qx_success());
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_TRUE(qx_failed(qx_string_copy_unsafe(nullptr, "ab")));
    EXPECT_TRUE(qx_failed(qx_string_concatenate_unsafe(buf, nullptr)));
    EXPECT_STREQ(buf, "abcdef");
}

// --- allocating ------------------------------------------------------------------

using Owned = qx_memory_ptr<qx_char>;

// The caller owns each string that comes back through out. An Owned takes it before the next call
// overwrites out, or the pointer would be lost.
TEST(StringAlloc, DuplicatesAndJoins)
{
    qx_char* out = nullptr;
    ASSERT_EQ(qx_string_duplicate(&out, "pool"), qx_success());
    Owned a(out);
    EXPECT_STREQ(a.get(), "pool");

    const auto unterminated = bytes({'a', 'b', 'c'});
    // The length limits the read, so the source needs no NUL; the copy gets one of its own.
    ASSERT_EQ(qx_string_duplicate2(&out, unterminated.data(), 2), qx_success());
    Owned b(out);
    EXPECT_STREQ(b.get(), "ab");

    ASSERT_EQ(qx_string_concatenate_duplicate_two("a", "bc", &out), qx_success());
    Owned c(out);
    EXPECT_STREQ(c.get(), "abc");
    ASSERT_EQ(qx_string_concatenate_duplicate_three("a", "", "c", &out), qx_success());
    Owned d(out);
    EXPECT_STREQ(d.get(), "ac");
    ASSERT_EQ(qx_string_concatenate_duplicate_five("1", "2", "3", "4", "5", &out), qx_success());
    Owned e(out);
    EXPECT_STREQ(e.get(), "12345");

    // out still points to the string that e owns. It is cleared so that the check below shows
    // whether the failed call stored anything.
    out = nullptr;
    EXPECT_TRUE(qx_failed(qx_string_concatenate_duplicate_two("a", nullptr, &out)));
    EXPECT_EQ(out, nullptr);
}

// The size has to include the NUL: "abcd" needs 5 bytes and is refused for 4, and a size of 0
// fails even for an empty text.
TEST(StringAscii, BridgeNeedsRoomForTheNul)
{
    char buf[4];
    EXPECT_TRUE(qx_is_code(qx_qxchar_to_ascii("abcd", buf, sizeof buf), QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_TRUE(qx_failed(qx_qxchar_to_ascii("", buf, 0)));
    EXPECT_EQ(qx_qxchar_to_ascii("abc", buf, sizeof buf), qx_success());
    EXPECT_STREQ(buf, "abc");

    char* ascii = nullptr;
    ASSERT_EQ(qx_qxchar_to_ascii_strdup("xyz", &ascii), qx_success());
    // Takes over the string, yet ascii stays usable below because owned lives until the end of the
    // test.
    Owned owned(ascii);
    EXPECT_STREQ(ascii, "xyz");
}

// --- numbers ---------------------------------------------------------------------

TEST(StringNumber, Unsigned16And32)
{
    // value counts just for rows with ok set; the others expect the output to keep what it held
    // before.
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    };
    // The 16-bit parser picks the base from the prefix: "0x1F" is hexadecimal and "010" is octal,
    // giving 8. The whole text must be a number, so even a trailing space is refused.
    const Case ui16[] = {
        {"0x1F", true, 31}, {"010", true, 8}, {"65535", true, 65535}, {"0", true, 0},   {"65536", false, 0},
        {"12a", false, 0},  {"", false, 0},   {"-1", false, 0},       {"1 ", false, 0},
    };
    for (const auto& c : ui16) {
        SCOPED_TRACE(c.text);
        // A start value that must survive a refused text: the output is written on success alone.
        std::uint16_t v = 7;
        const qx_result r = qx_string_to_ui16_a(c.text, &v);
        EXPECT_EQ(qx_succeeded(r), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 7u);
        if (!c.ok) {
            EXPECT_EQ(r, qx_error(QX_CODE_GENERIC));
        }
    }
    // This parser takes decimal digits only, so "0x10" is refused here. The long negative row
    // matters because strtoull accepts a minus sign and wraps: -18446744073709551615 would come
    // out as 1 and pass a plain range check.
    const Case ui32[] = {
        {"0", true, 0},     {"4294967295", true, 4294967295u},
        {"007", true, 7},   {"", false, 0},
        {"abc", false, 0},  {"4294967296", false, 0},
        {"-1", false, 0},   {"-18446744073709551615", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : ui32) {
        SCOPED_TRACE(c.text);
        std::uint32_t v = 7;
        EXPECT_EQ(qx_succeeded(qx_string_to_ui32_a(c.text, &v)), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 7u);
    }
    std::uint32_t v = 0;
    // Null is answered with QX_CODE_UNEXPECTED here, not with the QX_CODE_INVALID_ARGUMENT of the
    // comparisons and the portable parsers.
    EXPECT_TRUE(qx_is_code(qx_string_to_ui32_a(nullptr, &v), QX_CODE_UNEXPECTED));
}

TEST(StringNumber, Signed32AndHex)
{
    std::int32_t s = 0;
    EXPECT_EQ(qx_string_to_si32_a("-2147483648", &s), qx_success());
    EXPECT_EQ(s, INT32_MIN);
    // A 0x prefix is accepted by this parser, unlike by the unsigned 32-bit one.
    EXPECT_EQ(qx_string_to_si32_a("0x7fffffff", &s), qx_success());
    EXPECT_EQ(s, INT32_MAX);
    // One above the largest value. The failure leaves s at the result of the call before.
    EXPECT_TRUE(qx_failed(qx_string_to_si32_a("2147483648", &s)));
    EXPECT_EQ(s, INT32_MAX);

    std::uint32_t h = 0;
    // The hexadecimal parser stops at the first character that is no hex digit and ignores the
    // rest, where the decimal ones refuse such a text.
    EXPECT_EQ(qx_string_hexstr_to_ui32_a("DeadBeef trailing", &h), qx_success());
    EXPECT_EQ(h, 0xDEADBEEFu);
    EXPECT_EQ(qx_string_hexstr_to_ui32_a("0x1f", &h), qx_success());
    EXPECT_EQ(h, 0x1Fu);
    EXPECT_TRUE(qx_failed(qx_string_hexstr_to_ui32_a("xyz", &h)));
    // Nine digits make 2 to the power of 32, one more than fits. The range is checked although
    // trailing text is let through.
    EXPECT_TRUE(qx_failed(qx_string_hexstr_to_ui32_a("100000000", &h)));
}

TEST(StringNumber, Unsigned64CoversTheWholeRange)
{
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t value;
    };
    // The second row is 2 to the power of 63, which a parser going through a signed type would
    // refuse. A minus sign is allowed for zero alone, and a space before it does not hide it.
    const Case cases[] = {
        {"18446744073709551615", true, UINT64_MAX},
        {"9223372036854775808", true, 9223372036854775808ull},
        {"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX},
        {"0", true, 0},
        {"-0", true, 0},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {" -5", false, 0},
        {"12x", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t v = 7;
        EXPECT_EQ(qx_succeeded(qx_string_to_ui64_a(c.text, &v)), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 7u);
    }
    // What the formatter writes reads back.
    for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1} << 63, UINT64_MAX - 1, UINT64_MAX}) {
        // Has to hold the 20 digits of UINT64_MAX and the NUL.
        char text[QX_UI64_TEXT_SIZE];
        ASSERT_EQ(qx_string_from_ui64_a(value, text), qx_success());
        std::uint64_t back = 0;
        ASSERT_EQ(qx_string_to_ui64_a(text, &back), qx_success());
        EXPECT_EQ(back, value);
    }
}

TEST(StringNumber, Signed64)
{
    std::int64_t v = 0;
    // The magnitude of the smallest value is one more than the largest positive value, so it
    // cannot be parsed as a positive number and negated afterwards.
    EXPECT_EQ(qx_string_to_si64_a("-9223372036854775808", &v), qx_success());
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_TRUE(qx_failed(qx_string_to_si64_a("9223372036854775808", &v)));
    EXPECT_EQ(v, INT64_MIN);
}

TEST(StringNumber, PortableDecimalParsers)
{
    std::int64_t s = 5;
    // A minus sign without digits counts as zero here, while an empty text is an invalid argument.
    EXPECT_EQ(qx_string_to_si64_a_generic("-", &s), qx_success());
    EXPECT_EQ(s, 0);
    // Too large a number has its own code, QX_CODE_OVERFLOW, so callers can tell it from malformed
    // text.
    EXPECT_TRUE(qx_is_code(qx_string_to_si64_a_generic("9223372036854775808", &s), QX_CODE_OVERFLOW));
    EXPECT_EQ(qx_string_to_si64_a_generic("9223372036854775807", &s), qx_success());
    EXPECT_EQ(s, INT64_MAX);
    EXPECT_EQ(qx_string_to_si64_a_generic("-9223372036854775808", &s), qx_success());
    EXPECT_EQ(s, INT64_MIN);
    EXPECT_TRUE(qx_is_code(qx_string_to_si64_a_generic("-9223372036854775809", &s), QX_CODE_OVERFLOW));
    EXPECT_TRUE(qx_is_code(qx_string_to_si64_a_generic("", &s), QX_CODE_INVALID_ARGUMENT));
    // A minus sign is accepted in front of the number, not between digits.
    EXPECT_TRUE(qx_is_code(qx_string_to_si64_a_generic("1-2", &s), QX_CODE_INVALID_ARGUMENT));

    using Parser = qx_result (*)(const qx_char*, std::uint64_t*);
    for (Parser parse : {Parser{qx_string_to_ui64_a_generic}, Parser{qx_strtoui64_generic}}) {
        std::uint64_t u = 5;
        EXPECT_EQ(parse("18446744073709551615", &u), qx_success());
        EXPECT_EQ(u, UINT64_MAX);
        u = 5;
        // Overflows while adding the last digit: 1844674407370955161 times ten still fits in 64
        // bits, and adding 6 does not.
        EXPECT_TRUE(qx_is_code(parse("18446744073709551616", &u), QX_CODE_OVERFLOW));
        // Overflows one step earlier: nineteen nines fit, but multiplying them by ten does not.
        // Both steps need their own guard.
        EXPECT_TRUE(qx_is_code(parse("99999999999999999999", &u), QX_CODE_OVERFLOW));
        EXPECT_TRUE(qx_is_code(parse("+1", &u), QX_CODE_INVALID_ARGUMENT));
        EXPECT_TRUE(qx_is_code(parse("", &u), QX_CODE_INVALID_ARGUMENT));
        EXPECT_TRUE(qx_is_code(parse(nullptr, &u), QX_CODE_INVALID_ARGUMENT));
        EXPECT_TRUE(qx_is_code(parse("1", nullptr), QX_CODE_INVALID_ARGUMENT));
        // None of the refused calls above may have touched the output.
        EXPECT_EQ(u, 5u);
    }
}

TEST(StringNumber, FormatsUnsigned64)
{
    // Zero needs a case of its own, because a loop that runs until the value is 0 would write no
    // digit at all.
    for (auto format : {qx_string_from_ui64_a, qx_string_from_ui64_a_generic}) {
        std::vector<qx_char> text(QX_UI64_TEXT_SIZE, '#');
        EXPECT_EQ(format(0, text.data()), qx_success());
        EXPECT_STREQ(text.data(), "0");
        EXPECT_EQ(format(UINT64_MAX, text.data()), qx_success());
        EXPECT_STREQ(text.data(), "18446744073709551615");
        EXPECT_TRUE(qx_is_code(format(1, nullptr), QX_CODE_INVALID_ARGUMENT));
    }
    char text[QX_UI64_TEXT_SIZE];
    EXPECT_TRUE(qx_is_code(qx_string_from_si64_a(-1, text), QX_CODE_NOT_IMPLEMENTED));
}

// --- lengths -----------------------------------------------------------------------

TEST(StringLength, BytesCharactersAndUnits)
{
    // One character of each UTF-8 length, 1, 2, 3 and 4 bytes, which makes 10 bytes and 4
    // characters. The size functions add one for the NUL and the length functions do not.
    const char* s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a é € 😀
    EXPECT_EQ(qx_string_length(s), 10u);
    EXPECT_EQ(qx_string_size(s), 11u);
    EXPECT_EQ(qx_string_length_generic(s), 10u);
    EXPECT_EQ(qx_string_size_generic(s), 11u);
    EXPECT_EQ(qx_string_char_count_utf8(s), 4u);
    EXPECT_EQ(qx_string_bytesize_utf8(s), 11u);
    // The literal is split because 'b' is a hex digit: written together, "\x80b" would be read as
    // one escape.
    EXPECT_EQ(qx_string_char_count_utf8("a\x80"
                                        "b"),
              2u);                                         // a stray byte is not a character
    EXPECT_EQ(qx_string_bytesize_clean_utf8("a\xC3"), 2u); // a cut sequence ends at the NUL

    const qx_utf16 u[] = {0x61, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(qx_GenericLib_utf16z_strlen(u), 3u);
    // Three units of two bytes. The clean size leaves the terminator out, and
    // qx_string_bytesize_utf16 below counts it, giving 8.
    EXPECT_EQ(qx_string_bytesize_clean_utf16(u), 6u);
    EXPECT_EQ(qx_string_bytesize_utf16(u), 8u);
    EXPECT_EQ(qx_string_length(nullptr), 0u);
}

// --- UTF-8 to UTF-16 -----------------------------------------------------------------

struct Utf8Case {
    // Shown when a row fails.
    const char* name;
    std::vector<qx_char> in; // exactly these bytes, no terminator
    std::vector<qx_utf16> out;
};

// Malformed input is dropped without a replacement character and without an error, and decoding
// goes on after it. In C3 41 the lead byte goes but the 'A' stays, since it is no continuation
// byte.
TEST(StringUtf, Utf8ToUtf16Vectors)
{
    // The four-byte row is U+1F600. Less 0x10000 that is 0xF600; its upper ten bits, 0x3D, added
    // to 0xD800 give 0xD83D, and its lower ten, 0x200, added to 0xDC00 give 0xDE00.
    const Utf8Case cases[] = {
        {"ascii", bytes({'A', 'b'}), {0x41, 0x62}},
        {"two bytes", bytes({0xC3, 0xA9}), {0x00E9}},
        {"three bytes", bytes({0xE2, 0x82, 0xAC}), {0x20AC}},
        {"four bytes", bytes({0xF0, 0x9F, 0x98, 0x80}), {0xD83D, 0xDE00}},
        {"largest", bytes({0xF4, 0x8F, 0xBF, 0xBF}), {0xDBFF, 0xDFFF}},
        {"stray continuation", bytes({'a', 0x80, 'b'}), {0x61, 0x62}},
        {"noncharacter dropped", bytes({0xEF, 0xBF, 0xBF, 'x'}), {0x78}},
        {"cut at end", bytes({'a', 0xE2, 0x82}), {0x61}},
        {"lead alone at end", bytes({'a', 0xF0}), {0x61}},
        {"broken by ascii", bytes({0xC3, 'A'}), {0x41}},
        {"overlong", bytes({0xC0, 0x80, 'z'}), {0x7A}},
        {"surrogate encoded", bytes({0xED, 0xA0, 0x80}), {}},
        {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), {}},
        {"five-byte lead", bytes({0xF8, 0x88, 0x80, 0x80, 0x80, 'q'}), {0x71}},
        {"embedded NUL", bytes({'a', 0, 'b'}), {0x61, 0, 0x62}},
        {"invalid byte at end", bytes({'a', 0xFF}), {0x61}},
        {"lone two-byte lead", bytes({0xC3}), {}},
        {"U+FFFE dropped", bytes({0xEF, 0xBF, 0xBE}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Four spare units beyond the expected text, filled with 0xFFFF. No row produces that
        // value, so a unit written too far is seen.
        std::vector<qx_utf16> out(c.out.size() + 4, 0xFFFF);
        EXPECT_EQ(qx_utfconv_utf8_to_utf16(c.in.data(), c.in.size(), out.data(), out.size()), qx_success());
        EXPECT_EQ(std::vector<qx_utf16>(out.begin(), out.begin() + c.out.size()), c.out);
        EXPECT_EQ(out[c.out.size()], 0xFFFF); // nothing more written

        // The count is exactly the room the conversion needs.
        std::size_t units = 99;
        EXPECT_EQ(qx_utfconv_utf8_get_wchar_count(c.in.data(), c.in.size(), &units), qx_success());
        // Counting has to drop the same sequences as converting, or a buffer of the counted size
        // would be too small or partly unset.
        EXPECT_EQ(units, c.out.size());
        // The extra unit is a guard that the conversion is not told about. For rows with no output
        // the capacity is 0, which must still succeed.
        std::vector<qx_utf16> exact(units + 1, 0xFFFF);
        EXPECT_EQ(qx_utfconv_utf8_to_utf16(c.in.data(), c.in.size(), exact.data(), units), qx_success());
        EXPECT_EQ(exact[units], 0xFFFF);
    }
}

// The text needs three units: one for 'a' and two for the surrogate pair. With room for two, the
// conversion stops before the pair, since half of it would be malformed UTF-16.
TEST(StringUtf, Utf8ToUtf16StopsWhenTheDestinationIsFull)
{
    const auto in = bytes({'a', 0xF0, 0x9F, 0x98, 0x80});
    std::vector<qx_utf16> two(2);
    // Only the high half of the pair would fit: neither half is written.
    two[1] = 0x1234;
    EXPECT_TRUE(qx_is_code(qx_utfconv_utf8_to_utf16(in.data(), in.size(), two.data(), two.size()),
                           QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_EQ(two[1], 0x1234);
    std::vector<qx_utf16> one(1);
    EXPECT_TRUE(qx_failed(qx_utfconv_utf8_to_utf16(in.data(), in.size(), one.data(), one.size())));
    EXPECT_TRUE(qx_is_code(qx_utfconv_utf8_to_utf16(nullptr, 1, one.data(), 1), QX_CODE_INVALID_ARGUMENT));
}

TEST(StringUtf, TerminatedUtf8NeverReadsPastItsEnd)
{
    // A lead byte whose sequence is cut by the terminator.
    for (const auto& in : {bytes({'A', 0xC3, 0}), bytes({0xF0, 0x9F, 0}), bytes({0xE2, 0})}) {
        std::size_t size = 0;
        ASSERT_EQ(qx_utfconv_utf8z_get_byte_size(in.data(), &size), qx_success());
        // The size counts the terminator, even when it stands where a continuation byte was
        // expected.
        EXPECT_EQ(size, in.size());

        std::size_t units = 0;
        // The cut sequence adds nothing and the terminator counts as one unit: 'A', 0xC3, NUL
        // needs 2 units, and the other two inputs need 1.
        ASSERT_EQ(qx_utfconv_utf8z_get_wchar_count(in.data(), &units), qx_success());
        std::vector<qx_utf16> out(units, 0xFFFF);
        ASSERT_EQ(qx_utfconv_utf8z_to_utf16(in.data(), out.data(), out.size()), qx_success());
        // A decoder that took the NUL as part of the sequence would lose the terminator and go on
        // reading behind the input.
        EXPECT_EQ(out.back(), 0); // the terminator survives
        EXPECT_EQ(qx_string_char_count_utf8(in.data()), in[0] == 'A' ? 1u : 0u);
    }

    const char* word = "\xC3\xA9t\xC3\xA9";
    std::size_t units = 0;
    ASSERT_EQ(qx_utfconv_utf8z_get_wchar_count(word, &units), qx_success());
    // Five bytes become three units, plus one for the terminator.
    EXPECT_EQ(units, 4u);
    std::vector<qx_utf16> out(units);
    ASSERT_EQ(qx_utfconv_utf8z_to_utf16(word, out.data(), out.size()), qx_success());
    EXPECT_EQ(out, (std::vector<qx_utf16>{0xE9, 0x74, 0xE9, 0}));
}

// --- UTF-16 to UTF-8 -------------------------------------------------------------------

TEST(StringUtf, Utf16ToUtf8Vectors)
{
    struct Case {
        std::vector<qx_utf16> in;
        std::vector<int> out;
    };
    // The rows sit on both sides of each change of length: 0x7F and 0x80, 0x07FF and 0x0800.
    // 0xFFFF is encoded here although the other direction drops it, so it does not survive a round
    // trip.
    const Case cases[] = {
        {{0x41}, {0x41}},
        {{0x7F}, {0x7F}},
        {{0x80}, {0xC2, 0x80}},
        {{0x07FF}, {0xDF, 0xBF}},
        {{0x0800}, {0xE0, 0xA0, 0x80}},
        {{0xFFFF}, {0xEF, 0xBF, 0xBF}},
        {{0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
        {{0xDBFF, 0xDFFF}, {0xF4, 0x8F, 0xBF, 0xBF}},
        {{0x61, 0xE9, 0x20AC}, {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in[0]);
        std::vector<qx_char> out(c.out.size()); // exactly enough
        std::size_t written = 0;
        ASSERT_EQ(qx_utfconv_utf16_to_utf8(c.in.data(), c.in.size(), out.data(), out.size(), &written),
                  qx_success());
        ASSERT_EQ(written, c.out.size());
        // Cast to unsigned before comparing, because bytes from 0x80 up would be negative where
        // qx_char is signed.
        for (std::size_t i = 0; i < written; ++i)
            EXPECT_EQ(static_cast<std::uint8_t>(out[i]), c.out[i]);

        std::size_t needed = 0;
        ASSERT_EQ(qx_utfconv_utf16_get_required_utf8_size(c.in.data(), c.in.size(), &needed), qx_success());
        EXPECT_EQ(needed, c.out.size());
        if (!out.empty()) {
            // One byte less than needed must be refused; for the one-byte rows that means a
            // capacity of 0.
            EXPECT_TRUE(qx_is_code(
                qx_utfconv_utf16_to_utf8(c.in.data(), c.in.size(), out.data(), out.size() - 1, &written),
                QX_CODE_BUFFER_TOO_SMALL));
        }
    }
}

// This direction is strict where the other one drops bad input. Refused are a high half at the
// end, a low half with nothing before it, and a high half followed by an ordinary character.
TEST(StringUtf, LoneSurrogatesAreRefused)
{
    char out[16];
    std::size_t written = 0;
    for (const auto& in : {std::vector<qx_utf16>{0xD83D}, std::vector<qx_utf16>{0xDE00, 0xD83D},
                           std::vector<qx_utf16>{0x41, 0xD83D, 0x41}}) {
        EXPECT_TRUE(qx_is_code(qx_utfconv_utf16_to_utf8(in.data(), in.size(), out, sizeof out, &written),
                               QX_CODE_INVALID_ARGUMENT));
    }
    // The size estimate counts a lone surrogate as 3 bytes.
    const qx_utf16 lone[] = {0xD83D, 0x41};
    std::size_t needed = 0;
    EXPECT_EQ(qx_utfconv_utf16_get_required_utf8_size(lone, 2, &needed), qx_success());
    // Three bytes for the lone half and one for 'A'. Measuring succeeds on text that the
    // conversion then refuses, so a size from here does not mean that the text is valid.
    EXPECT_EQ(needed, 4u);
}

// The text is 10 bytes and its terminator; in UTF-16 it takes 8 units, as the last character needs
// two and the terminator one.
TEST(StringUtf, TerminatedUtf16RoundTrip)
{
    const char* text = "Caf\xC3\xA9 \xF0\x9F\x98\x80";
    std::size_t units = 0;
    ASSERT_EQ(qx_utfconv_utf8z_get_wchar_count(text, &units), qx_success());
    std::vector<qx_utf16> wide(units);
    ASSERT_EQ(qx_utfconv_utf8z_to_utf16(text, wide.data(), wide.size()), qx_success());

    std::size_t size = 0;
    ASSERT_EQ(qx_utfconv_utf16z_get_required_utf8_size(wide.data(), &size), qx_success());
    EXPECT_EQ(size, std::strlen(text) + 1);
    std::vector<qx_char> back(size, '#');
    std::size_t written = 0;
    // With 1 as the second argument the terminator is written and counted, so written equals the
    // measured size.
    ASSERT_EQ(qx_utfconv_utf16z_to_utf8(wide.data(), 1, back.data(), back.size(), &written), qx_success());
    EXPECT_EQ(written, size);
    EXPECT_STREQ(back.data(), text);

    // With 0 the terminator is left out of the count: 10 bytes instead of 11. A caller who wants a
    // C string has to pass 1.
    ASSERT_EQ(qx_utfconv_utf16z_to_utf8(wide.data(), 0, back.data(), back.size(), &written), qx_success());
    EXPECT_EQ(written, size - 1);
}

} // namespace
