// Affinity texts, lower-casing and wildcard matching on names as bytes.
#include <wx/string.h>

#include "vpopt_names.h"

namespace VP_OPT {
namespace {

bool IsSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ',' || c == ';';
}

// The bytes are read as unsigned char, because with a signed char no value would ever reach 0x80.
bool IsAscii(std::string_view text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

} // namespace

// Bad pieces are dropped and make the result false, while the good ones still land in out. With
// wildcards set, "txt", ".txt", "*txt" and "*.txt" all become "*.txt". Without it, pieces are
// taken as they are and the result is true.
bool ParseAffinitiesToWildcards(std::string_view text, std::vector<std::string>& out, bool wildcards)
{
    out.clear();
    bool all_good = true;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSeparator(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !IsSeparator(text[i]))
            ++i;
        // Only separators were left at the end of the text.
        if (start == i)
            continue;
        std::string piece(text.substr(start, i - start));
        if (!wildcards) {
            out.push_back(std::move(piece));
            continue;
        }
        std::string_view rest = piece;
        if (rest[0] == '*') {
            if (rest.size() == 1) {
                all_good = false;
                continue;
            }
            rest.remove_prefix(rest[1] == '.' ? 2 : 1);
        } else if (rest[0] == '.') {
            rest.remove_prefix(1);
        }
        std::string pattern;
        pattern.reserve(rest.size() + 2);
        pattern.append("*.").append(rest);
        // The search starts after the leading "*.", so "a.b" is refused for its inner dot, and
        // "*." for having nothing behind it.
        if (pattern.size() <= 2 || pattern.find_first_of("*?.", 2) != std::string::npos) {
            all_good = false;
            continue;
        }
        out.push_back(std::move(pattern));
    }
    return all_good;
}

std::string LowerName(std::string_view name)
{
    if (IsAscii(name)) {
        std::string lower(name);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    wxString text = wxString::FromUTF8(name.data(), name.size());
    // An empty name went through the ASCII branch above, so an empty text here can only mean a
    // failed conversion.
    if (text.empty()) { // not UTF-8
        std::string lower(name);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    return text.Lower().utf8_string();
}

bool WildcardMatch(std::string_view pattern, std::string_view text)
{
    // Iterative with one backtrack point: linear in practice, never recursive.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    // The comparison goes byte by byte, so a letter that takes two bytes in UTF-8 needs two
    // question marks.
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more byte and matching resumes behind it. For
            // "*ab" against "aab", the b fails at index 1, mark moves to 1, and "ab" then matches
            // the rest.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over at the end match nothing, so "ab*" accepts "ab".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace VP_OPT
