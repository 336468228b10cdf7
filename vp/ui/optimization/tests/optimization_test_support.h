// What the optimization dialogs' GUI tests share: a parent frame that counts
// the dialog's close events, the engine's events posted by hand, the open
// summary dialog, and an engine thread whose service calls and run a test
// scripts.
#pragma once

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "private/summary_dialog.h"
#include "vpopt/vpopt_summary.h"
#include "vpopt/vpopt_thread_base.h"
#include "vpopt/vpopt_thread_services.h"
#include "vpui/optimization/optimization_dialog.h"
#include "vpui_testing/gui_run.h"

namespace VP_UI::testing {

// The window the main window's panel stands for.
class TestFrame : public wxFrame {
  public:
    TestFrame() : wxFrame(nullptr, wxID_ANY, "Optimization test")
    {
        Bind(OptimizationDialogCloseEvent, [this](wxCommandEvent& event) {
            ++closeEvents;
            closedBy = event.GetEventObject();
            closedId = event.GetId();
        });
        Show();
    }
    int closeEvents = 0;
    wxObject* closedBy = nullptr;
    int closedId = -1;
};

// An engine event as the thread queues it (id 0), posted to the dialog and
// handled.
inline void Post(wxEvtHandler* dialog, wxEventType type, int value = 0, long extra = 0,
                 const wxString& text = wxString(), VP_OPT::SummaryInfo* summary = nullptr)
{
    auto* event = new wxThreadEvent(type, 0);
    event->SetInt(value);
    event->SetExtraLong(extra);
    event->SetString(text);
    if (summary != nullptr)
        event->SetPayload(summary);
    wxQueueEvent(dialog, event);
    PumpFor(std::chrono::milliseconds(30));
}

// The summary dialog on screen, or null.
inline SummaryDialog* OpenSummary()
{
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* summary = dynamic_cast<SummaryDialog*>(window); summary != nullptr && summary->IsShown())
            return summary;
    return nullptr;
}

// An optimization dialog still alive (not yet destroyed).
inline bool OptimizationDialogExists()
{
    for (wxWindow* window : wxTopLevelWindows)
        if (dynamic_cast<OptimizationDialog*>(window) != nullptr && !window->IsBeingDeleted())
            return true;
    return false;
}

// The rows of a list, one string per row with its columns joined by "|".
inline std::vector<std::string> Rows(wxListView* list)
{
    std::vector<std::string> rows;
    for (int row = 0; row < list->GetItemCount(); ++row) {
        std::string text;
        for (int column = 0; column < list->GetColumnCount(); ++column)
            text += (column > 0 ? "|" : "") + list->GetItemText(row, column).ToStdString();
        rows.push_back(text);
    }
    return rows;
}

// The engine thread of a run, taken on the thread itself: a detached wx
// thread still runs wx's exit path after it said it ended, and the test must
// not shut wx down under it.
class RunThread {
  public:
    void Record() { task_.store(gettid()); }
    bool WaitForEnd() const
    {
        const pid_t task = task_.load();
        return task == 0 ||
               PumpUntil([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(task)); },
                         std::chrono::seconds(20));
    }

  private:
    std::atomic<pid_t> task_{0};
};

// Every static text in the window and below it.
inline std::vector<std::string> Texts(wxWindow* window)
{
    std::vector<std::string> texts;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* text = dynamic_cast<wxStaticText*>(child))
            texts.push_back(text->GetLabel().ToStdString());
        for (const std::string& inner : Texts(child))
            texts.push_back(inner);
    }
    return texts;
}

inline bool HasText(wxWindow* window, const std::string& text)
{
    const auto texts = Texts(window);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The service's side of the thread scripted: a pool that is free and a run
// the test writes. The run executes on the engine's thread.
class ScriptedServices : public VP_OPT::FreePoolThreadServices {
  public:
    using Run = std::function<VP_OPT::OptimizeReturnCode(VP_OPT::OptimizationThreadBase*)>;
    ScriptedServices(Run run, RunThread& thread)
        : FreePoolThreadServices("Media"), run_(std::move(run)), thread_(thread)
    {
    }

    VP_OPT::OptimizeReturnCode Optimize(VP_OPT::OptimizationThreadBase* thread, VP_POOL_HANDLE,
                                        const wxString&) override
    {
        thread_.Record();
        return run_(thread);
    }

  private:
    Run run_;
    RunThread& thread_;
};

// The engine itself, through the client API, with its thread recorded.
class RecordedClientServices : public VP_OPT::ClientThreadServices {
  public:
    explicit RecordedClientServices(RunThread& thread) : thread_(thread) {}
    VP_OPT::OptimizeReturnCode Optimize(VP_OPT::OptimizationThreadBase* thread, VP_POOL_HANDLE pool,
                                        const wxString& rootPath) override
    {
        thread_.Record();
        return VP_OPT::ClientThreadServices::Optimize(thread, pool, rootPath);
    }

  private:
    RunThread& thread_;
};

// A factory of real engine threads with the given service side.
inline OptimizationThreadFactory ThreadsWith(std::shared_ptr<VP_OPT::ThreadServices> services)
{
    return [services](VP_POOL_HANDLE pool, const wxString& folder, wxEvtHandler* receiver, int receiverId) {
        return new VP_OPT::OptimizationThread(wxTHREAD_DETACHED, pool, folder, receiver, receiverId, nullptr,
                                              services);
    };
}

// Real engine threads that run `run` in place of the engine.
inline OptimizationThreadFactory ScriptedThreads(ScriptedServices::Run run, RunThread& thread)
{
    return ThreadsWith(std::make_shared<ScriptedServices>(std::move(run), thread));
}

} // namespace VP_UI::testing
