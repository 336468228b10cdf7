// The in-memory member sink's operations of the sink table.
#include <cerrno>
#include <cstring>

#include "cp/qx_cp_posix.h"
#include "cp/qx_cp_records.h"
#include "memory_member_sink_state.h"
#include "qx/qx_memory.h"
#include "qx/qx_uio.h"

namespace talvek::vpcore::testing {

namespace {

constexpr std::string_view kForkName = QX_CP_RESOURCE_FORK_STREAM_NAME;

qx_result fail(std::uint32_t code)
{
    return qx_error(code);
}

// The stream named by call-context key 100: none, the resource fork, or an
// error (another name answers ENOATTR, as the real sink does).
struct StreamKey {
    // With `present` false no stream was asked for and `error` is 0. With `present` true, `error`
    // 0 means the resource fork, and any other value is the answer to give for the name.
    bool present = false;
    qx_result error = 0;
};
StreamKey stream_key(qx_cp_context call)
{
    StreamKey k;
    void* value = nullptr;
    std::uint64_t size = 0;
    // A missing context or a missing key is the normal case of working on the object itself, not
    // an error.
    if (!call || !qx_cp_context_get(call, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME, &value, &size))
        return k;
    k.present = true;
    const auto* text = static_cast<const char*>(value);
    // The stored value must be the name with its closing NUL, hence the + 1. The size is compared
    // first, so the two reads of `text` after it stay inside the value.
    if (size != kForkName.size() + 1 || std::string_view(text, kForkName.size()) != kForkName ||
        text[kForkName.size()] != '\0')
        k.error = errno_result(ENODATA);
    return k;
}

// The size as seen through this handle: a stream handle reports the fork's length whatever the
// node's kind, and 0 if the fork has been removed. A folder reports 0.
std::uint64_t data_size(const OpenObject& o)
{
    if (o.stream)
        return o.node->fork ? o.node->fork->size() : 0;
    switch (o.node->kind) {
    case ObjectKind::file:
        return o.node->data.size();
    case ObjectKind::symlink:
        return o.node->link_target.size();
    default:
        return 0;
    }
}

// For changes to the object's metadata, such as its name or fork. The time comes from the member's
// own clock option and not from the system, so tests get times they can predict.
void touch_change(const Member& m, Node& n)
{
    n.times.change = m.options.clock;
}
// For changes to contents: a file's bytes or a folder's entries. Such a change counts as a
// metadata change too, so both times move together.
void touch_modify(const Member& m, Node& n)
{
    n.times.modification = n.times.change = m.options.clock;
}

// A parent folder and the last name, from a full cp path (null parent) or a
// parent handle and one name.
struct Target {
    // Callers must check `error` before they use `parent`, which can be null when it is set.
    // `path` is filled in as far as it is known, so that a failure is logged with the name it
    // concerns.
    qx_result error = 0;
    std::shared_ptr<Node> parent;
    std::string name;
    std::string path; // for the log
};
Target resolve_target(const MemoryMemberSink::State& s, const Member& m, const qx_char* name,
                      qx_cp_handle parent)
{
    Target t;
    if (!name) {
        t.error = fail(QX_CODE_INVALID_ARGUMENT);
        return t;
    }
    if (qx_cp_handle_is_null(parent)) {
        // A path with no components names the root, which has no parent folder to work in, so it
        // is refused.
        auto parts = split_cp_path(name);
        if (!parts || parts->empty()) {
            t.error = fail(QX_CODE_INVALID_ARGUMENT);
            return t;
        }
        t.name = parts->back();
        parts->pop_back();
        // The log path is built before the lookup, so a missing parent is still logged with the
        // full path that was asked for.
        for (const auto& p : *parts)
            t.path = join(t.path, p);
        t.path = join(t.path, t.name);
        // Only the parent has to exist. Whether the last name exists is left to the caller, since
        // create and rename treat that differently.
        t.parent = find_node(m, *parts);
        if (!t.parent)
            t.error = fail(QX_CODE_DOES_NOT_EXIST);
        else if (t.parent->kind != ObjectKind::folder)
            t.error = errno_result(ENOTDIR);
        return t;
    }
    OpenObject* p = s.object(parent);
    // A handle from another member is refused, so an object cannot be created in or moved to a
    // different volume through it.
    if (!p || p->member != &m) {
        t.error = fail(QX_CODE_INVALID_ARGUMENT);
        return t;
    }
    t.parent = p->node;
    t.name = name;
    t.path = join(path_of(*p->node), t.name);
    // The name must be a single valid component. A stream handle is turned down even on a folder,
    // since a stream has no children.
    if (!valid_name(t.name))
        t.error = fail(QX_CODE_INVALID_ARGUMENT);
    else if (p->node->gone)
        t.error = fail(QX_CODE_STALE);
    else if (p->node->kind != ObjectKind::folder || p->stream)
        t.error = errno_result(ENOTDIR);
    return t;
}

bool is_within(const Node& node, const std::shared_ptr<Node>& folder)
{
    // The walk starts at the folder itself, so a node counts as within itself. Parent links are
    // weak because the children maps own the nodes; at the root lock() gives null and the loop
    // ends.
    for (std::shared_ptr<Node> at = folder; at; at = at->parent.lock())
        if (at.get() == &node)
            return true;
    return false;
}

} // namespace

// Every operation: lock, find the member and the path it works on, answer an
// injected failure if one matches, else do the work; log the answer.
#define SINK_BEGIN(op_, member_expr)                                                                         \
    std::lock_guard lock(state_->mutex);                                                                     \
    const SinkOp op = (op_);                                                                                 \
    Member* m = (member_expr);                                                                               \
    if (!m)                                                                                                  \
        return state_->log(nullptr, op, {}, fail(QX_CODE_INVALID_ARGUMENT));

// Needs the m and op that SINK_BEGIN declares, and is placed where the path is known. The argument
// is expanded twice when an injection matches, so it must have no side effects.
#define SINK_INJECT(path_)                                                                                   \
    if (auto injected = state_->injected(m, op, (path_)))                                                    \
        return state_->log(m, op, (path_), *injected);

qx_result MemoryMemberSink::volume_connect(const std::uint8_t* volume_guid, qx_cp_context,
                                           const std::uint8_t*, qx_cp_volume_handle* volume,
                                           qx_cp_vol_properties** properties)
{
    std::lock_guard lock(state_->mutex);
    const SinkOp op = SinkOp::volume_connect;
    // SINK_BEGIN does not fit here: there is no volume handle yet, and the member has to be found
    // by its GUID.
    if (!volume_guid || !volume || !properties)
        return state_->log(nullptr, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    MemberId id;
    std::memcpy(id.data(), volume_guid, id.size());
    Member* m = state_->member(id);
    if (!m) {
        // The entry is added by hand because there is no Member to pass to log(), and this way the
        // record still shows which id was asked for.
        state_->calls.push_back(SinkCall{id, op, {}, fail(QX_CODE_VOLUME_NOT_FOUND)});
        return fail(QX_CODE_VOLUME_NOT_FOUND);
    }
    SINK_INJECT(std::string());
    const MemberOptions& o = m->options;
    std::uint32_t flags = (o.case_sensitive ? QX_CP_VOL_CASE_SENSITIVE : 0) |
                          (o.case_preserving ? QX_CP_VOL_CASE_PRESERVING : 0) |
                          (o.read_only ? QX_CP_VOL_READ_ONLY : 0) | (o.journaled ? QX_CP_VOL_JOURNALED : 0);
    // The properties are allocated before the member is marked connected, so a failed allocation
    // leaves the connection count as it was.
    qx_result r = qx_cp_vol_properties_allocate(flags, o.fs_type.c_str(), properties);
    if (qx_failed(r))
        return state_->log(m, op, {}, r);
    // Each successful connect adds one and each disconnect takes one away. connected_once is not
    // cleared by a disconnect; volume_check_extension reads it for the symlink extension.
    ++m->connections;
    m->connected_once = true;
    *volume = m;
    return state_->log(m, op, {}, qx_success());
}

qx_result MemoryMemberSink::volume_disconnect(qx_cp_volume_handle volume, qx_cp_context)
{
    SINK_BEGIN(SinkOp::volume_disconnect, state_->member_of_volume(volume));
    SINK_INJECT(std::string());
    // The count stops at 0, so a disconnect without a matching connect still succeeds and does not
    // wrap around.
    if (m->connections > 0)
        --m->connections;
    return state_->log(m, op, {}, qx_success());
}

qx_result MemoryMemberSink::volume_check_extension(qx_cp_volume_handle volume, const qx_char* name)
{
    SINK_BEGIN(SinkOp::volume_check_extension, state_->member_of_volume(volume));
    std::string ext = name ? name : "";
    SINK_INJECT(ext);
    // The symlink extension is announced only if the member has symlinks switched on and has been
    // connected at least once. The other three names do not depend on the member.
    bool ok = ext == QX_CP_EXTENSION_MAC || ext == QX_CP_EXTENSION_EATTR || ext == QX_CP_EXTENSION_STREAM ||
              (ext == QX_CP_EXTENSION_SYMLINK && m->options.symlinks && m->connected_once);
    return state_->log(m, op, ext, ok ? qx_success() : fail(QX_CODE_GENERIC));
}

qx_result MemoryMemberSink::get_vol_attr(qx_cp_volume_handle volume, qx_cp_context, qx_cp_vol_attr** record)
{
    SINK_BEGIN(SinkOp::get_vol_attr, state_->member_of_volume(volume));
    SINK_INJECT(std::string());
    if (!record)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    const MemberOptions& o = m->options;
    return state_->log(m, op, {},
                       qx_cp_vol_attr_allocate(o.total_bytes, o.free_bytes, o.volume_name.c_str(), record));
}

qx_result MemoryMemberSink::set_vol_attr(qx_cp_volume_handle volume, qx_cp_context, std::uint32_t selector,
                                         const qx_cp_vol_attr* record)
{
    SINK_BEGIN(SinkOp::set_vol_attr, state_->member_of_volume(volume));
    SINK_INJECT(std::string());
    if (selector != QX_CP_VOL_ATTR_SELECT_NAME && selector != QX_CP_VOL_ATTR_SELECT_NAME_ALT)
        return state_->log(m, op, {}, fail(QX_CODE_OUT_OF_RANGE));
    if (!record)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    std::uint64_t total = 0, free = 0;
    const qx_char* name = nullptr;
    // The record is checked by decoding it against its own stated size. The space figures are
    // decoded but not applied: the name is the only thing this operation changes.
    qx_result r = qx_cp_vol_attr_decode(record, record->record_size, &total, &free, &name);
    if (qx_failed(r))
        return state_->log(m, op, {}, r);
    if (m->options.read_only)
        return state_->log(m, op, {}, errno_result(EROFS));
    m->options.volume_name = name;
    return state_->log(m, op, {}, qx_success());
}

qx_result MemoryMemberSink::open(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                                 std::uint32_t flags, qx_cp_handle* handle, qx_cp_handle parent)
{
    SINK_BEGIN(SinkOp::open, state_->member_of_volume(volume));
    if (!handle)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    // The lookup collects its result in `error` instead of returning, so that the path is complete
    // and an injected failure for that path can take precedence over a failed lookup.
    std::shared_ptr<Node> node;
    std::string path;
    qx_result error = 0;
    const bool by_parent = !qx_cp_handle_is_null(parent);
    OpenObject* p = by_parent ? state_->object(parent) : nullptr;
    if (by_parent && (!p || p->member != m))
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));

