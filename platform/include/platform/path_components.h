// '/'-separated paths taken apart by whole components.
#pragma once

#include <string_view>

namespace talvek {

// Whether any component of `path` is "." or ".."; empty components (a
// leading, doubled or final "/") are not.
bool has_dot_component(std::string_view path);

} // namespace talvek
