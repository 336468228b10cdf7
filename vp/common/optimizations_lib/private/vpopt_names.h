// Names as bytes: affinity texts split into wildcards, lower-casing and
// wildcard matching. Defined in names.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace VP_OPT {

// Splits an affinity text at white space, "," and ";". With `wildcards`
// each entry becomes "*.ext"; malformed entries are dropped and the answer
// is then false.
bool ParseAffinitiesToWildcards(std::string_view text, std::vector<std::string>& out, bool wildcards);

// Lower case: Unicode for valid UTF-8, ASCII letters only otherwise (the
// other bytes stay as they are, so no two names collapse into one by
// conversion).
std::string LowerName(std::string_view name);

// "*" any run, "?" one byte.
bool WildcardMatch(std::string_view pattern, std::string_view text);

} // namespace VP_OPT
