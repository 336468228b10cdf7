// Wrapping usage texts to the terminal: only blanks become line feeds, the
// last blank before a full line is the one taken, long words stay whole.
#include <gtest/gtest.h>

#include <string>

#include "cli_help.h"

namespace {

struct FitCase {
    const char* name;
    std::string text;
    int width;
    std::string expected;
};

TEST(FitStringIntoTerminal, OnlyBlanksTurnIntoLineFeeds)
{
    const std::string long_word(100, 'x');
    const FitCase cases[] = {
        {"short text unchanged", "one two three", 80, "one two three"},
        // The blank is the 10th character: it is the one broken at.
        {"blank at the width-th character", "123456789 abcdefgh", 10, "123456789\nabcdefgh"},
        {"last blank before the width", "12345 789 abcdefgh", 10, "12345 789\nabcdefgh"},
        {"the blank before a full line", "1234 6789abc def", 10, "1234\n6789abc\ndef"},
        {"word longer than a line stays whole", long_word + " tail", 80, long_word + " tail"},
        {"long word after a short one", "aaa " + long_word + " b", 80, "aaa\n" + long_word + " b"},
        {"existing line feeds restart the count", "12345678\n12345678 abc", 10, "12345678\n12345678\nabc"},
        {"line feed as the width-th character", "123456789\n123", 10, "123456789\n123"},
        {"several lines", "aa bb cc dd ee ff", 6, "aa bb\ncc dd\nee ff"},
        {"empty text", "", 80, ""},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VP_CLI::FitStringIntoTerminal(wxString::FromUTF8(c.text), c.width).utf8_string(),
                  c.expected);
    }
}

} // namespace
