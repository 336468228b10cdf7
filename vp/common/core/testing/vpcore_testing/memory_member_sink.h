// An in-memory member sink for the pool-core tests.
//
// It serves any number of member volumes, each a tree of folders, files and
// symbolic links held in memory, through the sink interface exactly as the
// real member sink does: the same open rules (root, full cp path, child by
// name, second handle, named stream), the same codes (QX_CODE_DOES_NOT_EXIST missing, QX_CODE_ALREADY_EXISTS
// exists, QX_CODE_STALE stale handle, QX_CODE_OUT_OF_RANGE bad flags or selector,
// QX_CODE_INVALID_ARGUMENT bad arguments, QX_CODE_VOLUME_NOT_FOUND volume not served), listing in batches
// that end with success QX_CODE_NO_MORE_ENTRIES and then a call with zero records, read buffers of type 201
// (address 0: the sink allocates) and 203, volume attributes, and the "mac" and "eattr" extension tables.
//
// For tests it adds: per-member options (case sensitivity, read-only,
// symbolic links, sizes, listing batch size), a clock per member that stamps
// the times of new and changed objects, seeding and inspection of content
// that bypass the interface, failure injection per (member, operation,
// path), a log of every interface call with its result, and a count of open
// handles. Every function is thread-safe (one lock; sink calls never block
// on one another for long).
//
// Paths in this test-facing API are relative to the member's root, "/"
// between components and no leading "/"; the root is "". The call log and
// the injections use the same form: the path of the object an operation
// works on (for open and create by parent and name: parent path + "/" +
// name; for rename: the source; for get_extension and
// volume_check_extension: the extension name).
//
//   MemoryMemberSink sink;                       // qx_cp_context_init() first
//   sink.add_member(member_id(1));
//   sink.put_file(member_id(1), "docs/a.txt", "text");
//   sink.inject(member_id(1), SinkOp::create, "docs/new", qx_errno_to_result(ENOSPC), 1);
//   qx_cp_sink table = sink.table();              // hand this to the pool core
//   ... sink.calls(SinkOp::create), sink.open_handles() == 0 ...
//
// Like a member volume, a handle on an object that is removed (through the
// interface or with erase()) answers QX_CODE_STALE to everything but close; closing a
// handle twice, or passing one of another member, answers QX_CODE_INVALID_ARGUMENT. Link text
// under key 200 of get_attr: above 8 bytes it is kept by reference and the
// memory is the caller's; up to 8 bytes the context stores it inline and the
// caller frees nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cp/qx_cp_sink.h"
#include "cp/qx_cp_sink_object.h"

namespace talvek::vpcore::testing {

using MemberId = std::array<std::uint8_t, 16>;

// A member id from a small number (bytes 0-7 hold it little-endian, the rest
// a fixed marker), so tests can name members 1, 2, 3.
MemberId member_id(std::uint64_t n);

enum class SinkOp {
    get_extension,
    volume_connect,
    volume_disconnect,
    volume_check_extension,
    get_vol_attr,
    set_vol_attr,
    open,
    close,
    create,
    remove,
    read,
    write,
    get_attr,
    set_attr,
    enumerate,
    rewind,
    rename,
    get_eattr,
    set_eattr,
    enumerate_eattr,
    remove_eattr,
};
// "open", "get_eattr", ...
const char* sink_op_name(SinkOp op);

struct MemberOptions {
    bool case_sensitive = true; // names compare exactly (Linux members)
    bool case_preserving = true;
    bool read_only = false; // every change answers EROFS
    bool journaled = false;
    bool symlinks = true;          // "symlink" extension after the first connect
    std::string fs_type = "memfs"; // the type name in the volume properties
    std::string volume_name = "member";
    std::uint64_t total_bytes = 1ull << 40;
    std::uint64_t free_bytes = 1ull << 39;
    std::uint32_t list_batch = 0;  // most records per enumerate call (0: as many as asked)
    std::uint32_t clock = 1000000; // seconds stamped on new and changed objects
    // Data written through the interface takes free bytes (removal gives
    // them back) and a write that does not fit answers ENOSPC.
    bool track_space = false;
};

// One interface call as the sink saw it.
struct SinkCall {
    std::optional<MemberId> member; // none for calls without a volume (get_extension, unknown handles)
    SinkOp op;
    std::string path; // see the header comment; "" for the root or no object
    qx_result result;
};

struct ObjectTimes {
    std::uint32_t creation = 0;
    std::uint32_t access = 0;
    std::uint32_t change = 0;
    std::uint32_t modification = 0;
};

enum class ObjectKind { file = 1, folder = 2, symlink = 3 };

// The Linux attributes "posix" serves: permission bits, owner and group.
struct PosixOwner {
    std::uint32_t mode = 0; // permission bits; new objects: 0755 folders, 0644 others
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    bool operator==(const PosixOwner&) const = default;
};

class MemoryMemberSink : public talvek::cp::SinkObject, private talvek::cp::EattrSinkObject {
  public:
    MemoryMemberSink();
    ~MemoryMemberSink() override;
    MemoryMemberSink(const MemoryMemberSink&) = delete;
    MemoryMemberSink& operator=(const MemoryMemberSink&) = delete;