    // The lookup has four forms: no name and no parent gives the root; a name alone is a full
    // path; a parent alone opens the parent's object again; both together look for one child.
    if (!by_parent && !name) {
        node = m->root;
    } else if (!by_parent) {
        auto parts = split_cp_path(name);
        if (!parts)
            error = fail(QX_CODE_INVALID_ARGUMENT);
        else {
            for (const auto& c : *parts)
                path = join(path, c);
            node = find_node(*m, *parts);
            if (!node)
                error = fail(QX_CODE_DOES_NOT_EXIST);
        }
    } else {
        path = path_of(*p->node);
        if (name)
            path = join(path, name);
        // The order decides the answer: a gone parent is stale even when no name is given, and a
        // bad name is reported before the parent's kind is looked at.
        if (p->node->gone)
            error = fail(QX_CODE_STALE);
        else if (!name)
            node = p->node;
        else if (!valid_name(name))
            error = fail(QX_CODE_INVALID_ARGUMENT);
        else if (p->node->kind != ObjectKind::folder || p->stream)
            error = errno_result(ENOTDIR);
        else {
            // Children are stored under m->key(name), not under the name as spelled, so a lookup
            // must go through the same function as create and rename.
            auto it = p->node->children.find(m->key(name));
            if (it == p->node->children.end())
                error = fail(QX_CODE_DOES_NOT_EXIST);
            else
                node = it->second;
        }
    }
    // Bad arguments and foreign handles have been answered before this point, so an injection does
    // not hide them. From here on `node` is set unless `error` is.
    SINK_INJECT(path);
    if (error)
        return state_->log(m, op, path, error);

