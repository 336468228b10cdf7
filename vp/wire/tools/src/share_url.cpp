/*
 * Parses smb and nfs share addresses into the type, source, port and folder name needed for a
 * mount. parse_share_url splits the address first and decodes percent escapes afterwards, segment
 * by segment, so an escape cannot act as a separator. It then rebuilds the source from the checked
 * pieces. Two further functions mask the password for log text and turn arbitrary text into a
 * folder name.
 */
#include "tools/share_url.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "qx/internal/string_utf8_decode.h"

namespace talvek::tools {

namespace {

constexpr std::size_t kMaxFolderName = 200;

} // namespace

bool is_valid_utf8(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        auto step = talvek::qx::strings::decode_utf8(text.data() + at, text.size() - at);
        // A NUL character is refused although it is valid UTF-8. Empty text passes.
        if (!step.valid || step.value == 0)
            return false;
        at += step.length;
    }
    return true;
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decodes %XX escapes; false on a broken escape, a NUL or a control character.
bool percent_decode(std::string_view text, std::string* out)
{
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Both digits must exist: "%41" passes with i + 2 = 2 and size 3, while "%4" fails.
            if (i + 2 >= text.size())
                return false;
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return false;
            c = static_cast<unsigned char>(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, so "%0A" is refused just like a raw newline.
        if (c < 0x20 || c == 0x7f)
            return false;
        out->push_back(static_cast<char>(c));
    }
    // Escapes can form bytes that the check on the whole address never saw: "%C3%A9" is one valid
    // character, "%FF" is not.
    return is_valid_utf8(*out);
}

// A DNS name or dotted address (never starting with '-', so it cannot read
// as an option), or a bracketed IPv6 address.
bool valid_host(std::string_view host)
{
    if (host.empty() || host.size() > 253)
        return false;
    if (host.front() == '[') {
        // The shortest accepted form is "[::]", 4 bytes. Only the characters are checked here, not
        // the address structure.
        if (host.size() < 4 || host.back() != ']')
            return false;
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return false;
        return true;
    }
    if (host.front() == '-' || host.front() == '.')
        return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

bool valid_port(std::string_view port)
{
    // Five digits at most keep value at 99999 or below, so it cannot overflow before the range
    // test.
    if (port.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// `lower` must already be in lower case, since only `text` is converted.
bool equals_lower(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i])
            return false;
    return true;
}

// The path's segments, decoded; false on a broken escape or a "." / ".." segment.
bool split_path(std::string_view path, std::vector<std::string>* segments)
{
    segments->clear();
    std::size_t at = 0;
    while (at < path.size()) {
        // Splitting comes before decoding, so "%2F" stays inside its segment and is refused below;
        // "%2e%2e" is likewise caught as "..". Empty segments are skipped: "/a//b/" gives "a" and
        // "b".
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view raw = path.substr(at, end - at);
        at = end + 1;
        if (raw.empty())
            continue;
        std::string decoded;
        if (!percent_decode(raw, &decoded) || decoded == "." || decoded == ".." ||
            decoded.find('/') != std::string::npos)
            return false;
        segments->push_back(std::move(decoded));
    }
    return true;
}

} // namespace

// `target` is written only when the verdict is Ok. An unknown scheme gives Unsupported, and other
// refusals give Invalid.
ShareUrlVerdict parse_share_url(std::string_view url, ShareTarget* target)
{
    if (!is_valid_utf8(url))
        return ShareUrlVerdict::Invalid;
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return ShareUrlVerdict::Invalid;
    std::string_view scheme = url.substr(0, scheme_end);
    bool smb = equals_lower(scheme, "smb");
    bool nfs = equals_lower(scheme, "nfs");
    if (!smb && !nfs)
        return ShareUrlVerdict::Unsupported;
    std::string_view rest = url.substr(scheme_end + 3);
    // A literal ? or # in a name has to be written as an escape.
    if (rest.find_first_of("?#") != std::string_view::npos)
        return ShareUrlVerdict::Invalid;
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // Drops any user and password. The last '@' is used, so earlier ones belong to the dropped
    // part.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    std::size_t colon = authority.rfind(':');
    // A colon with a ']' after it lies inside an IPv6 address. "[::1]" therefore has no port,
    // while "[::1]:2049" splits at its last colon. A colon with nothing after it fails valid_port.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!valid_port(port))
            return ShareUrlVerdict::Invalid;
    }
    if (!valid_host(host))
        return ShareUrlVerdict::Invalid;
    std::vector<std::string> segments;
    if (!split_path(path, &segments))
        return ShareUrlVerdict::Invalid;

    ShareTarget result;
    result.port = std::string(port);
    // Joined from decoded segments, so "/My%20Docs//x/" becomes "/My Docs/x".
    std::string joined;
    for (const std::string& segment : segments)
        joined += "/" + segment;
    if (smb) {
        if (segments.empty())
            return ShareUrlVerdict::Invalid; // a server without a share
        result.type = "cifs";
        result.source = "//" + std::string(host) + joined;
        // The first segment is the share itself; deeper folders stay in the source but do not
        // affect the name.
        result.name = safe_folder_name(segments.front());
    } else {
        result.type = "nfs";
        // Without a path the export is "/", and the folder is then named after the host. Otherwise
        // the last segment gives the name.
        result.source = std::string(host) + ":" + (joined.empty() ? "/" : joined);
        result.name = safe_folder_name(segments.empty() ? host : std::string_view(segments.back()));
    }
    *target = std::move(result);
    return ShareUrlVerdict::Ok;
}

// Returns the address unchanged when it has no "://", no '@' before the first slash, or no colon
// in the user part.
std::string share_url_for_log(std::string_view url)
{
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    std::size_t start = scheme_end + 3;
    std::size_t end = url.find('/', start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    // The first colon ends the user name, so later colons count as part of the password.
    std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos)
        return std::string(url);
    std::string text(url.substr(0, start + colon + 1));
    text += "***";
    text += url.substr(start + at);
    return text;
}

std::string safe_folder_name(std::string_view text)
{
    std::string name;
    std::size_t at = 0;
    while (at < text.size()) {
        auto step = talvek::qx::strings::decode_utf8(text.data() + at, text.size() - at);
        // An invalid byte is stepped over singly, so each one becomes its own '_'.
        std::size_t length = step.valid ? step.length : 1;
        // Checked before a character is added, so the limit does not split one: at 199 bytes a
        // two-byte character ends the loop.
        if (name.size() + length > kMaxFolderName)
            break;
        unsigned char c = static_cast<unsigned char>(text[at]);
        // A dot is replaced only at the start, which prevents hidden names as well as "." and
        // "..": the input ".." becomes "_.".
        if (!step.valid || c < 0x20 || c == 0x7f || c == '/' || (name.empty() && c == '.'))
            name.push_back('_');
        else
            name.append(text.substr(at, length));
        at += length;
    }
    return name.empty() ? "share" : name;
}

} // namespace talvek::tools
