// Cross-protocol paths: the one path form that crosses the sink interface.
//
// Components are separated by the byte 0x01; a name byte that equals 0x01 or
// 0x03 is written as 0x03 followed by that byte, so every native name survives
// the round trip. A cp path made from a native path has no leading and no
// trailing separator; the volume's root has no cp path (sinks take null).
//
// Every string handed out is the caller's (qx_memory_deallocate). A ".."
// component is refused with QX_CODE_INVALID_ARGUMENT by every function here, so no path that
// passes through them can climb out of the folder it is resolved beneath.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

inline constexpr qx_char QX_CP_PATH_SEPARATOR = '\x01';
inline constexpr qx_char QX_CP_PATH_ESCAPE = '\x03';

// The native-to-cp conversion answers QX_CODE_IS_ROOT for "/" and "": the
// root has no cp path.

// The native path (NUL-terminated) as a new cp path.
qx_result qx_cp_native_to_cp_path(const qx_char* native_path, qx_char** cp_path);
// The first `length` bytes of the native path (stopping early at a NUL).
qx_result qx_cp_native_to_cp_path_with_len(const qx_char* native_path, std::size_t length, qx_char** cp_path);

// The cp path as a new native "/" path.
qx_result qx_cp_cp_to_native_path(const qx_char* cp_path, qx_char** native_path);
// The same text in a new block with `room_before` bytes reserved in front of
// it and `room_after` bytes behind it (at least 1). The block starts at
// *allocation_start (needed when room_before > 0; free that address), the text
// runs from *text_start to *text_end (exclusive); nothing is written behind it.
qx_result qx_cp_cp_to_native_path_ex(const qx_char* cp_path, std::size_t room_before, std::size_t room_after,
                                     qx_char** allocation_start, qx_char** text_start, qx_char** text_end);

// Splits a cp path into its parent part (ending with its separator, null when
// there is none) and its last name (unescaped, null when empty). Either output
// may be null, not both.
qx_result qx_cp_get_parent_path_and_name_from_cp_path(const qx_char* cp_path, qx_char** parent_path,
                                                      qx_char** name);

namespace talvek::cp {

// How a walk over the components of a path ended.
enum class WalkEnd { done, stopped, bad_escape };

// Walks the components of `path`: each ends at a separator that no escape
// byte precedes (escape 0: a path without escapes). `visit(component, start)`
// gets each component in its escaped form (empty between two separators) and
// its offset, and returns false to stop the walk. A lone escape at the end is
// a bad escape; so, with `strict_escapes`, is an escape followed by anything
// but the separator or the escape. The components before a bad escape have
// been visited, the one holding it has not.
template <class Visit>
WalkEnd walk_components(std::string_view path, char separator, char escape, bool strict_escapes,
                        Visit&& visit)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (escape != 0 && path[i] == escape) {
            if (i + 1 == path.size())
                return WalkEnd::bad_escape;
            if (strict_escapes && path[i + 1] != separator && path[i + 1] != escape)
                return WalkEnd::bad_escape;
            ++i; // the escaped byte belongs to the component
            continue;
        }
        if (path[i] == separator) {
            if (!visit(path.substr(start, i - start), start))
                return WalkEnd::stopped;
            start = i + 1;
        }
    }
    return visit(path.substr(start), start) ? WalkEnd::done : WalkEnd::stopped;
}

// The same over a cp path (separator 0x01, escape 0x03).
template <class Visit> WalkEnd walk_cp_components(std::string_view path, bool strict_escapes, Visit&& visit)
{
    return walk_components(path, QX_CP_PATH_SEPARATOR, QX_CP_PATH_ESCAPE, strict_escapes,
                           std::forward<Visit>(visit));
}

} // namespace talvek::cp