    // ---- Member volumes ----
    // QX_CODE_ALREADY_EXISTS when the id is served already.
    qx_result add_member(const MemberId& id, const MemberOptions& options = {});
    // QX_CODE_VOLUME_NOT_FOUND when unknown, QX_CODE_UNEXPECTED while connected (as the real sink).
    qx_result remove_member(const MemberId& id);
    bool has_member(const MemberId& id) const;
    std::uint32_t connections(const MemberId& id) const;
    void set_space(const MemberId& id, std::uint64_t total_bytes, std::uint64_t free_bytes);
    void set_read_only(const MemberId& id, bool read_only);
    void set_list_batch(const MemberId& id, std::uint32_t most_records);
    // The member's clock: the time stamped on objects created or changed from now on.
    void set_clock(const MemberId& id, std::uint32_t seconds);
    std::string volume_name(const MemberId& id) const;
    // Offers the "posix" extension (get_stat, set_stat of mode, owner and
    // group, sync) and applies key 300 at create; off by default.
    void offer_posix(bool offered);

    // ---- Content, bypassing the interface (no log, no injection) ----
    // Missing parent folders are made. QX_CODE_ALREADY_EXISTS when the path exists, QX_CODE_INVALID_ARGUMENT
    // for a bad path.
    qx_result put_folder(const MemberId& id, const std::string& path);
    qx_result put_file(const MemberId& id, const std::string& path, const std::string& data = {});
    qx_result put_symlink(const MemberId& id, const std::string& path, const std::string& target);
    qx_result put_resource_fork(const MemberId& id, const std::string& path, const std::string& data);
    qx_result put_eattr(const MemberId& id, const std::string& path, const std::string& name,
                        const std::string& value);
    qx_result set_times(const MemberId& id, const std::string& path, const ObjectTimes& times);
    qx_result set_owner(const MemberId& id, const std::string& path, const PosixOwner& owner);
    // Removes an object (and what it holds) as another program would: open
    // handles on it turn stale (201).
    qx_result erase(const MemberId& id, const std::string& path);

    bool exists(const MemberId& id, const std::string& path) const;
    std::optional<ObjectKind> kind(const MemberId& id, const std::string& path) const;
    std::optional<std::string> file_data(const MemberId& id, const std::string& path) const;
    std::optional<std::string> resource_fork(const MemberId& id, const std::string& path) const;
    std::optional<std::string> eattr(const MemberId& id, const std::string& path,
                                     const std::string& name) const;
    std::optional<ObjectTimes> times(const MemberId& id, const std::string& path) const;
    std::optional<PosixOwner> owner(const MemberId& id, const std::string& path) const;
    std::optional<std::string> symlink_target(const MemberId& id, const std::string& path) const;
    // Names in a folder, in listing order; nullopt when it is no folder.
    std::optional<std::vector<std::string>> list(const MemberId& id, const std::string& path) const;
    // The name as stored (its spelling on a case-insensitive member).
    std::optional<std::string> stored_name(const MemberId& id, const std::string& path) const;

    // ---- Failure injection ----
    // The next `times` calls (negative: every call) of `op` on `member` (none:
    // any member) whose path equals `path` (none: any path) answer `result`
    // without doing anything. Later injections are checked first.
    void inject(std::optional<MemberId> member, SinkOp op, std::optional<std::string> path, qx_result result,
                int times = -1);
    void clear_injections();

    // ---- Call log ----
    std::vector<SinkCall> calls() const;
    // The calls of one operation (on one member when given).
    std::vector<SinkCall> calls(SinkOp op, std::optional<MemberId> member = std::nullopt) const;
    void clear_calls();

    // Handles opened through the interface and not closed yet.
    std::size_t open_handles() const;

    // The sink's insides (defined in its sources only).
    struct State;

    // ---- The sink interface (table() gives the C table) ----
    qx_result get_extension(const qx_char* name, void** table) override;
    qx_result volume_connect(const std::uint8_t* volume_guid, qx_cp_context call,
                             const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                             qx_cp_vol_properties** properties) override;
    qx_result volume_disconnect(qx_cp_volume_handle volume, qx_cp_context call) override;
    qx_result volume_check_extension(qx_cp_volume_handle volume, const qx_char* name) override;
    qx_result get_vol_attr(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_vol_attr** record) override;
    qx_result set_vol_attr(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t selector,
                           const qx_cp_vol_attr* record) override;
    qx_result open(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name, std::uint32_t flags,
                   qx_cp_handle* handle, qx_cp_handle parent) override;
    qx_result close(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) override;
    qx_result create(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name, std::uint32_t kind,
                     qx_cp_handle parent) override;
    qx_result remove(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) override;
    qx_result read(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset, qx_cp_buffer* buffer,
                   std::uint64_t* bytes_read, qx_cp_handle handle) override;
    qx_result write(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                    const qx_cp_buffer* buffer, qx_cp_handle handle) override;
    qx_result get_attr(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_attr** record,
                       qx_cp_handle handle) override;
    qx_result set_attr(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t mask,
                       const qx_cp_attr* record, qx_cp_handle handle) override;
    qx_result enumerate(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t* count,
                        std::uint64_t* size, void** buffer, qx_cp_handle handle) override;
    qx_result rewind(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) override;
    qx_result rename(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* new_name,
                     std::uint32_t flags, qx_cp_handle handle, qx_cp_handle new_parent) override;

  private:
    qx_result get_eattr(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                        qx_memtype memtype, std::uint64_t* value, qx_cp_handle handle,
                        std::uint64_t* size) override;
    qx_result set_eattr(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                        qx_memtype memtype, std::uint64_t value, qx_cp_handle handle,
                        std::uint64_t size) override;
    qx_result enumerate_eattr(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t* buffer,
                              std::uint64_t* size, qx_cp_handle handle) override;
    qx_result remove_eattr(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           qx_cp_handle handle) override;

    std::unique_ptr<State> state_;
};

} // namespace talvek::vpcore::testing
