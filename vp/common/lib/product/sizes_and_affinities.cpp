/*
 * Turns byte counts into short size texts, and converts lists of file types between separate
 * entries and one line of text. The size formatter works in integers only: it divides down to a
 * unit, then picks the number of decimals so that about three digits show.
 * CreateAffinityStringFromAffinities builds the space-separated form, and
 * ParseAffinitiesToWildcards splits such text again, as it stands or as "*.ext" patterns. Both
 * apply the same rule to an extension, one dot in front and no further dot or metacharacter, but
 * the builder stops at the first bad entry while the parser skips it.
 */
#include <algorithm>

#include "qx/qx_log.h"
#include "vplib/vp_text_forms.h"

namespace VP {

wxString GetSpecConformantHumanReadableSize(std::uint64_t bytes, int metric)
{
    static const char* const decimal_names[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char* const binary_names[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    if (metric < 0 || metric > 2) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "unexpected metric");
        return "NOP";
    }
    // Metric 2 pairs base 1024 with the decimal names, so 1536 bytes read "1.50 KB" there and
    // "1.50 KiB" in the binary metric.
    const std::uint64_t base = metric == SizeMetricDecimal ? 1000 : 1024;
    const char* const* names = metric == SizeMetricBinary ? binary_names : decimal_names;

    std::uint64_t whole = bytes;
    std::uint64_t remainder = 0;
    int unit = 0;
    if (bytes >= base) {
        do {
            // Only the last division's remainder is kept; what smaller units held is dropped, so
            // the fraction is cut, not rounded, at this point.
            remainder = whole % base;
            whole /= base;
            ++unit;
        } while (whole >= base && unit < 7);
    }
    // The first three decimal digits of remainder / base.
    unsigned digit[3];
    // Long division, one digit a turn: 1536 in base 1024 leaves 512, then 5120 / 1024 gives 5 and
    // the rest is 0, for "1.50".
    std::uint64_t d = remainder * 10;
    for (unsigned& x : digit) {
        x = static_cast<unsigned>(d / base);
        d = (d % base) * 10;
    }
    const int decimals = whole <= 9 ? 2 : whole <= 99 ? 1 : 0;
    wxString text;
    if (decimals == 0) {
        // The bound keeps a rounded value from reaching the next unit: 999999 bytes stay "999 KB"
        // rather than becoming "1000 KB".
        if (remainder >= base / 2 && whole < base - 1)
            ++whole;
        text.Printf("%llu", static_cast<unsigned long long>(whole));
    } else {
        // Rounding raises only the last shown digit, never carries.
        const int last = decimals - 1;
        // A 9 stays as it is, so 1995000 gives "1.99 MB", while 1235000 gives "1.24 MB".
        if (digit[last + 1] >= 5 && digit[last] <= 8)
            ++digit[last];
        text.Printf("%llu.", static_cast<unsigned long long>(whole));
        for (int i = 0; i < decimals; ++i)
            text += static_cast<char>('0' + digit[i]);
    }
    text += ' ';
    text += names[unit];
    return text;
}

wxString GetSpecConformantHumanReadableSize(std::uint64_t bytes)
{
    return GetSpecConformantHumanReadableSize(bytes, SizeMetricDecimal);
}

// Appends to out without clearing it, so callers pass an empty string. On refusal out holds just
// the offending entry, in its normalized form.
bool CreateAffinityStringFromAffinities(const std::vector<wxString>& entries, wxString& out)
{
    std::vector<wxString> taken;
    for (wxString entry : entries) {
        if (entry.StartsWith("*"))
            entry.erase(0, 1);
        if (!entry.StartsWith("."))
            entry.Prepend(".");
        // The search starts after the leading dot, so "a.b", now ".a.b", is refused.
        if (entry.find_first_of("*.?", 1) != wxString::npos) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Metachar inside file type %s", entry.utf8_str().data());
            out = entry;
            return false;
        }
        if (std::find(taken.begin(), taken.end(), entry) != taken.end())
            continue;
        // Tests taken, not out, so text that was already in out gets no separator after it.
        if (!taken.empty())
            out += ' ';
        out += entry;
        taken.push_back(entry);
    }
    return true;
}

bool ParseAffinitiesToWildcards(const wxString& text, std::vector<wxString>& out, bool wildcards)
{
    out.clear();
    bool all_taken = true;
    const wxString separators = " \t\n\f\r,;";
    std::size_t pos = 0;
    while (pos < text.length()) {
        const std::size_t start = text.find_first_not_of(separators, pos);
        if (start == wxString::npos)
            break;
        std::size_t end = text.find_first_of(separators, start);
        if (end == wxString::npos)
            end = text.length();
        wxString piece = text.substr(start, end - start);
        pos = end;
        // Without wildcards pieces are passed on unchecked, and the result is true.
        if (!wildcards) {
            out.push_back(piece);
            continue;
        }
        if (piece.StartsWith("*")) {
            if (piece.length() == 1) {
                all_taken = false;
                continue;
            }
            if (piece[1] != '.')
                piece.insert(1, ".");
        } else if (piece.StartsWith(".")) {
            piece.Prepend("*");
        } else {
            piece.Prepend("*.");
        }
        // "*." alone has no extension, and the search from index 2 passes over the "*." put in
        // front.
        if (piece.length() <= 2 || piece.find_first_of("*?.", 2) != wxString::npos) {
            all_taken = false;
            continue;
        }
        out.push_back(piece);
    }
    return all_taken;
}

} // namespace VP
