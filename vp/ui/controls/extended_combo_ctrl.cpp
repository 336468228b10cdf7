// The extended combo box: item kinds by prefix, their drawing and sizes,
// and the popup's mouse and keys that pass over separators and disabled
// items.
#include "private/extended_combo_ctrl.h"

#include <wx/dc.h>
#include <wx/settings.h>

#include <algorithm>

#include "vpui/shell/window_helpers.h"

namespace VP_UI {

namespace {

// An item's kind is not kept anywhere else: it is read back from the start of the stored text, so
// each path that stores or shows text has to add or strip these.
const wxString kSeparatorPrefix = "#separator#";
const wxString kDisabledPrefix = "#disabled#";

// The keys that move the highlight; the keypad's count as the same keys.
bool IsKey(int code, int key, int keypad)
{
    return code == key || code == keypad;
}

// "#" is the start of both prefixes: typed, it would reach prefixed items.
// GTK gives the key-down the unshifted key, so the character events check
// it too.
bool IsHash(const wxKeyEvent& event)
{
    return event.GetKeyCode() == '#' || event.GetUnicodeKey() == '#';
}

// Both key handlers drop these keys, because the standard paging takes no account of an item's
// kind.
bool IsPageKey(int code)
{
    return IsKey(code, WXK_PAGEUP, WXK_NUMPAD_PAGEUP) || IsKey(code, WXK_PAGEDOWN, WXK_NUMPAD_PAGEDOWN);
}

} // namespace

// Centres the caption and leaves 4 pixels between it and each line. For a 100x20 rectangle at
// (0,0) and a 40x10 caption, the gaps are 60 and 10: the left line runs from x 4 to 26, the
// caption sits at (30,5), and the right line runs from 74 to 96, both lines at y 10.
SeparatorLayout LayOutSeparator(const wxRect& rect, const wxSize& caption)
{
    const int gapX = std::max(rect.width - caption.x, 0);
    const int gapY = std::max(rect.height - caption.y, 0);
    const int x0 = rect.x + gapX / 2;
    const int y = rect.y + rect.height / 2;
    SeparatorLayout layout;
    layout.leftFrom = wxPoint(rect.x + 4, y);
    // With a caption wider than the rectangle the gap is 0; the limits here and in rightFrom then
    // keep the line ends from leaving the rectangle.
    layout.leftTo = wxPoint(std::max(x0 - 4, rect.x), y);
    layout.caption = wxPoint(rect.x + gapX / 2, rect.y + gapY / 2);
    layout.rightFrom = wxPoint(std::min(x0 + caption.x + 4, rect.x + rect.width), y);
    layout.rightTo = wxPoint(rect.x + rect.width - 4, y);
    return layout;
}

ExtendedComboCtrl::ExtendedComboCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                     long style)
    : wxOwnerDrawnComboBox(parent, id, wxEmptyString, pos, size, 0, nullptr, style, wxDefaultValidator,
                           wxComboBoxNameStr)
{
    // The combo box owns its popup.
    SetPopupControl(new ExtendedComboPopup);
}

ExtendedComboCtrl::~ExtendedComboCtrl() = default;

int ExtendedComboCtrl::AppendNormalItem(const wxString& text)
{
    return Append(text);
}

void ExtendedComboCtrl::InsertNormalItem(const wxString& text, unsigned int pos)
{
    Insert(text, pos);
}

int ExtendedComboCtrl::AppendSeparator(const wxString& caption)
{
    return Append(kSeparatorPrefix + caption);
}

void ExtendedComboCtrl::InsertSeparator(const wxString& caption, unsigned int pos)
{
    Insert(kSeparatorPrefix + caption, pos);
}

int ExtendedComboCtrl::AppendDisabledItem(const wxString& text)
{
    return Append(kDisabledPrefix + text);
}

void ExtendedComboCtrl::InsertDisabledItem(const wxString& text, unsigned int pos)
{
    Insert(kDisabledPrefix + text, pos);
}

