// UTF-8 <-> UTF-16 conversions on any bytes: the counts are exactly the room
// the conversions need, and nothing is written past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_runtime.h"
#include "qx/qx_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto* text = reinterpret_cast<const qx_char*>(data);

    std::size_t units = 0;
    talvek::testing::fuzz_check(qx_succeeded(qx_utfconv_utf8_get_wchar_count(text, size, &units)));
    std::vector<qx_utf16> wide(units + 1, 0xABCD);
    talvek::testing::fuzz_check(qx_succeeded(qx_utfconv_utf8_to_utf16(text, size, wide.data(), units)));
    talvek::testing::fuzz_check(wide[units] == 0xABCD);
    if (units > 0) {
        const qx_result r = qx_utfconv_utf8_to_utf16(text, size, wide.data(), units - 1);
        talvek::testing::fuzz_check(qx_is_code(r, QX_CODE_BUFFER_TOO_SMALL));
    }

    // The terminated forms on the same bytes with a NUL behind them.
    std::vector<qx_char> z(text, text + size);
    z.push_back('\0');
    std::size_t zunits = 0;
    talvek::testing::fuzz_check(qx_succeeded(qx_utfconv_utf8z_get_wchar_count(z.data(), &zunits)));
    std::vector<qx_utf16> zwide(zunits + 1, 0xABCD);
    talvek::testing::fuzz_check(qx_succeeded(qx_utfconv_utf8z_to_utf16(z.data(), zwide.data(), zunits)));
    talvek::testing::fuzz_check(zwide[zunits] == 0xABCD && zunits >= 1 && zwide[zunits - 1] == 0);
    (void)qx_string_char_count_utf8(z.data());

    // The same bytes read as UTF-16 units (lone surrogates are refused).
    std::vector<qx_utf16> source(size / 2 + 1);
    std::memcpy(source.data(), data, size / 2 * 2);
    source.pop_back();
    std::size_t bytes = 0;
    if (qx_succeeded(qx_utfconv_utf16_get_required_utf8_size(source.data(), source.size(), &bytes))) {
        std::vector<qx_char> narrow(bytes + 1, 'Z');
        std::size_t written = 0;
        const qx_result r =
            qx_utfconv_utf16_to_utf8(source.data(), source.size(), narrow.data(), bytes, &written);
        // The size is measured before surrogates are paired: a lone one
        // still fails the conversion, with QX_CODE_INVALID_ARGUMENT.
        talvek::testing::fuzz_check(narrow[bytes] == 'Z');
        talvek::testing::fuzz_check(qx_succeeded(r) ? written <= bytes
                                                    : qx_is_code(r, QX_CODE_INVALID_ARGUMENT));
        // What converts comes back as no more units (U+FFFE and U+FFFF are
        // dropped on the way back).
        std::size_t back = 0;
        if (qx_succeeded(r)) {
            talvek::testing::fuzz_check(
                qx_succeeded(qx_utfconv_utf8_get_wchar_count(narrow.data(), written, &back)));
            talvek::testing::fuzz_check(back <= source.size());
        }
    }
    return 0;
}
