// The log's entries in time order, their display form and the periods.
#include "vpui/log_messages.h"

#include <algorithm>
#include <functional>

#include "vplib/vp_path_bytes.h"

namespace VP_UI {

void LogMessages::Add(std::time_t time, std::string_view message)
{
    Entry entry{time, 0, message.size()};
    static_assert(sizeof(Entry) == 16);
    const std::less_equal<const char*> notAfter;
    if (!m_text.empty() && notAfter(m_text.data(), message.data()) &&
        notAfter(message.data() + message.size(), m_text.data() + m_text.size())) {
        entry.offset = static_cast<std::size_t>(message.data() - m_text.data());
    } else {
        entry.offset = m_text.size();
        m_text.insert(m_text.end(), message.begin(), message.end());
    }
    if (m_entries.empty() || m_entries.back().time <= time) {
        m_entries.push_back(entry);
        return;
    }
    // A stamp older than the last one (the clock was set back): after the
    // entries of equal time, so those keep the file's order.
    const auto at = std::upper_bound(m_entries.begin(), m_entries.end(), time,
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

char* LogMessages::ExtendText(std::size_t bytes)
{
    const std::size_t at = m_text.size();
    m_text.resize(at + bytes);
    return m_text.data() + at;
}

void LogMessages::TrimText(std::size_t unused)
{
    m_text.resize(m_text.size() - unused);
}

std::string_view LogMessages::Message(const Entry& entry) const
{
    return std::string_view(m_text.data() + entry.offset, entry.length);
}

wxString LogMessages::DisplayText(const wxDateTime& after, std::size_t count) const
{
    auto first = m_entries.begin();
    if (after.IsValid()) {
        const std::time_t limit = after.GetTicks();
        first = std::upper_bound(m_entries.begin(), m_entries.end(), limit,
                                 [](std::time_t t, const Entry& e) { return t < e.time; });
    }
    wxString text;
    std::size_t shown = 0;
    for (auto it = m_entries.end(); it != first && shown < count; ++shown) {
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