// Reads through the base class because this class's own GetString strips the prefix that the kind
// tests need. An index outside the items, wxNOT_FOUND included, gives an empty text, which matches
// neither prefix.
wxString ExtendedComboCtrl::StoredString(int index) const
{
    if (index < 0 || static_cast<unsigned>(index) >= GetCount())
        return wxString();
    return wxOwnerDrawnComboBox::GetString(static_cast<unsigned>(index));
}

bool ExtendedComboCtrl::IsNormalItem(int index) const
{
    // The range is tested here as well: the empty text of a bad index has no prefix and would
    // otherwise pass as a normal item.
    return index >= 0 && static_cast<unsigned>(index) < GetCount() && !IsPrefixedString(StoredString(index));
}

bool ExtendedComboCtrl::IsSeparator(int index) const
{
    return StoredString(index).StartsWith(kSeparatorPrefix);
}

bool ExtendedComboCtrl::IsDisabledItem(int index) const
{
    const wxString stored = StoredString(index);
    return !stored.StartsWith(kSeparatorPrefix) && stored.StartsWith(kDisabledPrefix);
}

bool ExtendedComboCtrl::IsPrefixedString(const wxString& text)
{
    return text.StartsWith(kSeparatorPrefix) || text.StartsWith(kDisabledPrefix);
}

wxString ExtendedComboCtrl::GetNonPrefixedString(const wxString& text)
{
    // Only one prefix is removed, and the rest is filled in only on a match; text without a prefix
    // comes back unchanged.
    wxString rest;
    if (text.StartsWith(kSeparatorPrefix, &rest) || text.StartsWith(kDisabledPrefix, &rest))
        return rest;
    return text;
}

// Doesn't wrap around. With the kinds normal, separator, disabled, normal, a search from 0 by 1
// gives 3, and from 3 by -1 gives 0. Since `from` itself is skipped, -1 with step 1 starts at the
// first item and GetCount() with step -1 at the last. The step must not be 0, or the loop could
// stay on one item for good.
int ExtendedComboCtrl::FindNormalItem(int from, int step) const
{
    const int count = static_cast<int>(GetCount());
    for (int index = from + step; index >= 0 && index < count; index += step)
        if (IsNormalItem(index))
            return index;
    return wxNOT_FOUND;
}

wxString ExtendedComboCtrl::GetString(unsigned int n) const
{
    return GetNonPrefixedString(wxOwnerDrawnComboBox::GetString(n));
}

void ExtendedComboCtrl::SetString(unsigned int n, const wxString& text)
{
    const int index = static_cast<int>(n);
    // The kind has to be read before the base call overwrites the stored text that holds it.
    const wxString prefix = IsSeparator(index)      ? kSeparatorPrefix
                            : IsDisabledItem(index) ? kDisabledPrefix
                                                    : wxString();
    wxOwnerDrawnComboBox::SetString(n, prefix + text);
}

// Compares the texts without prefixes, so a separator's caption or a disabled item can be the
// match too. Among equal texts the first one wins.
int ExtendedComboCtrl::FindString(const wxString& text, bool caseSensitive) const
{
    for (unsigned int n = 0; n < GetCount(); ++n)
        if (GetString(n).IsSameAs(text, caseSensitive))
            return static_cast<int>(n);
    return wxNOT_FOUND;
}

void ExtendedComboCtrl::Select(int n)
{
    // Only separators are turned away: a disabled item can still be selected by code, though not
    // by the user.
    wxOwnerDrawnComboBox::Select(IsSeparator(n) ? wxNOT_FOUND : n);
}

void ExtendedComboCtrl::SetSelection(int n)
{
    Select(n);
}

