/*
 * Turns the words of a mount helper's command line into one MountKovaArgs. A single pass sorts
 * words into option letters and positional words, and an unknown letter or an -o without a value
 * ends it at once with the usage flag set. The first two positional words become device and mount
 * point only after the whole line has been read.
 */
#include "tools/mount_kova_args.h"

namespace talvek::tools {
namespace {

constexpr int kInvalid = 22;

void add_mount_options(const std::string& value, bool& force)
{
    std::size_t start = 0;
    // Using <= lets an empty last piece through and still ends: start finally becomes size + 1.
    // For "ro,force" the pieces are bytes 0-1 and 3-7; only a whole piece equal to "force" counts.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        if (value.compare(start, comma - start, "force") == 0)
            force = true;
        start = comma + 1;
    }
}

} // namespace

MountKovaArgs parse_mount_kova_args(const std::vector<std::string>& args)
{
    MountKovaArgs out;
    std::vector<std::string> positional;
    bool fake = false;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is positional, and so is every word after "--", including a second "--".
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // A cluster of letters; -o takes the rest of the word or the next one.
        for (std::size_t at = 1; at < arg.size(); ++at) {
            const char letter = arg[at];
            if (letter == 'o') {
                std::string value;
                if (at + 1 < arg.size()) {
                    value = arg.substr(at + 1);
                } else if (i + 1 < args.size()) {
                    // Advancing i keeps the outer loop from reading the value again as a word of
                    // its own. In "-vo force", v is recorded first and o then takes "force".
                    value = args[++i];
                } else {
                    out.options.emplace_back(letter, "");
                    out.exit_status = kInvalid;
                    out.usage = true;
                    return out;
                }
                out.options.emplace_back(letter, value);
                add_mount_options(value, out.force);
                break;
            }
            // Recorded before the check, so a refused letter is also in options.
            out.options.emplace_back(letter, "");
            if (letter == 'f') {
                fake = true;
            } else if (letter != 'v' && letter != 'n' && letter != 's') {
                out.invalid_option = letter;
                out.exit_status = kInvalid;
                out.usage = true;
                return out;
            }
        }
    }
    // Words after the second are ignored.
    if (positional.size() < 2) {
        out.exit_status = kInvalid;
        out.usage = true;
        return out;
    }
    out.device = positional[0];
    out.mount_point = positional[1];
    if (fake)
        out.exit_status = 0;
    return out;
}

} // namespace talvek::tools
