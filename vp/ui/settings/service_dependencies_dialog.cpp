// The service dependencies dialog: its two layouts and the saving of
// changed ticks.
#include "private/service_dependencies_dialog.h"

#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "dialog_position.h"
#include "vplib/vp_client.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// clang-format off
wxBEGIN_EVENT_TABLE(ServiceDependenciesDialog, wxDialog)
    EVT_BUTTON(wxID_OK, ServiceDependenciesDialog::OnOk)
    EVT_BUTTON(wxID_CANCEL, ServiceDependenciesDialog::OnCancel)
    EVT_BUTTON(wxID_CLOSE, ServiceDependenciesDialog::OnCancel)
    EVT_CLOSE(ServiceDependenciesDialog::OnClose)
wxEND_EVENT_TABLE()
    // clang-format on

    ServiceDependenciesDialog::ServiceDependenciesDialog(wxWindow* parent)
    : wxDialog(parent, kServiceDependenciesDialogId, "Service Dependencies", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)
{
    constexpr int margin = nStandardPlatformMargin;
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(10);
    // The answer picks the layout once, for the dialog's lifetime. Only this branch creates
    // services_, so a null services_ marks the error layout and the other methods test for it
    // before touching the list.
    if (VP::svc_GetServiceDependencies(dependencies_)) {
        column->Add(
            new wxStaticText(this, wxID_ANY,
                             "Select services you want to make dependent on Talvek service.\nTo avoid "
                             "problems do not create cyclic dependencies."),
            0, wxLEFT | wxRIGHT, margin);
        services_ = new wxCheckListBox(this, wxID_ANY);
        // Rows come in the map's key order, and the row text is the key used later to find the
        // entry again. A label that differs from the service name would break both the ticks and
        // the saving.
        for (const auto& entry : dependencies_)
            services_->Append(entry.first);
        services_->SetToolTip(
            "Select the check-box of a service to make it start only after Talvek service is "
            "started.\nClear the check-box of a service that you want to be started regardless "
            "of Talvek service status.");
        column->Add(services_, 1, wxEXPAND | wxLEFT | wxRIGHT, margin);
        // This has to follow the filling of the list, because it ticks rows that already exist.
        CheckDependentServices();
        column->AddSpacer(12);
        column->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxLEFT | wxRIGHT, 9);
        column->AddSpacer(12);
    } else {
        // Drops whatever the failed call may have put into the map.
        dependencies_.clear();
        column->Add(new wxStaticText(this, wxID_ANY, "Error determining service dependencies"), 0,
                    wxLEFT | wxRIGHT, 20);
        // The event table sends this button to OnCancel, so the dialog ends with wxID_CANCEL and a
        // caller that saves only after OK saves nothing.
        column->Add(new wxButton(this, wxID_CLOSE), 0, wxALIGN_CENTER_HORIZONTAL | wxALL, margin);
    }
    SetSizerAndFit(column);
    CenterWindowOnScreen(this);
}

// Puts each tick back to the value held in dependencies_, which discards ticks the user has
// changed since.
void ServiceDependenciesDialog::CheckDependentServices()
{
    if (services_ == nullptr)
        return;
    for (unsigned row = 0; row < services_->GetCount(); ++row) {
        const auto entry = dependencies_.find(services_->GetString(row));
        services_->Check(row, entry != dependencies_.end() && entry->second);
    }
}

// Compares the ticks with the values read in the constructor. With no list there is nothing to
// save, and that counts as success.
bool ServiceDependenciesDialog::SaveChangedDependencies()
{
    if (services_ == nullptr)
        return true;
    bool ok = true;
    for (unsigned row = 0; row < services_->GetCount(); ++row) {
        const wxString name = services_->GetString(row);
        const bool ticked = services_->IsChecked(row);
        const auto entry = dependencies_.find(name);
        const bool was = entry != dependencies_.end() && entry->second;
        // An unchanged row makes no call: a service read as true and now unticked is sent with
        // false, while one read as false and still unticked is passed over. The flag only ever
        // goes to false, so a later success cannot hide an earlier failure.
        if (ticked != was && !VP::svc_UpdateDependenciesForService(name, ticked))
            ok = false;
    }
    return ok;
}

void ServiceDependenciesDialog::OnOk(wxCommandEvent&)
{
    DoClose(wxID_OK);
}

void ServiceDependenciesDialog::OnCancel(wxCommandEvent&)
{
    DoClose(wxID_CANCEL);
}

void ServiceDependenciesDialog::OnClose(wxCloseEvent&)
{
    DoClose(wxID_CLOSE);
}

void ServiceDependenciesDialog::DoClose(int id)
{
    FinishDialog(*this, id);
}

} // namespace VP_UI
