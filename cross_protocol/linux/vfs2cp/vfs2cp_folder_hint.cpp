// Folder hints: the entries of one listing, kept for the FUSE directory
// handle that owns it.
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cp/object_id_map.h"
#include "cp/qx_cp_records.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"
#include "qx/qx_thread.h"
#include "vfs2cp/qx_vfs2cp_folder_hint.h"

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_VFS2CP;

// An entry's name lives in the hint's name store, NUL-terminated, so a
// listing costs no allocation per entry.
struct Entry {
    std::uint64_t ino;
    const char* name; // in the store's name blocks
    std::uint32_t name_size;
    std::uint32_t mode; // type bits only
};
// Kept in raw blocks: an array of them needs no construction.
static_assert(std::is_trivially_copyable_v<Entry> && std::is_trivially_default_constructible_v<Entry>);

// A listing's entries and names in fixed blocks that never move: a large
// listing grows without copying (and faulting in anew) what it holds, and a
// small one takes two blocks from the heap. A large one's further blocks are
// kept memory, as the next large listing needs them again.
class EntryStore {
  public:
    std::size_t size() const { return size_; }
    Entry& operator[](std::size_t i) { return blocks_[i / kBlockEntries].get()[i % kBlockEntries]; }
    // May throw; the store is unchanged then.
    void push(std::uint64_t ino, std::string_view name, std::uint32_t mode)
    {
        if (name_used_ + name.size() + 1 > kNameBlock) {
            names_.push_back(block<char>(kNameBlock, names_.empty()));
            name_used_ = 0;
        }
        if (size_ == blocks_.size() * kBlockEntries)
            blocks_.push_back(block<Entry>(kBlockEntries, blocks_.empty()));
        char* stored = names_.back().get() + name_used_;
        std::memcpy(stored, name.data(), name.size());
        stored[name.size()] = '\0';
        name_used_ += name.size() + 1;
        (*this)[size_++] = Entry{ino, stored, std::uint32_t(name.size()), mode};
    }

  private:
    static constexpr std::size_t kBlockEntries = 2048;
    static constexpr std::size_t kNameBlock = 32 * 1024; // a name takes 256 bytes at most
    template <class T> static qx_memory_ptr<T> block(std::size_t count, bool first)
    {
        void* p = nullptr;
        const qx_result r = first ? qx_memory_allocate(&p, count * sizeof(T))
                                  : qx_memory_allocate_kept(&p, count * sizeof(T));
        if (qx_failed(r))
            throw std::bad_alloc();
        return qx_memory_ptr<T>(static_cast<T*>(p));
    }
    std::vector<qx_memory_ptr<Entry>> blocks_;
    std::vector<qx_memory_ptr<char>> names_;
    std::size_t size_ = 0;
    std::size_t name_used_ = kNameBlock; // in the last name block
};

std::uint32_t mode_of(std::uint32_t object_type)
{
    switch (object_type) {
    case QX_CP_OBJECT_FOLDER:
        return S_IFDIR;
    case QX_CP_OBJECT_SYMLINK:
        return S_IFLNK;
    default:
        return S_IFREG;
    }
}

// One enumeration's answer, decoded: kept with the hint so that its arrays
// serve every batch of the listing.
struct Batch {
    std::vector<std::string_view> names; // NUL-terminated, in the answer
    std::vector<std::uint32_t> types;
    std::vector<std::uint64_t> ids;
};

} // namespace

struct qx_vfs2cp_folder_hint {
    tnode* node = nullptr;
    qx_cp_handle handle{};
    qx_mutex lock{};
    // Guarded by lock.
    EntryStore entries; // entry i is delivered with offset i + 1 as the next one
    Batch batch;
    bool complete = false;
    std::uint32_t enumerations = 0;
    std::uint64_t changes = 0; // the folder's change count when the hint was made
};

