// String speed against plain baselines in the same run: compare the
// qx_ and baseline timings of each pair as a ratio.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qx/qx_string.h"

namespace {

// Measures UTF-8 to UTF-16 conversion and string comparison next to simple loops or C library
// calls on inputs of the same size. Inputs and output buffers are built before the timed loop, so
// allocation is not part of the timings. The conversions report throughput in input bytes, which
// makes the ASCII and mixed rows comparable with the widening baseline.
std::string mixed_text(std::size_t characters)
{
    // ASCII, 2-, 3- and 4-byte sequences, as in real file names.
    static const char* const pieces[] = {"file", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "_01"};
    std::string s;
    // The limit counts bytes, not characters. One round of the five pieces is 16 bytes, so 256
    // gives 16 full rounds; other limits can be passed by up to 3 bytes, because a piece is never
    // cut in the middle of a sequence.
    for (std::size_t i = 0; s.size() < characters; ++i)
        s += pieces[i % 5];
    return s;
}

// Baseline: widening ASCII bytes, the least a converter can do.
void BM_WidenAsciiBaseline(benchmark::State& state)
{
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    std::vector<qx_utf16> out(text.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < text.size(); ++i)
            out[i] = static_cast<unsigned char>(text[i]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WidenAsciiBaseline)->Arg(256)->Arg(4096);

void BM_Utf8ToUtf16Ascii(benchmark::State& state)
{
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    std::vector<qx_utf16> out(text.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(qx_utfconv_utf8_to_utf16(text.data(), text.size(), out.data(), out.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Utf8ToUtf16Ascii)->Arg(256)->Arg(4096);

void BM_Utf8ToUtf16Mixed(benchmark::State& state)
{
    const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
    // One unit per input byte is enough: 1-, 2- and 3-byte sequences give one unit and 4-byte
    // sequences give two. A 16-byte round of mixed_text becomes 11 units.
    std::vector<qx_utf16> out(text.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(qx_utfconv_utf8_to_utf16(text.data(), text.size(), out.data(), out.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Utf8ToUtf16Mixed)->Arg(256)->Arg(4096);

void BM_StrcmpBaseline(benchmark::State& state)
{
    const std::string a(static_cast<std::size_t>(state.range(0)), 'x');
    const std::string b = a;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::strcmp(a.c_str(), b.c_str()));
}
BENCHMARK(BM_StrcmpBaseline)->Arg(16)->Arg(256);

void BM_StringCompare(benchmark::State& state)
{
    const std::string a(static_cast<std::size_t>(state.range(0)), 'x');
    // An equal copy in its own storage: the contents match up to the terminator, so the comparison
    // finds no early difference, and the two addresses differ.
    const std::string b = a;
    for (auto _ : state)
        benchmark::DoNotOptimize(qx_string_compare(a.c_str(), b.c_str()));
}
BENCHMARK(BM_StringCompare)->Arg(16)->Arg(256);

} // namespace
