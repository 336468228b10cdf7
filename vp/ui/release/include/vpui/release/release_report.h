// What the release confirmation shows: one row per item left on a member
// being released, built by the release thread and read by the dialog while
// the thread waits for the answer.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <vector>

namespace VP_UI {

struct ReleaseReportData {
    struct Item {
        wxString member; // "Pooled Volume"
        wxString folder; // "In Folder"
        wxString name;   // "Name"
        wxString status; // "Status"
    };

    std::vector<Item> items;
    // No failed item is listed, only ambiguous ones: retrying cannot help.
    bool retryDisabled = false;
};

// Queued by the release thread to its receiver with id 0; the client data is
// the ReleaseReportData*, owned by the thread, valid until the answer is
// handed back with ReleaseThread::AnswerReleaseConfirmation.
wxDECLARE_EVENT(DoReleaseConfirmationDialogEvent, wxCommandEvent);

} // namespace VP_UI
