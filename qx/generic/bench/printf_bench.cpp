// The engine against the C library's snprintf on formats both understand.
// Compare each qx_ row with its snprintf_ row of the same run.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "qx/qx_printf.h"

namespace {

// Times the same formatting work through std::snprintf and qx_printf_format2, in pairs: a line
// like a log entry, a row of integers, and a measuring call without a buffer. A pair is only
// comparable while both sides use the same arguments and equivalent formats, so a change to one
// belongs in the other too. Results and buffers go through DoNotOptimize, which keeps the compiler
// from dropping work whose output is not used.
void snprintf_plain_line(benchmark::State& state)
{
    char buf[256];
    for (auto _ : state) {
        int n = std::snprintf(buf, sizeof(buf), "%s.%03d.%03d; %8s:%s:%08X; %c(%02d); %s; %s()\n",
                              "261210 20:45:00", 123, 1, "vpui", "________", 0xA1B2u, 'E', 1,
                              "Cannot open the pool definition file", "vpd_ReadVPD");
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(snprintf_plain_line);

void qx_plain_line(benchmark::State& state)
{
    char buf[256];
    for (auto _ : state) {
        // The format differs from the snprintf row only in %_s, used for the first text and the
        // long message; the arguments are the same. The null third argument means no required size
        // is asked for.
        qx_result r =
            qx_printf_format2(buf, sizeof(buf), nullptr, "%_s.%03d.%03d; %8s:%s:%08X; %c(%02d); %_s; %s()\n",
                              "261210 20:45:00", 123, 1, "vpui", "________", 0xA1B2u, 'E', 1,
                              "Cannot open the pool definition file", "vpd_ReadVPD");
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(qx_plain_line);

void snprintf_numbers(benchmark::State& state)
{
    char buf[256];
    for (auto _ : state) {
        // The values force the length and sign handling: 4000000000 does not fit a signed 32-bit
        // int, 18446744073709551615 is the largest unsigned 64-bit value, and %05d turns 42 into
        // 00042.
        int n = std::snprintf(buf, sizeof(buf), "%d %u %x %X %lld %llu %05d", -12345, 4000000000u, 0xdeadu,
                              0xBEEFu, -1234567890123LL, 18446744073709551615ULL, 42);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(snprintf_numbers);

void qx_numbers(benchmark::State& state)
{
    char buf[256];
    for (auto _ : state) {
        qx_result r =
            qx_printf_format2(buf, sizeof(buf), nullptr, "%d %u %x %X %lld %llu %05d", -12345, 4000000000u,
                              0xdeadu, 0xBEEFu, -1234567890123LL, 18446744073709551615ULL, 42);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(qx_numbers);

void snprintf_measure(benchmark::State& state)
{
    const char* name = "Media";
    unsigned long long free_bytes = 123456789ULL;
    for (auto _ : state) {
        // Opaque inputs, so the compiler cannot fold the call.
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(free_bytes);
        // A null buffer with size 0 writes nothing; snprintf returns the length without the
        // terminator, which is 50 for these values.
        int n = std::snprintf(nullptr, 0, "volume %s has %llu free bytes of %llu", name, free_bytes,
                              987654321ULL);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(snprintf_measure);

void qx_measure(benchmark::State& state)
{
    const char* name = "Media";
    unsigned long long free_bytes = 123456789ULL;
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(free_bytes);
        std::size_t required = 0;
        // The size comes back through required rather than the return value, and it counts the
        // terminator: 51 where snprintf reports 50.
        qx_result r = qx_printf_format2(nullptr, 0, &required, "volume %s has %llu free bytes of %llu", name,
                                        free_bytes, 987654321ULL);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(required);
    }
}
BENCHMARK(qx_measure);

} // namespace

BENCHMARK_MAIN();
