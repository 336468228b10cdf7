// The entries of the user log as the event log shows them: ordered by time,
// entries of equal time in the order of the file, and the display text of
// the newest ones, all of them or those of a chosen period.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "vpui/event_log/bulk_allocator.h"

namespace VP_UI {

class LogMessages {
  public:
    // 16 bytes: a whole log holds hundreds of thousands. The message's place
    // is one word made in a register (bit fields would be put together in
    // memory and read back, a stall at every line).
    struct Entry {
        std::time_t time;
        std::uint64_t
            place; // the message's offset in the text << 16 | its length (a line is at most 512 bytes)
        static Entry Of(std::time_t time, std::size_t offset, std::size_t length)
        {
            return Entry{time, static_cast<std::uint64_t>(offset) << 16 | length};
        }
        std::size_t Offset() const { return static_cast<std::size_t>(place >> 16); }
        std::size_t Length() const { return static_cast<std::size_t>(place & 0xffff); }
    };

    // Adds one entry after those of equal time, unless it is no later than
    // the limit of KeepOnlyLaterThan. Entries come in the file's order, which
    // is nearly always time order: then this is an append.
    void Add(std::time_t time, std::string_view message)
    {
        // Inline: a whole log's read passes every line here, and a period's
        // read keeps few of them.
        if (time <= m_after)
            return;
        const Entry entry = Entry::Of(time, m_text.size(), message.size());
        AppendText(message);
        Append(entry);
    }
    // From now on only entries strictly later than `after` (invalid: any).
    void KeepOnlyLaterThan(const wxDateTime& after);
    void Clear();
    // Room for the messages of a log of this many bytes: no copy as they
    // come, and room never touched costs nothing.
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
    void AppendText(std::string_view message);
    void Append(const Entry& entry)
    {
        if (m_entries.empty() || m_entries.back().time <= entry.time) [[likely]]
            m_entries.push_back(entry);
        else
            InsertEarlier(entry);
    }
    void InsertEarlier(const Entry& entry);

    std::vector<Entry, BulkAllocator<Entry>> m_entries;
    std::vector<char, BulkAllocator<char>> m_text;
    std::time_t m_after = std::numeric_limits<std::time_t>::min();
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
