// String conversions between the runtime's qx_char (UTF-8), C strings
// and wxString. Every output is a new allocation the caller
// frees with qx_memory_deallocate, unless said otherwise.
#pragma once

#include <wx/string.h>

#include "qx/qx_result.h"
#include "qx/qx_types.h"
#include "vplib/vp_duplicate_string.h" // VP::DuplicateString, with the text forms

namespace VP {

// Byte copies (qx_char is UTF-8). A null text is QX_CODE_INVALID_ARGUMENT with a null output.
qx_result ConvertStringFrom_qx_char_To_char(char** out, const qx_char* text);
qx_result ConvertStringFrom_qx_char_To_UTF8_char(char** out, const qx_char* text);
qx_result ConvertStringFrom_UTF8_char_To_qx_char(qx_char** out, const char* text);

// True when `text` is valid UTF-8 made only of characters XML 1.0 allows.
bool IsXMLConformantText(const char* text);

// Both use the lossless conversion of vplib/vp_path_bytes.h: a path's bytes
// cross RPC unchanged, also where they are not UTF-8.
bool ConvertStringFrom_wxString_To_qx_char(const wxString& text, qx_char** out);
// A null text gives the empty string. Always true.
bool ConvertStringFrom_qx_char_To_wxString(const qx_char* text, wxString& out);
// The same for a password (VP::SecretFromBytes): `out`'s old text is wiped
// and the conversion leaves no other copy behind.
bool ConvertSecretFrom_qx_char_To_wxString(const qx_char* text, wxString& out);

} // namespace VP
