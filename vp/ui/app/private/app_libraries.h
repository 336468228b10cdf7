// TalvekUI's start of the runtime, its two logs, the service contexts, the
// message port and the GUI connection, and the undoing of exactly the steps
// that were done, in reverse.
#pragma once

#include <functional>

#include "qx/qx_result.h"

namespace VP_UI {

// Each step and its undoing; the real ones by default, others in tests.
struct LibrarySteps {
    std::function<qx_result()> initRuntime, openUserLog, createContext, createFastContext, enablePort,
        connectGui;
    std::function<void()> cleanupRuntime, closeContext, closeFastContext, disablePort, disconnectGui;
};
LibrarySteps RealLibrarySteps();

class AppLibraries {
  public:
    explicit AppLibraries(LibrarySteps steps = RealLibrarySteps()) : m_steps(std::move(steps)) {}

    // The steps in order until one fails (logged); InitStatus tells how far
    // they got: 0 nothing, 1 runtime, 2 normal context, 3 fast context,
    // 4 message port, 5 GUI connection.
    bool InitializeLibraries();
    // Undoes what InitStatus says was done; afterwards InitStatus is 0.
    void UninitializeLibraries();
    int InitStatus() const { return m_initStatus; }
    // For the tests of a status no start-up reaches.
    void SetInitStatus(int status) { m_initStatus = status; }

  private:
    LibrarySteps m_steps;
    int m_initStatus = 0;
};

} // namespace VP_UI