void ExtendedComboCtrl::OnDrawItem(wxDC& dc, const wxRect& rect, int item, int) const
{
    wxCHECK_RET(item >= 0 && static_cast<unsigned>(item) < GetCount(),
                wxString::Format("Invalid item index: %d", item));
    const wxString text = GetString(static_cast<unsigned>(item));
    const wxSize size = GetTextSize(text, nullptr);
    if (IsSeparator(item)) {
        const SeparatorLayout layout = LayOutSeparator(rect, size);
        dc.DrawLine(layout.leftFrom, layout.leftTo);
        dc.DrawText(text, layout.caption);
        dc.DrawLine(layout.rightFrom, layout.rightTo);
        return;
    }
    // Centres the text vertically: a 16 pixel text in a 24 pixel row starts 4 pixels down. A text
    // taller than its row starts at the top.
    const wxPoint at(rect.x + 4, rect.y + std::max(rect.height - size.y, 0) / 2);
    if (!IsDisabledItem(item)) {
        dc.DrawText(text, at);
        return;
    }
    const wxColour previous = dc.GetTextForeground();
    dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    dc.DrawText(text, at);
    // The grey must not stay in the device context, or later text drawn with it would be grey too.
    dc.SetTextForeground(previous);
}

wxCoord ExtendedComboCtrl::OnMeasureItem(size_t item) const
{
    wxCHECK_MSG(item < GetCount(), -1, wxString::Format("Invalid item index: %d", static_cast<int>(item)));
    const wxSize size = GetTextSize(GetString(static_cast<unsigned>(item)), nullptr);
    // Separators are lower than other rows: a 16 pixel text gives 16 for a separator and 24 for
    // the rest. The popup's hit test therefore has to add up the rows one by one.
    return IsSeparator(static_cast<int>(item)) ? size.y : size.y + 8;
}

wxCoord ExtendedComboCtrl::OnMeasureItemWidth(size_t item) const
{
    wxCHECK_MSG(item < GetCount(), 0, wxString::Format("Invalid item index: %d", static_cast<int>(item)));
    const wxSize size = GetTextSize(GetString(static_cast<unsigned>(item)), nullptr);
    // The 32 extra pixels leave room for the lines: 16 on each side, of which LayOutSeparator uses
    // 8 for the line itself and 4 as space at either end.
    return IsSeparator(static_cast<int>(item)) ? size.x + 32 : size.x;
}

// These handlers are tried before the base popup's, so an event reaches the standard handling only
// where a handler calls Skip().
wxBEGIN_EVENT_TABLE(ExtendedComboPopup, wxVListBoxComboPopup) EVT_MOTION(ExtendedComboPopup::OnMouseMove)
    EVT_LEFT_DOWN(ExtendedComboPopup::OnLeftDown) EVT_LEFT_UP(ExtendedComboPopup::OnLeftUp)
        EVT_KEY_DOWN(ExtendedComboPopup::OnKeyDown) EVT_CHAR(ExtendedComboPopup::OnChar) wxEND_EVENT_TABLE()

            ExtendedComboPopup::~ExtendedComboPopup() = default;

ExtendedComboCtrl* ExtendedComboPopup::GetExtendedComboCtrl() const
{
    // The cast is unchecked: this popup may only be attached to an ExtendedComboCtrl, as that
    // class's constructor does.
    return static_cast<ExtendedComboCtrl*>(m_combo);
}

void ExtendedComboPopup::OnMouseMove(wxMouseEvent& event)
{
    int y = event.GetPosition().y;
    const size_t end = GetVisibleEnd();
    for (size_t line = GetVisibleBegin(); line < end; ++line) {
        // Takes off row heights until y turns negative, which marks the row under the pointer.
        // With heights 24, 16 and 24, a y of 30 becomes 6 and then -10, so it is the second row.
        // Below the last visible row nothing changes.
        y -= OnGetRowHeight(line);
        if (y >= 0)
            continue;
        // Over a separator or a disabled item the last normal item stays lit.
        if (GetExtendedComboCtrl()->IsNormalItem(static_cast<int>(line)))
            wxVListBox::SetSelection(static_cast<int>(line));
        return;
    }
}

void ExtendedComboPopup::OnLeftDown(wxMouseEvent&)
{
    // The press would select the row under the pointer, whatever its kind.
}

