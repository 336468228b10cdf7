// The in-memory member sink: members, content seeding and inspection,
// failure injection, the call log, and the helpers the operations share.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cp/cp_path.h"
#include "memory_member_sink_state.h"
#include "qx/qx_memory.h"

namespace talvek::vpcore::testing {

// ---------------------------------------------------------------------------
// Helpers

MemberId member_id(std::uint64_t n)
{
    // The number goes into the first eight bytes, lowest byte first, and the other eight are a
    // fixed fill. member_id(0x0102) starts 02 01 00 and ends in eight A5 bytes. Different numbers
    // therefore give different ids, and not even 0 gives an all-zero id.
    MemberId id{};
    for (int i = 0; i < 8; ++i)
        id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    for (int i = 8; i < 16; ++i)
        id[i] = 0xA5;
    return id;
}

const char* sink_op_name(SinkOp op)
{
    // Indexed by the enumerator's value, so the order here must follow SinkOp's. An operation
    // added in the middle of the enum without its name here would shift every later name.
    static const char* const names[] = {"get_extension",
                                        "volume_connect",
                                        "volume_disconnect",
                                        "volume_check_extension",
                                        "get_vol_attr",
                                        "set_vol_attr",
                                        "open",
                                        "close",
                                        "create",
                                        "remove",
                                        "read",
                                        "write",
                                        "get_attr",
                                        "set_attr",
                                        "enumerate",
                                        "rewind",
                                        "rename",
                                        "get_eattr",
                                        "set_eattr",
                                        "enumerate_eattr",
                                        "remove_eattr"};
    auto i = static_cast<std::size_t>(op);
    // A value past the table's end answers "?" instead of reading beyond it.
    return i < std::size(names) ? names[i] : "?";
}

qx_result errno_result(int error_number)
{
    return qx_errno_to_result(error_number);
}

bool valid_name(std::string_view name)
{
    // What passes can stand as one component of a path. The tree keeps no entries for "." and
    // "..", so they are refused here instead of being looked up as ordinary names.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::optional<std::vector<std::string>> split_test_path(const std::string& path)
{
    // Empty parts are dropped, so "/a//b/" gives a and b, and "" gives an empty list, which
    // find_node takes as the root. Only a "." or ".." component makes the whole path fail.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty()) {
            if (!valid_name(part))
                return std::nullopt;
            out.push_back(std::move(part));
        }
        // Steps over the separator. After the last part, end is the path's size, so start becomes
        // size + 1 and the loop ends.
        start = end + 1;
    }
    return out;
}

