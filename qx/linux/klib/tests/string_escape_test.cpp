// Escaping and unescaping of cross-protocol paths and names.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "qx/qx_memory.h"
#include "qx/qx_string_escape.h"

namespace {

// Checks escaping and unescaping against tables of exact results, then refused arguments, spare
// room around the text and random round trips. The tables share one case type, whose length
// matters only to the escape direction. Results come back in library memory, so the tests copy
// them into a std::string and free them at once. Control characters 1 and 3 serve as replacement
// and escape, with '/' as the character to swap.
struct EscapeCase {
    std::string text;
    std::size_t length;
    char find, replace, escape;
    std::string expected;
};

// Takes over the string: the pointer is dead after the call.
std::string take(qx_char* s)
{
    std::string out(s);
    qx_memory_deallocate(s);
    return out;
}

TEST(StringEscapeTest, EscapeTable)
{
    const std::size_t all = static_cast<std::size_t>(-1);
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x01b"
    // would be the single character 0x1b.
    const std::vector<EscapeCase> cases = {
        // One name as a path component.
        {"a\x01"
         "b",
         all, '\x01', '\x01', '\x03',
         "a\x03\x01"
         "b"},
        // A native path as a cross-protocol path.
        {"/x/y", all, '/', '\x01', '\x03', "\x01x\x01y"},
        // The escape character and the replace character get an escape.
        {"a\x03"
         "b\x01",
         all, '/', '\x01', '\x03',
         "a\x03\x03"
         "b\x03\x01"},
        {"", all, '/', '\x01', '\x03', ""},
        // The length stops the input before the NUL.
        {"/x/y", 2, '/', '\x01', '\x03', "\x01x"},
    };
    for (const EscapeCase& c : cases) {
        qx_char* out = nullptr;
        ASSERT_FALSE(qx_failed(
            qx_string_replace_escape_with_len(c.text.c_str(), c.length, c.find, c.replace, c.escape, &out)));
        EXPECT_EQ(take(out), c.expected) << "input " << c.text;
    }
}

// Mirrors the escape table with find and replace exchanged, as undoing an escape requires.
TEST(StringEscapeTest, UnescapeTable)
{
    const std::vector<EscapeCase> cases = {
        {"a\x03\x01"
         "b",
         0, '\x01', '/', '\x03',
         "a\x01"
         "b"},
        {"\x01x\x01y", 0, '\x01', '/', '\x03', "/x/y"},
        {"a\x03\x03"
         "b",
         0, '\x01', '/', '\x03',
         "a\x03"
         "b"},
        {"", 0, '\x01', '/', '\x03', ""},
    };
    // Comparing whole strings also checks the terminator that the short form adds.
    for (const EscapeCase& c : cases) {
        qx_char* out = nullptr;
        ASSERT_FALSE(
            qx_failed(qx_string_replace_unescape(c.text.c_str(), c.find, c.replace, c.escape, &out)));
        EXPECT_EQ(take(out), c.expected);
    }
}

TEST(StringEscapeTest, BadInputIsRefusedWithCode12)
{
    qx_char* out = nullptr;
    qx_char* start = nullptr;
    qx_char* end = nullptr;
    EXPECT_TRUE(qx_is_code(qx_string_replace_escape(nullptr, '/', 1, 3, &out), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_string_replace_escape("a", '/', 1, 3, nullptr), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_string_replace_unescape(nullptr, 1, '/', 3, &out), QX_CODE_INVALID_ARGUMENT));
    // A trailing escape has nothing to escape.
    EXPECT_TRUE(qx_is_code(qx_string_replace_unescape("ab\x03", 1, '/', 3, &out), QX_CODE_INVALID_ARGUMENT));
    // Asks for 4 bytes in front without a place for the block's address. The caller could not free
    // the block from the text pointer alone, so this is refused.
    EXPECT_TRUE(qx_is_code(qx_string_replace_unescape_ex("a", 1, '/', 3, 4, 0, nullptr, &start, &end),
                           QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_string_replace_unescape_ex("a", 1, '/', 3, 0, 0, nullptr, nullptr, &end),
                           QX_CODE_INVALID_ARGUMENT));
    // Rooms whose sum wraps around to a few bytes would place the text far
    // outside the block.
    qx_char* block = nullptr;
    // Half the range, so two of them add up to 0 and the total would wrap to just the 5 bytes of
    // "abcde". The first room passes its check, and the second fails because it is larger than
    // what remains.
    const std::size_t half = SIZE_MAX / 2 + 1;
    EXPECT_TRUE(
        qx_is_code(qx_string_replace_unescape_ex("abcde", 1, '/', 3, half, half, &block, &start, &end),
                   QX_CODE_INVALID_ARGUMENT));
    // Here the first room alone is too large, as one character leaves only SIZE_MAX - 1.
    EXPECT_TRUE(qx_is_code(qx_string_replace_unescape_ex("a", 1, '/', 3, SIZE_MAX, 1, &block, &start, &end),
                           QX_CODE_INVALID_ARGUMENT));
    // Refused calls leave the output pointers untouched.
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(out, nullptr);
}

// The five input characters unescape to four, so the block holds 5 + 4 + 3 = 12 bytes. The escaped
// 1 stays a 1 while the bare one turns into '/'.
TEST(StringEscapeTest, UnescapeExLeavesRoomAroundTheText)
{
    qx_char* block = nullptr;
    qx_char* start = nullptr;
    qx_char* end = nullptr;
    ASSERT_FALSE(qx_failed(
        qx_string_replace_unescape_ex("\x01p\x03\x01q", '\x01', '/', '\x03', 5, 3, &block, &start, &end)));
    EXPECT_EQ(start, block + 5);
    EXPECT_EQ(std::string(start, end), "/p\x01q");
    // The room behind is usable (ASan would flag a short block).
    end[0] = end[1] = end[2] = 'z';
    // The block is freed, not start, which points 5 bytes into it.
    qx_memory_deallocate(block);
}

TEST(StringEscapeTest, PathsSurviveARoundTrip)
{
    // A fixed seed repeats the same paths on every run, so a failure can be reproduced.
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::string path;
        // Lengths run from 0 to 19, so empty paths can come up too.
        const int n = static_cast<int>(random() % 20);
        for (int i = 0; i < n; ++i) {
            // Holds the three special characters and two plain ones, which makes neighbouring
            // specials frequent. It is a list and not a string literal, so sizeof is 5 and no NUL
            // can be picked.
            const char pool[] = {'/', '\x01', '\x03', 'a', 'b'};
            path += pool[random() % sizeof pool];
        }
        qx_char* escaped = nullptr;
        ASSERT_FALSE(qx_failed(qx_string_replace_escape(path.c_str(), '/', '\x01', '\x03', &escaped)));
        qx_char* back = nullptr;
        // Exchanges find and replace but keeps the same escape character; otherwise the text would
        // not come back.
        ASSERT_FALSE(qx_failed(qx_string_replace_unescape(escaped, '\x01', '/', '\x03', &back)));
        qx_memory_deallocate(escaped);
        EXPECT_EQ(take(back), path);
    }
}

} // namespace
