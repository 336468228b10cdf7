// The baseline of the start-up bench: a minimal wx program with what the
// main window's first paint needs (a frame, a toolbar, a data view), shown
// as the window "Baseline".
#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/toolbar.h>

namespace {

class BaselineApp : public wxApp {
  public:
    bool OnInit() override
    {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Baseline");
        wxToolBar* tools = frame->CreateToolBar();
        tools->AddTool(wxID_NEW, "New", wxArtProvider::GetBitmap(wxART_NEW, wxART_TOOLBAR));
        tools->Realize();
        auto* view = new wxDataViewListCtrl(frame, wxID_ANY);
        view->AppendTextColumn("Name");
        view->AppendTextColumn("Status");
        frame->Show();
        return true;
    }
};

} // namespace

wxIMPLEMENT_APP(BaselineApp);
