// The log's entries in time order, their display form and the periods.
#include "vpui/event_log/log_messages.h"

#include <algorithm>
#include <cstring>

#include "vplib/vp_path_bytes.h"

namespace VP_UI {
namespace {

// The characters of a display form besides its message: the marks, the
// newlines and a date and time of the locale's usual length.
constexpr std::size_t kFormRoom = 48;

} // namespace

void LogMessages::AppendText(std::string_view message)
{
    static_assert(sizeof(Entry) == 16);
    // Grown uninitialised and copied at once: the allocator's element-wise
    // construction would copy a byte at a time.
    const std::size_t at = m_text.size();
    m_text.resize(at + message.size());
    std::memcpy(m_text.data() + at, message.data(), message.size());
}

void LogMessages::InsertEarlier(const Entry& entry)
{
    // A stamp older than the last one (the clock was set back): after the
    // entries of equal time, so those keep the file's order.
    const auto at = std::upper_bound(m_entries.begin(), m_entries.end(), entry.time,
                                     [](std::time_t t, const Entry& e) { return t < e.time; });
    m_entries.insert(at, entry);
}

void LogMessages::Clear()
{
    m_entries.clear();
    m_text.clear();
}

void LogMessages::Reserve(std::size_t bytes)
{
    // A line is at least a stamp, a separator, a character and a newline:
    // the entries never outgrow this, and untouched room costs nothing.
    m_text.reserve(bytes);
    m_entries.reserve(bytes / 18);
}

void LogMessages::KeepOnlyLaterThan(const wxDateTime& after)
{
    m_after = after.IsValid() ? after.GetTicks() : std::numeric_limits<std::time_t>::min();
}

std::string_view LogMessages::Message(const Entry& entry) const
{
    return std::string_view(m_text.data() + entry.Offset(), entry.Length());
}

wxString LogMessages::DisplayText(const wxDateTime& after, std::size_t count) const
{
    auto first = m_entries.begin();
    if (after.IsValid()) {
        const std::time_t limit = after.GetTicks();
        first = std::upper_bound(m_entries.begin(), m_entries.end(), limit,
                                 [](std::time_t t, const Entry& e) { return t < e.time; });
    }
    const std::size_t shown = std::min(count, static_cast<std::size_t>(m_entries.end() - first));
    // Room for every form at once: a text of hundreds of entries grown step
    // by step is copied again at every step.
    std::size_t room = 0;
    for (auto it = m_entries.end() - static_cast<std::ptrdiff_t>(shown); it != m_entries.end(); ++it)
        room += it->Length() + kFormRoom;
    wxString text;
    text.reserve(room);
    for (auto it = m_entries.end(); it != m_entries.end() - static_cast<std::ptrdiff_t>(shown);) {
        --it;
        text += LogEntryDisplayForm(it->time, Message(*it));
    }
    return text;
}

wxString LogEntryDisplayForm(std::time_t time, std::string_view message)
{
    return wxS("=== ") + wxDateTime(time).Format() + wxS(" ===\n") + VP::DisplayFormOfBytes(message) +
           wxS("\n");
}

wxString LogPeriodText(LogPeriod period)
{
    switch (period) {
    case LogPeriod::LastDay:
        return wxS("Last day");
    case LogPeriod::Last3Days:
        return wxS("Last 3 days");
    case LogPeriod::LastWeek:
        return wxS("Last week");
    case LogPeriod::LastMonth:
        return wxS("Last month");
    case LogPeriod::All:
        break;
    }
    return wxS("All");
}

LogPeriod LogPeriodOfText(const wxString& text)
{
    for (LogPeriod period :
         {LogPeriod::LastDay, LogPeriod::Last3Days, LogPeriod::LastWeek, LogPeriod::LastMonth})
        if (text == LogPeriodText(period))
            return period;
    return LogPeriod::All;
}

wxDateTime LogPeriodStart(LogPeriod period, const wxDateTime& now)
{
    switch (period) {
    case LogPeriod::LastDay:
        return now - wxTimeSpan::Days(1);
    case LogPeriod::Last3Days:
        return now - wxTimeSpan::Days(3);
    case LogPeriod::LastWeek:
        return now - wxTimeSpan::Weeks(1);
    case LogPeriod::LastMonth:
        return now - wxDateSpan::Month();
    case LogPeriod::All:
        break;
    }
    return wxDateTime();
}

} // namespace VP_UI
