// The formatter on any format of at most eight conversions. Every argument is
// the same block, which is at once a terminated text, a GUID and a result, so
// whatever conversion the format names reads something valid. It never
// writes past the buffer, and the size it measures is the size it needs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_runtime.h"
#include "qx/qx_printf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talvek::testing::fuzz_runtime();
    if (size < 1)
        return 0;
    const std::size_t buffer_size = data[0];
    const std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t percents = 0;
    for (char c : format)
        percents += c == '%';
    if (percents > 8 || format.find('\0') != std::string::npos)
        return 0;

    alignas(8) static const char block[64] = "argument text, also a GUID and a result";
    const void* a = block;
    std::size_t required = 0;
    const qx_result m = qx_printf_format2(nullptr, 0, &required, format.c_str(), a, a, a, a, a, a, a, a);

    std::vector<qx_char> buffer(buffer_size + 1, 'Z');
    const qx_result r = qx_string_format(buffer.data(), buffer_size, format.c_str(), a, a, a, a, a, a, a, a);
    talvek::testing::fuzz_check(buffer[buffer_size] == 'Z');
    talvek::testing::fuzz_check(qx_failed(r) || qx_failed(m) || std::strlen(buffer.data()) + 1 == required);
    return 0;
}
