// The optimization thread's two companions: the update-dispatch thread
// (progress events every 160 ms, a processing-item event every 6th tick)
// and the heartbeat thread (the busy-list mark renewed every 2000 ms).
// Joinable: the owner stops one by a signal and waits for its end.
#pragma once

#include <wx/thread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "vplib/vp_handles.h"

namespace VP_OPT {

class OptimizationThread;
class ThreadServices;

class CompanionThread : public wxThread {
  public:
    explicit CompanionThread(std::uint32_t periodMs);
    // Create and Run; on a failure `failedInRun` tells which step failed.
    wxThreadError Start(bool& failedInRun);
    // Ends the sleep at once and waits until the thread has ended.
    void Stop();
    // Ends the sleep at once so the thread looks at its stop test.
    void Wake();

    bool TestDestroy() override;

  protected:
    // One period's work; `tick` counts from 1.
    virtual void Tick(std::uint64_t tick) = 0;
    // A further reason to end, looked at after each sleep.
    virtual bool OwnerStopped() const { return false; }

  private:
    ExitCode Entry() override;
    void Sleep();

    const std::uint32_t m_periodMs;
    wxMutex m_mutex;
    wxCondition m_condition;
    bool m_stop = false;
    bool m_woken = false;
};

class UpdateEventsDispatchThread final : public CompanionThread {
  public:
    static constexpr std::uint32_t kPeriodMs = 160;

    UpdateEventsDispatchThread(OptimizationThread& owner, std::uint32_t periodMs,
                               std::shared_ptr<std::atomic<bool>> stopRequest);

  private:
    void Tick(std::uint64_t tick) override;
    bool OwnerStopped() const override;

    OptimizationThread& m_owner;
    const std::uint32_t m_everyNth;
    std::shared_ptr<std::atomic<bool>> m_stopRequest;
};

// Beats until its owner stops it: the mark must outlive a stopped run's
// last step, or the pool would read as idle while a move still finishes.
class OptimizationHeartbeatThread final : public CompanionThread {
  public:
    static constexpr std::uint32_t kPeriodMs = 2000;

    OptimizationHeartbeatThread(ThreadServices& services, VP_POOL_HANDLE pool, std::uint32_t periodMs);

  private:
    void Tick(std::uint64_t tick) override;

    ThreadServices& m_services;
    VP_POOL_HANDLE m_pool;
};

} // namespace VP_OPT
