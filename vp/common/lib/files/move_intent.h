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

std::vector<std::uint8_t> EncodeMoveIntent(const MoveIntent& intent);
bool DecodeMoveIntent(const std::vector<std::uint8_t>& bytes, MoveIntent& intent);

// 0 once the folder of `path` is synced, else the errno.
int SyncFolderOf(const std::string& path);

// The trailing path elements that `source` and `destination` share.
std::string SharedTail(const std::string& source, const std::string& destination);

} // namespace VP::files_internal