std::optional<std::vector<std::string>> split_cp_path(const qx_char* cp_path)
{
    // The conversion checks the escapes and refuses ".." and "/" bytes.
    qx_char* native = nullptr;
    if (qx_failed(qx_cp_cp_to_native_path(cp_path, &native)))
        return std::nullopt;
    // Copied before the converted path is given back, since the parts are cut from it afterwards.
    std::string text(native);
    qx_memory_deallocate(native);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        // A "." component is skipped here, while split_test_path refuses it. A path of only
        // separators and dots gives an empty list, the root.
        if (!part.empty() && part != ".")
            out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

std::string Member::key(std::string_view name) const
{
    // The key under which a child is stored in its folder. On a case-insensitive member "ReadMe"
    // becomes "readme"; only ASCII letters fold and other bytes stay as they are. Lookups, inserts
    // and erases of children must all go through it, while Node::name keeps the spelling given at
    // creation.
    std::string k(name);
    if (!options.case_sensitive)
        for (char& c : k)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    return k;
}

std::shared_ptr<Node> Member::make_node(ObjectKind kind, std::string name) const
{
    // The node comes back unattached: the caller sets its parent and puts it into the parent's
    // children. The root is the one made here that is left without a parent.
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->name = std::move(name);
    // All four times start at the member's settable clock, not the system's, so tests can predict
    // them.
    std::uint32_t t = options.clock;
    n->times = ObjectTimes{t, t, t, t};
    n->owner.mode = kind == ObjectKind::folder ? 0755 : 0644;
    return n;
}

std::shared_ptr<Node> find_node(const Member& m, const std::vector<std::string>& components)
{
    // No components means the root itself. The walk holds a shared reference to the current node,
    // so the result stays alive even if it is unlinked later.
    std::shared_ptr<Node> at = m.root;
    for (const auto& c : components) {
        // Symlinks are not followed: a link or a file in the middle of a path ends the lookup just
        // as a missing name does.
        if (at->kind != ObjectKind::folder)
            return nullptr;
        auto it = at->children.find(m.key(c));
        if (it == at->children.end())
            return nullptr;
        at = it->second;
    }
    return at;
}

std::string path_of(const Node& node)
{
    // Climbs by the parent links and collects names from the leaf upwards. The node at the top has
    // no parent and adds no name, so the root's path is "".
    std::vector<const std::string*> names;
    std::shared_ptr<Node> keep;
    const Node* at = &node;
    while (true) {
        // The parent link is weak, so it has to be locked before use; a null result means the top
        // of the chain.
        std::shared_ptr<Node> up = at->parent.lock();
        if (!up)
            break;
        names.push_back(&at->name);
        keep = up; // keeps the chain alive while it is walked
        at = keep.get();
    }
    std::string path;
    // The names were gathered leaf first, so they are joined in reverse: c, b, a gives "a/b/c".
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path = join(path, **it);
    return path;
}

std::string join(const std::string& parent_path, std::string_view name)
{
    // Under the root the path is the bare name, with no leading separator. Paths built this way
    // match the form that path_of returns.
    if (parent_path.empty())
        return std::string(name);
    std::string p = parent_path;
    p += '/';
    p += name;
    return p;
}

void mark_gone(Node& node)
{
    // Nodes are shared, so one can outlive its place in the tree. The mark reaches the whole
    // subtree, because whoever still holds a node deep below a removed folder must be able to tell
    // that it is gone too.
    node.gone = true;
    for (auto& [key, child] : node.children)
        mark_gone(*child);
}

void unlink_node(const Member& m, Node& node)
{
    std::shared_ptr<Node> keep; // the parent's reference may be the last one
    if (auto parent = node.parent.lock()) {
        auto it = parent->children.find(m.key(node.name));
        // The slot is erased only if it still holds this very node. Another node may have taken
        // the same key in the meantime, and that one must stay.
        if (it != parent->children.end() && it->second.get() == &node) {
            // Taken out before the erase, so that node, which is only a reference here, is still
            // alive for mark_gone below.
            keep = std::move(it->second);
            parent->children.erase(it);
        }
    }
    mark_gone(node);
}

std::uint64_t bytes_held(const Node& node)
{
    // Counts file data and the resource fork, and for a folder everything beneath it. Extended
    // attributes and link targets take no space in this reckoning.
    std::uint64_t n = node.data.size() + (node.fork ? node.fork->size() : 0);
    for (const auto& [key, child] : node.children)
        n += bytes_held(*child);
    return n;
}

qx_result charge(Member& m, std::uint64_t grow, std::uint64_t shrink)
{
    // With space tracking off the free bytes are left alone and no growth fails.
    if (!m.options.track_space)
        return qx_success();
    std::uint64_t& free = m.options.free_bytes;
    // Only the net growth counts, and grow > shrink is tested first because the unsigned
    // difference would wrap otherwise. With 10 bytes free, replacing 5 bytes by 12 needs 7 and
    // leaves 3; growth that uses up exactly what is free still succeeds. A refusal changes
    // nothing.
    if (grow > shrink && grow - shrink > free)
        return errno_result(ENOSPC);
    free = free + shrink - grow;
    return qx_success();
}

// ---------------------------------------------------------------------------
// State

Member* MemoryMemberSink::State::member(const MemberId& id) const
{
    // State's lookups take no lock themselves: the caller holds the state's mutex, and the plain
    // pointer returned is good only while the member stays in the map.
    auto it = members.find(id);
    return it == members.end() ? nullptr : it->second.get();
}

Member* MemoryMemberSink::State::member_of_volume(qx_cp_volume_handle volume) const
{
    // The handle is only compared with the addresses of the present members, never followed. A
    // handle of a removed member thus gives null, since remove_member takes it out of this map.
    for (const auto& [id, m] : members)
        if (m.get() == volume)
            return m.get();
    return nullptr;
}

OpenObject* MemoryMemberSink::State::object(qx_cp_handle handle) const
{
    // The pointer in the handle serves as a lookup key and is not followed, so a handle that is no
    // longer registered gives null.
    auto it = handles.find(static_cast<OpenObject*>(handle.object));
    return it == handles.end() ? nullptr : it->second.get();
}

std::optional<qx_result> MemoryMemberSink::State::injected(const Member* m, SinkOp op,
                                                           const std::string& path)
{
    // Searched newest first: when several injections fit a call, the one added last decides and
    // only its count goes down.
    for (auto it = injections.rbegin(); it != injections.rend(); ++it) {
        if (it->op != op)
            continue;
        // An injection for one member does not fit a call that concerns no member, while one
        // without a member fits both kinds.
        if (it->member && (!m || *it->member != m->id))
            continue;
        if (it->path && *it->path != path)
            continue;
        // Copied out first, as the erase below may destroy the injection it comes from.
        qx_result r = it->result;
        // A positive count runs down with each use: with 2, the first match leaves 1 and the
        // second removes the injection. A negative count is never touched, so that injection stays
        // until clear_injections.
        if (it->remaining > 0 && --it->remaining == 0)
            injections.erase(std::next(it).base());
        return r;
    }
    return std::nullopt;
}

namespace {

// Calls that never change what a folder lists.
bool leaves_listings_alone(SinkOp op)
{
    // Whatever is not named here, open included, counts as a change. An operation added later
    // falls to that side as well, which costs a needless count but cannot hide a change.
    switch (op) {
    case SinkOp::get_extension:
    case SinkOp::volume_connect:
    case SinkOp::volume_disconnect:
    case SinkOp::volume_check_extension:
    case SinkOp::get_vol_attr:
    case SinkOp::close:
    case SinkOp::read:
    case SinkOp::get_attr:
    case SinkOp::enumerate:
    case SinkOp::rewind:
    case SinkOp::get_eattr:
    case SinkOp::enumerate_eattr:
        return true;
    default:
        return false;
    }
}

} // namespace

qx_result MemoryMemberSink::State::log(const Member* m, SinkOp op, const std::string& path, qx_result result)
{
    // Counted whether the call succeeded or failed. The member is const here, yet its change count
    // can still move.
    if (m && !leaves_listings_alone(op))
        ++m->changes;
    calls.push_back(SinkCall{m ? std::optional<MemberId>(m->id) : std::nullopt, op, path, result});
    // Hands the result back unchanged, so that an operation can log and return in one statement.
    return result;
}

// ---------------------------------------------------------------------------
// Members

MemoryMemberSink::MemoryMemberSink() : state_(std::make_unique<State>()) {}

// Defined where State is a complete type, which unique_ptr needs in order to destroy it.
MemoryMemberSink::~MemoryMemberSink() = default;

qx_result MemoryMemberSink::add_member(const MemberId& id, const MemberOptions& options)
{
    std::lock_guard lock(state_->mutex);
    if (state_->member(id))
        return qx_error(QX_CODE_ALREADY_EXISTS);
    auto m = std::make_unique<Member>();
    m->id = id;
    m->options = options;
    // The root has an empty name and no parent, and both find_node and path_of count on it being
    // there.
    m->root = m->make_node(ObjectKind::folder, "");
    state_->members.emplace(id, std::move(m));
    return qx_success();
}

qx_result MemoryMemberSink::remove_member(const MemberId& id)
{
    std::lock_guard lock(state_->mutex);
    auto it = state_->members.find(id);
    if (it == state_->members.end())
        return qx_error(QX_CODE_VOLUME_NOT_FOUND);
    // A member still connected is refused, so no connection is left on one that has gone from the
    // map.
    if (it->second->connections > 0)
        return qx_error(QX_CODE_UNEXPECTED);
    it->second->removed = true;
    // Kept instead of freed, so pointers to the member and its nodes stay valid. The id is free
    // again, and adding it anew starts with an empty tree.
    state_->removed_members.push_back(std::move(it->second));
    state_->members.erase(it);
    return qx_success();
}

bool MemoryMemberSink::has_member(const MemberId& id) const
{
    std::lock_guard lock(state_->mutex);
    return state_->member(id) != nullptr;
}

std::uint32_t MemoryMemberSink::connections(const MemberId& id) const
{
    std::lock_guard lock(state_->mutex);
    Member* m = state_->member(id);
    // Zero stands both for a member without connections and for an unknown id.
    return m ? m->connections : 0;
}

void MemoryMemberSink::set_space(const MemberId& id, std::uint64_t total_bytes, std::uint64_t free_bytes)
{
    std::lock_guard lock(state_->mutex);
    // An unknown id is passed over silently, as in the other option setters below. With tracking
    // on, charge goes on from the free bytes set here.
    if (Member* m = state_->member(id)) {
        m->options.total_bytes = total_bytes;
        m->options.free_bytes = free_bytes;
    }
}

void MemoryMemberSink::set_read_only(const MemberId& id, bool read_only)
{
    std::lock_guard lock(state_->mutex);
    if (Member* m = state_->member(id))
        m->options.read_only = read_only;
}

void MemoryMemberSink::set_list_batch(const MemberId& id, std::uint32_t most_records)
{
    std::lock_guard lock(state_->mutex);
    if (Member* m = state_->member(id))
        m->options.list_batch = most_records;
}

void MemoryMemberSink::set_clock(const MemberId& id, std::uint32_t seconds)
{
    std::lock_guard lock(state_->mutex);
    if (Member* m = state_->member(id))
        m->options.clock = seconds;
}

std::string MemoryMemberSink::volume_name(const MemberId& id) const
{
    std::lock_guard lock(state_->mutex);
    Member* m = state_->member(id);
    return m ? m->options.volume_name : std::string();
}

// ---------------------------------------------------------------------------
// Content

namespace {

// Finds the node at `path`, or makes it (and missing folders on the way)
// with `make` when it is absent.
qx_result put_node(Member* m, const std::string& path, ObjectKind kind, const std::string& data)
{
    // Taken here so that the put functions can pass on the result of their member lookup
    // unchecked.
    if (!m)
        return qx_error(QX_CODE_VOLUME_NOT_FOUND);
    auto parts = split_test_path(path);
    // The root always exists and has no name to put, so an empty path is refused along with a
    // malformed one.
    if (!parts || parts->empty())
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::shared_ptr<Node> at = m->root;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        // Indexing makes an empty slot for a missing name, and the check below fills it at once,
        // so no null child stays in the map. Once one folder had to be made, everything below it
        // is new as well, so a call that fails has left no new folders behind.
        auto& slot = at->children[m->key((*parts)[i])];
        if (!slot) {
            slot = m->make_node(ObjectKind::folder, (*parts)[i]);
            slot->parent = at;
        }
        if (slot->kind != ObjectKind::folder)
            return errno_result(ENOTDIR);
        at = slot;
    }
    // Compared by key: on a case-insensitive member "a.txt" clashes with an existing "A.txt".
    if (at->children.count(m->key(parts->back())))
        return qx_error(QX_CODE_ALREADY_EXISTS);
    auto n = m->make_node(kind, parts->back());
    if (kind == ObjectKind::file)
        n->data = data;
    if (kind == ObjectKind::symlink)
        n->link_target = data;
    n->parent = at;
    at->children.emplace(m->key(parts->back()), std::move(n));
    return qx_success();
}

std::shared_ptr<Node> node_at(const MemoryMemberSink::State& s, const MemberId& id, const std::string& path)
{
    // An unknown member, a malformed path and a missing object all give null, so the callers
    // answer the same for each.
    Member* m = s.member(id);
    if (!m)
        return nullptr;
    auto parts = split_test_path(path);
    return parts ? find_node(*m, *parts) : nullptr;
}

} // namespace

