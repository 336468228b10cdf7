// The settings dialog's two pages.
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "vplib/vp_product.h"
#include "vplib/vp_settings.h"
#include "vpui/settings/settings_dialog.h"
#include "vpui/shell/click_tooltips.h"
#include "vpui/shell/ui_resources.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

const wxString AboutPage::ContactInfo = "The Talvek project\nhttps://talvek.example.org/contact";
// Both lines form one label and so take a single grid cell, whose row grows to two lines.
const wxString AboutPage::WebAddresses = "https://talvek.example.org\nhttps://talvek.example.org/docs";
const wxString AboutPage::SupportContact = "support@talvek.example.org";
const wxString AboutPage::ProductInformationHeaderString = "Product information:";
const wxString AboutPage::SupportHeaderString = "Support:";
const wxString AboutPage::PlatformHeaderString = "Platform:";
const wxString AboutPage::VersionHeaderString = "Version:";
const wxString AboutPage::PatentString = "Patent pending technology";

SettingsPage::SettingsPage(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    preserve_ = new wxCheckBox(this, wxID_ANY, "&Preserve mount state of pools after reboot");
    // Shows the stored setting. The page never writes it back; the choice leaves through
    // PreserveMountState.
    preserve_->SetValue(VP::GetPreserveMountStateSetting());
    preserve_->SetToolTip(
        "Select to let Talvek attempt to mount only the pools that have been mounted on the "
        "machine before rebooting it.\nClear to let Talvek attempt to mount all volume pools on "
        "your computer after each restart.");
    column->Add(preserve_, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    column->AddSpacer(12);

    // The header's line sits two thirds of the way down the text.
    auto* header = new wxBoxSizer(wxHORIZONTAL);
    header->Add(new wxStaticText(this, wxID_ANY, "Ambiguity resolution"));
    auto* line = new wxBoxSizer(wxVERTICAL);
    // The two spacers share the spare height 2 to 1: with 19 pixels of height and a line of 1, 12
    // go above it and 6 below.
    line->AddStretchSpacer(2);
    line->Add(new wxStaticLine(this), 0, wxEXPAND);
    line->AddStretchSpacer(1);
    // wxEXPAND gives the inner column the full height of the header, without which the spacers
    // would have nothing to share. The proportion of 1 stretches the line over the width the text
    // leaves.
    header->Add(line, 1, wxEXPAND | wxLEFT, 3);
    column->Add(header, 0, wxEXPAND | wxALL, 8);

    column->Add(new wxStaticText(this, wxID_ANY, "Configure ambiguity resolution and display settings."), 0,
                wxLEFT | wxRIGHT, 14);
    column->AddSpacer(8);
    // The page has no handler for this id. The click travels up through the notebook to the
    // dialog, whose event table handles it, so the id must stay the same in both places.
    auto* button = new wxButton(this, kAmbiguitySettingsButtonId, "&Ambiguity Settings...");
    button->SetMinSize(button->GetBestSize());
    button->SetToolTip("Set how to display and handle ambiguous files in the pools mounted on your machine.");
    KeepToolTipAwayAfterClick(*button);
    column->Add(button, 0, wxALIGN_RIGHT | wxRIGHT, 8);
    column->AddSpacer(12);
    column->AddSpacer(4);
    // Fits the page before the dialog fits itself around the notebook, so the dialog comes out
    // large enough for it.
    SetSizerAndFit(column);
}

// Returns the live value, including a change the user then cancelled, so it counts only together
// with an OK result.
bool SettingsPage::PreserveMountState() const
{
    return preserve_->GetValue();
}

AboutPage::AboutPage(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    // Stays an invalid bitmap when no picture can be loaded. The control is created all the same,
    // and the page opens without a logo.
    wxBitmap logo;
    const wxString folder = ResourcesFolder();
    wxImage image;
    // The folder is tested first because an empty one would turn the path into
    // "/icons/app/about.png", at the root of the file system. Loading also needs wxImage's PNG
    // handler to be registered beforehand; otherwise LoadFile fails.
    if (!folder.empty() && image.LoadFile(folder + "/icons/app/about.png", wxBITMAP_TYPE_PNG))
        logo = wxBitmap(image);
    // The platform's margin around the logo and the texts, and between them.
    constexpr int margin = nStandardPlatformMargin;
    row->Add(new wxStaticBitmap(this, wxID_ANY, logo, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), 0,
             wxALL, margin);

    auto* column = new wxBoxSizer(wxVERTICAL);
    const auto text = [this](const wxString& label) { return new wxStaticText(this, wxID_ANY, label); };
    column->Add(text(VP::VendorName));
    column->Add(text(ContactInfo));
    column->Add(text(ProductInformationHeaderString));
    // Two columns, with 4 pixels between rows and 6 between columns. The number of rows follows
    // from the items added.
    auto* grid = new wxFlexGridSizer(2, 4, 6);
    const auto pair = [&](const wxString& label, const wxString& value) {
        // Cells fill from left to right, so a label and its value must be added together. A single
        // Add would shift every later row by one cell.
        grid->Add(text(label));
        grid->Add(text(value));
    };
    pair("", WebAddresses);
    pair(SupportHeaderString, SupportContact);
    pair(PlatformHeaderString, GetOSDescription());
    pair(VersionHeaderString, VP::ProductVersion);
    pair("", PatentString);
    column->Add(grid);
    // There is no left margin here because the logo's own margin already makes the gap; adding one
    // would double it.
    row->Add(column, 1, wxTOP | wxBOTTOM | wxRIGHT, margin);
    SetSizerAndFit(row);
}

} // namespace VP_UI
