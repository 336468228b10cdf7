// Taking user-log lines apart.
#include "log_line.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qx/qx_log.h"
#include "vplib/vp_path_bytes.h"

namespace VP_UI {
namespace {

constexpr std::size_t kStampLength = 15; // "yymmdd HH:MM:SS"

// The newlines of a whole log are found a block at a time: one memchr call
// a line costs more than the rest of the line's parse.
constexpr std::size_t kBlock = 64;

// Bit i is set when block[i] is a newline.
std::uint64_t NewlinesIn(const char* block)
{
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    for (std::size_t i = 0; i < kBlock; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
        mask |= static_cast<std::uint64_t>(
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline))))
                << i;
    }
#else
    for (std::size_t i = 0; i < kBlock; ++i)
        mask |= static_cast<std::uint64_t>(block[i] == '\n') << i;
#endif
    return mask;
}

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

[[gnu::always_inline]] inline bool LogStampReader::Read(std::string_view line, std::time_t& time)
{
    // Neighbouring lines nearly always share the hour: then only the
    // minutes and seconds are read, here, where the parse of a whole log
    // spends its time.
    int mi = 0, s = 0;
    if (m_hourKey >= 0 && line.size() >= kStampLength &&
        std::memcmp(line.data(), m_hourText, kHourLength) == 0 && line[9] == ':' && line[12] == ':' &&
        TwoDigits(line, 10, mi) && TwoDigits(line, 13, s) && mi <= 59 && s <= 60) [[likely]] {
        time = m_hourStart + mi * 60 + s;
        return true;
    }
    return ReadNewHour(line, time);
}

bool LogStampReader::ReadNewHour(std::string_view line, std::time_t& time)
{
    int yy = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (line.size() < kStampLength || line[6] != ' ' || line[9] != ':' || line[12] != ':' ||
        !TwoDigits(line, 0, yy) || !TwoDigits(line, 2, mo) || !TwoDigits(line, 4, d) ||
        !TwoDigits(line, 7, h) || !TwoDigits(line, 10, mi) || !TwoDigits(line, 13, s))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    const long key = ((yy * 100L + mo) * 100L + d) * 100L + h;
    if (key != m_hourKey) {
        std::tm tm{};
        tm.tm_year = (yy < 69 ? 100 : 0) + yy;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        const std::optional<std::time_t> start = LocalHourStart(tm);
        if (!start)
            return false;
        m_hourKey = key;
        m_hourStart = *start;
        line.copy(m_hourText, kHourLength);
    }
    time = m_hourStart + mi * 60 + s;
    return true;
}

void LogLineParser::LogNoStamp(std::string_view line)
{
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to parse the timestamp from log message %s",
           VP::DisplayTextOfBytes(line).c_str());
}

bool LogLineParser::ParseLine(std::string_view line)
{
    return TakeLine(line);
}

// Inline in the loop over a whole log's lines.
[[gnu::always_inline]] inline bool LogLineParser::TakeLine(std::string_view line)
{
    if (line.size() > kMaxLogLineBytes)
        return false;
    if (!line.empty() && line.front() == '\0') [[unlikely]]
        line.remove_prefix(1);
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    std::time_t time = 0;
    if (!m_stamps.Read(line, time)) [[unlikely]] {
        LogNoStamp(line);
        return false;
    }
    // The stamp, one separator, the message; a stamp alone says nothing.
    if (line.size() <= kStampLength + 1)
        return false;
    m_messages.Add(time, line.substr(kStampLength + 1));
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
    // `block`: where the newlines not yet met begin.
    std::size_t block = at;
    for (; data.size() - block >= kBlock; block += kBlock)
        for (std::uint64_t newlines = NewlinesIn(data.data() + block); newlines != 0;
             newlines &= newlines - 1) {
            const std::size_t next = block + static_cast<std::size_t>(std::countr_zero(newlines)) + 1;
            TakeLine(data.substr(at, next - at));
            at = next;
        }
    while (block < data.size()) {
        const void* end = std::memchr(data.data() + block, '\n', data.size() - block);
        if (end == nullptr)
            break;
        block = static_cast<std::size_t>(static_cast<const char*>(end) - data.data()) + 1;
        ParseLine(data.substr(at, block - at));
        at = block;
    }
    if (data.size() - at >= kMaxLogLineBytes) {
        m_skipping = true; // the rest of this line is dropped when it comes
        return data.size();
    }
    return at;
}

} // namespace VP_UI
