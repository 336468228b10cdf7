// The file-name conversion: any bytes come back exactly from their wxString
// form, and their display form is valid UTF-8 without a control character.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_runtime.h"
#include "vplib/vp_path_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using talvek::testing::fuzz_check;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const wxString text = VP::PathFromBytes(bytes);
    fuzz_check(VP::BytesFromPath(text) == bytes);
    if (VP::BytesAreValidUtf8(bytes))
        fuzz_check(text == wxString::FromUTF8(bytes.data(), bytes.size()));

    const std::string display = VP::DisplayTextOfBytes(bytes);
    fuzz_check(VP::BytesAreValidUtf8(display));
    const wxString shown = VP::PathFromBytes(display);
    for (wxUniChar c : shown) {
        const auto code = c.GetValue();
        fuzz_check(code >= 0x20 && code != 0x7F && !(code >= 0x80 && code <= 0x9F));
    }
    return 0;
}
