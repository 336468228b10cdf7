// Formatted output of talvekcli.
#include "cli_output.h"

#include <cstdarg>

#include "qx/qx_result.h"

namespace VP_CLI {

void Print(std::FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}

const char* ReasonFor(std::span<const Reason> reasons, unsigned result, const char* otherwise)
{
    for (const Reason& reason : reasons)
        if (qx_is_code(result, reason.code))
            return reason.line;
    return otherwise;
}

} // namespace VP_CLI
