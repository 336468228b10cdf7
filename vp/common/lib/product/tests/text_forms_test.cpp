/*
 * Checks the conversions between values and their text forms: sizes, dates, GUIDs, colours, file
 * type lists and plain strings. Most tests run a table of inputs through one function and cover
 * refused input next to accepted input, including what a refusal leaves in the output. The date
 * tests share a fixture that fixes the time zone, since their texts are in local time. Texts are
 * compared as UTF-8 bytes through u8.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "qx/qx_memory.h"
#include "vplib/vp_strings.h"
#include "vplib/vp_text_forms.h"

namespace {

std::string u8(const wxString& s)
{
    return s.utf8_string();
}

TEST(Sizes, ThreeMetricsWithTheirOwnRounding)
{
    struct Case {
        std::uint64_t bytes;
        int metric;
        const char* text;
    } cases[] = {
        {0, 0, "0.00 B"},           {999, 0, "999 B"},           {1000, 0, "1.00 KB"},
        {999999, 0, "999 KB"},      {1000000, 0, "1.00 MB"},     {1995000, 0, "1.99 MB"},
        {1235000, 0, "1.24 MB"},    {15550000, 0, "15.6 MB"},    {15950000, 0, "15.9 MB"},
        {150500000, 0, "151 MB"},   {1536, 1, "1.50 KiB"},       {1023, 1, "1023 B"},
        {10240, 1, "10.0 KiB"},     {1048576, 2, "1.00 MB"},     {1536, 2, "1.50 KB"},
        {UINT64_MAX, 0, "18.4 EB"}, {UINT64_MAX, 1, "15.9 EiB"}, {5, 3, "NOP"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(u8(VP::GetSpecConformantHumanReadableSize(c.bytes, c.metric)), c.text)
            << c.bytes << "/" << c.metric;
    // Without a metric the decimal one applies.
    EXPECT_EQ(u8(VP::GetSpecConformantHumanReadableSize(2500)), "2.50 KB");
}

// Runs each date test in a fixed zone and puts the caller's TZ back afterwards, so the expected
// tick counts do not depend on the machine's setting.
class Dates : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The value is copied because setenv may invalidate the pointer from getenv. had_ tells an
        // unset variable from one set to an empty string.
        if (const char* tz = getenv("TZ"))
            saved_ = tz, had_ = true;
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library take up the changed variable; the same is needed after restoring it.
        tzset();
    }
    void TearDown() override
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(Dates, LocalTimeTextRoundTrips)
{
    wxDateTime date;
    ASSERT_TRUE(VP::Convert_wxString_To_wxDateTime("2024-07-01 13:05:09", date));
    // Berlin is two hours ahead of UTC in summer.
    EXPECT_EQ(date.GetTicks(), 1719831909); // 11:05:09 UTC
    wxString text;
    EXPECT_TRUE(VP::Convert_wxDateTime_To_wxString(date, text));
    EXPECT_EQ(u8(text), "2024-07-01 13:05:09");

    // Accepts the leap day, and also leaves date valid, so the invalid result further down must
    // come from the zero text.
    ASSERT_TRUE(VP::Convert_wxString_To_wxDateTime("2024-02-29 00:00:00", date));
    // An invalid date is no error: it is written as all zeros, and that text reads back as an
    // invalid date.
    EXPECT_TRUE(VP::Convert_wxDateTime_To_wxString(wxInvalidDateTime, text));
    EXPECT_EQ(u8(text), "0000-00-00 00:00:00");
    ASSERT_TRUE(VP::Convert_wxString_To_wxDateTime("0000-00-00 00:00:00", date));
    EXPECT_FALSE(date.IsValid());
}

// Each text has a single kind of fault: a day, month or time out of range, a wrong separator, a
// wrong length, or a character that is not a digit. "+1" is there because common number parsers
// accept a sign.
TEST_F(Dates, MalformedTextsAreRefusedAndLeaveTheOutput)
{
    const char* refused[] = {"2024-02-30 10:00:00",
                             "2023-02-29 10:00:00",
                             "2024-13-01 10:00:00",
                             "2024-00-01 10:00:00",
                             "2024-01-00 10:00:00",
                             "2024-01-01 24:00:00",
                             "2024-01-01 10:60:00",
                             "2024-01-01 10:00:60",
                             "2024-01-01T10:00:00",
                             "2024/01/01 10:00:00",
                             "2024-01-01 10-00:00",
                             "2024-01-01 10:00-00",
                             "2024-01-01 10:00:0",
                             "2024-01-01 10:00:000",
                             "20x4-01-01 10:00:00",
                             "2024-+1-01 10:00:00",
                             ""};
    // A valid date unlike any in the table, so even a partial write to the output would show.
    const wxDateTime before(1, wxDateTime::Jan, 2000, 12, 0, 0);
    for (const char* text : refused) {
        wxDateTime date = before;
        EXPECT_FALSE(VP::Convert_wxString_To_wxDateTime(text, date)) << text;
        EXPECT_TRUE(date == before) << text;
    }
}

TEST(Guids, SimpleTextAndBracedPrefix)
{
    // Sixteen different bytes, 0x0A, 0x1A up to 0xFA, so any swapped or reordered byte changes the
    // text.
    QXGUID guid;
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = static_cast<std::uint8_t>(0x10 * i + 0x0a);
    wxString text;
    EXPECT_TRUE(VP::Convert_QXGUID_To_wxString(&guid, text));
    EXPECT_EQ(u8(text), "0A1A2A3A4A5A6A7A8A9AAABACADAEAFA");

    // Four groups of eight digits in braces, 37 characters, with mixed letter case that must parse
    // to the same GUID.
    const std::string braced = "{0a1A2a3A-4A5A6A7A-8A9AAABA-CADAEAFA}";
    // The prefix counts only when at least one more character follows the closing brace; that
    // character need not be a blank. The refused rows change one thing each: a brace, a dash, a
    // digit or the place of a dash.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {{braced + " tail", true},
                 {braced + "x", true},
                 {braced, false}, // nothing after it
                 {"(" + braced.substr(1) + "x", false},
                 {braced.substr(0, 36) + ")x", false},
                 {"{0A1A2A3A+4A5A6A7A-8A9AAABA-CADAEAFA}x", false},
                 {"{0A1A2A3A-4A5A6A7A-8A9AAABA-CADAEAFG}x", false},
                 {"{0A1A2A3A-4A5A6A7A-8A9AAABA-CADAEAF\xc3\xa9}x", false},
                 {"{0A1A2A3A4-A5A6A7A-8A9AAABA-CADAEAFA}x", false}};
    for (const Case& c : cases) {
        QXGUID out{};
        EXPECT_EQ(VP::StringStartsWithGUID(wxString::FromUTF8(c.text), &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(qx_guid_equal(&out, &guid));
        }
    }
}

TEST(Rgb, ExactlySixHexDigits)
{
    for (const char* ok : {"00A33D", "ff7f00", "9600Ff"})
        EXPECT_TRUE(StringIsInRGBFormat(ok)) << ok;
    // The list type is spelled out so that nullptr can stand among the literals; null must be
    // refused like any malformed text.
    for (const char* bad :
         std::initializer_list<const char*>{"", "00A33", "00A33D0", "00G33D", "#00A33", " 00A33", nullptr})
        EXPECT_FALSE(StringIsInRGBFormat(bad)) << (bad ? bad : "null");
}

// All four spellings end up with a single dot: "*.wav" loses its star, "*ogg" swaps it for a dot,
// and ".mp3" is dropped as a repeat of "mp3".
TEST(Affinities, BuiltWithOneDotNoDuplicatesInOrder)
{
    wxString out;
    EXPECT_TRUE(VP::CreateAffinityStringFromAffinities({"mp3", "*.wav", ".mp3", "*ogg"}, out));
    EXPECT_EQ(u8(out), ".mp3 .wav .ogg");

    // By the time "a.b" is refused ".mp3" has been appended to the prefix; the refused entry then
    // replaces all of it.
    wxString stopped = "prefix ";
    EXPECT_FALSE(VP::CreateAffinityStringFromAffinities({"mp3", "a.b", "wav"}, stopped));
    EXPECT_EQ(u8(stopped), ".a.b");
    // Only one leading star is removed, so "**x" becomes ".*x" and is refused.
    for (const char* bad : {"*.*", "x?", "**x"}) {
        wxString o;
        EXPECT_FALSE(VP::CreateAffinityStringFromAffinities({bad}, o)) << bad;
    }
}

TEST(Affinities, ParsedWithAndWithoutWildcards)
{
    // The old element shows that the parser clears its output first.
    std::vector<wxString> out{"stale"};
    // In this mode the star and the missing dots are left alone.
    EXPECT_TRUE(VP::ParseAffinitiesToWildcards(" mp3, .wav;*ogg\t\n", out, false));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(u8(out[0]), "mp3");
    EXPECT_EQ(u8(out[2]), "*ogg");

    EXPECT_TRUE(VP::ParseAffinitiesToWildcards("mp3, .wav;*ogg", out, true));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(u8(out[0]), "*.mp3");
    EXPECT_EQ(u8(out[1]), "*.wav");
    EXPECT_EQ(u8(out[2]), "*.ogg");

    // Refused pieces are left out and make the answer false.
    EXPECT_FALSE(VP::ParseAffinitiesToWildcards("mp3 * x? . a.b *.c", out, true));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(u8(out[0]), "*.mp3");
    EXPECT_EQ(u8(out[1]), "*.c");
    // Text made of separators alone has no pieces to refuse, so the answer is true with an empty
    // list.
    EXPECT_TRUE(VP::ParseAffinitiesToWildcards(" ,; ", out, true));
    EXPECT_TRUE(out.empty());
}

TEST(Strings, CopiesAndWxForms)
{
    char* copy = nullptr;
    ASSERT_TRUE(qx_succeeded(VP::ConvertStringFrom_qx_char_To_UTF8_char(&copy, "\xc3\xa9t\xc3\xa9")));
    EXPECT_STREQ(copy, "\xc3\xa9t\xc3\xa9");
    qx_memory_deallocate(copy);
    // copy still holds the released address here, so the null check that follows shows that a
    // failing call resets the output.
    EXPECT_TRUE(qx_failed(VP::ConvertStringFrom_qx_char_To_char(&copy, nullptr)));
    EXPECT_EQ(copy, nullptr);

    // Null is a valid input to DuplicateString and gives null with success, unlike the converter
    // above.
    EXPECT_TRUE(VP::DuplicateString(&copy, nullptr));
    EXPECT_EQ(copy, nullptr);

    qx_char* q = nullptr;
    ASSERT_TRUE(VP::ConvertStringFrom_wxString_To_qx_char(wxString::FromUTF8("Pool \xe2\x82\xac"), &q));
    EXPECT_STREQ(q, "Pool \xe2\x82\xac");
    // Old content must be replaced, not appended to.
    wxString back = "junk";
    EXPECT_TRUE(VP::ConvertStringFrom_qx_char_To_wxString(q, back));
    EXPECT_EQ(u8(back), "Pool \xe2\x82\xac");
    qx_memory_deallocate(q);
    EXPECT_TRUE(VP::ConvertStringFrom_qx_char_To_wxString(nullptr, back));
    EXPECT_TRUE(back.empty());
}

} // namespace
