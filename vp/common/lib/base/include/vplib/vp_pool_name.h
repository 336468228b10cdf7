// What a pool name must hold to be shown: the one rule the windowed
// application, talvekcli and the service's store check a new name against.
#pragma once

#include <string_view>

namespace VP {

// True for a UTF-8 name that a list would show as an empty row: no
// characters, or only white space and zero-width characters.
bool PoolNameIsBlank(std::string_view name);

} // namespace VP
