// What the engine's steps need from the run's thread: whether it has been
// asked to stop, and the item to show. The optimization thread implements
// it; tests use a scripted double.
#pragma once

#include <wx/string.h>

#include <cstdint>

namespace VP_OPT {

class OptimizationThreadBase {
  public:
    virtual ~OptimizationThreadBase() = default;
    // True once the run has been asked to stop.
    virtual bool TestDestroy() = 0;
    // The item being worked on, for the dialog's progress line.
    virtual void NotifyDialogAboutCurrentObject(const wxString& item) = 0;

    // The moving dots of a long step: advanced at most once a second.
    int ProgressCounter = 0;
    std::int64_t ProgressLastSecond = 0;
};

} // namespace VP_OPT
