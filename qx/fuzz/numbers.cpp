// The number parsers on any text: they never read past the terminator, and
// what the portable decimal parsers accept formats back to the same digits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_runtime.h"
#include "qx/qx_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talvek::testing::fuzz_runtime();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const qx_char* t = text.c_str();

    std::uint16_t u16 = 0;
    std::int32_t s32 = 0;
    std::uint32_t u32 = 0;
    std::int64_t s64 = 0;
    std::uint64_t u64 = 0;
    (void)qx_string_to_ui16_a(t, &u16);
    (void)qx_string_to_si32_a(t, &s32);
    (void)qx_string_to_ui32_a(t, &u32);
    (void)qx_string_hexstr_to_ui32_a(t, &u32);
    (void)qx_string_to_si64_a(t, &s64);
    (void)qx_string_to_ui64_a(t, &u64);
    (void)qx_strtoui64_generic(t, &u64);
    (void)qx_string_to_si64_a_generic(t, &s64);
    if (qx_succeeded(qx_string_to_ui64_a_generic(t, &u64))) {
        qx_char digits[QX_UI64_TEXT_SIZE];
        talvek::testing::fuzz_check(qx_succeeded(qx_string_from_ui64_a_generic(u64, digits)));
        // Leading zeroes aside, the digits read are the digits written.
        const char* first = t;
        while (*first == '0' && first[1] != '\0')
            ++first;
        talvek::testing::fuzz_check(std::strspn(t, "0123456789") != text.size() ||
                                    std::strcmp(first, digits) == 0);
    }
    return 0;
}
