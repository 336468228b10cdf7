// '/'-separated paths taken apart by whole components.
#include "platform/path_components.h"

namespace talvek {

// True if a whole component is . or .., as in /a/../b; /a/..b passes, and empty parts from doubled
// or trailing slashes do not count.
bool has_dot_component(std::string_view path)
{
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part == "." || part == "..")
            return true;
        at = end + 1;
    }
    return false;
}

} // namespace talvek
