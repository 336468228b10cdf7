// Copying one item -- a file, a symbolic link or a package folder -- with
// progress and cancellation.
#pragma once

#include <string_view>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

namespace VP {

// Option bits of the copy and move helpers.
typedef qx_ui32 CopyFileFlags;
enum : qx_ui32 {
    COPY_FILE_OVERWRITE = 0x1,       // replace an existing destination
    COPY_FILE_KEEP_ATTRIBUTES = 0x2, // mode, owner, group, flags, extended attributes
};

// The hidden name a copy has until it is whole; what a crash leaves under
// it is never a file of the pool.
inline constexpr std::string_view TEMPORARY_COPY_PREFIX = ".talvek-copy-";
inline bool IsTemporaryCopyName(std::string_view name)
{
    return name.substr(0, TEMPORARY_COPY_PREFIX.size()) == TEMPORARY_COPY_PREFIX;
}

// Progress of a copy: (total bytes, bytes done, caller's data); false cancels.
// Called on the copying thread at the start, about every 0.1 s and at the end.
typedef bool (*CopyProgressCallback)(qx_ui64 total, qx_ui64 done, void* data);

// Copies `source` to `destination` (UTF-8 paths). The copy is made unnamed
// (or under a hidden temporary name) in the destination's folder, synced, and
// only then given its name, so the name never shows a partial copy. A file
// keeps its mode, access and modification times, owner and group (where
// allowed: a refusal only warns) and "user." extended attributes; a link is
// recreated with its whole target; a package is copied as a whole tree.
// Results: success; failure QX_CODE_CANCELLED when the callback cancelled; QX_CODE_ALREADY_EXISTS when the
// destination exists without COPY_FILE_OVERWRITE; QX_CODE_BUSY when the source changed
// while it was read; QX_CODE_REGULAR_FILE_REQUIRED for anything but a file, a link or a package;
// QX_CODE_UNEXPECTED when the destination's folder is missing; errno results otherwise (QX_CODE_NO_SPACE for
// a full destination). A failure leaves nothing at the destination.
qx_result OSXCopyFile(const char* source, const char* destination, CopyFileFlags flags,
                      CopyProgressCallback callback, void* data);

} // namespace VP