    // Read after the lookup, so a missing object is reported before an unsupported stream name.
    StreamKey stream = stream_key(call);
    if (stream.error)
        return state_->log(m, op, path, stream.error);
    const bool lookup_only = qx_cp_context_has(call, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    // At least one of the read and write bits is required, and this holds for folders and for
    // lookups too.
    if ((flags & QX_CP_OPEN_READ_WRITE) == 0)
        return state_->log(m, op, path, fail(QX_CODE_OUT_OF_RANGE));
    if (stream.present) {
        if (!by_parent && !name)
            return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT)); // the root has no stream
        // Opening does not create a stream; that takes a create call with the same context key.
        if (!node->fork)
            return state_->log(m, op, path, errno_result(ENODATA));
    }
    // Only files are refused for writing on a read-only member. Folders and symlinks may still be
    // opened with the write bit, and a lookup-only open skips the check.
    if (!lookup_only && (flags & QX_CP_OPEN_WRITE) && node->kind == ObjectKind::file && m->options.read_only)
        return state_->log(m, op, path, errno_result(EROFS));

    auto object = std::make_unique<OpenObject>();
    object->member = m;
    object->node = node;
    // Opening by a parent handle without a name repeats that handle, so it has to carry over
    // whether it was a stream. Otherwise the new handle would reach the object's data instead of
    // its fork.
    object->stream =
        stream.present || (by_parent && !name && p->stream); // a second handle on a stream is one too
    object->flags = flags;
    *handle = qx_cp_make_handle(object.get());
    // std::move is just a cast here and emplace takes its arguments by reference, so object.get()
    // yields the pointer in whichever order the two are evaluated. The table owns the object from
    // now on, and the handle given out is made from its address.
    state_->handles.emplace(object.get(), std::move(object));
    return state_->log(m, op, path, qx_success());
}

qx_result MemoryMemberSink::close(qx_cp_volume_handle volume, qx_cp_context, qx_cp_handle handle)
{
    SINK_BEGIN(SinkOp::close, state_->member_of_volume(volume));
    OpenObject* o = state_->object(handle);
    if (!o || o->member != m)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT)); // unknown or closed twice
    // The path is copied out before the erase, because erasing destroys the OpenObject and may
    // drop the last reference to its node. Nothing may use `o` after it.
    std::string path = path_of(*o->node);
    SINK_INJECT(path);
    state_->handles.erase(o);
    return state_->log(m, op, path, qx_success());
}

