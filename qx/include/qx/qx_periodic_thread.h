// Periodic companion threads of a worker: a loop of work whose sleep is a
// condition wait that a stop ends at once, and the update dispatcher built
// on it (a step every cycle, another every divisor-th cycle). Plain threads
// that the owner stops by a signal and joins, never by a yield loop, so
// every hand-over stays visible to ThreadSanitizer. Defined in
// qx/thread/periodic_thread.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace talvek::qx::threads {

// A final class calls Stop in its destructor: the loop calls its Tick.
class PeriodicThread {
  public:
    explicit PeriodicThread(std::uint32_t periodMs);
    virtual ~PeriodicThread();
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    // Starts the loop; 0, or the error number when no thread could be made.
    int Start();
    // Ends the sleep at once and waits until the loop has ended. The owner
    // calls it before anything the loop uses goes away.
    void Stop();
    // Ends the current sleep so the loop looks at its stop test.
    void Wake();

  protected:
    // One period's work; `cycle` counts from 1.
    virtual void Tick(std::uint64_t cycle) = 0;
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

// Turns a worker's counters into window updates at a fixed pace, however
// fast the worker runs: `everyCycle` each period, then `everyNthCycle` when
// the cycle is a multiple of the divisor; the loop ends after a sleep in
// which Stop was called or `stopped` answers true.
class UpdateDispatcher final : public PeriodicThread {
  public:
    struct Steps {
        std::function<void()> everyCycle;
        std::function<void()> everyNthCycle;
        std::function<bool()> stopped; // may be empty
    };

    UpdateDispatcher(std::uint32_t periodMs, std::uint32_t divisor, Steps steps);
    // Stops the loop before its steps go away.
    ~UpdateDispatcher() override;

    // The cycles per animation step for a period: about one a second
    // (1000 / period), 1 for periods above a second.
    static std::uint32_t DivisorForPeriod(std::uint32_t periodMs);

  private:
    void Tick(std::uint64_t cycle) override;
    bool OwnerStopped() const override;

    const std::uint32_t m_divisor;
    Steps m_steps;
};

// A worker's dispatcher as the other threads see it: the worker starts and
// ends it on its own thread while a stop request from another thread wakes
// it, so the pointer is only read or changed under the slot's lock.
class DispatcherSlot {
  public:
    void Set(std::unique_ptr<UpdateDispatcher> dispatcher);
    // Ends the dispatcher's current sleep, if one runs.
    void Wake();
    // Takes the dispatcher out and joins it outside the lock: a wake
    // meanwhile finds the slot empty.
    void Stop();

  private:
    std::mutex m_mutex;
    std::unique_ptr<UpdateDispatcher> m_dispatcher;
};

} // namespace talvek::qx::threads
