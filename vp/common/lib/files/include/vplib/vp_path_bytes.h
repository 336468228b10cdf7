// File names are bytes: a Linux name is any bytes but "/" and NUL. Where a
// path of a member or a pool has to be a wxString, it goes through this one
// lossless conversion. Valid UTF-8 becomes its characters; each byte that is
// not part of valid UTF-8 becomes the code point U+DC00 + byte (U+DC80 to
// U+DCFF) and turns back into that byte. UTF-8 cannot encode a surrogate, so
// no real name holds one and the mapping is unambiguous. Operations always
// use the bytes; windows and logs show the display form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <wx/string.h>

namespace VP {

// The wxString form of a path's bytes; BytesFromPath gives the same bytes back.
wxString PathFromBytes(std::string_view bytes);
// The same for a secret, into `out`: the decoding's own buffer and what
// `out` held are wiped, so the only copy left is `out`'s. A wxString copy
// is a copy of the characters (wxString has no move): keep one owner.
void SecretFromBytes(std::string_view bytes, wxString& out);

// Overwrites the string's characters with zeros, then empties it.
void WipeString(wxString& text);

// The bytes of a path. A code point that no bytes decode to (a surrogate
// other than U+DC80 to U+DCFF) becomes U+FFFD.
std::string BytesFromPath(const wxString& path);

// The byte a character of PathFromBytes' output stands for when it is the
// escape of a byte that is not UTF-8; nothing for every other character.
std::optional<unsigned char> EscapedByte(char32_t c);

// Whether the bytes are valid UTF-8 (no overlong form, no surrogate, nothing
// above U+10FFFF).
bool BytesAreValidUtf8(std::string_view bytes);

// The display form, as UTF-8 text: bytes that are not valid UTF-8 as U+FFFD,
// control characters escaped ("\n", "\t", "\xNN" for the other C0 controls
// and DEL, "\u0080" to "\u009F" for the C1 controls), so a name can never
// forge a line of a log or a report.
void AppendDisplayText(std::string& out, std::string_view bytes);
std::string DisplayTextOfBytes(std::string_view bytes);
std::string DisplayTextOfPath(const wxString& path);

// The display form as a wxString, for windows.
wxString DisplayFormOfBytes(std::string_view bytes);
wxString DisplayFormOfPath(const wxString& path);

} // namespace VP
