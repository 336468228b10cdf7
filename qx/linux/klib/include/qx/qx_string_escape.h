// Escape replacement: one character becomes another, and the characters
// that would make the result ambiguous get an escape character in front.
//
// With find '/', replace 0x01 and escape 0x03 this turns a native path into
// a cross-protocol path; with find and replace both 0x01 it escapes one name
// for use as a component of such a path. Results are allocated for the
// caller, who frees them with qx_memory_deallocate.
#pragma once

#include <cstddef>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

// Each character equal to `replace` or `escape` is written as `escape`
// followed by itself; otherwise `find` becomes `replace`; others are copied.
// Reads up to `length` characters or the first NUL. QX_CODE_INVALID_ARGUMENT for a missing
// text or output.
qx_result qx_string_replace_escape_with_len(const qx_char* text, std::size_t length, qx_char find,
                                            qx_char replace, qx_char escape, qx_char** out);
qx_result qx_string_replace_escape(const qx_char* text, qx_char find, qx_char replace, qx_char escape,
                                   qx_char** out);

// The reverse: an escape character is dropped and the character after it
// copied as it is; `find` becomes `replace`; others are copied. An escape
// character with nothing after it is invalid input: QX_CODE_INVALID_ARGUMENT.
//
// The _ex form allocates room_front bytes in front of the text and
// room_behind bytes behind it (both left unwritten), and hands out the
// block's start (required when room_front > 0; the pointer to free), the
// text's start and its end (one past the last character). QX_CODE_INVALID_ARGUMENT for a
// missing text, text start or text end, or room in front without a block
// start.
qx_result qx_string_replace_unescape_ex(const qx_char* text, qx_char find, qx_char replace, qx_char escape,
                                        std::size_t room_front, std::size_t room_behind,
                                        qx_char** block_start, qx_char** text_start, qx_char** text_end);
// No room in front, one byte behind holding the NUL.
qx_result qx_string_replace_unescape(const qx_char* text, qx_char find, qx_char replace, qx_char escape,
                                     qx_char** out);
