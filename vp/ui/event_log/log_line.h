// One line of the user log: "yymmdd HH:MM:SS", one separator, the message,
// a newline; at most kMaxLogLineBytes with the newline. Both readers (the
// forward one and the one from the end) take lines apart here.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>

#include "vpui/event_log/log_messages.h"

namespace VP_UI {

inline constexpr std::size_t kMaxLogLineBytes = 512;

// The stamp's local time (two-digit years as POSIX reads them: 69-99 are
// 1969-1999, 00-68 are 2000-2068); false when the text does not start with
// a stamp. Keeps the last hour it converted, since neighbouring lines
// nearly always share it.
class LogStampReader {
  public:
    bool Read(std::string_view line, std::time_t& time);

  private:
    [[gnu::noinline]] bool ReadNewHour(std::string_view line, std::time_t& time);
    std::optional<std::time_t> LocalHourStart(const std::tm& hour);

    static constexpr std::size_t kHourLength = 9; // "yymmdd HH"
    long m_hourKey = -1;
    char m_hourText[kHourLength] = {};
    std::time_t m_hourStart = 0;
    std::time_t m_utcOffset = 0; // of the last hour mktime converted
};

class LogLineParser {
  public:
    explicit LogLineParser(LogMessages& messages) : m_messages(messages) {}

    // One whole line with its newline. A NUL byte at its start is skipped;
    // a line longer than the limit, one without a stamp (logged) and one
    // with an empty message are dropped. True when an entry was added.
    bool ParseLine(std::string_view line);

    // Whole lines of `data` from its start: the count of bytes consumed (the
    // lines and the bytes of a line too long, skipped). A line whose newline
    // is not in `data` stays, unless it is already too long: then its bytes
    // are consumed and Skipping() tells the next call to go on skipping up
    // to its newline.
    std::size_t ParseWholeLines(std::string_view data);
    bool Skipping() const { return m_skipping; }
    void SetSkipping(bool skipping) { m_skipping = skipping; }

  private:
    bool TakeLine(std::string_view line);
    [[gnu::noinline, gnu::cold]] static void LogNoStamp(std::string_view line);

    LogMessages& m_messages;
    LogStampReader m_stamps;
    bool m_skipping = false;
};

} // namespace VP_UI
