// kova_io_check: the random-operation data checker on one file.
//   kova_io_check [-s seed] [-n count] [-m max size] [-l max length]
//                 [-c compare every] [-H history] [--no-mmap] <file>
// Without -s the seed comes from the clock; it is printed either way.
// Exits 0 when clean, 1 on a mismatch or failing call, 2 on bad usage.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kova_testing/io_check.h"

namespace {

int usage()
{
    std::fputs("usage: kova_io_check [-s seed] [-n count] [-m max size] [-l max length]\n"
               "                     [-c compare every] [-H history] [--no-mmap] <file>\n",
               stderr);
    return 2;
}

// The whole text must be decimal digits: "12k" fails on the end check, but *out already holds 12
// by then, so a caller must give up on false.
bool number(std::string_view text, std::uint64_t* out)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

int main(int argc, char** argv)
{
    talvek::kova::testing::IoCheckOptions o;
    // Keeps a clock seed within 0 to 1000000006; a seed given with -s replaces it and is not
    // reduced.
    o.seed =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // number() writes through a 64-bit pointer and o.history is a size_t, hence this copy. It
        // starts from the current value so that storing it back after another option changes
        // nothing.
        std::uint64_t history = o.history;
        std::uint64_t* value = a == "-s"   ? &o.seed
                               : a == "-n" ? &o.count
                               : a == "-m" ? &o.max_size
                               : a == "-l" ? &o.max_length
                               : a == "-c" ? &o.compare_every
                               : a == "-H" ? &history
                                           : nullptr;
        if (value != nullptr) {
            // The bounds test must come first: argv[argc] is null and cannot become a string_view.
            // The increment consumes the value, so the loop does not read it as an option.
            if (i + 1 == argc || !number(argv[++i], value))
                return usage();
            o.history = static_cast<std::size_t>(history);
        } else if (a == "--no-mmap") {
            o.mapped = false;
        } else if (!a.empty() && a[0] != '-' && o.path.empty()) {
            // A second path ends in usage(), since o.path is no longer empty.
            o.path = a;
        } else {
            return usage();
        }
    }
    if (o.path.empty() || o.max_size == 0 || o.max_length == 0)
        return usage();
    std::printf("io check: %s, seed %llu, %llu operations, sizes up to %llu, %s\n", o.path.c_str(),
                static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.count),
                static_cast<unsigned long long>(o.max_size), o.mapped ? "mapped I/O on" : "no mmap");
    // Gets the seed out before the run, even into a pipe, should the process die during it.
    std::fflush(stdout);
    const auto result = talvek::kova::testing::run_io_check(o, stdout);
    for (const auto& mode : result.unsupported)
        std::printf("io check: %s not supported here: left out\n", mode.c_str());
    // On a failure `done` can be below the count asked for. The time is in nanoseconds: 2500000
    // prints as 2.5 ms.
    std::printf("io check: seed %llu, %llu operations: %s; the longest operation %.1f ms\n",
                static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(result.done),
                result.clean ? "clean" : "FAILED", static_cast<double>(result.longest.count()) / 1e6);
    return result.clean ? 0 : 1;
}
