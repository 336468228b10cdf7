// Mutex and event round trips against the standard library's primitives in
// the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qx/qx_thread.h"

namespace {

// Times uncontended lock and unlock pairs, and the hand-over between two threads, for the qx
// primitives and their standard counterparts. The mutex loops run on one thread, so they show the
// cost without waiting. In the event benchmarks the timed thread sets ping and waits for pong
// while an echo thread does the reverse. Shutdown follows a fixed order: set stop, signal ping
// once more, join, and only then let the events go.
void BM_QxMutexLockUnlock(benchmark::State& state)
{
    qx_mutex m;
    qx_mutex_init(&m);
    for (auto _ : state) {
        qx_mutex_lock(&m);
        qx_mutex_unlock(&m);
    }
    qx_mutex_uninit(&m);
}
BENCHMARK(BM_QxMutexLockUnlock);

void BM_StdMutexLockUnlock(benchmark::State& state)
{
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_QxRecursiveMutexLockUnlock(benchmark::State& state)
{
    qx_mutex_recursive m;
    qx_mutex_recursive_init(&m);
    for (auto _ : state) {
        qx_mutex_recursive_lock(&m);
        qx_mutex_recursive_unlock(&m);
    }
    qx_mutex_recursive_uninit(&m);
}
BENCHMARK(BM_QxRecursiveMutexLockUnlock);

// Ping-pong between two threads: each round trip is two sets and two waits.
void BM_QxEventRoundTrip(benchmark::State& state)
{
    qx_event* ping = nullptr;
    qx_event* pong = nullptr;
    qx_event_create(&ping);
    qx_event_create(&pong);
    bool stop = false; // written before the last ping, read after it
    std::thread echo([&] {
        for (;;) {
            qx_event_wait(ping);
            // Checked after the wait, so the final ping ends the thread without a pong, which
            // nobody would wait for.
            if (stop)
                break;
            qx_event_set(pong);
        }
    });
    for (auto _ : state) {
        qx_event_set(ping);
        qx_event_wait(pong);
    }
    stop = true;
    qx_event_set(ping);
    echo.join();
    qx_event_destroy(ping);
    qx_event_destroy(pong);
}
// Wall time counts here, because the timed thread spends much of each round blocked and CPU time
// would leave that out.
BENCHMARK(BM_QxEventRoundTrip)->UseRealTime();

// Baseline: the same protocol on a std::mutex and std::condition_variable.
struct std_event {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    void set()
    {
        {
            std::lock_guard g(m);
            // A set on an event still signalled adds nothing: two sets before a wait release one
            // wait.
            if (signalled)
                return;
            signalled = true;
        }
        cv.notify_all();
    }
    void wait()
    {
        std::unique_lock g(m);
        // The predicate catches a set that came before the wait and sends spurious wake-ups back
        // to sleep.
        cv.wait(g, [&] { return signalled; });
        // Each wait uses up the signal; left true, the next wait would return at once and the two
        // threads would no longer alternate.
        signalled = false;
    }
};

void BM_StdEventRoundTrip(benchmark::State& state)
{
    std_event ping, pong;
    bool stop = false;
    std::thread echo([&] {
        for (;;) {
            ping.wait();
            if (stop)
                break;
            pong.set();
        }
    });
    for (auto _ : state) {
        ping.set();
        pong.wait();
    }
    // A plain bool is enough: the write comes before set locks the mutex, and the echo thread
    // reads it after wait has held the same mutex.
    stop = true;
    ping.set();
    echo.join();
}
BENCHMARK(BM_StdEventRoundTrip)->UseRealTime();

} // namespace
