// Text forms the definition files need in libxml2's own strings: numbers
// and copies in and out of xmlChar, and text escaped as element content.
// Only the store writes and reads definition files, so only it holds these.
#pragma once

#include <cstdint>

#include <libxml/xmlstring.h>

#include "qx/qx_types.h"

namespace VP {

// At least this many bytes for Convert_UINT32_To_xmlCharString.
inline constexpr std::size_t kUInt32TextSize = 11;

// Decimal digits, no sign, no leading zeros.
void Convert_UINT32_To_xmlCharString(xmlChar* buffer, std::uint32_t value);
// Only decimal digits, at most 4294967295; anything else is false.
bool Convert_xmlCharString_To_UINT32(std::uint32_t* out, const xmlChar* text);

// Byte copies the caller frees with qx_memory_deallocate.
bool ConvertStringFrom_qx_char_To_xmlChar(xmlChar** out, const qx_char* text);
bool ConvertStringFrom_xmlChar_To_qx_char(qx_char** out, const xmlChar* text);

// The text with XML's markup characters escaped, ready to be element content.
// False (and a null output) for text that is not valid UTF-8 or holds a
// character XML 1.0 cannot carry: such text would make a file nobody can
// read back. The output belongs to libxml2: free it with xmlFree.
bool XMLConformantConvertStringFrom_qx_char_To_xmlChar(xmlChar** out, const qx_char* text);

} // namespace VP
