// Stamps of the user log as the runtime writes them, for the tests and the
// bench that write logs of their own.
#pragma once

#include <ctime>
#include <string>

namespace VP_UI::testing {

// "yymmdd HH:MM:SS" of `t` in local time.
inline std::string Stamp(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%y%m%d %H:%M:%S", &tm);
    return text;
}

inline std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

} // namespace VP_UI::testing
