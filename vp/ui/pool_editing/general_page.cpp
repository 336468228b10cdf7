// The General page's controls, layout and keyboard focus.
#include "vpui/pool_editing/general_page.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "vplib/vp_file_helpers.h"
#include "vpui/shell/click_tooltips.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

namespace {

// Builds the page's controls and lays them out with nested sizers, leaving button and list events
// to travel up to the dialog. The mount location lives in a hidden field that follows the typed
// name and can still be read and set by the dialog. Two handlers steer Tab between the name, the
// list and the Add button.
constexpr int kMargin = 12; // the platform's standard margin
// The order gives the column numbers used when rows are filled and widths are set. The same texts
// are measured in SetSelectedVolumesColumnsWidth, so a changed label must be changed there too.
const char* const kColumnLabels[] = {"Pooled Volumes", "Size", "Priority"};

} // namespace

wxBEGIN_EVENT_TABLE(GeneralPage, wxPanel) EVT_TEXT(kPoolNameId, GeneralPage::OnPoolNameChanged)
    wxEND_EVENT_TABLE()

        GeneralPage::GeneralPage(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER)
{
    // Made before Name because OnPoolNameChanged writes into it. The order in which the controls
    // are created is also their Tab order.
    MountLocation = new wxTextCtrl(this, wxID_ANY, "");
    Name = new wxTextCtrl(this, kPoolNameId, DefaultPoolName);
    Name->SetMaxLength(kPoolNameMaxLength);
    // Single selection matters: the dialog's handlers act on the first selected row only. The
    // header does not sort, as the row order is the order of the members.
    Members = new wxListView(this, kMembersListId, wxDefaultPosition, wxDefaultSize,
                             wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_SORT_HEADER);
    Members->SetMinSize(wxSize(180, 280));
    for (int k = 0; k < 3; ++k)
        Members->AppendColumn(kColumnLabels[k], wxLIST_FORMAT_LEFT);
    Add = new wxButton(this, kAddMemberId, "&Add...");
    Remove = new wxButton(this, kRemoveMemberId, "&Remove");
    SetColour = new wxButton(this, kSetColourId, "Set &Color...");
    // With a stock id and an empty label, wxWidgets supplies the button's text.
    Up = new wxButton(this, wxID_UP, "");
    Down = new wxButton(this, wxID_DOWN, "");

    auto* page = new wxBoxSizer(wxVERTICAL);
    auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
    auto* label = new wxBoxSizer(wxVERTICAL);
    label->AddSpacer(3);
    label->Add(new wxStaticText(this, wxID_ANY, "Name:"));
    nameRow->Add(label, 0, wxLEFT, 8);
    nameRow->AddSpacer(10);
    nameRow->Add(Name, 1, wxEXPAND);
    page->Add(nameRow, 0, wxEXPAND | wxALL, kMargin);
    page->AddSpacer(3);
    // The list has the only nonzero proportion in the column, so it takes all extra height when
    // the dialog grows.
    page->Add(Members, 1, wxEXPAND | wxLEFT | wxRIGHT, kMargin);
    page->AddSpacer(kMargin);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(Add, 0, wxRIGHT, 2);
    buttons->Add(Remove, 0, wxLEFT | wxRIGHT, 2);
    buttons->Add(SetColour, 0, wxLEFT | wxRIGHT, 2);
    buttons->Add(Up, 0, wxLEFT | wxRIGHT, 2);
    buttons->Add(Down, 0, wxLEFT, 2);
    page->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT, kMargin);
    page->AddSpacer(4);
    auto* locationRow = new wxFlexGridSizer(1, 2, 3, 20);
    locationRow->AddGrowableCol(1);
    auto* locationLabel = new wxStaticText(this, wxID_ANY, "Mount location:");
    locationRow->Add(locationLabel, 0, wxTOP, 3);
    locationRow->Add(MountLocation, 1, wxEXPAND);
    page->Add(locationRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kMargin);
    // Hidden controls take no room in the sizer, but the field keeps its value.
    locationLabel->Hide();
    MountLocation->Hide();
    SetSizer(page);

    SetToolTips();
    // Creating Name with its default text does not run OnPoolNameChanged, so the matching location
    // is set by hand.
    MountLocation->ChangeValue(VP::OSXConstructPoolMountLocationFromPoolName(DefaultPoolName));
    Name->Bind(wxEVT_KEY_DOWN, &GeneralPage::OnPoolNameCtrlKeyDown, this);
    Members->Bind(wxEVT_NAVIGATION_KEY, &GeneralPage::OnVolumesListNavigation, this);
}

void GeneralPage::SetToolTips()
{
    Name->SetToolTip("Specify a new name of the volume pool.");
    Add->SetToolTip("Add members to this volume pool.");
    KeepToolTipAwayAfterClick(*Add);
    Remove->SetToolTip("Remove the selected member from this pool.");
    SetColour->SetToolTip("Change the display color of the selected member and its files and folders.");
    Up->SetToolTip("Set higher priority for the selected volume member.");
    Down->SetToolTip("Set lower priority for the selected volume member.");
    MountLocation->SetToolTip(
        "Specify the preferred pool mount location. The default is \"volumes/pool name\".");
}

// The first column gets what the other two leave, but never less than its title plus 16 pixels.
// With a 400 pixel list and titles 90, 30 and 50 wide, the columns are 230, 90 and 80; at 250
// pixels the remainder would be 80, so the first column stays at 106.
void GeneralPage::SetSelectedVolumesColumnsWidth()
{
    const int size = static_cast<int>(GetTextSize("Size", this).x * 3.0);
    const int priority = static_cast<int>(GetTextSize("Priority", this).x * 1.6);
    const int first =
        std::max(GetTextSize("Pooled Volumes", this).x + 16, Members->GetClientSize().x - size - priority);
    Members->SetColumnWidth(0, first);
    Members->SetColumnWidth(1, size);
    Members->SetColumnWidth(2, priority);
}

void GeneralPage::OnPoolNameChanged(wxCommandEvent&)
{
    // Runs on each edit of the name and replaces whatever location was there, including one loaded
    // from the pool.
    MountLocation->ChangeValue(VP::OSXConstructPoolMountLocationFromPoolName(Name->GetValue()));
}

void GeneralPage::OnPoolNameCtrlKeyDown(wxKeyEvent& event)
{
    // Other keys must be skipped on, or the text field would not receive them.
    if (event.GetKeyCode() != WXK_TAB) {
        event.Skip();
        return;
    }
    // Tab is not skipped, so the default navigation does not move the focus a second time.
    if (!event.ShiftDown())
        Members->SetFocus();
}

void GeneralPage::OnVolumesListNavigation(wxNavigationKeyEvent& event)
{
    // True means forward, so Tab leaves the list for the first button and Shift+Tab returns to the
    // name.
    if (event.GetDirection())
        Add->SetFocus();
    else
        Name->SetFocus();
}

} // namespace VP_UI
