// The progress dialog of Delete: reports a failure when the worker ends and
// has the explorers refreshed after a run that reached its items.
#pragma once

#include <wx/arrstr.h>

#include <functional>
#include <set>

#include "vpui/progress/progress_dialog.h"

namespace VP_UI {

class DeleteProgressDialog : public ProgressDialog {
  public:
    // `refresh` runs after results 1 and 3.
    DeleteProgressDialog(wxWindow* parent, const wxString& title, const wxString& message, std::int64_t total,
                         OperationThread* worker, std::function<void()> refresh);

  protected:
    void OnClosingDialog(int code, const wxString& message) override;

  private:
    std::function<void()> m_refresh;
};

// Runs Delete for the selected pool paths modally over `parent`; false when
// the worker could not be made.
bool RunDelete(wxWindow* parent, const wxArrayString& selected, void* pool, const std::set<void*>& shown,
               std::function<void()> refresh);

} // namespace VP_UI
