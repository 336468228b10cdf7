// A message box's text as written: the box breaks long lines where they
// grow too wide, and the tests compare the text before the breaks.
#pragma once

#include <string>

namespace VP_UI::testing {

inline std::string Unwrapped(std::string text)
{
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n' && (k == 0 || text[k - 1] != '\n') &&
            (k + 1 == text.size() || text[k + 1] != '\n'))
            text[k] = ' ';
    for (std::size_t at; (at = text.find("  ")) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

} // namespace VP_UI::testing