void ExtendedComboPopup::OnLeftUp(wxMouseEvent&)
{
    StopPartialCompletion();
    // Takes the highlighted row, not the one under the pointer, so a release over a separator
    // chooses the normal item that is still lit.
    const int row = wxVListBox::GetSelection();
    Dismiss();
    if (!GetExtendedComboCtrl()->IsNormalItem(row))
        return;
    // A normal item's stored text has no prefix, so it can go into the combo as it is. Choosing
    // the same text again skips this step but still sends the event below.
    if (m_strings[row] != m_combo->GetValue())
        m_combo->SetValueByUser(m_strings[row]);
    // After the text: setting it finds the first equal item, not this one.
    SetSelection(row);
    SendComboBoxEvent(row);
}

void ExtendedComboPopup::OnKeyDown(wxKeyEvent& event)
{
    const int code = event.GetKeyCode();
    // Returning without Skip() swallows the key, so the standard popup never sees it.
    if (IsHash(event) || code == WXK_SPACE || IsPageKey(code))
        return;
    const ExtendedComboCtrl* combo = GetExtendedComboCtrl();
    int current = wxVListBox::GetSelection();
    // With nothing highlighted the move starts from the combo's chosen item. If that is
    // wxNOT_FOUND (-1) as well, Down finds the first normal item and Up finds none.
    if (current == wxNOT_FOUND)
        current = m_value;
    int target = wxNOT_FOUND;
    if (IsKey(code, WXK_HOME, WXK_NUMPAD_HOME))
        target = combo->FindNormalItem(-1, 1);
    else if (IsKey(code, WXK_END, WXK_NUMPAD_END))
        target = combo->FindNormalItem(static_cast<int>(combo->GetCount()), -1);
    else if (IsKey(code, WXK_UP, WXK_NUMPAD_UP))
        target = combo->FindNormalItem(current, -1);
    else if (IsKey(code, WXK_DOWN, WXK_NUMPAD_DOWN))
        target = combo->FindNormalItem(current, 1);
    else {
        event.Skip(); // on to the standard popup's handler
        return;
    }
    // Moves the highlight only; the combo's value stays as it is and no event is sent.
    if (target != wxNOT_FOUND && target != current)
        wxVListBox::SetSelection(target);
}

void ExtendedComboPopup::OnChar(wxKeyEvent& event)
{
    if (!IsHash(event))
        event.Skip(); // on to the standard popup's search
}

void ExtendedComboPopup::OnComboCharEvent(wxKeyEvent& event)
{
    if (!IsHash(event))
        wxVListBoxComboPopup::OnComboCharEvent(event);
}

// On the closed combo Up and Down choose an item at once, with its event. Left, Right and the page
// keys are swallowed, and other keys except "#" go to the standard handler.
void ExtendedComboPopup::OnComboKeyEvent(wxKeyEvent& event)
{
    const int code = event.GetKeyCode();
    if (IsHash(event) || IsKey(code, WXK_LEFT, WXK_NUMPAD_LEFT) || IsKey(code, WXK_RIGHT, WXK_NUMPAD_RIGHT) ||
        IsPageKey(code))
        return;
    int step = 0;
    if (IsKey(code, WXK_UP, WXK_NUMPAD_UP))
        step = -1;
    else if (IsKey(code, WXK_DOWN, WXK_NUMPAD_DOWN))
        step = 1;
    else {
        wxVListBoxComboPopup::OnComboKeyEvent(event);
        return;
    }
    // With a normal item, a separator and a normal item, Down on item 0 goes to item 2. At either
    // end there is no target and the key does nothing.
    const int target = GetExtendedComboCtrl()->FindNormalItem(m_value, step);
    if (target == wxNOT_FOUND || target == m_value)
        return;
    // The same order as after a click: text, then index, then event, so that listeners find the
    // new selection in place.
    m_combo->SetValueByUser(m_strings[target]);
    SetSelection(target);
    SendComboBoxEvent(target);
}

} // namespace VP_UI