namespace {

// The type bits of what a lookup of `name` in the hint's folder finds (the
// pool's rule for a name held with two types); 0 when it cannot be told.
std::uint32_t resolved_mode(qx_vfs2cp_folder_hint* hint, const char* name)
{
    qx_vfs2cp_mount_data* mount = hint->node->mount;
    qx_cp_context call = nullptr;
    qx_result r = qx_cp_context_create(&call);
    if (qx_succeeded(r))
        r = qx_cp_context_set_flag(call, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    qx_cp_handle handle = qx_g_handle_invalid_value;
    qx_vfs2cp_lock_read(hint->node);
    if (qx_succeeded(r))
        r = qx_cp_open(mount->sink, mount->volume, call, name, QX_CP_OPEN_READ, &handle,
                       hint->node->lookup_handle);
    qx_vfs2cp_unlock(hint->node, false);
    qx_cp_context_destroy(call);
    if (qx_failed(r))
        return 0;
    qx_cp_attr* attr = nullptr;
    r = qx_cp_get_attr(mount->sink, mount->volume, nullptr, &attr, handle);
    const std::uint32_t mode = qx_succeeded(r) && attr != nullptr ? mode_of(attr->object_type) : 0;
    qx_memory_deallocate(attr);
    r = qx_cp_close(mount->sink, mount->volume, nullptr, handle);
    if (qx_failed(r))
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to close object for \"%s\". Result is %_r (%_z)", name, &r, &r);
    return mode;
}

// The entry already listed under `name`, or null. The pool's listing comes
// sorted by name, so copies of one name (one per type) lie together at its
// end: a look back over the names equal but for case finds them, where a
// table of every name would cost a node per entry and grow with the folder.
Entry* listed_as(qx_vfs2cp_folder_hint* hint, std::string_view name)
{
    for (std::size_t i = hint->entries.size(); i-- > 0;) {
        Entry& e = hint->entries[i];
        // Most names differ from the one before even ignoring case: one
        // compare tells.
        const std::string_view listed(e.name, e.name_size);
        if (!qx_ascii_equal_i(listed, name))
            return nullptr;
        if (listed == name)
            return &e;
    }
    return nullptr;
}

// Reads one more batch of entries into the hint. Called with the hint's lock.
int read_more(qx_vfs2cp_folder_hint* hint)
{
    qx_vfs2cp_mount_data* mount = hint->node->mount;
    std::uint32_t count = QX_VFS2CP_FOLDER_HINT_BATCH;
    std::uint64_t size = 0;
    void* buffer = nullptr;
    qx_cp_context call = nullptr;
    // A directory entry needs the name and type alone (d_ino comes from the
    // id map): the members need not read each entry's attributes.
    qx_result r = qx_cp_context_create(&call);
    if (qx_succeeded(r))
        r = qx_cp_context_set_flag(call, QX_CP_CONTEXT_KEY_LIST_NAMES_AND_TYPES);
    if (qx_succeeded(r) && (mount->options.extension_flags & QX_CP_EXTENSION_FLAG_SYMLINK))
        r = qx_cp_context_set_flag(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_LIST_SYMLINKS);
    if (qx_succeeded(r))
        r = qx_cp_enumerate(mount->sink, mount->volume, call, &count, &size, &buffer, hint->handle);
    qx_cp_context_destroy(call);
    ++hint->enumerations;
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to enumerate folder. Result is %_r (%_z)", &r, &r);
        qx_memory_deallocate(buffer);
        if (qx_is_code(r, QX_CODE_STALE))
            return ESTALE;
        const int e = qx_result_to_errno(r);
        return e != 0 ? e : EIO;
    }
    const qx_memory_ptr<std::uint8_t> owned(static_cast<std::uint8_t*>(buffer));
    if (count == 0 || qx_is_code(r, QX_CODE_NO_MORE_ENTRIES))
        hint->complete = true;
    // The batch's names first, then their ids in one look-up.
    Batch& batch = hint->batch;
    if (qx_failed(qx_guard_allocation([&] {
            batch.names.resize(count);
            batch.types.resize(count);
            batch.ids.resize(count);
        })))
        return ENOMEM;
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        qx_cp_attr_entry entry{};
        r = qx_cp_attr_next_entry(buffer, size, &offset, &entry);
        if (qx_failed(r) || qx_is_code(r, QX_CODE_NO_MORE_ENTRIES))
            return EIO;
        batch.names[i] = entry.name;
        batch.types[i] = entry.object_type;
    }
    r = qx_object_id_map_get_ids_by_names(mount->id_map, hint->node->object_id, batch.names, batch.ids);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to get the ids of %u names. Result is %_r (%_z)", count, &r, &r);
        return qx_is_code(r, QX_CODE_OUT_OF_MEMORY) ? ENOMEM : EIO;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string_view name = batch.names[i];
        if (Entry* seen = listed_as(hint, name)) {
            // One name with two types: one entry, typed as a lookup finds it.
            if (const std::uint32_t mode = resolved_mode(hint, name.data()); mode != 0)
                seen->mode = mode;
            continue;
        }
        r = qx_guard_allocation([&] { hint->entries.push(batch.ids[i], name, mode_of(batch.types[i])); });
        if (qx_failed(r))
            return ENOMEM;
    }
    return 0;
}

