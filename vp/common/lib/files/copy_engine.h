// The copy engine behind OSXCopyFile, CopyFile and MoveFile.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "qx/qx_result.h"
#include "vplib/vp_copy.h"

class wxThread;

namespace VP {
class OSXFileAttributes;
namespace files_internal {

// What the source looked like when the copy began; the copy is refused when
// it no longer does at the end.
struct SourceState {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};
};

// The finished copy just before it gets its name.
struct CopyIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string temp_path; // the hidden name that may hold it for a moment
};

struct CopyOptions {
    CopyFileFlags flags = 0;
    CopyProgressCallback callback = nullptr;
    void* data = nullptr;
    // Applied to the copy before it gets its name (COPY_FILE_KEEP_ATTRIBUTES).
    const OSXFileAttributes* snapshot = nullptr;
    // Runs before a hidden name (`temp_path`) is first made; a failure stops
    // the copy before anything is made.
    std::function<qx_result(const std::string& temp_path)> before_temp;
    // Runs once an unnamed copy exists, before its data: what it is and
    // where it will be are known from then on.
    std::function<void(const SourceState&, const CopyIdentity&)> on_unnamed_copy;
    // Runs after the copy is synced and before it gets its name; a failure
    // stops the copy and removes it.
    std::function<qx_result(const SourceState&, const CopyIdentity&)> before_link;
    // Sync the destination's folder once the copy has its name (a move
    // removes its source only after that).
    bool sync_folder = false;
};

struct CopyOutcome {
    bool replaced = false; // an existing destination was replaced
    bool package = false;
    // The copy had the destination's name but its folder could not be synced
    // (sync_folder): whether that name, or its removal after the failure,
    // survives a crash is not known.
    bool name_not_durable = false;
    SourceState source;
};

// A failure with the attributes-snapshot step answers QX_CODE_ATTRIBUTES_NOT_PRESERVED.
qx_result CopyItem(const char* source, const char* destination, const CopyOptions& options,
                   CopyOutcome* outcome);

// The state of an item by lstat.
bool ReadSourceState(const char* path, SourceState& state);
bool SameSourceState(const SourceState& a, const SourceState& b);

// Removes `name` below `parent_fd` with everything in it: links are removed,
// never followed, and a folder on another mount is never entered (the walk
// fails there, so its parent stays). Failures are logged with `path`. When
// `thread` asks to stop, the rest stays and the answer is success QX_CODE_CANCELLED.
qx_result RemoveTreeAt(int parent_fd, const char* name, const std::string& path, wxThread* thread = nullptr);
// The sum of the sizes below an open folder (links counted by their own
// size, other mounts not entered); all ones when something cannot be read.
qx_ui64 TreeSizeAt(int dir_fd, const std::string& path);
// A fresh hidden name in a folder for a copy in progress.
std::string TemporaryName();

} // namespace files_internal
} // namespace VP
