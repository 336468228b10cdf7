/*
 * Checks that file names held as raw bytes survive the trip to wxString and back, valid UTF-8 or
 * not. A byte that cannot be decoded is expected as one low surrogate, 0xDC00 plus its value, so
 * 0x80 becomes 0xDC80. The table pins exact texts, the pair loop checks the round trip alone, and
 * the last two tests cover stray surrogates and the one-way display form.
 */
#include <gtest/gtest.h>

#include <string>

#include "vplib/vp_path_bytes.h"

namespace {

using namespace std::string_literals;

struct BytesCase {
    const char* what;
    std::string bytes;
    bool valid_utf8;
    std::wstring text; // the wxString form
};

std::string Name255()
{
    // ASCII, a valid two-byte character, a lone continuation byte and a cut
    // three-byte sequence, repeated to the longest name Linux allows.
    std::string name;
    // Whole rounds overshoot: 43 rounds of 6 bytes give 258, and the cut to 255 drops the last
    // three.
    while (name.size() < 255)
        name += "a\xC3\xA9\x80\xE2\x82"s;
    name.resize(255);
    return name;
}

std::wstring Name255Text()
{
    std::wstring text;
    std::size_t bytes = 0;
    while (bytes < 255) {
        text += L"a\u00E9\xDC80\xDCE2\xDC82";
        bytes += 6;
    }
    // 255 = 42 * 6 + 3: the last round keeps "a" and "é".
    text.resize(text.size() - 3);
    return text;
}

// A malformed sequence is escaped byte by byte. ED B2 80 shows why: decoded loosely it would give
// U+DC80, the escape of a lone 0x80, and two names would share one text.
const BytesCase kCases[] = {
    {"ascii", "plain name.txt", true, L"plain name.txt"},
    {"empty", "", true, L""},
    {"multi-byte", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
     L"\u00E9t\u00E9 \u20AC \U0001F600"},
    {"lone 0x80", "a\x80z", false, L"a\xDC80z"},
    {"0xFF", "\xFF", false, L"\xDCFF"},
    {"cut sequence", "x\xE2\x82", false, L"x\xDCE2\xDC82"},
    {"cut before ascii", "\xE2\x82y", false, L"\xDCE2\xDC82y"},
    {"overlong slash", "\xC0\xAF", false, L"\xDCC0\xDCAF"},
    {"overlong three bytes", "\xE0\x80\xAF", false, L"\xDCE0\xDC80\xDCAF"},
    {"surrogate in three bytes", "\xED\xB2\x80", false, L"\xDCED\xDCB2\xDC80"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, L"\xDCF4\xDC90\xDC80\xDC80"},
    {"control characters", "a\nb\tc\x1B", true, L"a\nb\tc\x1B"},
    {"255 bytes mixed", Name255(), false, Name255Text()},
};

TEST(PathBytes, EveryByteStringRoundTripsThroughItsTextForm)
{
    for (const BytesCase& c : kCases) {
        SCOPED_TRACE(c.what);
        const wxString text = VP::PathFromBytes(c.bytes);
        EXPECT_EQ(text.ToStdWstring(), c.text);
        EXPECT_EQ(VP::BytesFromPath(text), c.bytes);
        EXPECT_EQ(VP::BytesAreValidUtf8(c.bytes), c.valid_utf8);
        if (c.valid_utf8) {
            EXPECT_EQ(text, wxString::FromUTF8(c.bytes.data(), c.bytes.size()));
        }
    }
}

TEST(PathBytes, EverySingleByteAndPairRoundTrips)
{
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The brace list makes a two-byte string even when a byte is 0, where a C string would
            // end.
            const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(VP::BytesFromPath(VP::PathFromBytes(bytes)), bytes) << a << " " << b;
        }
    }
}

// 0xDC7F lies just below 0xDC80, the first escape, and so tests the lower edge of the range.
TEST(PathBytes, SurrogatesOutsideTheEscapesBecomeReplacementCharacters)
{
    // They come from no name; encoding them would make bytes that read back
    // as three escapes, another name.
    EXPECT_EQ(VP::BytesFromPath(wxString(L"x\xD800\xDC7F")), "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(PathBytes, DisplayFormReplacesBadBytesAndEscapesControls)
{
    // U+00A0 comes right after the C1 controls and stays as it is; a cut sequence gives one
    // replacement character per byte.
    const struct {
        std::string bytes;
        std::string display;
    } cases[] = {
        {"plain/\xC3\xA9.txt", "plain/\xC3\xA9.txt"},
        {"a\x80z\xFF", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
        {"line\nforged: E entry", "line\\nforged: E entry"},
        {"tab\tcr\rdel\x7F esc\x1B", "tab\\tcr\\x0Ddel\\x7F esc\\x1B"},
        {"c1 \xC2\x85 \xC2\x9F nbsp \xC2\xA0", "c1 \\u0085 \\u009F nbsp \xC2\xA0"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VP::DisplayTextOfBytes(c.bytes), c.display);
        EXPECT_EQ(VP::DisplayFormOfPath(VP::PathFromBytes(c.bytes)), wxString::FromUTF8(c.display));
        EXPECT_EQ(VP::DisplayFormOfBytes(c.bytes), wxString::FromUTF8(c.display));
    }
}

} // namespace
