/*
 * Checks the colour conversions in both directions, including what they leave in the output on
 * failure, and pins the default palette. Both tests go through the public functions, and the
 * palette is compared as text.
 */
#include <gtest/gtest.h>

#include "vplib/vp_colours.h"
#include "vplib/vp_text_forms.h"

namespace {

TEST(Colours, TextBothWays)
{
    struct Case {
        const char* text;
        bool ok;
        unsigned char r, g, b;
    } cases[] = {
        {"9600FF", true, 150, 0, 255}, {"00a33d", true, 0, 163, 61}, {"FfBf00", true, 255, 191, 0},
        {"9600F", false, 0, 0, 0},     {"9600FF0", false, 0, 0, 0},  {"9600FG", false, 0, 0, 0},
        {"#9600F", false, 0, 0, 0},    {"", false, 0, 0, 0},         {"9600F\xc3\xa9", false, 0, 0, 0}};
    // A colour that no case expects, so a failed conversion that touched its output would show.
    const wxColour before(1, 2, 3);
    for (const Case& c : cases) {
        wxColour colour = before;
        EXPECT_EQ(VP::Convert_wxString_To_wxColour(wxString::FromUTF8(c.text), colour), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(colour, before) << c.text;
            continue;
        }
        EXPECT_EQ(colour, wxColour(c.r, c.g, c.b)) << c.text;
        EXPECT_EQ(colour.Alpha(), wxALPHA_OPAQUE);
        wxString text;
        ASSERT_TRUE(VP::Convert_wxColour_To_wxString(colour, text));
        // Input may be in either case but output is upper case, so "00a33d" comes back as
        // "00A33D".
        EXPECT_EQ(text, wxString(c.text).Upper());
    }
    // Starts out filled, to prove that a failure empties the output.
    wxString text = "junk";
    EXPECT_FALSE(VP::Convert_wxColour_To_wxString(wxColour(), text));
    EXPECT_TRUE(text.empty());
}

TEST(Colours, DefaultPaletteInOrderAndStorable)
{
    // Stops the test on a wrong size, since the loop below indexes 20 entries.
    ASSERT_EQ(VP::DefaultColours.size(), 20u);
    const char* expected[] = {"9600FF", "FF7F00", "00A33D", "B88F00", "C87672", "0000FF", "FFBF00",
                              "006A68", "784514", "EE00EE", "9EA300", "804040", "D59758", "FF6699",
                              "948B54", "808080", "37FF00", "387391", "8989FF", "00BEFF"};
    for (std::size_t i = 0; i < 20; ++i) {
        wxString text;
        ASSERT_TRUE(VP::Convert_wxColour_To_wxString(VP::DefaultColours[i], text));
        EXPECT_EQ(text.utf8_string(), expected[i]);
        EXPECT_TRUE(StringIsInRGBFormat(text.utf8_str()));
    }
}

} // namespace
