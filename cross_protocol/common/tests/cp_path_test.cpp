// Cross-protocol paths: conversions both ways and the split, as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cp/cp_path.h"
#include "qx/qx_memory.h"

namespace {

// Owns a string the functions hand out.
std::optional<std::string> take(qx_char* s)
{
    if (!s)
        return std::nullopt;
    std::string copy(s);
    qx_memory_deallocate(s);
    return copy;
}

// Readable cp paths in the tables: '|' stands for the separator 0x01 and
// '~' for the escape byte 0x03.
std::string cp(std::string s)
{
    for (char& c : s) {
        if (c == '|')
            c = '\x01';
        else if (c == '~')
            c = '\x03';
    }
    return s;
}

struct NativeCase {
    std::string native;
    std::optional<std::string> cp; // nullopt: fails with `code`
    std::uint32_t code;
};

TEST(CpPath, NativeToCp)
{
    const NativeCase cases[] = {
        {"/Users/a/b.txt", cp("Users|a|b.txt"), 0},
        {"a/b", cp("a|b"), 0},
        {"/a/b/", cp("a|b"), 0},
        {"//a//", "a", 0},
        {"a//b", cp("a||b"), 0},                    // runs are not merged
        {std::string("x\x01y/z"), cp("x~|y|z"), 0}, // a separator byte in a name is escaped
        {std::string("x\x03"), cp("x~~"), 0},
        {"/", std::nullopt, QX_CODE_IS_ROOT},
        {"", std::nullopt, QX_CODE_IS_ROOT},
        {"///", std::nullopt, QX_CODE_IS_ROOT},
        {"a/../b", std::nullopt, QX_CODE_INVALID_ARGUMENT}, // never leads out of a member
        {"..", std::nullopt, QX_CODE_INVALID_ARGUMENT},
        {"/a/..", std::nullopt, QX_CODE_INVALID_ARGUMENT},
        {"a/./b", cp("a|.|b"), 0},
        {"a/..b/c..", cp("a|..b|c.."), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.native);
        qx_char* out = nullptr;
        qx_result r = qx_cp_native_to_cp_path(c.native.c_str(), &out);
        if (c.cp) {
            ASSERT_TRUE(qx_succeeded(r));
            EXPECT_EQ(take(out), c.cp);
        } else {
            EXPECT_TRUE(qx_failed(r));
            EXPECT_TRUE(qx_is_code(r, c.code)) << std::hex << r;
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST(CpPath, NativeToCpWithLengthStopsAtLengthAndAtNul)
{
    qx_char* out = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_native_to_cp_path_with_len("/a/bc/d", 4, &out)));
    EXPECT_EQ(take(out), cp("a|b"));
    const char embedded[] = {'a', '/', 'b', '\0', 'c', 'd'};
    ASSERT_TRUE(qx_succeeded(qx_cp_native_to_cp_path_with_len(embedded, sizeof embedded, &out)));
    EXPECT_EQ(take(out), cp("a|b"));
    EXPECT_TRUE(qx_is_code(qx_cp_native_to_cp_path_with_len("/abc", 1, &out), QX_CODE_IS_ROOT));
}

struct CpCase {
    std::string cp;
    std::optional<std::string> native; // nullopt: fails with QX_CODE_INVALID_ARGUMENT
};

TEST(CpPath, CpToNative)
{
    const CpCase cases[] = {
        {cp("Users|a|b.txt"), "Users/a/b.txt"},
        {cp("a||b"), "a//b"},
        {cp("|a"), "/a"},
        {cp("x~|y|z"), std::string("x\x01y/z")},
        {cp("x~~"), std::string("x\x03")},
        {cp("ab~"), std::nullopt}, // a lone escape at the very end escapes nothing
        {cp("ab~~~"), std::nullopt},
        {cp("..|..|etc|passwd~"), std::nullopt}, // ".." however the path ends
        {cp("a|..~"), std::nullopt},
        {cp("..~~"), std::string("..\x03")}, // a name, kept byte for byte
        {"", ""},
        {cp("a~x"), std::nullopt}, // invalid escape
        {"a/b", std::nullopt},     // a "/" inside a name would become a native separator
        {cp("a~/b"), std::nullopt},
        {cp("a|..|b"), std::nullopt}, // never leads out of a member
        {"..", std::nullopt},
        {cp("a|~|.."), std::string("a/\x01..")}, // "\x01.." is a name, not ".."
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cp);
        qx_char* out = nullptr;
        qx_result r = qx_cp_cp_to_native_path(c.cp.c_str(), &out);
        if (c.native) {
            ASSERT_TRUE(qx_succeeded(r)) << std::hex << r;
            EXPECT_EQ(take(out), c.native);
        } else {
            EXPECT_TRUE(qx_is_code(r, QX_CODE_INVALID_ARGUMENT)) << std::hex << r;
        }
    }
}

TEST(CpPath, CpToNativeExReservesRoomAroundTheText)
{
    const std::string path = cp("ab|c");
    qx_char* block = nullptr;
    qx_char* start = nullptr;
    qx_char* end = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_cp_to_native_path_ex(path.c_str(), 3, 2, &block, &start, &end)));
    EXPECT_EQ(start, block + 3);
    EXPECT_EQ(std::string(start, end), "ab/c");
    block[0] = block[1] = block[2] = 'x'; // the room is the caller's to write
    end[0] = end[1] = 'y';
    qx_memory_deallocate(block);

    // Misuse is refused with QX_CODE_INVALID_ARGUMENT.
    EXPECT_TRUE(qx_is_code(qx_cp_cp_to_native_path_ex(nullptr, 0, 1, nullptr, &start, &end),
                           QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_cp_cp_to_native_path_ex(path.c_str(), 0, 0, nullptr, &start, &end),
                           QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_cp_cp_to_native_path_ex(path.c_str(), 0, 1, nullptr, nullptr, &end),
                           QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_cp_cp_to_native_path_ex(path.c_str(), 0, 1, nullptr, &start, nullptr),
                           QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_cp_cp_to_native_path_ex(path.c_str(), 4, 1, nullptr, &start, &end),
                           QX_CODE_INVALID_ARGUMENT));
}

