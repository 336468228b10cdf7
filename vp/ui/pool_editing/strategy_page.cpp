// The strategy page: its controls, layout, tool tips, column widths and the
// two key handlers that steer the focus around the member list.
#include "private/strategy_page.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

#include "vpui/shell/window_helpers.h"

namespace VP_UI {

const wxString StrategyPage::HarmonizeStr = "Harmonize";
const wxString StrategyPage::HarmonizeDesc =
    "Tries to distribute files and folders so that the entire contents of a folder is on one pool member.";
const wxString StrategyPage::SequentialStr = "Fill-Up";
const wxString StrategyPage::SecondaryDesc =
    "The secondary policy determines distribution of files whose file "
    "type does not match file type affinity of any pool member.";
// The position in this array is the column index. SetSelectedVolumesColumnsWidth addresses the
// columns as 0 to 3, so a change of order has to be made in both places.
const wxString StrategyPage::awcSelectedVolumesColumnLabels[4] = {"Pooled Volumes", "Size", "Soft Limit",
                                                                  "Optimization Limit"};
const wxSize StrategyPage::MembersListMinSize(180, 280);

namespace {

// Left and right margin, in pixels, shared by the rows of the page.
constexpr int kSide = 16;

int TextWidth(const wxString& text)
{
    return GetTextSize(text, nullptr).GetWidth();
}

// A label beside a field, lowered to the field's text line.
wxSizerFlags LabelFlags()
{
    return wxSizerFlags().Border(wxTOP, 3);
}

} // namespace

StrategyPage::StrategyPage(wxWindow* parent, int)
    : wxPanel(parent, kStrategyPageId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER)
{
    // The controls are children of the panel, which destroys them; the member pointers do not own
    // them. Creation order is also the default Tab order, and it puts the secondary choice right
    // after this one, so the key handlers bound below send the focus to the member list instead.
    strategy_ = new wxChoice(this, kStrategyChoiceId);
    strategy_->Append(HarmonizeStr);
    strategy_->SetSelection(0);
    description_ = new wxStaticText(this, wxID_ANY, HarmonizeDesc);
    secondary_ = new wxChoice(this, wxID_ANY);
    secondary_->Append(HarmonizeStr);
    secondary_->Append(SequentialStr);
    secondary_->SetSelection(0);
    softLimit_ = new wxTextCtrl(this, kStrategySoftLimitId);
    // Two characters cap a percentage at 99. This limits the length only; it does not restrict the
    // input to digits.
    softLimit_->SetMaxLength(2);
    optimizationLimit_ = new wxTextCtrl(this, wxID_ANY);
    optimizationLimit_->SetMaxLength(2);
    // Report mode is what gives the list its columns. Single selection fits the limit fields and
    // the file types button, which speak of one selected member.
    volumes_ = new wxListView(this, kStrategyVolumesListId, wxDefaultPosition, wxDefaultSize,
                              wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_SORT_HEADER);
    for (const wxString& label : awcSelectedVolumesColumnLabels)
        volumes_->AppendColumn(label, wxLIST_FORMAT_LEFT);
    volumes_->SetMinSize(MembersListMinSize);
    mainSizer_ = new wxBoxSizer(wxVERTICAL);
    secondLine_ = new wxStaticLine(this);
    secondaryLabel_ = new wxStaticText(this, wxID_ANY, "Secondary policy:");
    secondaryDescription_ = new wxStaticText(this, wxID_ANY, SecondaryDesc);
    fileTypes_ = new wxButton(this, kStrategyFileTypesButtonId, "Set &File Types...");

    // Equal minimum and maximum widths pin both choices to the same size, whatever their entries.
    // A label 50 pixels wide gives 140 for the choices and 350 for the wrapped texts below.
    const int choiceWidth = static_cast<int>(2.8 * TextWidth(HarmonizeStr));
    for (wxChoice* choice : {strategy_, secondary_}) {
        choice->SetMinSize(wxSize(choiceWidth, wxDefaultCoord));
        choice->SetMaxSize(wxSize(choiceWidth, wxDefaultCoord));
    }
    // Room for four zeros: the two permitted characters plus the field's own borders. With a zero
    // 8 pixels wide this is 32.
    const int fieldWidth = 4 * TextWidth("0");
    for (wxTextCtrl* field : {softLimit_, optimizationLimit_}) {
        field->SetMinSize(wxSize(fieldWidth, wxDefaultCoord));
        field->SetMaxSize(wxSize(fieldWidth, wxDefaultCoord));
    }
    const int wrapWidth = static_cast<int>(2.5 * choiceWidth);
    // Wrap puts line breaks into the label, so it runs before the layout, which then reserves the
    // height of the broken text.
    description_->Wrap(wrapWidth);
    secondaryDescription_->Wrap(wrapWidth);

    // The sizer flag setters change the object they are called on. The rows that need more
    // therefore start from a copy, wxSizerFlags(sides), and leave this shared one as it is.
    const auto sides = wxSizerFlags().Border(wxLEFT | wxRIGHT, kSide);
    wxBoxSizer* s = mainSizer_;
    s->Add(new wxStaticText(this, wxID_ANY, "Policy:"), sides);
    s->AddSpacer(4);
    s->Add(strategy_, sides);
    s->AddSpacer(4);
    s->Add(description_, wxSizerFlags(sides).Expand());
    s->AddSpacer(16);
    s->Add(new wxStaticLine(this), wxSizerFlags(sides).Expand());
    s->AddSpacer(16);
    // The only item of the vertical sizer with a proportion, so the list takes all the extra
    // height when the page grows.
    s->Add(volumes_, wxSizerFlags(sides).Proportion(1).Expand());
    s->AddSpacer(nStandardPlatformMargin);

    // Two rows by three columns, with gaps of 3 down and 5 across. The grid fills row by row, so
    // the order of the six additions places label, field and percent sign side by side.
    auto* limits = new wxFlexGridSizer(2, 3, 3, 5);
    limits->Add(new wxStaticText(this, wxID_ANY, "Soft limit:"), LabelFlags());
    limits->Add(softLimit_);
    limits->Add(new wxStaticText(this, wxID_ANY, "%"), LabelFlags());
    limits->Add(new wxStaticText(this, wxID_ANY, "Optimization limit:"), LabelFlags());
    limits->Add(optimizationLimit_);
    limits->Add(new wxStaticText(this, wxID_ANY, "%"), LabelFlags());
    auto* limitsRow = new wxBoxSizer(wxHORIZONTAL);
    limitsRow->Add(limits);
    limitsRow->AddStretchSpacer();
    // The stretching spacer before it keeps the button at the right.
    limitsRow->Add(fileTypes_, wxSizerFlags().Align(wxALIGN_BOTTOM));
    s->Add(limitsRow, wxSizerFlags(sides).Expand());
    s->AddSpacer(16);

    s->Add(secondLine_, wxSizerFlags(sides).Expand());
    s->AddSpacer(16);
    // Keeps its place when hidden, so the controls above do not move when the secondary policy is
    // shown or hidden.
    s->Add(secondaryDescription_, wxSizerFlags(sides).Expand().ReserveSpaceEvenIfHidden());
    s->AddSpacer(6);
    auto* secondaryRow = new wxBoxSizer(wxHORIZONTAL);
    // Hiding the row hides these two: each keeps its space, so the row does.
    secondaryRow->Add(secondaryLabel_, LabelFlags().ReserveSpaceEvenIfHidden());
    secondaryRow->Add(6, 0, wxSizerFlags().ReserveSpaceEvenIfHidden());
    secondaryRow->Add(secondary_, wxSizerFlags(1).Expand().ReserveSpaceEvenIfHidden());
    s->Add(secondaryRow, wxSizerFlags(sides).ReserveSpaceEvenIfHidden());
    s->AddSpacer(8);
    s->AddSpacer(16);
    // The panel takes over the sizer, and with it the nested ones.
    SetSizer(mainSizer_);

    SetToolTips();
    strategy_->Bind(wxEVT_KEY_DOWN, &StrategyPage::OnSelectedStrategyKeyDown, this);
    // GTK moves the focus on Tab from the list itself and sends no
    // navigation event: the key is taken where the list receives it.
    volumes_->GetMainWindowOfCompositeControl()->Bind(wxEVT_KEY_DOWN, &StrategyPage::OnVolumesListNavigation,
                                                      this);
}

void StrategyPage::SetToolTips()
{
    strategy_->SetToolTip("Select how files should be organized within the pool.");
    secondary_->SetToolTip(
        "Select how to organize files that don't match the file types set for any volume member.");
    softLimit_->SetToolTip("Newly created files will be distributed to other members when used space on the "
                           "volume member exceeds the limit you set.");
    optimizationLimit_->SetToolTip(
        "Storing data to this selected member as a result of data optimization "
        "will be disallowed when used space on the member exceeds the limit you set.");
    fileTypes_->SetToolTip("Specify what file types can be stored on the selected volume member.");
}

void StrategyPage::SetSelectedVolumesColumnsWidth()
{
    // Uses the list's present width, so call this after the layout and again when the size
    // changes; the constructor does not do it.
    const int w = volumes_->GetClientSize().GetWidth();
    const int size = static_cast<int>(TextWidth("Size:") * 2.75);
    const int soft = TextWidth("Soft limit:") + 16;
    const int optimization = TextWidth("Optimization limit:") + 16;
    // The first column gets what the others leave, but never less than its own label needs. With
    // the others at 80, 90 and 150, a list of 600 leaves 248. A list of 400 would leave only 48,
    // so a label minimum of 120 wins and the columns become wider than the list.
    const int pooled = std::max(TextWidth("Pooled volumes:") + 16, w - size - soft - optimization - 32);
    volumes_->SetColumnWidth(0, pooled);
    volumes_->SetColumnWidth(1, size);
    volumes_->SetColumnWidth(2, soft);
    volumes_->SetColumnWidth(3, optimization);
}

void StrategyPage::OnSelectedStrategyKeyDown(wxKeyEvent& event)
{
    if (event.GetKeyCode() != WXK_TAB) {
        // Skip hands other keys on, so the arrow keys and typing still work in the choice.
        event.Skip();
        return;
    }
    if (!event.ShiftDown())
        volumes_->SetFocus();
}

void StrategyPage::OnVolumesListNavigation(wxKeyEvent& event)
{
    if (event.GetKeyCode() != WXK_TAB) {
        event.Skip();
        return;
    }
    // Shift+Tab leads back to the policy choice and Tab on to the soft limit, following the order
    // seen on the page. Other keys were skipped above, so the list still handles its own row
    // selection.
    if (event.ShiftDown())
        strategy_->SetFocus();
    else
        softLimit_->SetFocus();
}

} // namespace VP_UI
