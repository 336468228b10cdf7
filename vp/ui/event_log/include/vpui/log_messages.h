// The entries of the user log as the event log shows them: ordered by time,
// entries of equal time in the order of the file, and the display text of
// the newest ones, all of them or those of a chosen period.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "vpui/bulk_allocator.h"

namespace VP_UI {

class LogMessages {
  public:
    // 16 bytes: a whole log holds hundreds of thousands.
    struct Entry {
        std::time_t time = 0;
        std::uint64_t offset : 48; // of the message's bytes in the text
        std::uint64_t length : 16; // a line is at most 512 bytes
    };

    // Adds one entry after those of equal time. Entries come in the file's
    // order, which is nearly always time order: then this is an append. A
    // message that lies in the text already (a whole log read into it) is
    // kept where it is; any other is copied.
    void Add(std::time_t time, std::string_view message);
    // `bytes` more room at the end of the text, uninitialised, to read into;
    // TrimText gives back what the read did not fill.
    char* ExtendText(std::size_t bytes);
    void TrimText(std::size_t unused);
    std::string_view Text() const { return std::string_view(m_text.data(), m_text.size()); }
    void Clear();
    // Room for the messages of a log of this many bytes (a whole-file read).
    void Reserve(std::size_t bytes);

    std::size_t Count() const { return m_entries.size(); }
    bool IsEmpty() const { return m_entries.empty(); }
    const Entry& At(std::size_t index) const { return m_entries[index]; }
    // The message's bytes as the log holds them (UTF-8 as written).
    std::string_view Message(const Entry& entry) const;

    // The display forms of the newest `count` entries (all: npos) that are
    // strictly later than `after` (invalid: no limit), newest first.
    wxString DisplayText(const wxDateTime& after = wxDateTime(), std::size_t count = npos) const;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  private:
    std::vector<Entry, BulkAllocator<Entry>> m_entries;
    std::vector<char, BulkAllocator<char>> m_text;
};

// "=== " + the time in the locale's date and time ("%c", local time) +
// " ===\n" + the message + "\n"; bytes that are not UTF-8 and control
// characters in their display form.
wxString LogEntryDisplayForm(std::time_t time, std::string_view message);

// The dialog's periods, in the order of its filter choice.
enum class LogPeriod { LastDay, Last3Days, LastWeek, LastMonth, All };
inline constexpr std::size_t kLogPeriodCount = 5;

// The choice's text of each period ("Last day", ..., "All").
wxString LogPeriodText(LogPeriod period);
// The period a choice text names; any other text shows everything.
LogPeriod LogPeriodOfText(const wxString& text);
// The time entries must be strictly later than to be shown at `now`: now
// less 1 day, 3 days or 1 week, or less one calendar month; invalid for All.
wxDateTime LogPeriodStart(LogPeriod period, const wxDateTime& now);

} // namespace VP_UI
