// The record a move keeps while its copy and its source both exist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "copy_engine.h"

namespace VP::files_internal {

struct MoveIntent {
    bool package = false;
    SourceState source;
    CopyIdentity copy; // its temp_path is where the copy may wait for its name
    std::string pool_path;
    std::string source_path;
    std::string destination_path;
    // A move to a temporary name beside the item's own: the name the copy
    // takes once the source is gone (empty: the destination is the name).
    std::string final_path;
};

// The folder of the records (made when missing by WriteMoveIntent).
std::string MoveIntentFolder();
// Writes and syncs a record; `record_path` receives its path. The record
// stays locked as this process's move in progress (recovery leaves it alone)
// until RemoveMoveIntent or ReleaseMoveIntent.
qx_result WriteMoveIntent(const MoveIntent& intent, std::string& record_path);
void RemoveMoveIntent(const std::string& record_path);
// Keeps the record but lets its lock go: the move is over, what is left of
// it is for recovery.
void ReleaseMoveIntent(const std::string& record_path);

// The checks of the record's invariants (docs/life-cycles.md), each on what
// the file system shows, so that each fails on the fault it names.
// R1: the record at `record_path` was synced by WriteMoveIntent in this
// process (and is still its move's) and names `copy` (device, inode and
// hidden name) as it stands on disk now.
bool RecordIsSyncedFor(const std::string& record_path, const CopyIdentity& copy);
// R3, a finished move: the recorded source is no longer under its name.
bool MoveSourceIsGone(const MoveIntent& intent);
// R3, an undone move: the recorded copy is under neither its hidden name nor
// the destination (a copy recorded without its identity: nothing is under
// its hidden name). False when a name cannot be looked at.
bool MoveCopyIsGone(const MoveIntent& intent);

std::vector<std::uint8_t> EncodeMoveIntent(const MoveIntent& intent);
bool DecodeMoveIntent(const std::vector<std::uint8_t>& bytes, MoveIntent& intent);

// 0 once the folder of `path` is synced, else the errno.
int SyncFolderOf(const std::string& path);

// The trailing path elements that `source` and `destination` share.
std::string SharedTail(const std::string& source, const std::string& destination);

} // namespace VP::files_internal
