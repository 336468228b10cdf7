// One line of output stays one line: whatever a name or path holds, its
// control characters are shown escaped.
#include <gtest/gtest.h>

#include "cli_output.h"
#include "vplib/vp_path_bytes.h"

namespace {

TEST(ShownText, ControlCharactersCannotBreakOrForgeALine)
{
    const struct {
        const char* what;
        wxString text;
        std::string expected;
    } cases[] = {
        {"plain text unchanged", wxString::FromUTF8("Caf\xc3\xa9 & Media"), "Caf\xc3\xa9 & Media"},
        {"line feed", "Media\nForged  Mounted", "Media\\x0AForged  Mounted"},
        {"carriage return", "a\rb", "a\\x0Db"},
        {"terminal escape", "\x1b[2J", "\\x1B[2J"},
        {"tab and DEL", "a\tb\x7f", "a\\x09b\\x7F"},
        {"C1 next line", wxString::FromUTF8("a\xc2\x85z"), "a\\x85z"},
        {"path bytes that are not UTF-8", VP::PathFromBytes("caf\xe9/\xff\xfe"), "caf\\xE9/\\xFF\\xFE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VP_CLI::shown(c.text), c.expected) << c.what;
}

} // namespace
