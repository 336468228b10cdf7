// The rule of pool names: blank, control characters, the mount folder's limit.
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
    // The text must not be empty, as front() needs a character; the loop in PoolNameIsBlank sees
    // to that.
    const char c = text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r'))
        return 1;
    // Near the end of the text substr gives a shorter piece, so a cut-off sequence such as E2 80
    // matches nothing and counts as visible.
    for (std::string_view invisible : kInvisible)
        if (text.substr(0, invisible.size()) == invisible)
            return invisible.size();
    return 0;
}

// U+0080..U+009F in UTF-8: C2 80 .. C2 9F.
bool IsC1Control(unsigned char lead, unsigned char next)
{
    return lead == 0xC2 && next >= 0x80 && next <= 0x9F;
}

bool HoldsControlCharacter(std::string_view name)
{
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and
        // pass as below 0x20. A final C2 has no next byte to test and is let through.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F ||
            (i + 1 < name.size() && IsC1Control(c, static_cast<unsigned char>(name[i + 1]))))
            return true;
    }
    return false;
}

} // namespace

bool PoolNameIsBlank(std::string_view name)
{
    // Strips one invisible character per round: a space and then C2 A0 remove one and two bytes,
    // leaving nothing, so the name is blank.
    while (!name.empty()) {
        const std::size_t length = InvisibleAtStart(name);
        if (length == 0)
            return false;
        name.remove_prefix(length);
    }
    return true;
}

// The order decides the answer. PoolNameIsBlank is also true for an empty name, so empty is tested
// first; a lone tab is a control character before it is blank; and 300 spaces are blank rather
// than too long.
PoolNameFault PoolNameFaultOf(std::string_view name)
{
    if (name.empty())
        return PoolNameFault::Empty;
    if (HoldsControlCharacter(name))
        return PoolNameFault::ControlCharacter;
    if (PoolNameIsBlank(name))
        return PoolNameFault::Blank;
    if (name.size() > kPoolNameMaxBytes)
        return PoolNameFault::TooLong;
    return PoolNameFault::None;
}

static_assert(kPoolNameMaxBytes == 255, "the refusal's text names the limit");

const char* PoolNameFaultText(PoolNameFault fault)
{
    switch (fault) {
    case PoolNameFault::None:
        break;
    case PoolNameFault::Empty:
        return "A pool name cannot be empty";
    case PoolNameFault::ControlCharacter:
        return "A pool name cannot hold control characters";
    case PoolNameFault::Blank:
        return "A pool name cannot be blank";
    case PoolNameFault::TooLong:
        return "A pool name cannot be longer than 255 bytes, the longest name its mount folder can have";
    }
    // Reached for None and for a value outside the enumeration, so the result is never null.
    return "";
}

} // namespace VP
