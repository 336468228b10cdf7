/*
 * Converts between the raw bytes of Linux paths and wxString without losing bytes that are not
 * valid UTF-8, and makes readable text of such bytes. PathFromBytes decodes valid sequences and
 * turns each other byte into an escape code point, which BytesFromPath turns back into the same
 * byte. The display functions work on bytes and cannot be reversed, so their results must not be
 * used to open a file. SequenceLength is the one judge of validity for decoding, checking and
 * display, which keeps the three in agreement.
 */
#include "vplib/vp_path_bytes.h"

#include <string.h>

#include <cstdint>

namespace VP {
namespace {

static_assert(sizeof(wchar_t) == 4, "wxString holds one code point per wchar_t on Linux");

// An invalid byte b is held as U+DC00 + b, so E9 becomes U+DCE9. These are surrogate values, which
// valid UTF-8 cannot encode, so an escape never collides with a decoded character.
constexpr char32_t kEscapeBase = 0xDC00;
constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at `text[i]` (a byte of 0x80 or more),
// 0 when it is not one.
std::size_t SequenceLength(std::string_view text, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    // The allowed range of the second byte, narrowed below for some lead bytes. E0 80 80, for
    // example, is refused because 80 is under A0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. This has to come before the reads of
    // the following bytes.
    if (i + length > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return length;
}

// Expects a length that SequenceLength returned for the same position and checks nothing itself.
// C3 A9 gives (3 << 6) | 0x29 = U+00E9.
char32_t Decode(std::string_view text, std::size_t i, std::size_t length)
{
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    switch (length) {
    case 2:
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
               (byte(3) & 0x3F);
    }
}

// Encodes whatever it is given, surrogates included, so the caller has to replace those first.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

namespace {

// Never grows past its reserve, so no copy is left behind in a freed buffer.
std::wstring WideFromBytes(std::string_view bytes)
{
    std::wstring text;
    // Each byte yields at most one character, so this capacity is enough for any input.
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            text.push_back(static_cast<wchar_t>(c));
            ++i;
        } else if (std::size_t length = SequenceLength(bytes, i)) {
            text.push_back(static_cast<wchar_t>(Decode(bytes, i, length)));
            i += length;
        } else {
            text.push_back(static_cast<wchar_t>(kEscapeBase + c));
            ++i;
        }
    }
    return text;
}

} // namespace

wxString PathFromBytes(std::string_view bytes)
{
    return wxString(WideFromBytes(bytes));
}

// Three copies need care: the temporary wide text is wiped at once, the new value is swapped into
// `out`, and the swap leaves the old value of `out` in `secret`, which is wiped last.
void SecretFromBytes(std::string_view bytes, wxString& out)
{
    std::wstring text = WideFromBytes(bytes);
    wxString secret(text.data(), text.size());
    explicit_bzero(text.data(), text.capacity() * sizeof(wchar_t));
    out.swap(secret);
    WipeString(secret);
}

// Overwrites the characters before clearing, because clear alone leaves them in memory.
// explicit_bzero is used since a plain memset of a buffer about to be dropped may be optimized
// away.
void WipeString(wxString& text)
{
    if (!text.empty())
        explicit_bzero(const_cast<wxStringCharType*>(text.wx_str()),
                       text.length() * sizeof(wxStringCharType));
    text.clear();
}

std::string BytesFromPath(const wxString& path)
{
    std::string out;
    out.reserve(path.length());
    const wchar_t* text = path.wc_str();
    for (std::size_t i = 0, n = path.length(); i < n; ++i) {
        const char32_t c = static_cast<char32_t>(text[i]);
        // Escapes lie inside the surrogate range, so they must be recognized before the next test,
        // which would turn them into U+FFFD.
        if (const std::optional<unsigned char> byte = EscapedByte(c))
            out.push_back(static_cast<char>(*byte));
        else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            AppendUtf8(out, kReplacement);
        else
            AppendUtf8(out, c);
    }
    return out;
}

// Only U+DC80 to U+DCFF are escapes, as bytes below 0x80 are always valid and never escaped.
// U+DC41 therefore gives no byte and BytesFromPath writes U+FFFD for it.
std::optional<unsigned char> EscapedByte(char32_t c)
{
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF)
        return static_cast<unsigned char>(c - kEscapeBase);
    return std::nullopt;
}

bool BytesAreValidUtf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
        } else if (std::size_t length = SequenceLength(bytes, i)) {
            i += length;
        } else {
            return false;
        }
    }
    return true;
}

void AppendDisplayText(std::string& out, std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t plain = 0; // start of the run of bytes copied as they are
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (c >= 0x80) {
            length = SequenceLength(text, i);
            // U+0080 to U+009F (C2 80 to C2 9F) are control characters too.
            if (length != 0 && !(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
                i += length;
                continue;
            }
        }
        out.append(text.data() + plain, i - plain);
        if (c == '\n') {
            out.append("\\n");
        } else if (c == '\t') {
            out.append("\\t");
        } else if (c < 0x80) {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else if (length == 2) {
            // The low six bits of the second byte, to which 0x80 is added back for the first
            // digit: 85 gives 05, then the digits 8 and 5.
            const unsigned char low = static_cast<unsigned char>(text[i + 1]) & 0x3F;
            out.append("\\u00");
            out.push_back(kHex[(0x80 | low) >> 4]);
            out.push_back(kHex[low & 0xF]);
        } else {
            // SequenceLength gave 0 here. One byte is consumed, so the loop moves on and the next
            // byte gets its own chance to start a sequence.
            length = 1;
            out.append("\xEF\xBF\xBD");
        }
        i += length;
        plain = i;
    }
    out.append(text.data() + plain, text.size() - plain);
}

std::string DisplayTextOfBytes(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    AppendDisplayText(out, bytes);
    return out;
}

std::string DisplayTextOfPath(const wxString& path)
{
    return DisplayTextOfBytes(BytesFromPath(path));
}

wxString DisplayFormOfBytes(std::string_view bytes)
{
    // The display form is valid UTF-8 throughout.
    return PathFromBytes(DisplayTextOfBytes(bytes));
}

wxString DisplayFormOfPath(const wxString& path)
{
    return DisplayFormOfBytes(BytesFromPath(path));
}

} // namespace VP
