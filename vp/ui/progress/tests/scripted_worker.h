// A worker whose body is a function, for the framework's tests. With manual
// cycles it has no dispatcher: every report comes from the body's own calls
// of the dispatcher's steps.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "vpui/progress/operation_thread.h"

namespace VP_UI::test {

class ScriptedWorker : public OperationThread {
  public:
    static constexpr std::uint32_t kManualCycles = 0;

    explicit ScriptedWorker(std::function<void(ScriptedWorker&)> body, bool manualCycles = true)
        : OperationThread(manualCycles ? kManualCycles : kUpdatePeriodMs), m_body(std::move(body))
    {
    }

  protected:
    ExitCode Entry() override
    {
        m_body(*this);
        return nullptr;
    }

  private:
    std::function<void(ScriptedWorker&)> m_body;
};

} // namespace VP_UI::test