// Test-side changes bypass the call log; listings must still see them.
static void note_change(const MemoryMemberSink::State& state, const MemberId& id)
{
    // Called under the same lock as the change itself, so counting before the change is not
    // visible outside. A put that then fails has been counted too.
    if (const Member* m = state.member(id))
        ++m->changes;
}

qx_result MemoryMemberSink::put_folder(const MemberId& id, const std::string& path)
{
    std::lock_guard lock(state_->mutex);
    note_change(*state_, id);
    return put_node(state_->member(id), path, ObjectKind::folder, {});
}

qx_result MemoryMemberSink::put_file(const MemberId& id, const std::string& path, const std::string& data)
{
    std::lock_guard lock(state_->mutex);
    note_change(*state_, id);
    return put_node(state_->member(id), path, ObjectKind::file, data);
}

qx_result MemoryMemberSink::put_symlink(const MemberId& id, const std::string& path,
                                        const std::string& target)
{
    std::lock_guard lock(state_->mutex);
    note_change(*state_, id);
    return put_node(state_->member(id), path, ObjectKind::symlink, target);
}

qx_result MemoryMemberSink::put_resource_fork(const MemberId& id, const std::string& path,
                                              const std::string& data)
{
    std::lock_guard lock(state_->mutex);
    note_change(*state_, id);
    auto n = node_at(*state_, id, path);
    if (!n)
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    n->fork = data;
    return qx_success();
}