qx_result MemoryMemberSink::create(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                                   std::uint32_t kind, qx_cp_handle parent)
{
    SINK_BEGIN(SinkOp::create, state_->member_of_volume(volume));
    StreamKey stream = stream_key(call);
    // A stream can be created in two ways: on the object behind the parent handle, as here, or on
    // an object named by path or by parent and name, further down.
    if (stream.present && !stream.error && name == nullptr && !qx_cp_handle_is_null(parent)) {
        // The named stream of the parent handle's own object.
        OpenObject* p = state_->object(parent);
        if (!p || p->member != m)
            return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
        std::string path = path_of(*p->node);
        SINK_INJECT(path);
        if (p->node->gone)
            return state_->log(m, op, path, fail(QX_CODE_STALE));
        if (m->options.read_only)
            return state_->log(m, op, path, errno_result(EROFS));
        // Creating a fork that exists already succeeds and keeps its bytes, though the change time
        // still moves.
        if (!p->node->fork)
            p->node->fork.emplace();
        touch_change(*m, *p->node);
        return state_->log(m, op, path, qx_success());
    }
    // Sets the path for the log even on failure, so an injection can match it before t.error is
    // answered.
    Target t = resolve_target(*state_, *m, name, parent);
    SINK_INJECT(t.path);
    if (t.error)
        return state_->log(m, op, t.path, t.error);
    if (stream.error)
        return state_->log(m, op, t.path, stream.error);
    // Looked up once for both uses: a stream needs the object to exist, while a new object needs
    // the name to be free.
    auto existing = t.parent->children.find(m->key(t.name));

    if (stream.present) { // the named stream of an existing object
        if (existing == t.parent->children.end())
            return state_->log(m, op, t.path, fail(QX_CODE_DOES_NOT_EXIST));
        if (m->options.read_only)
            return state_->log(m, op, t.path, errno_result(EROFS));
        // Same rule as for the parent handle above: an existing fork is left as it is. The
        // object's own kind does not matter.
        if (!existing->second->fork)
            existing->second->fork.emplace();
        touch_change(*m, *existing->second);
        return state_->log(m, op, t.path, qx_success());
    }
    std::string link;
    // A symlink takes its target from the call context, and a call without one is an invalid
    // argument even on a member that has no symlinks.
    if (kind == QX_CP_OBJECT_SYMLINK) {
        void* value = nullptr;
        std::uint64_t size = 0;
        if (!call ||
            !qx_cp_context_get(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET, &value, &size))
            return state_->log(m, op, t.path, fail(QX_CODE_INVALID_ARGUMENT));
        link.assign(static_cast<const char*>(value), size);
        // One closing NUL is taken off, so a 7-byte value holding "target" and its NUL is stored
        // as 6 bytes. A value without a NUL is kept whole, and an empty one stays empty.
        if (!link.empty() && link.back() == '\0')
            link.pop_back();
        if (!m->options.symlinks)
            return state_->log(m, op, t.path, errno_result(EPERM));
    } else if (kind != QX_CP_OBJECT_FILE && kind != QX_CP_OBJECT_FOLDER) {
        return state_->log(m, op, t.path, fail(QX_CODE_UNEXPECTED));
    }
    // Checked before the read-only state, so creating an existing name on a read-only member
    // answers that it exists and not EROFS.
    if (existing != t.parent->children.end())
        return state_->log(m, op, t.path, fail(QX_CODE_ALREADY_EXISTS));
    if (m->options.read_only)
        return state_->log(m, op, t.path, errno_result(EROFS));

    // The cast is sound because the checks above let through just the file, folder and symlink
    // kinds. Until the emplace below the node is not part of the tree, so an early return simply
    // drops it.
    auto n = m->make_node(static_cast<ObjectKind>(kind), t.name);
    void* record = nullptr;
    std::uint64_t record_size = 0;
    // The owner record is honoured only when the sink's posix support is on; otherwise the key is
    // ignored and the owner is the one make_node gave.
    if (state_->posix && call &&
        qx_cp_context_get(call, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATE, &record, &record_size)) {
        // A record that is too short is refused before it is decoded, and a longer one is
        // accepted.
        if (record_size < QX_CP_POSIX_CREATE_SIZE)
            return state_->log(m, op, t.path, fail(QX_CODE_INVALID_ARGUMENT));
        const qx_cp_posix_create c = qx_cp_posix_create_decode(static_cast<const std::uint8_t*>(record));
        n->owner = PosixOwner{c.mode & 07777u, c.uid, c.gid};
    }
    n->link_target = std::move(link);
    n->parent = t.parent;
    // The new node is linked last, when it is complete. `n` is empty after this line.
    t.parent->children.emplace(m->key(t.name), std::move(n));
    touch_modify(*m, *t.parent);
    return state_->log(m, op, t.path, qx_success());
}