TEST(CpPath, RoundTripKeepsEveryByteOfAName)
{
    std::string native = "dir/";
    for (int b = 1; b < 256; ++b)
        if (b != '/')
            native.push_back(static_cast<char>(b));
    qx_char* cp_path = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_native_to_cp_path(native.c_str(), &cp_path)));
    qx_char* back = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_cp_to_native_path(cp_path, &back)));
    EXPECT_EQ(take(back), native);

    qx_char* name = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_get_parent_path_and_name_from_cp_path(cp_path, nullptr, &name)));
    EXPECT_EQ(take(name), native.substr(4)); // the split does not cut at the escaped separator
    qx_memory_deallocate(cp_path);
}

struct SplitCase {
    std::string cp;
    std::optional<std::string> parent;
    std::optional<std::string> name;
};

TEST(CpPath, Split)
{
    const SplitCase cases[] = {
        {"a", std::nullopt, "a"},
        {cp("a|b"), cp("a|"), "b"},
        {cp("a|b|"), cp("a|"), "b"}, // trailing separators are not part of the name
        {cp("a|b||"), cp("a|"), "b"},
        {cp("|"), cp("|"), std::nullopt},
        {cp("|a"), cp("|"), "a"},
        {cp("||a"), cp("||"), "a"}, // the last separator of a run counts
        {cp("a||b|c"), cp("a||b|"), "c"},
        {cp("a~|b"), std::nullopt,
         std::string("a\x01"
                     "b")}, // escaped separator stays in the name
        {cp("d|a~~|b"), cp("d|a~~|"), "b"},
        {cp("d|x~|"), cp("d|"), std::string("x\x01")},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cp);
        qx_char* parent = reinterpret_cast<qx_char*>(1);
        qx_char* name = reinterpret_cast<qx_char*>(1);
        ASSERT_TRUE(qx_succeeded(qx_cp_get_parent_path_and_name_from_cp_path(c.cp.c_str(), &parent, &name)));
        EXPECT_EQ(take(parent), c.parent);
        EXPECT_EQ(take(name), c.name);
    }
}

TEST(CpPath, SplitRefusesBadInput)
{
    qx_char* parent = nullptr;
    qx_char* name = nullptr;
    const std::string bad[] = {cp("~x"), cp("a|~"), cp("a|..|b"), cp(".."), cp("a|.."), "a/b"};
    for (const auto& path : bad) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(qx_is_code(qx_cp_get_parent_path_and_name_from_cp_path(path.c_str(), &parent, &name),
                               QX_CODE_INVALID_ARGUMENT));
        EXPECT_EQ(parent, nullptr);
        EXPECT_EQ(name, nullptr);
    }
    EXPECT_TRUE(qx_is_code(qx_cp_get_parent_path_and_name_from_cp_path(nullptr, &parent, &name),
                           QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_cp_get_parent_path_and_name_from_cp_path("a", nullptr, nullptr),
                           QX_CODE_INVALID_ARGUMENT));

    // Either output alone is fine.
    ASSERT_TRUE(
        qx_succeeded(qx_cp_get_parent_path_and_name_from_cp_path(cp("a|b").c_str(), &parent, nullptr)));
    EXPECT_EQ(take(parent), cp("a|"));
}

} // namespace
