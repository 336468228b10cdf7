/*
 * Checks that 16-byte GUIDs turn into four text forms and back, and that the reserved values,
 * copying and generation behave. Fixed strings pin the exact text of each form, while generated
 * GUIDs go through every writer and its matching parser. Refused texts run from one table against
 * a GUID preloaded with a pattern, which shows whether a failing parser wrote to it. Comparisons
 * of whole GUIDs go through qx_guid_equal, so most of the tests depend on it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qx/qx_guid.h"

namespace {

// Each byte holds its own index, so a swapped or dropped byte shows in the expected text.
QXGUID sequence_guid()
{
    QXGUID g;
    for (int i = 0; i < 16; ++i)
        g.bytes[i] = static_cast<std::uint8_t>(i);
    return g;
}

QXGUID filled(std::uint8_t b)
{
    QXGUID g;
    std::memset(g.bytes, b, sizeof g.bytes);
    return g;
}

bool same(const QXGUID& a, const QXGUID& b)
{
    return qx_guid_equal(&a, &b) == 1;
}

TEST(GuidText, FourFormsOfOneGuid)
{
    const QXGUID g = sequence_guid();
    char simple[QX_GUID_SIMPLE_SIZE], windows[QX_GUID_WINDOWS_SIZE], native[QX_GUID_WINDOWS_NATIVE_SIZE],
        shortest[QX_GUID_SIMPLE_SIZE];
    EXPECT_STREQ(qx_guid_to_string_simple(&g, simple), "000102030405060708090A0B0C0D0E0F");
    // This form has three dashes between groups of 8 digits, 37 characters in all; the native one
    // below has four dashes and lower case digits, 38 characters.
    EXPECT_STREQ(qx_guid_to_string_windows(&g, windows), "{00010203-04050607-08090A0B-0C0D0E0F}");
    EXPECT_STREQ(qx_guid_to_string_windows_native(&g, native), "{00010203-0405-0607-0809-0a0b0c0d0e0f}");
    ASSERT_FALSE(qx_failed(qx_guid_to_string_shortest(&g, shortest, sizeof shortest)));
    EXPECT_STREQ(shortest, "000102030405060708090A0B0C0D0E0F");
    // The size constants include the terminator, hence the - 1.
    EXPECT_EQ(std::strlen(windows), QX_GUID_WINDOWS_SIZE - 1);
    EXPECT_EQ(std::strlen(native), QX_GUID_WINDOWS_NATIVE_SIZE - 1);
}

TEST(GuidText, EveryFormParsesBackToTheSameGuid)
{
    for (int round = 0; round < 20; ++round) {
        QXGUID g;
        qx_guid_generate(&g);
        g.bytes[15] |= 1; // so that the shortest form keeps all 16 bytes
        // The native form is the longest of the four, so one buffer of its size serves them all.
        char text[QX_GUID_WINDOWS_NATIVE_SIZE];
        QXGUID back;

        qx_guid_to_string_simple(&g, text);
        ASSERT_FALSE(qx_failed(qx_guid_from_string_simple(text, &back)));
        EXPECT_TRUE(same(g, back)) << text;
        qx_guid_to_string_windows(&g, text);
        ASSERT_FALSE(qx_failed(qx_guid_from_string_windows(text, &back)));
        EXPECT_TRUE(same(g, back)) << text;
        qx_guid_to_string_windows_native(&g, text);
        ASSERT_FALSE(qx_failed(qx_guid_from_string_windows_native(text, &back)));
        EXPECT_TRUE(same(g, back)) << text;
        ASSERT_FALSE(qx_failed(qx_guid_to_string_shortest(&g, text, sizeof text)));
        ASSERT_FALSE(qx_failed(qx_guid_from_string_shortest(text, &back)));
        EXPECT_TRUE(same(g, back)) << text;
    }
}

// Lets one table of cases choose the function under test.
enum class Parser { Simple, Windows, Native, Shortest };

qx_result parse(Parser p, const char* text, QXGUID* g)
{
    switch (p) {
    case Parser::Simple:
        return qx_guid_from_string_simple(text, g);
    case Parser::Windows:
        return qx_guid_from_string_windows(text, g);
    case Parser::Native:
        return qx_guid_from_string_windows_native(text, g);
    case Parser::Shortest:
        return qx_guid_from_string_shortest(text, g);
    }
    return qx_error(QX_CODE_UNEXPECTED);
}

TEST(GuidText, ParsersRefuseBadTextAndLeaveTheGuidAlone)
{
    struct Case {
        Parser parser;
        const char* text;
        // Code expected in the failing result. The three fixed-length forms give 0 for a wrong
        // length and QX_CODE_INVALID_ARGUMENT for a bad character at the right length; the
        // shortest form gives the latter for all its cases.
        std::uint32_t code;
    };
    const Case cases[] = {
        {Parser::Simple, "000102030405060708090A0B0C0D0E0", 0},   // 31 characters
        {Parser::Simple, "000102030405060708090A0B0C0D0E0F0", 0}, // 33 characters
        {Parser::Simple, "000102030405060708090A0B0C0D0E0G", QX_CODE_INVALID_ARGUMENT},
        {Parser::Windows, "{00010203-04050607-08090A0B-0C0D0E0}", 0},
        {Parser::Windows, "{00010203-04050607-08090A0B-0C0D0E0X}", QX_CODE_INVALID_ARGUMENT},
        {Parser::Windows, "{00010203004050607008090A0B00C0D0E0F}", QX_CODE_INVALID_ARGUMENT}, // 35 digits
        {Parser::Native, "{00010203-0405-0607-0809-0a0b0c0d0e0}", 0},
        {Parser::Native, "{00010203-0405-0607-0809-0a0b0c0d0e0 }", QX_CODE_INVALID_ARGUMENT},
        {Parser::Shortest, "00A", QX_CODE_INVALID_ARGUMENT},
        {Parser::Shortest, "", QX_CODE_INVALID_ARGUMENT},
        {Parser::Shortest, "00ab0000", QX_CODE_INVALID_ARGUMENT},                           // upper case only
        {Parser::Shortest, "000102030405060708090A0B0C0D0E0F00", QX_CODE_INVALID_ARGUMENT}, // 34 characters
    };
    for (const Case& c : cases) {
        // A parser that cleared or partly filled the GUID before refusing would disturb this
        // pattern.
        QXGUID g = filled(0x5A);
        const qx_result r = parse(c.parser, c.text, &g);
        EXPECT_TRUE(qx_failed(r)) << c.text;
        EXPECT_TRUE(qx_is_code(r, c.code)) << c.text << " gave " << std::hex << r;
        EXPECT_TRUE(same(g, filled(0x5A))) << c.text;
    }
}

TEST(GuidText, LowerCaseSimpleAndFewerBracketedDigits)
{
    QXGUID g = filled(0x77);
    ASSERT_FALSE(qx_failed(qx_guid_from_string("000102030405060708090a0b0c0d0e0f", &g)));
    EXPECT_TRUE(same(g, sequence_guid()));

    // Brackets and dashes are skipped wherever they stand; missing digits leave zeroes.
    const std::string sparse = "{AB" + std::string(33, '-') + "}";
    // 1 + 2 + 33 + 1 = 37 characters, the length of a full windows text, so the text passes the
    // length check with a single pair of digits.
    ASSERT_FALSE(qx_failed(qx_guid_from_string_windows(sparse.c_str(), &g)));
    QXGUID expected = filled(0);
    expected.bytes[0] = 0xAB;
    EXPECT_TRUE(same(g, expected));
}

// Trailing zero bytes are cut, but not below four bytes, so 00 AB is followed by two zero bytes in
// the text.
TEST(GuidText, ShortestFormKeepsAtLeastFourBytes)
{
    QXGUID g = filled(0);
    g.bytes[1] = 0xAB;
    char text[QX_GUID_SIMPLE_SIZE];
    ASSERT_FALSE(qx_failed(qx_guid_to_string_shortest(&g, text, sizeof text)));
    EXPECT_STREQ(text, "00AB0000");

    // Byte 5 is now the last one set: six bytes are written, and the zeros in between stay.
    g.bytes[5] = 0x01;
    ASSERT_FALSE(qx_failed(qx_guid_to_string_shortest(&g, text, sizeof text)));
    EXPECT_STREQ(text, "00AB00000001");

    // The 12 digits would fit, but the terminator needs a 13th character.
    char small[12];
    EXPECT_TRUE(qx_is_code(qx_guid_to_string_shortest(&g, small, sizeof small), QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_TRUE(qx_failed(qx_guid_to_string_shortest(&g, small, sizeof small)));

    // A GUID of zeros has no shortest form; it is refused and not written as four zero bytes.
    const QXGUID null_guid = filled(0);
    const qx_result r = qx_guid_to_string_shortest(&null_guid, text, sizeof text);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_INVALID_ARGUMENT));

    // Parsing fills from byte 0 and clears the rest.
    QXGUID parsed = filled(0xEE);
    // The parser takes fewer digits than the writer's minimum of eight.
    ASSERT_FALSE(qx_failed(qx_guid_from_string_shortest("00AB", &parsed)));
    QXGUID expected = filled(0);
    expected.bytes[1] = 0xAB;
    EXPECT_TRUE(same(parsed, expected));
}

TEST(GuidValues, ReservedValuesCopyAndGenerate)
{
    QXGUID g;
    qx_guid_set_null(&g);
    EXPECT_EQ(qx_guid_is_null(&g), 1);
    EXPECT_EQ(qx_guid_is_anonymous(&g), 0);
    qx_guid_set_anonymous(&g);
    EXPECT_EQ(qx_guid_is_anonymous(&g), 1);
    EXPECT_EQ(qx_guid_is_null(&g), 0);
    // One differing byte must be enough to lose the anonymous state.
    g.bytes[7] = 0;
    EXPECT_EQ(qx_guid_is_anonymous(&g), 0);

    QXGUID a, b;
    ASSERT_FALSE(qx_failed(qx_guid_generate(&a)));
    ASSERT_FALSE(qx_failed(qx_guid_generate(&b)));
    EXPECT_EQ(qx_guid_is_null(&a), 0);
    EXPECT_EQ(qx_guid_equal(&a, &b), 0);
    qx_guid_copy(&b, &a);
    EXPECT_EQ(qx_guid_equal(&a, &b), 1);
    // A null target is expected to succeed, not to be reported as an error.
    EXPECT_FALSE(qx_failed(qx_guid_generate(nullptr)));
}

} // namespace