qx_result MemoryMemberSink::put_eattr(const MemberId& id, const std::string& path, const std::string& name,
                                      const std::string& value)
{
    std::lock_guard lock(state_->mutex);
    note_change(*state_, id);
    auto n = node_at(*state_, id, path);
    if (!n)
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    // Attribute names are used as given, without the member's case folding, and an existing value
    // is replaced.
    n->eattrs[name] = value;
    return qx_success();
}

qx_result MemoryMemberSink::set_times(const MemberId& id, const std::string& path, const ObjectTimes& times)
{
    std::lock_guard lock(state_->mutex);
    note_change(*state_, id);
    auto n = node_at(*state_, id, path);
    if (!n)
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    n->times = times;
    return qx_success();
}

qx_result MemoryMemberSink::set_owner(const MemberId& id, const std::string& path, const PosixOwner& owner)
{
    std::lock_guard lock(state_->mutex);
    auto n = node_at(*state_, id, path);
    if (!n)
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    n->owner = owner;
    return qx_success();
}

void MemoryMemberSink::offer_posix(bool offered)
{
    std::lock_guard lock(state_->mutex);
    state_->posix = offered;
}

qx_result MemoryMemberSink::erase(const MemberId& id, const std::string& path)
{
    std::lock_guard lock(state_->mutex);
    note_change(*state_, id);
    auto n = node_at(*state_, id, path);
    if (!n)
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    Member* m = state_->member(id);
    // Removing the root would leave the member with nothing for lookups to start from.
    if (n == m->root)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Nothing grows, so this cannot fail and its result needs no check.
    charge(*m, 0, bytes_held(*n));
    unlink_node(*m, *n);
    return qx_success();
}