qx_result MemoryMemberSink::remove(qx_cp_volume_handle volume, qx_cp_context, qx_cp_handle handle)
{
    SINK_BEGIN(SinkOp::remove, state_->member_of_volume(volume));
    OpenObject* o = state_->object(handle);
    if (!o || o->member != m)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    std::string path = path_of(*o->node);
    SINK_INJECT(path);
    Node& n = *o->node;
    if (n.gone)
        return state_->log(m, op, path, fail(QX_CODE_STALE));
    if (m->options.read_only)
        return state_->log(m, op, path, errno_result(EROFS));
    // Removing through a stream handle takes away the fork alone. The object stays in its folder,
    // and its space is given back without touching its own data.
    if (o->stream) {
        if (!n.fork)
            return state_->log(m, op, path, errno_result(ENODATA));
        charge(*m, 0, n.fork->size());
        n.fork.reset();
        touch_change(*m, n);
        return state_->log(m, op, path, qx_success());
    }
    if (o->node == m->root)
        return state_->log(m, op, path, errno_result(EBUSY));
    if (n.kind == ObjectKind::folder && !n.children.empty())
        return state_->log(m, op, path, errno_result(ENOTEMPTY));
    // The parent is fetched before the unlinking, so the folder's times can be updated afterwards
    // whatever happens to the node's links.
    auto parent = n.parent.lock();
    // The bytes are counted while the node is still intact. `n` stays valid after the unlinking
    // because the open handle holds a reference to it.
    charge(*m, 0, bytes_held(n));
    unlink_node(*m, n);
    if (parent)
        touch_modify(*m, *parent);
    return state_->log(m, op, path, qx_success());
}

qx_result MemoryMemberSink::read(qx_cp_volume_handle volume, qx_cp_context, std::uint64_t offset,
                                 qx_cp_buffer* buffer, std::uint64_t* bytes_read, qx_cp_handle handle)
{
    SINK_BEGIN(SinkOp::read, state_->member_of_volume(volume));
    OpenObject* o = state_->object(handle);
    if (!o || o->member != m || !buffer || !bytes_read)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    std::string path = path_of(*o->node);
    SINK_INJECT(path);
    if (o->node->gone)
        return state_->log(m, op, path, fail(QX_CODE_STALE));
    // The kind checks concern the object's own data. A stream handle passes them, so the fork of a
    // folder can be read like a file.
    if (!o->stream && o->node->kind == ObjectKind::folder)
        return state_->log(m, op, path, errno_result(EISDIR));
    if (!o->stream && o->node->kind == ObjectKind::symlink)
        return state_->log(m, op, path, errno_result(EINVAL));
    if (!(o->flags & QX_CP_OPEN_READ))
        return state_->log(m, op, path, errno_result(EBADF));
    const std::string& data = o->stream ? *o->node->fork : o->node->data;
    // An offset at or past the end gives 0 bytes and success, and the test also keeps the unsigned
    // subtraction from wrapping. With 10 bytes of data, offset 4 and a buffer of 8, 6 bytes are
    // available and n is 6.
    std::uint64_t available = offset < data.size() ? data.size() - offset : 0;
    std::uint64_t n = std::min<std::uint64_t>(buffer->size, available);

    if (buffer->type == QX_CP_MEMTYPE_UIO) {
        auto* uio = reinterpret_cast<qx_uio*>(buffer->address);
        if (!uio)
            return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT));
        // The uio may have less room left than the buffer's stated size, so the smaller one
        // counts. With nothing to move the uio is not touched.
        n = std::min<std::uint64_t>(n, uio->resid);
        qx_result r = n ? qx_uiomove(const_cast<char*>(data.data() + offset), n, 1, uio) : qx_success();
        if (qx_failed(r))
            return state_->log(m, op, path, r);
        *bytes_read = n;
        return state_->log(m, op, path, qx_success());
    }
    if (buffer->type != QX_CP_MEMTYPE_KERNEL)
        return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT));
    // A kernel buffer with address 0 asks the sink to allocate. The decision is remembered here
    // because the address is overwritten just below.
    const bool allocated = buffer->address == 0;
    if (allocated) {
        void* p = nullptr;
        // Allocates the size that was asked for, not the bytes found, so a short read returns a
        // buffer larger than *bytes_read.
        qx_result r = qx_memory_allocate(&p, buffer->size);
        if (qx_failed(r))
            return state_->log(m, op, path, r);
        buffer->address = reinterpret_cast<std::uint64_t>(p);
    }
    if (n)
        std::memcpy(reinterpret_cast<void*>(buffer->address), data.data() + offset, n);
    // For an empty read the memory is freed again and the address returns to 0, so the caller owns
    // no buffer when it got no bytes. A buffer that came from the caller is left alone.
    if (allocated && n == 0) {
        qx_memory_deallocate(reinterpret_cast<void*>(buffer->address));
        buffer->address = 0;
    }
    *bytes_read = n;
    return state_->log(m, op, path, qx_success());
}

