// Formatted output of talvekcli.
#include "cli_output.h"

#include <cstdarg>

namespace VP_CLI {

void Print(std::FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}

} // namespace VP_CLI
