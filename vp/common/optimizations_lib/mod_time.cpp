// Modification times as UTC text: one form that sorts in time order across
// every daylight-saving change, and that reads back.
#include <time.h>

#include <cstring>

#include "vpopt_mod_time.h"

namespace VP_OPT {

namespace {

// Converts between seconds since 1970 and fixed-width UTC text of 19 characters, where comparing
// text compares time. ModTimeToText does the calendar arithmetic itself and fills in digits
// through PutDigits; ModTimeFromText checks shape and ranges, then leaves the arithmetic to
// timegm. Neither reports an error: out-of-range seconds give the invalid text, unreadable text
// gives the smallest 64-bit value.
void PutDigits(char* out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

} // namespace

void ModTimeToText(std::int64_t seconds, char (&text)[20])
{
    std::memcpy(text, kInvalidModTimeText, sizeof text);
    // Years 0000..9999 only: other years would not sort as text.
    constexpr std::int64_t kFirst = -62167219200LL; // 0000-01-01 00:00:00
    constexpr std::int64_t kLast = 253402300799LL;  // 9999-12-31 23:59:59
    if (seconds < kFirst || seconds > kLast)
        return;
    // Days to a civil date (proleptic Gregorian), without the C library's
    // time zone machinery: this runs once per indexed file.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a floor: -1 becomes day -1 with
    // rest 86399, which ends as 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts days from 0000-03-01 instead. With years starting in March, the leap day falls last
    // and shifts no other month.
    days += 719468;
    // An era is 400 years, 146097 days. The correction floors negatives: 0000-01-01 is day -60,
    // giving era -1 and doe 146037.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // March is month 0; five months from there span 153 days. For 1970-01-01, doy is 306 and mp
    // 10, so day 1, month 1, and the year goes from 1969 to 1970.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    // Only digits are written; separators and terminator stay from the text copied at the start.
    PutDigits(text, year, 4);
    PutDigits(text + 5, month, 2);
    PutDigits(text + 8, day, 2);
    PutDigits(text + 11, static_cast<int>(rest / 3600), 2);
    PutDigits(text + 14, static_cast<int>(rest / 60 % 60), 2);
    PutDigits(text + 17, static_cast<int>(rest % 60), 2);
}

std::int64_t ModTimeFromText(std::string_view text)
{
    constexpr std::int64_t kOldest = INT64_MIN;
    if (text.size() != 19)
        return kOldest;
    int fields[6];
    const std::size_t starts[6] = {0, 5, 8, 11, 14, 17};
    const std::size_t widths[6] = {4, 2, 2, 2, 2, 2};
    const char separators[6] = {'-', '-', ' ', ':', ':', '\0'};
    for (int i = 0; i < 6; ++i) {
        int value = 0;
        for (std::size_t k = 0; k < widths[i]; ++k) {
            char c = text[starts[i] + k];
            if (c < '0' || c > '9')
                return kOldest;
            value = value * 10 + (c - '0');
        }
        fields[i] = value;
        if (separators[i] != '\0' && text[starts[i] + widths[i]] != separators[i])
            return kOldest;
    }
    // A second of 60 passes as a leap second, and timegm carries it into the next minute.
    if (fields[1] < 1 || fields[1] > 12 || fields[2] < 1 || fields[2] > 31 || fields[3] > 23 ||
        fields[4] > 59 || fields[5] > 60)
        return kOldest;
    struct tm parts {};
    parts.tm_year = fields[0] - 1900;
    parts.tm_mon = fields[1] - 1;
    parts.tm_mday = fields[2];
    parts.tm_hour = fields[3];
    parts.tm_min = fields[4];
    parts.tm_sec = fields[5];
    return static_cast<std::int64_t>(timegm(&parts));
}

} // namespace VP_OPT