qx_result MemoryMemberSink::write(qx_cp_volume_handle volume, qx_cp_context, std::uint64_t offset,
                                  const qx_cp_buffer* buffer, qx_cp_handle handle)
{
    SINK_BEGIN(SinkOp::write, state_->member_of_volume(volume));
    OpenObject* o = state_->object(handle);
    if (!o || o->member != m || !buffer)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    std::string path = path_of(*o->node);
    SINK_INJECT(path);
    if (o->node->gone)
        return state_->log(m, op, path, fail(QX_CODE_STALE));
    // A folder answers EISDIR and a symlink EINVAL, the same pair as in read and set_attr.
    if (!o->stream && o->node->kind != ObjectKind::file)
        return state_->log(m, op, path, errno_result(o->node->kind == ObjectKind::folder ? EISDIR : EINVAL));
    if (!(o->flags & QX_CP_OPEN_WRITE))
        return state_->log(m, op, path, errno_result(EBADF));
    if (m->options.read_only)
        return state_->log(m, op, path, errno_result(EROFS));
    // These limits also keep offset + size from overflowing below: the largest sum is 2^40 + 2^32,
    // far inside 64 bits.
    if (buffer->size > (1ull << 32) || offset > (1ull << 40))
        return state_->log(m, op, path, errno_result(EFBIG));

    // The bytes are gathered in a local copy first, so a failure while fetching them leaves the
    // file's data unchanged.
    std::string bytes(buffer->size, '\0');
    if (buffer->type == QX_CP_MEMTYPE_UIO) {
        auto* uio = reinterpret_cast<qx_uio*>(buffer->address);
        if (!uio)
            return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT));
        qx_result r = qx_uiomove(bytes.data(), bytes.size(), 0, uio);
        if (qx_failed(r))
            return state_->log(m, op, path, r);
    } else if (buffer->type == QX_CP_MEMTYPE_KERNEL && (buffer->address || !buffer->size)) {
        // An empty kernel write may come with address 0, so the copy is skipped for it.
        if (buffer->size)
            std::memcpy(bytes.data(), reinterpret_cast<const void*>(buffer->address), buffer->size);
    } else {
        return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT));
    }
    std::string& data = o->stream ? *o->node->fork : o->node->data;
    // Growth is charged before the resize, so a member without the space refuses the write and
    // keeps the old data. For 10 bytes of data and 4 bytes at offset 16, 10 more are charged, the
    // size becomes 20 and the gap from 10 to 15 reads as zeros.
    if (data.size() < offset + bytes.size()) {
        qx_result r = charge(*m, offset + bytes.size() - data.size(), 0);
        if (qx_failed(r))
            return state_->log(m, op, path, r);
        data.resize(offset + bytes.size(), '\0');
    }
    // The data now reaches at least offset + size, which replace needs: it would throw for an
    // offset past the end. Bytes after the written range stay as they were.
    data.replace(offset, bytes.size(), bytes);
    touch_modify(*m, *o->node);
    return state_->log(m, op, path, qx_success());
}

qx_result MemoryMemberSink::get_attr(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_attr** record,
                                     qx_cp_handle handle)
{
    SINK_BEGIN(SinkOp::get_attr, state_->member_of_volume(volume));
    OpenObject* o = state_->object(handle);
    if (!o || o->member != m || !record)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    std::string path = path_of(*o->node);
    SINK_INJECT(path);
    const Node& n = *o->node;
    if (n.gone)
        return state_->log(m, op, path, fail(QX_CODE_STALE));
    qx_cp_attr_info info{};
    info.creation_time = n.times.creation;
    info.access_time = n.times.access;
    info.change_time = n.times.change;
    info.modification_time = n.times.modification;
    info.data_size = data_size(*o);
    // A stream is described as a file of its own, with the fork's size and name, but it shows the
    // times of the object it belongs to.
    info.object_type = o->stream ? QX_CP_OBJECT_FILE : static_cast<std::uint32_t>(n.kind);
    info.name = o->stream ? QX_CP_RESOURCE_FORK_STREAM_NAME : n.name.c_str(); // the root's name is empty
    qx_cp_attr* out = nullptr;
    // The record is held in a local until all else has succeeded, so *record is not set on a
    // failure after this point.
    qx_result r = qx_cp_attr_allocate(&info, true, &out);
    if (qx_failed(r))
        return state_->log(m, op, path, r);

    if (call && !o->stream && n.kind == ObjectKind::symlink) {
        // The link text under key 200. Values above 8 bytes are kept by
        // reference and the memory becomes the caller's; shorter ones are
        // stored inside the context, so the sink keeps no memory for them.
        const std::size_t size = n.link_target.size();
        void* text = nullptr;
        // An empty target still asks for 1 byte, so the allocator is not called with size 0.
        r = qx_memory_allocate(&text, size ? size : 1);
        if (qx_succeeded(r)) {
            std::memcpy(text, n.link_target.data(), size);
            r = qx_cp_context_set(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET, text, size, 0);
            // A 7-byte target is freed here after a successful set and a 9-byte one is left to the
            // context. If the set failed, the text is freed whatever its size.
            if (qx_failed(r) || size <= 8)
                qx_memory_deallocate(text);
        }
        // Covers both a failed allocation and a failed set; the attribute record must be freed
        // here since the caller does not get it.
        if (qx_failed(r)) {
            qx_memory_deallocate(out);
            return state_->log(m, op, path, r);
        }
    }
    *record = out;
    return state_->log(m, op, path, qx_success());
}

