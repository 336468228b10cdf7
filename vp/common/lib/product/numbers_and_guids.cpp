/*
 * Converts GUIDs to and from their digit texts and checks six-digit colour texts; the functions
 * share no state and none calls another.
 */
#include <cctype>
#include <cstdio>
#include <cstring>

#include "qx/qx_log.h"
#include "vplib/vp_text_forms.h"

namespace VP {

bool Convert_QXGUID_To_wxString(const QXGUID* guid, wxString& out)
{
    char text[QX_GUID_SIMPLE_SIZE];
    qx_guid_to_string_simple_ascii(guid, text);
    out = wxString::FromAscii(text);
    return true;
}

bool StringStartsWithGUID(const wxString& text, QXGUID* out)
{
    // The length is tested first so that the fixed positions below can be read. Braces at 0 and 36
    // enclose four groups of eight digits with dashes at 9, 18 and 27. A bare GUID of exactly 37
    // characters is refused.
    if (text.length() <= 37 || text[0] != '{' || text[36] != '}')
        return false;
    if (text[9] != '-' || text[18] != '-' || text[27] != '-')
        return false;
    char digits[QX_GUID_SIMPLE_SIZE];
    std::size_t n = 0;
    for (std::size_t i = 1; i < 36; ++i) {
        if (i == 9 || i == 18 || i == 27)
            continue;
        const wxUniChar c = text[i];
        if (!c.IsAscii() || !std::isxdigit(static_cast<unsigned char>(c.GetValue())))
            return false;
        digits[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(c.GetValue())));
    }
    digits[n] = '\0';
    return qx_succeeded(qx_guid_from_string_simple_ascii(digits, out));
}

} // namespace VP

bool StringIsInRGBFormat(const char* text)
{
    if (text == nullptr || std::strlen(text) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}