bool MemoryMemberSink::exists(const MemberId& id, const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    return node_at(*state_, id, path) != nullptr;
}

std::optional<ObjectKind> MemoryMemberSink::kind(const MemberId& id, const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    auto n = node_at(*state_, id, path);
    return n ? std::optional(n->kind) : std::nullopt;
}

std::optional<std::string> MemoryMemberSink::file_data(const MemberId& id, const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    auto n = node_at(*state_, id, path);
    // A value that is an empty string is an empty file; no value means that there is no file at
    // the path.
    return (n && n->kind == ObjectKind::file) ? std::optional(n->data) : std::nullopt;
}

std::optional<std::string> MemoryMemberSink::resource_fork(const MemberId& id, const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    auto n = node_at(*state_, id, path);
    // No value covers both a missing object and one without a resource fork.
    return n ? n->fork : std::nullopt;
}

std::optional<std::string> MemoryMemberSink::eattr(const MemberId& id, const std::string& path,
                                                   const std::string& name) const
{
    std::lock_guard lock(state_->mutex);
    auto n = node_at(*state_, id, path);
    if (!n)
        return std::nullopt;
    auto it = n->eattrs.find(name);
    return it == n->eattrs.end() ? std::nullopt : std::optional(it->second);
}

std::optional<ObjectTimes> MemoryMemberSink::times(const MemberId& id, const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    auto n = node_at(*state_, id, path);
    return n ? std::optional(n->times) : std::nullopt;
}