qx_result MemoryMemberSink::set_attr(qx_cp_volume_handle volume, qx_cp_context, std::uint32_t mask,
                                     const qx_cp_attr* record, qx_cp_handle handle)
{
    SINK_BEGIN(SinkOp::set_attr, state_->member_of_volume(volume));
    OpenObject* o = state_->object(handle);
    if (!o || o->member != m || !record)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    std::string path = path_of(*o->node);
    SINK_INJECT(path);
    Node& n = *o->node;
    if (n.gone)
        return state_->log(m, op, path, fail(QX_CODE_STALE));
    if (m->options.read_only)
        return state_->log(m, op, path, errno_result(EROFS));
    // The size is handled first because it can still fail. The times below cannot, so a refused
    // size change leaves them untouched.
    if (mask & QX_CP_ATTR_SET_DATA_SIZE) {
        if (!o->stream && n.kind != ObjectKind::file)
            return state_->log(m, op, path, errno_result(n.kind == ObjectKind::folder ? EISDIR : EINVAL));
        if (record->data_size > (1ull << 40))
            return state_->log(m, op, path, errno_result(EFBIG));
        std::string& data = o->stream ? *n.fork : n.data;
        // Only the difference is charged: going from 10 bytes to 16 takes 6, from 10 to 4 gives 6
        // back. It comes before the resize, so a refused growth changes nothing.
        qx_result r = record->data_size > data.size() ? charge(*m, record->data_size - data.size(), 0)
                                                      : charge(*m, 0, data.size() - record->data_size);
        if (qx_failed(r))
            return state_->log(m, op, path, r);
        data.resize(record->data_size, '\0');
        touch_modify(*m, n);
    }
    // The times follow the resize, which has set modification and change time to the clock, so
    // that times given by the caller win.
    if (mask & QX_CP_ATTR_SET_CREATION_TIME)
        n.times.creation = record->creation_time;
    if (mask & QX_CP_ATTR_SET_ACCESS_TIME)
        n.times.access = record->access_time;
    if (mask & QX_CP_ATTR_SET_MODIFICATION_TIME)
        n.times.modification = record->modification_time;
    // The change time moves on each successful call, even with an empty mask; the caller can
    // choose its value but cannot leave it out.
    n.times.change = (mask & QX_CP_ATTR_SET_CHANGE_TIME) ? record->change_time : m->options.clock;
    return state_->log(m, op, path, qx_success());
}

qx_result MemoryMemberSink::enumerate(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t* count,
                                      std::uint64_t* size, void** buffer, qx_cp_handle handle)
{
    SINK_BEGIN(SinkOp::enumerate, state_->member_of_volume(volume));
    OpenObject* o = state_->object(handle);
    if (!o || o->member != m || !count || !size || !buffer)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    std::string path = path_of(*o->node);
    SINK_INJECT(path);
    Node& n = *o->node;
    if (n.gone)
        return state_->log(m, op, path, fail(QX_CODE_STALE));
    if (o->stream)
        return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT));

    if (!o->listing) {
        // A pass lists the folder as it is now; the last pass's entries serve
        // again while nothing on the member has changed since.
        const bool links = n.kind == ObjectKind::folder &&
                           qx_cp_context_has(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_LIST_SYMLINKS);
        // The entries are kept on the node and shared by its handles. They are taken anew if the
        // member's change counter has moved or if this pass wants symlinks and the last did not,
        // or the reverse.
        if (!n.listing || n.listing->changes != m->changes || n.listing->links != links) {
            auto taken = std::make_shared<ListingSnapshot>();
            taken->changes = m->changes;
            taken->links = links;
            std::vector<ListedEntry>& entries = taken->entries;
            // What the folder lists (or, for a file, its named streams).
            if (n.kind == ObjectKind::folder) {
                entries.reserve(n.children.size());
                for (const auto& [key, child] : n.children) {
                    // Symlinks are left out unless the caller asked for them through the context
                    // key, so a caller unaware of them does not meet an unexpected kind.
                    if (child->kind == ObjectKind::symlink && !links)
                        continue;
                    // The name is kept as a string beside the info, and info.name is not set here:
                    // a pointer into the entry could go stale when the vector is moved.
                    ListedEntry& e = entries.emplace_back();
                    e.info.creation_time = child->times.creation;
                    e.info.access_time = child->times.access;
                    e.info.change_time = child->times.change;
                    e.info.modification_time = child->times.modification;
                    e.info.data_size = child->kind == ObjectKind::file      ? child->data.size()
                                       : child->kind == ObjectKind::symlink ? child->link_target.size()
                                                                            : 0;
                    e.info.object_type = static_cast<std::uint32_t>(child->kind);
                    e.name = child->name;
                }
            } else if (n.kind == ObjectKind::file && n.fork) {
                ListedEntry& e = entries.emplace_back();
                e.info.data_size = n.fork->size();
                e.info.object_type = QX_CP_OBJECT_FILE;
                e.name = QX_CP_RESOURCE_FORK_STREAM_NAME;
            }
            n.listing = std::move(taken);
        }
        // The handle holds its own reference, so a pass that has begun keeps its entries and its
        // position stays meaningful even if another handle replaces the node's listing.
        o->listing = n.listing;
    }
    const std::vector<ListedEntry>& entries = o->listing->entries;

    // The option list_batch caps a single answer when it is not 0, which lets a test force several
    // calls for one folder.
    std::uint64_t most = *count;
    if (m->options.list_batch)
        most = std::min<std::uint64_t>(most, m->options.list_batch);
    qx_cp_attr_list list{};
    std::uint64_t position = o->position;
    while (position < entries.size() && list.count < most) {
        // A copy of the info gets the name pointer, so the shared listing is not modified while
        // other handles may be using it.
        qx_cp_attr_info info = entries[position].info;
        info.name = entries[position].name.c_str();
        qx_result r = qx_cp_attr_list_append(&list, &info);
        // On a failed append the partial list is freed and o->position has not moved yet, so the
        // same call can be repeated without losing entries.
        if (qx_failed(r)) {
            qx_cp_attr_list_free(&list);
            return state_->log(m, op, path, r);
        }
        ++position;
    }
    o->position = position;
    qx_cp_attr_list_release(&list, count, size, buffer);
    // The end is reported together with the last entries. With 5 entries and 2 per call the
    // answers hold 2, 2 and 1, and the third carries the end code. An empty folder gives 0 entries
    // and the end code at once, as does a further call after the end.
    return state_->log(m, op, path,
                       position >= entries.size() ? qx_success(QX_CODE_NO_MORE_ENTRIES) : qx_success());
}

