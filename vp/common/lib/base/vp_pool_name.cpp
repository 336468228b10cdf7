// The blank-name rule of pool names.
#include "vplib/vp_pool_name.h"

#include <array>

namespace VP {
namespace {

// Unicode's white space beyond ASCII, and the characters that take no room,
// as UTF-8.
constexpr std::array<std::string_view, 24> kInvisible = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE2\x81\xA0", "\xE3\x80\x80", "\xEF\xBB\xBF",
};

// The length of the invisible character `text` starts with, or 0.
std::size_t InvisibleAtStart(std::string_view text)
{
    const char c = text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r'))
        return 1;
    for (std::string_view invisible : kInvisible)
        if (text.substr(0, invisible.size()) == invisible)
            return invisible.size();
    return 0;
}

} // namespace

bool PoolNameIsBlank(std::string_view name)
{
    while (!name.empty()) {
        const std::size_t length = InvisibleAtStart(name);
        if (length == 0)
            return false;
        name.remove_prefix(length);
    }
    return true;
}

} // namespace VP
