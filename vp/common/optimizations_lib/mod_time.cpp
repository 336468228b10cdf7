// Modification times as UTC text: one form that sorts in time order across
// every daylight-saving change, and that reads back.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "vpopt_mod_time.h"

namespace VP_OPT {

void ModTimeToText(std::int64_t seconds, char (&text)[20])
{
    std::memcpy(text, kInvalidModTimeText, sizeof text);
    // Years 0000..9999 only: other years would not sort as text.
    constexpr std::int64_t kFirst = -62167219200LL; // 0000-01-01 00:00:00
    constexpr std::int64_t kLast = 253402300799LL;  // 9999-12-31 23:59:59
    if (seconds < kFirst || seconds > kLast)
        return;
    time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    if (gmtime_r(&t, &parts) == nullptr)
        return;
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (n == 19)
        std::memcpy(text, buffer, sizeof text);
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
