// What the passwords dialog accepts as a server path and a user name.
#include "private/manage_passwords_dialog.h"

namespace VP_UI {

namespace {

bool IsLetter(wxUniChar c)
{
    return wxIsalpha(c);
}

bool IsLetterOrDigit(wxUniChar c)
{
    return wxIsalnum(c);
}

// Letters and digits pass without a lookup, and an empty text passes too, so a caller that needs a
// name must test for that itself.
bool HasNoneOf(const wxString& text, const wxString& forbidden)
{
    for (const wxUniChar c : text)
        if (!IsLetterOrDigit(c) && forbidden.Find(c) != wxNOT_FOUND)
            return false;
    return true;
}

// Four dot-separated unsigned decimal numbers, each at most 255.
bool IsIPv4Address(const wxString& host)
{
    // The '\0' turns off wxSplit's escape character, which is a backslash by default.
    const wxArrayString parts = wxSplit(host, '.', '\0');
    if (parts.size() != 4)
        return false;
    for (const wxString& part : parts) {
        // Without this test the empty part in "1..2.3" would count as 0.
        if (part.empty())
            return false;
        unsigned value = 0;
        for (const wxUniChar c : part) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c.GetValue() - '0');
            // Testing after each digit keeps the value at 2559 or less, so a long run of digits
            // cannot overflow. "256" goes 2, 25, 256 and fails at the third digit.
            if (value > 255)
                return false;
        }
    }
    return true;
}

} // namespace

// The separators are added before the checks, so a path can come back changed even when the answer
// is false.
bool ManagePasswordsDialog::PathIsANetworkShare(wxString& path)
{
    // Also guarantees that the two characters read next exist.
    if (path.length() < 3)
        return false;
    const bool first = path[0] == wcUNCPathDelimiter;
    const bool second = path[1] == wcUNCPathDelimiter;
    if (!first && !second)
        path.Prepend(wxString(wcUNCPathDelimiter, 2));
    else if (first != second)
        path.Prepend(wxString(wcUNCPathDelimiter, 1));

    // Starts past the two leading separators. In "\\srv\data" the next one is at 5, so the host is
    // "srv" and the rest "\data".
    const std::size_t end = path.find(wcUNCPathDelimiter, 2);
    const wxString host = path.substr(2, end == wxString::npos ? wxString::npos : end - 2);
    const wxString rest = end == wxString::npos ? wxString() : path.substr(end);

    bool letters = false;
    int dots = 0;
    for (const wxUniChar c : host) {
        if (IsLetter(c))
            letters = true;
        else if (c == '.')
            ++dots;
        else if (!IsLetterOrDigit(c) && c != '-' && c != '_')
            return false;
    }
    if (!letters && dots == 3 && !IsIPv4Address(host))
        return false;
    return rest.find_first_of(wxS("*:?<>|\"")) == wxString::npos;
}

bool ManagePasswordsDialog::UsernameIsValid(const wxString& name)
{
    const std::size_t at = name.find('@');
    const std::size_t backslash = name.find('\\');
    // Whichever separator comes first decides the form. "user@domain" may not contain a backslash;
    // in "dom\a@b" the backslash is first, so the other list applies and refuses the '@'.
    if (at != wxString::npos && (backslash == wxString::npos || at < backslash))
        return HasNoneOf(name, wxS("*:?<>|\"/\\"));  // user@domain
    return HasNoneOf(name, wxS(",~:!@#$%^&'(){}_")); // domain\user, or a plain name
}

} // namespace VP_UI
