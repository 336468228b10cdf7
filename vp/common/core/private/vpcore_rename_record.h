// The record of a rename that spans members (vpcore_rename_record.cpp).
// Before the first member changes, each member that takes part gets at its
// root a synced record of the rename (VPCORE_RENAME_RECORD_NAME); the
// records go once the rename ends, whatever it answered. A pool that
// connects after a crash finishes, before it serves, a rename the crash cut
// short, so no folder stays split across two names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cp/qx_cp_sink.h"
#include "qx/qx_guid.h"
#include "qx/qx_result.h"

struct qx_vpcore_context;
struct vpcore_pool_volume;
struct vpcore_native_volume;

namespace talvek::vpcore::ops {

// One member's part of a rename: its member and the member rename's flags.
struct RenamePart {
    const vpcore_native_volume* member = nullptr;
    std::uint32_t flags = 0;
};

// What a record holds: which rename (shared by its members' records), how
// many members take part, this member's flags and the cp paths (no leading
// separator) of the source, the destination and the destination's parent.
struct RenameRecord {
    QXGUID rename{};
    std::uint32_t parts = 0;
    std::uint32_t flags = 0;
    std::string from;
    std::string to;
    std::string to_parent;
};

// The records of one rename in flight; the destructor removes them. They are
// the pool's own files: no caller's context (its owner, a stream name) goes
// with their member calls.
class RenameRecords {
  public:
    explicit RenameRecords(qx_vpcore_context* core) : core_(core) {}
    ~RenameRecords();
    RenameRecords(const RenameRecords&) = delete;
    RenameRecords& operator=(const RenameRecords&) = delete;

    // Writes and syncs a record on each part's member; the first failure is
    // the answer (what was written goes again) and the rename must not start.
    // QX_CODE_BUSY, nothing written, while a part's member holds the record
    // of a rename still to be settled.
    qx_result write(std::span<const RenamePart> parts, const std::string& from, const std::string& to,
                    const std::string& to_parent);

  private:
    qx_vpcore_context* core_;
    std::vector<qx_cp_volume_handle> written_;
};

// Encodes and decodes a record; decode fails on anything but a whole record.
std::vector<std::uint8_t> encode_rename_record(const RenameRecord& record);
qx_result decode_rename_record(std::span<const std::uint8_t> bytes, RenameRecord* record);

} // namespace talvek::vpcore::ops

// At connect, every member connected and nothing of the pool open: the
// renames a crash cut short are carried to their end when any member had
// done its part (every member's record found), else dropped; each finished
// or dropped rename's records go. A rename with records missing while a
// member of the pool is absent is left whole for a connect with every
// member. A member part that cannot be done keeps its rename's records for
// the next connect and is logged; the pool serves.
void vpcore_finish_interrupted_renames(qx_vpcore_context* core, vpcore_pool_volume* pool, qx_cp_context call);
