// Formatted output of talvekcli.
#include "cli_output.h"

#include <cstdarg>

#include "qx/qx_result.h"
#include "vplib/vp_path_bytes.h"

namespace VP_CLI {

// Flushes after each call, so lines sent to stdout and stderr appear in the order they were
// printed, even when stdout is a pipe or a file.
void Print(std::FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}

std::string shown(const wxString& text)
{
    wxString out;
    for (const wxUniChar c : text) {
        const wxUniChar::value_type v = c.GetValue();
        // Control characters would act on the terminal instead of being seen: a tab (0x09) comes
        // out as the four characters \x09, and 0x9B as \x9B.
        if (v < 0x20 || v == 0x7F || (v >= 0x80 && v <= 0x9F))
            out << wxString::Format("\\x%02X", static_cast<unsigned>(v));
        else if (const std::optional<unsigned char> byte = VP::EscapedByte(v))
            out << wxString::Format("\\x%02X", static_cast<unsigned>(*byte));
        else
            out << c;
    }
    return utf8(out);
}

const char* ReasonFor(std::span<const Reason> reasons, unsigned result, const char* otherwise)
{
    // The first matching row wins, so a row placed earlier hides a later one with the same code.
    // The pointer returned is the row's own, not a copy.
    for (const Reason& reason : reasons)
        if (qx_is_code(result, reason.code))
            return reason.line;
    return otherwise;
}

} // namespace VP_CLI
