// The explorer's status bar: layout, texts, icon and the fields following
// the members list's columns.
#include "vpui/explorer/pool_status_bar.h"

#include <wx/artprov.h>
#include <wx/sizer.h>

#include "qx/qx_log.h"

namespace VP_UI {

// Lays out an icon and a row of text fields with a vertical line after each. The constructor
// builds the row through a sizer; from then on SetStatusWidths positions lines and texts by hand,
// changing x and width but not the y the sizer gave them. Texts and icon are set independently of
// the layout.
PoolStatusBar::PoolStatusBar(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(20, -1), wxTAB_TRAVERSAL | wxBORDER_NONE),
      m_ok(wxArtProvider::GetBitmap(wxART_TICK_MARK, wxART_OTHER, wxSize(16, 16))),
      m_warning(wxArtProvider::GetBitmap(wxART_WARNING, wxART_OTHER, wxSize(16, 16)))
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_icon = new wxStaticBitmap(this, wxID_ANY, m_ok, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    row->Add(m_icon, 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(3);
    const int lineHeight = std::max(m_icon->GetBestSize().GetHeight(), 16);
    for (std::size_t i = 0; i < m_texts.size(); ++i) {
        // Without autoresize a new label leaves the field's width alone, so SetStatusText cannot
        // undo what SetStatusWidths set.
        m_texts[i] = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                      wxST_NO_AUTORESIZE);
        row->Add(m_texts[i], 0, wxALIGN_CENTER_VERTICAL);
        m_lines[i] =
            new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxSize(-1, lineHeight), wxLI_VERTICAL);
        row->Add(m_lines[i], 0, wxALIGN_CENTER_VERTICAL);
    }
    SetSizerAndFit(row);
    // The fields move only with the member columns, never with the bar's size.
    Bind(wxEVT_SIZE, [](wxSizeEvent&) {});
}

void PoolStatusBar::SetStatusText(const wxString& text, int column)
{
    wxCHECK_RET(column >= 0 && column < nPoolStatusBarColumnsCount,
                "column < this->nPoolStatusBarColumnsCount");
    m_texts[static_cast<std::size_t>(column)]->SetLabel(text);
}

wxString PoolStatusBar::GetStatusText(int column) const
{
    wxCHECK_MSG(column >= 0 && column < nPoolStatusBarColumnsCount, wxString(),
                "column < this->nPoolStatusBarColumnsCount");
    return m_texts[static_cast<std::size_t>(column)]->GetLabel();
}

void PoolStatusBar::SetStatusIcon(int status)
{
    // Every status other than kPoolStatusOk shows the warning icon.
    m_showsOk = status == kPoolStatusOk;
    m_icon->SetBitmap(m_showsOk ? m_ok : m_warning);
    Refresh();
}

void PoolStatusBar::SetStatusWidths(const std::vector<int>& widths)
{
    wxCHECK_RET(widths.size() == 4, "ColumnsWidth.size() == 4");
    const auto place = [](wxWindow* window, int x) { window->Move(x, window->GetPosition().y); };
    const auto width = [&](std::size_t i) { return widths[i]; };
    // The first width is the x of the first line; the later ones are distances from one line to
    // the next.
    place(m_lines[0], width(0));
    place(m_texts[1], width(0) + 5);
    // Runs in ascending order because each line is placed from the new position of the one before.
    // Widths {100, 50, 60, 70} put the lines at 100, 150, 210 and 280, and texts 1 to 3 at 105,
    // 155 and 215.
    for (std::size_t i = 1; i < 4; ++i) {
        const int x = m_lines[i - 1]->GetPosition().x;
        place(m_lines[i], x + width(i));
        if (i < 3)
            place(m_texts[i + 1], x + width(i) + 5);
    }
    // Each field fills the room up to its line.
    m_texts[0]->SetSize(std::max(0, width(0) - m_texts[0]->GetPosition().x - 2), -1);
    // With the widths above, text 1 becomes 150 - 105 - 2 = 43 wide. The clamp matters for narrow
    // columns, since wx reads a size of -1 as "keep the current one".
    for (std::size_t i = 1; i < 4; ++i)
        m_texts[i]->SetSize(std::max(0, m_lines[i]->GetPosition().x - m_texts[i]->GetPosition().x - 2), -1);
}

} // namespace VP_UI