qx_result MemoryMemberSink::rewind(qx_cp_volume_handle volume, qx_cp_context, qx_cp_handle handle)
{
    SINK_BEGIN(SinkOp::rewind, state_->member_of_volume(volume));
    OpenObject* o = state_->object(handle);
    if (!o || o->member != m)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    std::string path = path_of(*o->node);
    SINK_INJECT(path);
    // Position and listing belong together: keeping the old listing would replay it, and keeping
    // the position would skip entries of the new one.
    o->position = 0;
    o->listing.reset(); // the next pass sees the folder as it is then
    return state_->log(m, op, path, qx_success());
}

qx_result MemoryMemberSink::rename(qx_cp_volume_handle volume, qx_cp_context, const qx_char* new_name,
                                   std::uint32_t flags, qx_cp_handle handle, qx_cp_handle new_parent)
{
    SINK_BEGIN(SinkOp::rename, state_->member_of_volume(volume));
    OpenObject* o = state_->object(handle);
    if (!o || o->member != m)
        return state_->log(m, op, {}, fail(QX_CODE_INVALID_ARGUMENT));
    std::string path = path_of(*o->node);
    SINK_INJECT(path);
    std::shared_ptr<Node> node = o->node;
    if (node->gone)
        return state_->log(m, op, path, fail(QX_CODE_STALE));
    // The root has no entry in a parent folder and a stream has no name in the tree, so there is
    // nothing to rename for either.
    if (node == m->root || o->stream)
        return state_->log(m, op, path, fail(QX_CODE_INVALID_ARGUMENT));
    // The log uses the old path throughout, also for errors that concern the new name.
    Target t = resolve_target(*state_, *m, new_name, new_parent);
    if (t.error)
        return state_->log(m, op, path, t.error);
    if (m->options.read_only)
        return state_->log(m, op, path, errno_result(EROFS));
    // A folder moved into itself or below itself would cut that branch off from the root. Moving a
    // to a/b/c walks from b up to a, finds the node and stops with EINVAL.
    if (node->kind == ObjectKind::folder && is_within(*node, t.parent))
        return state_->log(m, op, path, errno_result(EINVAL));

    const std::string new_key = m->key(t.name);
    auto existing = t.parent->children.find(new_key);
    // If the old and new names share one key in the same folder, the entry found is the node
    // itself. That is no conflict, and no replace flag is needed to change the spelling.
    if (existing != t.parent->children.end() && existing->second != node) {
        if (!(flags & QX_CP_RENAME_REPLACE))
            return state_->log(m, op, path, fail(QX_CODE_ALREADY_EXISTS));
        Node& target = *existing->second;
        // A folder may replace only an empty folder, and anything else only a non-folder. These
        // checks come before the first change, so a refused rename leaves the tree as it was.
        if (target.kind == ObjectKind::folder && node->kind != ObjectKind::folder)
            return state_->log(m, op, path, errno_result(EISDIR));
        if (target.kind != ObjectKind::folder && node->kind == ObjectKind::folder)
            return state_->log(m, op, path, errno_result(ENOTDIR));
        if (target.kind == ObjectKind::folder && !target.children.empty())
            return state_->log(m, op, path, errno_result(ENOTEMPTY));
        // The target's bytes are counted before the unlinking, which may drop the last reference
        // to it. After that neither `target` nor `existing` is used; the insertion below goes by
        // new_key.
        charge(*m, 0, bytes_held(target));
        unlink_node(*m, target);
    }
    std::shared_ptr<Node> old_parent = node->parent.lock();
    // The old entry goes before the new one is added and while node->name still holds the old
    // name. In the other order, a rename that keeps the key would erase the entry just made.
    old_parent->children.erase(m->key(node->name));
    node->name = t.name;
    node->parent = t.parent;
    t.parent->children[new_key] = node;
    // The node's contents are the same, so just its change time moves, while both folders count as
    // modified. Within one folder the same time is set twice.
    touch_change(*m, *node);
    touch_modify(*m, *old_parent);
    touch_modify(*m, *t.parent);
    return state_->log(m, op, path, qx_success());
}

} // namespace talvek::vpcore::testing
