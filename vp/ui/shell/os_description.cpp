// The operating system's description on the About page: the distribution
// from os-release and the kernel from uname.
#include <errno.h>
#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <map>
#include <string>

#include "qx/qx_log.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {
namespace {

// os-release's KEY=value lines; values may be quoted and hold backslash escapes.
std::map<std::string, std::string> read_os_release(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    // A file that cannot be opened reads as having no lines: the map comes back empty and the
    // caller finds no NAME.
    for (std::string line; std::getline(in, line);) {
        const std::size_t equals = line.find('=');
        // The test for a missing '=' has to come before the substr below: npos + 1 wraps to 0 and
        // would take the whole line as the value.
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        // At least two characters, or a lone quote would count as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            std::string unquoted;
            for (std::size_t k = 1; k + 1 < value.size(); ++k) {
                // A backslash gives way to the character after it, so "a\"b" becomes a"b. The
                // bound keeps the skip off the closing quote: in "a\" the backslash itself is
                // kept.
                if (value[k] == '\\' && k + 2 < value.size())
                    ++k;
                unquoted += value[k];
            }
            value = unquoted;
        }
        // A key given twice keeps its last value.
        values[line.substr(0, equals)] = value;
    }
    return values;
}

// "12" -> 12.0.0, "22.04" -> 22.4.0; missing numbers are 0.
void version_numbers(const std::string& text, int (&numbers)[3])
{
    // Parts after the one where parsing stops are not written, so the caller has to pass the array
    // zeroed.
    std::size_t at = 0;
    for (int& number : numbers) {
        number = 0;
        // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can
        // be.
        if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
            break;
        // The bound keeps the int from overflowing: 1234567 stops at 123456, and as a digit and
        // not a dot follows, parsing ends there.
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && number < 100000)
            number = number * 10 + (text[at++] - '0');
        if (at < text.size() && text[at] == '.')
            ++at;
        else
            break;
    }
}

} // namespace

wxString GetOSDescriptionFrom(const std::string& osReleasePath)
{
    const std::map<std::string, std::string> release = read_os_release(osReleasePath);
    const auto name = release.find("NAME");
    // An empty NAME is treated like a missing one.
    if (name == release.end() || name->second.empty()) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get the OS name from %s", osReleasePath.c_str());
        return "Linux";
    }
    int numbers[3] = {0, 0, 0};
    // Without a VERSION_ID the version is shown as 0.0.0; unlike a missing name, that does not
    // give up the description.
    if (const auto version = release.find("VERSION_ID"); version != release.end())
        version_numbers(version->second, numbers);
    struct utsname host;
    if (::uname(&host) != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to get OS info Result is %d", errno);
        return "Linux";
    }
    return wxString::Format("%s %d.%d.%d (%s %s %s)", wxString::FromUTF8(name->second), numbers[0],
                            numbers[1], numbers[2], wxString::FromUTF8(host.sysname),
                            wxString::FromUTF8(host.release), wxString::FromUTF8(host.machine));
}

wxString GetOSDescription()
{
    // Opened only to see whether it can be read; the file is then opened again by its path.
    std::ifstream etc("/etc/os-release");
    return GetOSDescriptionFrom(etc.good() ? "/etc/os-release" : "/usr/lib/os-release");
}

} // namespace VP_UI
