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

    // Adds one entry after those of equal time. Entries come in the file's
    // order, which is nearly always time order: then this is an append. A
    // message that lies in the text already (a whole log read into it) is
    // kept where it is; any other is copied.
    void Add(std::time_t time, std::string_view message)
    {
        // Inline: a whole log adds hundreds of thousands, nearly all in the
        // text and in time order.
        const auto at = reinterpret_cast<std::uintptr_t>(message.data());
        const auto text = reinterpret_cast<std::uintptr_t>(m_text.data());
        if (m_text.empty() || at < text || at - text + message.size() > m_text.size()) [[unlikely]]
            return AddCopy(time, message);
        const std::size_t offset = static_cast<std::size_t>(at - text);
        Append(Entry::Of(time, offset, message.size()));
    }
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
    void AddCopy(std::time_t time, std::string_view message);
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
