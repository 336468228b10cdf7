// Network-share URLs as the share-mount daemon takes them: smb://host/share
// and nfs://host/path become the mount(8) type, source and options of the
// share, and the name its folder under Volumes gets.
#pragma once

#include <string>
#include <string_view>

namespace talvek::tools {

struct ShareTarget {
    std::string type;   // "cifs" or "nfs"
    std::string source; // "//host/share[/folder...]" or "host:/path"
    std::string port;   // decimal digits, or empty for the default
    std::string name;   // the folder name under Volumes, already safe
};

enum class ShareUrlVerdict {
    Ok,
    Invalid,     // not a URL we can read (bad UTF-8, host, port, escapes)
    Unsupported, // a URL of another scheme
};

// The user part of the authority (smb://user:pass@host/...) is dropped: the
// request's own fields carry the user name and password.
ShareUrlVerdict parse_share_url(std::string_view url, ShareTarget* target);

// The URL as it may be logged: a password in its user part becomes "***".
std::string share_url_for_log(std::string_view url);

// Well-formed UTF-8 without a NUL.
bool is_valid_utf8(std::string_view text);

// A folder name made of `text`: '/', control characters and a leading '.'
// become '_', long names are cut at a character boundary, an empty one is
// "share".
std::string safe_folder_name(std::string_view text);

} // namespace talvek::tools
