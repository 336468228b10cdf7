// GUID and IPv4 address texts: every parser on any text, and what a parser
// accepts writes back to a text it accepts again as the same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_runtime.h"
#include "qx/qx_guid.h"
#include "qx/qx_net.h"

namespace {

using Parse = qx_result (*)(const qx_char*, QXGUID*);
using Print = qx_char* (*)(const QXGUID*, qx_char*);

// Compares the parsed values and not the texts, so a parser may accept several spellings of one
// GUID. Text that the parser refuses ends the check without a failure.
void round_trip(const qx_char* text, Parse parse, Print print)
{
    QXGUID guid{};
    if (qx_failed(parse(text, &guid)))
        return;
    qx_char again[64] = {};
    print(&guid, again);
    QXGUID back{};
    talvek::testing::fuzz_check(qx_succeeded(parse(again, &back)) &&
                                std::memcmp(guid.bytes, back.bytes, sizeof guid.bytes) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talvek::testing::fuzz_runtime();
    // The copy adds the final NUL that the parsers need, as the fuzzer's bytes have none. A NUL
    // inside the input ends the text early.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const qx_char* t = text.c_str();

    round_trip(t, qx_guid_from_string_simple, qx_guid_to_string_simple);
    round_trip(t, qx_guid_from_string_windows, qx_guid_to_string_windows);
    round_trip(t, qx_guid_from_string_windows_native, qx_guid_to_string_windows_native);
    QXGUID guid{};
    (void)qx_guid_from_string_simple_ascii(t, &guid);
    // The null GUID has no shortest form.
    static const QXGUID null_guid{};
    // This pair is checked here and not through round_trip because its printer takes the buffer
    // size and returns a result, which does not fit the Print type.
    if (qx_succeeded(qx_guid_from_string_shortest(t, &guid)) &&
        std::memcmp(guid.bytes, null_guid.bytes, sizeof guid.bytes) != 0) {
        qx_char again[64] = {};
        talvek::testing::fuzz_check(qx_succeeded(qx_guid_to_string_shortest(&guid, again, sizeof again)));
        QXGUID back{};
        talvek::testing::fuzz_check(qx_succeeded(qx_guid_from_string_shortest(again, &back)) &&
                                    std::memcmp(guid.bytes, back.bytes, sizeof guid.bytes) == 0);
    }

    std::uint32_t address = 0;
    if (qx_succeeded(qx_string_to_ipv4(t, &address))) {
        qx_char again[16];
        qx_string_from_ipv4(address, again);
        std::uint32_t back = 0;
        talvek::testing::fuzz_check(qx_succeeded(qx_string_to_ipv4(again, &back)) && back == address);
    }
    return 0;
}
