// Names with a number in them for tests that make many objects. Built by
// appending: g++ 12 at -O2 misreads `"lit" + std::to_string(n)` as an
// overlapping copy (-Wrestrict).
#pragma once

#include <string>
#include <string_view>

namespace talvek::vpcore::test {

inline std::string numbered(std::string_view prefix, long long n)
{
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

// "<prefix><a>_<b>"
inline std::string numbered(std::string_view prefix, long long a, long long b)
{
    std::string out = numbered(prefix, a);
    out += '_';
    out += std::to_string(b);
    return out;
}

} // namespace talvek::vpcore::test
