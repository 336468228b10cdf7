// The progress dialog of Move To: reports the failures when the worker ends
// and has the explorers refreshed after a run that moved anything.
#pragma once

#include <wx/arrstr.h>

#include <functional>
#include <set>

#include "vpui/progress/progress_dialog.h"

namespace VP_UI {

class MoveToProgressDialog : public ProgressDialog {
  public:
    // `refresh` runs after a run that reached its items (results 0 and 1).
    MoveToProgressDialog(wxWindow* parent, const wxString& title, const wxString& message, std::int64_t total,
                         OperationThread* worker, std::function<void()> refresh);

  protected:
    void OnClosingDialog(int code, const wxString& message) override;

  private:
    std::function<void()> m_refresh;
};

// Runs Move To for the selected pool paths modally over `parent`; false when
// the worker could not be made.
bool RunMoveTo(wxWindow* parent, const wxArrayString& selected, void* destination, void* pool,
               const std::set<void*>& shown, std::function<void()> refresh);

} // namespace VP_UI
