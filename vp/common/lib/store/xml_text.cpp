/*
 * Turns numbers and text into libxml2's xmlChar strings and back, mostly by reinterpreting
 * pointers, since xmlChar is an unsigned byte and UTF-8 text has the same layout in either type.
 * Each converter but the first reports success as a bool and hands its result back through out.
 * Only the last one escapes XML markup characters, after checking that XML can carry the text at
 * all.
 */
#include "vplib/vp_xml_text.h"

#include <cstdio>

#include <libxml/entities.h>
#include <libxml/tree.h>

#include "qx/qx_log.h"
#include "qx/qx_string.h"
#include "vplib/vp_strings.h"

namespace VP {

void Convert_UINT32_To_xmlCharString(xmlChar* buffer, std::uint32_t value)
{
    std::snprintf(reinterpret_cast<char*>(buffer), kUInt32TextSize, "%u", static_cast<unsigned>(value));
}

bool Convert_xmlCharString_To_UINT32(std::uint32_t* out, const xmlChar* text)
{
    if (out == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for number output");
        return false;
    }
    const char* p = reinterpret_cast<const char*>(text);
    std::uint64_t value = 0;
    bool ok = p != nullptr && *p != '\0';
    for (; ok && *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            ok = false;
            break;
        }
        // The range check runs after each digit, so the 64-bit value cannot wrap: for 4294967296
        // it goes from 429496729 to 4294967296, which exceeds the limit and ends the loop with
        // *out untouched.
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        if (value > 0xFFFFFFFFull)
            ok = false;
    }
    if (!ok) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to convert string %s to UINT32",
               text ? reinterpret_cast<const char*>(text) : "(null)");
        return false;
    }
    *out = static_cast<std::uint32_t>(value);
    return true;
}

bool ConvertStringFrom_qx_char_To_xmlChar(xmlChar** out, const qx_char* text)
{
    return qx_succeeded(ConvertStringFrom_qx_char_To_char(reinterpret_cast<char**>(out), text));
}

bool ConvertStringFrom_xmlChar_To_qx_char(qx_char** out, const xmlChar* text)
{
    *out = nullptr;
    if (text == nullptr)
        return false;
    std::size_t size = 0;
    if (qx_failed(qx_utfconv_utf8z_get_byte_size(reinterpret_cast<const qx_char*>(text), &size)) || size == 0)
        return false;
    return qx_succeeded(ConvertStringFrom_qx_char_To_char(out, reinterpret_cast<const char*>(text)));
}

bool XMLConformantConvertStringFrom_qx_char_To_xmlChar(xmlChar** out, const qx_char* text)
{
    *out = nullptr;
    if (text == nullptr)
        return false;
    if (!IsXMLConformantText(text)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Text is not UTF-8 or holds characters XML cannot carry");
        return false;
    }
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (doc == nullptr)
        return false;
    *out = xmlEncodeEntitiesReentrant(doc, reinterpret_cast<const xmlChar*>(text));
    // The escaped string is a separate libxml2 allocation, so it outlives this scratch document
    // and belongs to the caller.
    xmlFreeDoc(doc);
    return *out != nullptr;
}

} // namespace VP
