// What a progress dialog shows: the operation label, its count and dots.
#include "vpui/progress/progress_state.h"

#include <utility>

namespace VP_UI {

// Builds the operation label from text, count and total. New phases and counts go through
// SetLabel, which keeps a copy without dots and restarts them.
ProgressState::ProgressState(const wxString& message, std::int64_t total) : m_text(message), m_total(total)
{
    SetLabel(Pulsing() ? m_text : CountedLabel());
}

wxString ProgressState::CountedLabel() const
{
    return wxString::Format("%s item %ld of %ld ", m_text, static_cast<long>(m_processed),
                            static_cast<long>(m_total));
}

void ProgressState::SetLabel(wxString label)
{
    m_label = std::move(label);
    m_animationBase = m_label;
    m_dots = 0;
}

const wxString& ProgressState::OperationChanged(const wxString& text, std::int64_t total, std::int64_t done)
{
    m_text = text;
    m_total = total;
    m_processed = done;
    SetLabel(Pulsing() ? m_text : CountedLabel());
    return m_label;
}

std::optional<wxString> ProgressState::ItemsProcessed(int count)
{
    m_processed += count;
    // Must come before the comparison: 3 items against a total of -1 would otherwise raise it and
    // end pulse mode.
    if (Pulsing())
        return std::nullopt;
    if (m_processed > m_total)
        m_total = m_processed;
    SetLabel(CountedLabel());
    return m_label;
}

wxString ProgressState::NextAnimationStep()
{
    // Always built from the copy without dots: m_dots 3 gives four, 4 gives one again.
    m_label = m_animationBase + wxString('.', static_cast<size_t>(m_dots % 4 + 1));
    ++m_dots;
    return m_label;
}

} // namespace VP_UI
