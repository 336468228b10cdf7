/*
 * Converts dates to and from a fixed text of 19 characters, "YYYY-MM-DD HH:MM:SS", with a special
 * text for the invalid date. Reading checks the layout first, then the ranges, and only then
 * builds a wxDateTime. Both directions work in local time and the text names no zone, so it means
 * the same moment only where the zone is the same. Fractions of a second are dropped on writing.
 */
#include "qx/qx_log.h"
#include "vplib/vp_text_forms.h"

namespace VP {

namespace {

// Two to four decimal digits at `pos`; false on anything else.
bool read_digits(const wxString& text, std::size_t pos, std::size_t count, unsigned* out)
{
    unsigned value = 0;
    // Does not check the length of the text: the caller must make sure that pos + count stays
    // within it.
    for (std::size_t i = pos; i < pos + count; ++i) {
        const wxUniChar c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c.GetValue() - '0');
    }
    *out = value;
    return true;
}

} // namespace

// An invalid date is a value to be stored, not an error, so the result is true for it too.
bool Convert_wxDateTime_To_wxString(const wxDateTime& date, wxString& out)
{
    out = date.IsValid() ? date.Format("%Y-%m-%d %H:%M:%S") : wxString(kInvalidDateText);
    return true;
}

bool Convert_wxString_To_wxDateTime(const wxString& text, wxDateTime& out)
{
    // Tried before the layout checks, because this text need not look like a date. It sets `out`
    // to an invalid date and still counts as success.
    if (text == kInvalidDateText) {
        out = wxInvalidDateTime;
        return true;
    }
    // Owns the bytes that `s` points to, so it has to live as long as `s` is used in the messages
    // below.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const char* s = utf8.data();
    if (text.length() != 19) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Incorrect length %u for datetime string",
               static_cast<unsigned>(text.length()));
        return false;
    }
    unsigned year, month, day, hour, minute, second;
    // The chain stops at the first mismatch, going from left to right. Only when `fault` stays
    // null have all six numbers been set, so they must not be read before that check. Each message
    // is used as the log format with `s` as its one argument, so it needs exactly one %s.
    const char* fault = nullptr;
    if (!read_digits(text, 0, 4, &year))
        fault = "Unable to convert the year in string %s to unsigned";
    else if (text[4] != '-')
        fault = "The dash between the year and month is missing in passed string %s";
    else if (!read_digits(text, 5, 2, &month))
        fault = "Unable to convert the month in string %s to unsigned";
    else if (text[7] != '-')
        fault = "The dash between the month and day is missing in string %s";
    else if (!read_digits(text, 8, 2, &day))
        fault = "Unable to convert the day in string %s to unsigned";
    else if (text[10] != ' ')
        fault = "The space between the date and time is missing in string %s";
    else if (!read_digits(text, 11, 2, &hour))
        fault = "Unable to convert the hour in string %s to unsigned";
    else if (text[13] != ':')
        fault = "The first column is missing in string %s";
    else if (!read_digits(text, 14, 2, &minute))
        fault = "Unable to convert the minutes in string %s to unsigned";
    else if (text[16] != ':')
        fault = "The second column is missing in string %s";
    else if (!read_digits(text, 17, 2, &second))
        fault = "Unable to convert the minutes in string %s to unsigned";
    if (fault != nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, fault, s);
        return false;
    }
    // Checked before the cast and the day check, which both need a real month.
    if (month < 1 || month > 12) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Invalid month specified in the string: %u", month);
        return false;
    }
    // wxDateTime counts months from 0, so "02" becomes 1, which is February. The day limit then
    // depends on the year: 29 passes for 2024 and fails for 2023.
    const auto wx_month = static_cast<wxDateTime::Month>(month - 1);
    // wxDateTime asserts on out-of-range fields, so they are checked here.
    if (day < 1 || day > wxDateTime::GetNumberOfDays(wx_month, static_cast<int>(year)) || hour > 23 ||
        minute > 59 || second > 59) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The passed string %s contains an invalid date", s);
        return false;
    }
    wxDateTime date;
    date.Set(static_cast<wxDateTime::wxDateTime_t>(day), wx_month, static_cast<int>(year),
             static_cast<wxDateTime::wxDateTime_t>(hour), static_cast<wxDateTime::wxDateTime_t>(minute),
             static_cast<wxDateTime::wxDateTime_t>(second), 0);
    if (!date.IsValid()) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "The passed string %s contains an invalid date", s);
        return false;
    }
    // Assigned only here, so a failed conversion leaves the caller's date as it was.
    out = date;
    return true;
}

} // namespace VP
