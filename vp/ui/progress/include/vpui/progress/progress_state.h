// What a progress dialog shows, apart from its windows: the operation
// label's text with its count, the pending animation dots and the total,
// which grows when more items are reported than announced.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <optional>

namespace VP_UI {

class ProgressState {
  public:
    // Total -1: no total (pulse mode).
    ProgressState(const wxString& message, std::int64_t total);

    bool Pulsing() const { return m_total == -1; }
    std::int64_t Processed() const { return m_processed; }
    std::int64_t Total() const { return m_total; }
    const wxString& OperationLabel() const { return m_label; }

    // A new phase; answers the operation label's new text.
    const wxString& OperationChanged(const wxString& text, std::int64_t total, std::int64_t done);
    // Items finished; the operation label's new text, none in pulse mode.
    std::optional<wxString> ItemsProcessed(int count);
    // The next animation step: the label with 1, 2, 3, 4, 1, ... full stops.
    wxString NextAnimationStep();

  private:
    void SetLabel(wxString label);
    wxString CountedLabel() const;

    wxString m_text;
    std::int64_t m_processed = 0;
    std::int64_t m_total;
    wxString m_label;
    wxString m_animationBase;
    int m_dots = 0;
};

} // namespace VP_UI
