// Taking user-log lines apart.
#include "log_line.h"

#include <cstring>
#include <string>

#include "qx/qx_log.h"
#include "vplib/vp_path_bytes.h"

namespace VP_UI {
namespace {

constexpr std::size_t kStampLength = 15; // "yymmdd HH:MM:SS"

bool TwoDigits(std::string_view text, std::size_t at, int& value)
{
    const char a = text[at];
    const char b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9')
        return false;
    value = (a - '0') * 10 + (b - '0');
    return true;
}

} // namespace

std::optional<std::time_t> LogStampReader::LocalHourStart(const std::tm& hour)
{
    // The hour as if it were UTC, less the offset of the last hour converted;
    // when local time does not give that hour back (another offset: summer
    // time, a zone change), mktime works it out. mktime looks at the zone's
    // file every time, localtime_r does not.
    std::tm asUtc = hour;
    const std::time_t utc = ::timegm(&asUtc);
    std::tm back{};
    const std::time_t guess = utc - m_utcOffset;
    if (localtime_r(&guess, &back) != nullptr && back.tm_year == hour.tm_year && back.tm_mon == hour.tm_mon &&
        back.tm_mday == hour.tm_mday && back.tm_hour == hour.tm_hour && back.tm_min == 0 && back.tm_sec == 0)
        return guess;
    std::tm local = hour;
    local.tm_isdst = -1; // summer time or not as it was then
    const std::time_t start = std::mktime(&local);
    if (start == static_cast<std::time_t>(-1))
        return std::nullopt;
    m_utcOffset = utc - start;
    return start;
}

std::optional<std::time_t> LogStampReader::Read(std::string_view line)
{
    int yy = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Neighbouring lines nearly always share the hour: then only the
    // minutes and seconds are read.
    if (m_hourKey >= 0 && line.size() >= kStampLength &&
        line.compare(0, kHourLength, m_hourText, kHourLength) == 0 && line[9] == ':' && line[12] == ':' &&
        TwoDigits(line, 10, mi) && TwoDigits(line, 13, s) && mi <= 59 && s <= 60)
        return m_hourStart + mi * 60 + s;
    if (line.size() < kStampLength || line[6] != ' ' || line[9] != ':' || line[12] != ':' ||
        !TwoDigits(line, 0, yy) || !TwoDigits(line, 2, mo) || !TwoDigits(line, 4, d) ||
        !TwoDigits(line, 7, h) || !TwoDigits(line, 10, mi) || !TwoDigits(line, 13, s))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    const long key = ((yy * 100L + mo) * 100L + d) * 100L + h;
    if (key != m_hourKey) {
        std::tm tm{};
        tm.tm_year = (yy < 69 ? 100 : 0) + yy;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        const std::optional<std::time_t> start = LocalHourStart(tm);
        if (!start)
            return std::nullopt;
        m_hourKey = key;
        m_hourStart = *start;
        line.copy(m_hourText, kHourLength);
    }
    return m_hourStart + mi * 60 + s;
}

bool LogLineParser::ParseLine(std::string_view line)
{
    if (line.size() > kMaxLogLineBytes)
        return false;
    if (!line.empty() && line.front() == '\0')
        line.remove_prefix(1);
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    const std::optional<std::time_t> time = m_stamps.Read(line);
    if (!time) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to parse the timestamp from log message %s",
               VP::DisplayTextOfBytes(line).c_str());
        return false;
    }
    // The stamp, one separator, the message; a stamp alone says nothing.
    if (line.size() <= kStampLength + 1)
        return false;
    m_messages.Add(*time, line.substr(kStampLength + 1));
    return true;
}

std::size_t LogLineParser::ParseWholeLines(std::string_view data)
{
    std::size_t at = 0;
    if (m_skipping) {
        const void* end = std::memchr(data.data(), '\n', data.size());
        if (end == nullptr)
            return data.size();
        at = static_cast<std::size_t>(static_cast<const char*>(end) - data.data()) + 1;
        m_skipping = false;
    }
    while (at < data.size()) {
        const void* end = std::memchr(data.data() + at, '\n', data.size() - at);
        if (end == nullptr) {
            if (data.size() - at < kMaxLogLineBytes)
                break; // the rest of this line comes later
            m_skipping = true;
            return data.size();
        }
        const std::size_t next = static_cast<std::size_t>(static_cast<const char*>(end) - data.data()) + 1;
        ParseLine(data.substr(at, next - at));
        at = next;
    }
    return at;
}

} // namespace VP_UI
