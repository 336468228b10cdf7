/*
 * Copies strings between the qx, UTF-8 and wxString forms and checks text against XML 1.0. The
 * pointer-returning converters share copy_bytes, which allocates with qx_memory_allocate, so the
 * caller owns the result and releases it with qx_memory_deallocate. They set the output to null
 * before anything can fail. Conversions to wxString treat a null input as empty text instead of an
 * error.
 */
#include "vplib/vp_strings.h"

#include <cstring>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"
#include "vplib/vp_path_bytes.h"

namespace VP {

namespace {

// A new NUL-terminated copy of `size` bytes.
qx_result copy_bytes(void** out, const char* text, std::size_t size)
{
    // Allocation goes to a local first, so *out is written only once the copy is complete.
    void* copy = nullptr;
    const qx_result r = qx_memory_allocate(&copy, size + 1);
    if (qx_failed(r))
        return r;
    std::memcpy(copy, text, size);
    static_cast<char*>(copy)[size] = '\0';
    *out = copy;
    return qx_success();
}

// Null input is an error here, not an empty string; an empty string yields a one-byte copy holding
// the terminator.
qx_result copy_text(void** out, const char* text)
{
    *out = nullptr;
    if (text == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return copy_bytes(out, text, std::strlen(text));
}

qx_result copy_logged(void** out, const char* text)
{
    qx_result r = copy_text(out, text);
    // A null argument is returned to the caller without a log entry; other failures are logged.
    if (qx_failed(r) && !qx_is_code(r, QX_CODE_INVALID_ARGUMENT))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to allocate memory for the converted string Result is %_r (%_z)", &r, &r);
    return r;
}

// XML 1.0 Char: tab, line feed, carriage return, U+20..U+D7FF,
// U+E000..U+FFFD, U+10000..U+10FFFF.
bool is_xml_char(std::uint32_t c)
{
    if (c < 0x20)
        return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c <= 0xD7FF)
        return true;
    if (c < 0xE000)
        return false;
    if (c <= 0xFFFD)
        return true;
    // U+FFFE and U+FFFF get this far and fail the lower bound.
    return c >= 0x10000 && c <= 0x10FFFF;
}

} // namespace

qx_result ConvertStringFrom_qx_char_To_char(char** out, const qx_char* text)
{
    return copy_text(reinterpret_cast<void**>(out), text);
}

qx_result ConvertStringFrom_qx_char_To_UTF8_char(char** out, const qx_char* text)
{
    return copy_logged(reinterpret_cast<void**>(out), text);
}

qx_result ConvertStringFrom_UTF8_char_To_qx_char(qx_char** out, const char* text)
{
    return copy_logged(reinterpret_cast<void**>(out), text);
}

// Decodes UTF-8 by hand and tests each code point; text must not be null. E2 82 AC, for example,
// gives 2, then 0x82, then 0x20AC, which is above the three-byte minimum 0x800 and allowed.
bool IsXMLConformantText(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char lead = *p;
        std::uint32_t c = 0;
        int extra = 0;
        // Smallest value that needs this sequence length. C0 AF decodes to 0x2F, below 0x80, and
        // is refused as overlong.
        std::uint32_t min = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            extra = 1;
            min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            extra = 2;
            min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            // Leads F5 to F7 pass this mask too; their values exceed U+10FFFF and is_xml_char
            // turns them down.
            c = lead & 0x07;
            extra = 3;
            min = 0x10000;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80)
                return false; // also stops at the terminator
            c = (c << 6) | (*p & 0x3F);
        }
        if (c < min || !is_xml_char(c)) // overlong forms and surrogates too
            return false;
    }
    return true;
}

bool ConvertStringFrom_wxString_To_qx_char(const wxString& text, qx_char** out)
{
    *out = nullptr;
    // Lossless: a name's bytes that are not UTF-8 cross as they are.
    const std::string bytes = VP::BytesFromPath(text);
    // The size is passed along, so the length does not depend on a search for a terminator.
    qx_result r = copy_bytes(reinterpret_cast<void**>(out), bytes.data(), bytes.size());
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "qx_string_duplicate() failed Result is %_r (%_z)", &r, &r);
        return false;
    }
    return true;
}

bool ConvertStringFrom_qx_char_To_wxString(const qx_char* text, wxString& out)
{
    out = text == nullptr ? wxString() : VP::PathFromBytes(text);
    return true;
}

bool ConvertSecretFrom_qx_char_To_wxString(const qx_char* text, wxString& out)
{
    // A string_view is handed over, so no std::string copy of the secret is made here.
    VP::SecretFromBytes(text == nullptr ? std::string_view() : std::string_view(text), out);
    return true;
}

} // namespace VP
