// Periodic companion threads and the update dispatcher.
#include "qx/qx_periodic_thread.h"

#include <chrono>
#include <system_error>

namespace talvek::qx::threads {

PeriodicThread::PeriodicThread(std::uint32_t periodMs) : m_periodMs(periodMs) {}

PeriodicThread::~PeriodicThread()
{
    // Each final class stops the loop in its own destructor, while its Tick
    // can still run; by now the thread is joined already.
    if (m_thread.joinable())
        Stop();
}

// Returns 0 or the system's error number. Call it once the final class is fully built, because the
// new thread calls Tick at once.
int PeriodicThread::Start()
{
    try {
        m_thread = std::thread([this] { Loop(); });
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

// The flag stays set until a sleep consumes it, so a wake during Tick cuts the next sleep short.
// Several wakes before that count as one.
void PeriodicThread::Wake()
{
    std::lock_guard lock(m_mutex);
    m_woken = true;
    m_condition.notify_all();
}

void PeriodicThread::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_condition.notify_all();
    }
    // Joined without the lock, which the loop needs to leave its sleep.
    if (m_thread.joinable())
        m_thread.join();
}

bool PeriodicThread::SleepAndTest()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_periodMs);
    std::unique_lock lock(m_mutex);
    m_condition.wait_until(lock, deadline, [&] { return m_stop || m_woken; });
    m_woken = false;
    // The owner is asked with m_mutex held, so its callback must not call Wake or Stop on this
    // object.
    return m_stop || OwnerStopped();
}

void PeriodicThread::Loop()
{
    for (std::uint64_t cycle = 1;; ++cycle) {
        Tick(cycle); // at least once, right after the start
        if (SleepAndTest())
            return;
    }
}

// A divisor of 0 becomes 1, which keeps the modulo in Tick defined.
UpdateDispatcher::UpdateDispatcher(std::uint32_t periodMs, std::uint32_t divisor, Steps steps)
    : PeriodicThread(periodMs), m_divisor(divisor == 0 ? 1 : divisor), m_steps(std::move(steps))
{
}

UpdateDispatcher::~UpdateDispatcher()
{
    Stop();
}

std::uint32_t UpdateDispatcher::DivisorForPeriod(std::uint32_t periodMs)
{
    // A period of 120 ms gives 8, a step each 960 ms; 0 or more than 1000 gives 1.
    return periodMs != 0 && periodMs <= 1000 ? 1000 / periodMs : 1;
}

void UpdateDispatcher::Tick(std::uint64_t cycle)
{
    if (m_steps.everyCycle)
        m_steps.everyCycle();
    if (cycle % m_divisor == 0 && m_steps.everyNthCycle)
        m_steps.everyNthCycle();
}

bool UpdateDispatcher::OwnerStopped() const
{
    return m_steps.stopped && m_steps.stopped();
}

void DispatcherSlot::Set(std::unique_ptr<UpdateDispatcher> dispatcher)
{
    std::lock_guard lock(m_mutex);
    m_dispatcher = std::move(dispatcher);
}

void DispatcherSlot::Wake()
{
    std::lock_guard lock(m_mutex);
    if (m_dispatcher)
        m_dispatcher->Wake();
}

// Takes the dispatcher out under the lock but joins outside it, so a running step that calls Wake
// on this slot can still finish.
void DispatcherSlot::Stop()
{
    std::unique_ptr<UpdateDispatcher> dispatcher;
    {
        std::lock_guard lock(m_mutex);
        dispatcher = std::move(m_dispatcher);
    }
    if (dispatcher)
        dispatcher->Stop();
}

} // namespace talvek::qx::threads