// Inlined into the page loop, which writes a thousand of them a call.
[[gnu::always_inline]] inline int put_dirent(char* buffer, std::size_t size, std::string_view name,
                                             std::uint64_t ino, std::uint32_t mode, std::uint64_t next_offset,
                                             std::size_t* written)
{
    if (name.size() > 255) {
        QX_LOG(kLog, QX_LOG_ERROR, "Name too long to store it in the dirent structure.");
        return ENAMETOOLONG;
    }
    // The kernel's struct fuse_dirent, packed here because the name's length
    // is known (fuse_add_direntry measures it again): u64 ino, u64 offset of
    // the next entry, u32 name length, u32 type, the name, zeros to 8 bytes.
    constexpr std::size_t kHeader = 24;
    const std::size_t needed = (kHeader + name.size() + 7) & ~std::size_t{7};
    if (needed > size)
        return ENOSPC;
    const auto length = static_cast<std::uint32_t>(name.size());
    const std::uint32_t type = (mode & S_IFMT) >> 12;
    static_assert(std::endian::native == std::endian::little, "FUSE entries are written in host order");
    std::memcpy(buffer, &ino, 8);
    std::memcpy(buffer + 8, &next_offset, 8);
    std::memcpy(buffer + 16, &length, 4);
    std::memcpy(buffer + 20, &type, 4);
    // The padding (under 8 bytes) zeroed with one store of the entry's last
    // word, which the name then partly covers.
    std::memset(buffer + needed - 8, 0, 8);
    std::memcpy(buffer + kHeader, name.data(), name.size());
    *written = needed;
    return 0;
}

} // namespace

int qx_vfs2cp_fill_dirent(char* buffer, std::size_t size, std::string_view name, std::uint64_t ino,
                          std::uint32_t mode, std::uint64_t next_offset, std::size_t* written)
{
    return put_dirent(buffer, size, name, ino, mode, next_offset, written);
}

int qx_vfs2cp_add_folder_hint(tnode* node, qx_cp_handle handle, qx_vfs2cp_folder_hint** out)
{
    if (node == nullptr || out == nullptr)
        return EINVAL;
    auto* hint = new (std::nothrow) qx_vfs2cp_folder_hint;
    if (hint == nullptr) {
        qx_result r = qx_error(QX_CODE_OUT_OF_MEMORY);
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to allocate %u bytes. Result is %_r (%_z)",
               static_cast<unsigned>(sizeof(qx_vfs2cp_folder_hint)), &r, &r);
        return ENOMEM;
    }
    if (qx_failed(qx_mutex_init(&hint->lock))) {
        delete hint;
        return ENOMEM;
    }
    QX_LOG(kLog, QX_LOG_DEBUG, "Adding a folder hint for vnode %llu",
           static_cast<unsigned long long>(node->object_id));
    qx_vfs2cp_node_hold_again(node);
    hint->node = node;
    hint->handle = handle;
    hint->changes = node->changes.load(std::memory_order_relaxed);
    *out = hint;
    return 0;
}

void qx_vfs2cp_remove_folder_hint(qx_vfs2cp_folder_hint* hint)
{
    if (hint == nullptr)
        return;
    tnode* node = hint->node;
    QX_LOG(kLog, QX_LOG_DEBUG, "Removing folder hint %p for vnode %llu", static_cast<void*>(hint),
           static_cast<unsigned long long>(node->object_id));
    qx_result r = qx_cp_close(node->mount->sink, node->mount->volume, nullptr, hint->handle);
    if (qx_failed(r))
        QX_LOG(
            kLog, QX_LOG_ERROR,
            "Failed to close object used for readdir. Nothing really can be done here... Result is %_r (%_z)",
            &r, &r);
    qx_mutex_uninit(&hint->lock);
    delete hint;
    qx_vfs2cp_node_release(node);
}

int qx_vfs2cp_folder_hint_fill(qx_vfs2cp_folder_hint* hint, std::uint64_t offset, std::uint64_t first_offset,
                               char* buffer, std::size_t size, std::size_t* used)
{
    qx_mutex_guard guard(&hint->lock);
    *used = 0;
    if (offset < first_offset)
        offset = first_offset;
    std::uint64_t next = offset - first_offset;
    for (;;) {
        while (next >= hint->entries.size() && !hint->complete) {
            const int error = read_more(hint);
            if (error != 0)
                return *used != 0 ? 0 : error; // what was filled goes out; the error comes next time
        }
        if (next >= hint->entries.size())
            return 0;
        const Entry& e = hint->entries[next];
        std::size_t written = 0;
        const int error = put_dirent(buffer + *used, size - *used, {e.name, e.name_size}, e.ino, e.mode,
                                     first_offset + next + 1, &written);
        if (error == ENOSPC)
            return *used != 0 ? 0 : EINVAL;
        if (error == ENAMETOOLONG) { // a name Linux cannot show is passed over
            ++next;
            continue;
        }
        *used += written;
        ++next;
    }
}

std::uint32_t qx_vfs2cp_folder_hint_enumerations(const qx_vfs2cp_folder_hint* hint)
{
    qx_mutex_guard guard(const_cast<qx_mutex*>(&hint->lock));
    return hint->enumerations;
}

std::uint64_t qx_vfs2cp_folder_hint_changes(const qx_vfs2cp_folder_hint* hint)
{
    return hint->changes; // set once, before the hint is shared
}

std::uint64_t qx_vfs2cp_folder_hint_entries(const qx_vfs2cp_folder_hint* hint)
{
    qx_mutex_guard guard(const_cast<qx_mutex*>(&hint->lock));
    return hint->entries.size();
}
