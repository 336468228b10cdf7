// Inside the in-memory member sink: the trees of the members, open handles,
// injections and the call log, all guarded by one mutex.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cp/qx_cp_records.h"
#include "vpcore_testing/memory_member_sink.h"

namespace talvek::vpcore::testing {

struct ListingSnapshot;

struct Node {
    ObjectKind kind = ObjectKind::file;
    std::string name; // as stored ("" for the root)
    std::weak_ptr<Node> parent;
    std::map<std::string, std::shared_ptr<Node>> children; // key: the name under the member's case rule
    std::string data;
    std::string link_target;
    std::optional<std::string> fork; // the resource fork
    std::map<std::string, std::string> eattrs;
    ObjectTimes times;
    PosixOwner owner;
    bool gone = false; // removed from the member: handles on it are stale
    // The entries of the last pass over this folder, handed to later passes
    // while the member is unchanged.
    std::shared_ptr<const ListingSnapshot> listing;
};

struct Member {
    MemberId id{};
    MemberOptions options;
    std::shared_ptr<Node> root;
    std::uint32_t connections = 0;
    bool connected_once = false;
    bool removed = false;
    // Moves with every call or test-side change that may alter what a
    // listing shows; listing snapshots taken at another value are not reused.
    mutable std::uint64_t changes = 0;

    std::string key(std::string_view name) const;
    std::shared_ptr<Node> make_node(ObjectKind kind, std::string name) const;
};

// One entry of a listing as taken when the listing started.
struct ListedEntry {
    qx_cp_attr_info info{}; // name left null: it points into `name` when handed out
    std::string name;
};

// What a folder listed at one state of its member.
struct ListingSnapshot {
    std::uint64_t changes = 0; // the member's change count when taken
    bool links = false;        // symbolic links listed
    std::vector<ListedEntry> entries;
};

struct OpenObject {
    Member* member = nullptr;
    std::shared_ptr<Node> node;
    bool stream = false;
    std::uint32_t flags = 0;
    // The folder's entries are taken once per pass (first enumerate after
    // open or rewind), so each batch costs what it hands out, as with a real
    // directory stream.
    std::shared_ptr<const ListingSnapshot> listing;
    std::uint64_t position = 0; // listing position
};

struct Injection {
    std::optional<MemberId> member;
    SinkOp op;
    std::optional<std::string> path;
    qx_result result;
    int remaining;
};

struct MemoryMemberSink::State {
    mutable std::mutex mutex;
    std::map<MemberId, std::unique_ptr<Member>> members;
    std::vector<std::unique_ptr<Member>> removed_members; // kept so stray volume handles never dangle
    std::unordered_map<OpenObject*, std::unique_ptr<OpenObject>> handles;
    std::vector<Injection> injections;
    std::vector<SinkCall> calls;
    bool posix = false; // "posix" offered

    Member* member(const MemberId& id) const;
    Member* member_of_volume(qx_cp_volume_handle volume) const;
    OpenObject* object(qx_cp_handle handle) const;

    // The injected answer for this call, when one matches (and counts it).
    std::optional<qx_result> injected(const Member* member, SinkOp op, const std::string& path);
    qx_result log(const Member* member, SinkOp op, const std::string& path, qx_result result);
};

// "a/b" components of a test-facing path; nullopt for "..", "." or a bad name.
std::optional<std::vector<std::string>> split_test_path(const std::string& path);
// Raw components of a cp path; nullopt for a malformed path or "..".
std::optional<std::vector<std::string>> split_cp_path(const qx_char* cp_path);
// A name that may be one entry of a folder.
bool valid_name(std::string_view name);

std::shared_ptr<Node> find_node(const Member& m, const std::vector<std::string>& components);
std::string path_of(const Node& node);
std::string join(const std::string& parent_path, std::string_view name);
// Marks the node and all it holds as gone.
void mark_gone(Node& node);
// Detaches the node from its parent and marks it gone.
void unlink_node(const Member& m, Node& node);
// Bytes of data (file data and resource forks) the node and all it holds keep.
std::uint64_t bytes_held(const Node& node);
// With track_space: takes `grow` bytes from the member's free space and gives
// `shrink` back; ENOSPC (nothing taken) when `grow` does not fit.
qx_result charge(Member& m, std::uint64_t grow, std::uint64_t shrink);

qx_result errno_result(int error_number);

} // namespace talvek::vpcore::testing