std::optional<PosixOwner> MemoryMemberSink::owner(const MemberId& id, const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    auto n = node_at(*state_, id, path);
    return n ? std::optional(n->owner) : std::nullopt;
}

std::optional<std::string> MemoryMemberSink::symlink_target(const MemberId& id, const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    auto n = node_at(*state_, id, path);
    return (n && n->kind == ObjectKind::symlink) ? std::optional(n->link_target) : std::nullopt;
}

std::optional<std::vector<std::string>> MemoryMemberSink::list(const MemberId& id,
                                                               const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    auto n = node_at(*state_, id, path);
    if (!n || n->kind != ObjectKind::folder)
        return std::nullopt;
    std::vector<std::string> names;
    // The names as stored, not the folded keys.
    for (const auto& [key, child] : n->children)
        names.push_back(child->name);
    return names;
}

std::optional<std::string> MemoryMemberSink::stored_name(const MemberId& id, const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    auto n = node_at(*state_, id, path);
    // The lookup goes by key, so on a case-insensitive member asking for "README" can answer
    // "ReadMe". The root answers an empty name.
    return n ? std::optional(n->name) : std::nullopt;
}

// ---------------------------------------------------------------------------
// Injection and log

void MemoryMemberSink::inject(std::optional<MemberId> member, SinkOp op, std::optional<std::string> path,
                              qx_result result, int times)
{
    // Zero has to be dropped here: injected only counts down and removes positive counts, so a
    // stored zero would apply without end.
    if (times == 0)
        return;
    std::lock_guard lock(state_->mutex);
    state_->injections.push_back(Injection{member, op, std::move(path), result, times});
}

void MemoryMemberSink::clear_injections()
{
    std::lock_guard lock(state_->mutex);
    state_->injections.clear();
}

std::vector<SinkCall> MemoryMemberSink::calls() const
{
    std::lock_guard lock(state_->mutex);
    // A copy made under the lock, so the caller can walk it while further calls are logged.
    return state_->calls;
}

std::vector<SinkCall> MemoryMemberSink::calls(SinkOp op, std::optional<MemberId> member) const
{
    std::lock_guard lock(state_->mutex);
    std::vector<SinkCall> out;
    for (const auto& c : state_->calls)
        if (c.op == op && (!member || c.member == member))
            out.push_back(c);
    return out;
}

void MemoryMemberSink::clear_calls()
{
    std::lock_guard lock(state_->mutex);
    state_->calls.clear();
}

std::size_t MemoryMemberSink::open_handles() const
{
    std::lock_guard lock(state_->mutex);
    // Counts the open objects of all members together.
    return state_->handles.size();
}

} // namespace talvek::vpcore::testing
