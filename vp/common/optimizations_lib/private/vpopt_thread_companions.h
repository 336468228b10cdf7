// The optimization thread's two companions: the update-dispatch thread
// (progress events every 160 ms, a processing-item event every 6th tick)
// and the heartbeat thread (the busy-list mark renewed every 2000 ms).
// Plain threads, not wx ones: their owner ends one by a signal and joins
// it, hand-overs TSan can follow (wx base itself is not instrumented).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "vplib/vp_handles.h"

namespace VP_OPT {

class OptimizationThread;
class ThreadServices;

class CompanionThread {
  public:
    explicit CompanionThread(std::uint32_t periodMs);
    virtual ~CompanionThread();
    CompanionThread(const CompanionThread&) = delete;
    CompanionThread& operator=(const CompanionThread&) = delete;

    // Starts the loop; 0, or the error number when no thread could be made.
    int Start();
    // Ends the sleep at once and waits until the loop has ended. Called by
    // the owner before the companion goes away.
    void Stop();
    // Ends the current sleep so the loop looks at its stop test.
    void Wake();

  protected:
    // One period's work; `tick` counts from 1.
    virtual void Tick(std::uint64_t tick) = 0;
    // A further reason to end, looked at after each sleep.
    virtual bool OwnerStopped() const { return false; }

  private:
    void Loop();
    // Sleeps one period; true when the loop is to end.
    bool SleepAndTest();

    const std::uint32_t m_periodMs;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_stop = false;
    bool m_woken = false;
    std::thread m_thread;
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
