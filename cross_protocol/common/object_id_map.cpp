// The object-id map's public functions: locking, stored forms of names,
// paths and logging around the storage of object_id_map_store.
#include "cp/object_id_map.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cp/cp_path.h"
#include "object_id_map_impl.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"

using talvek::cp::oidmap::Entry;
using talvek::cp::oidmap::Store;

namespace {

constexpr std::uint32_t kCat = QX_LOG_CAT_OTHER;
constexpr const char* kRootName = "<root>";

// "", "." and ".." never name a folder entry; ".." would also lead a path
// built from the map out of the folder it is resolved beneath.
bool is_reserved_name(std::string_view name)
{
    return name.empty() || name == "." || name == "..";
}

// The stored form of a raw name: every separator and escape byte gets the
// escape in front. Without an escape character a separator cannot be stored
// at all, so such a name is refused (QX_CODE_INVALID_ARGUMENT). *view is the stored form: the
// raw name itself when nothing needed escaping (the common case, no copy),
// else `buffer`.
bool needs_escape(const qx_object_id_map_factory& f, std::string_view raw)
{
    // A word at a time, as a listing asks this of every name it hands out.
    // An escape of 0 is not looked for.
    const auto separator = static_cast<unsigned char>(f.separator);
    const auto escape = static_cast<unsigned char>(f.escape);
    return qx_any_word(raw, [&](std::uint64_t word) {
        return qx_word_has_byte(word, separator) || (escape != 0 && qx_word_has_byte(word, escape));
    });
}

qx_result make_stored(const qx_object_id_map_factory& f, std::string_view raw, std::string* buffer,
                      std::string_view* view)
{
    if (is_reserved_name(raw))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (!needs_escape(f, raw)) {
        *view = raw;
        return qx_success();
    }
    if (f.escape == 0)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    buffer->clear();
    buffer->reserve(raw.size() + 4);
    for (char c : raw) {
        if (c == f.separator || c == f.escape)
            buffer->push_back(f.escape);
        buffer->push_back(c);
    }
    *view = *buffer;
    return qx_success();
}

// The raw name of a stored one. QX_CODE_INVALID_ARGUMENT for a lone or invalid escape.
qx_result make_raw(const qx_object_id_map_factory& f, std::string_view stored, std::string* out)
{
    out->clear();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        char c = stored[i];
        if (f.escape != 0 && c == f.escape) {
            if (i + 1 == stored.size() || (stored[i + 1] != f.separator && stored[i + 1] != f.escape))
                return qx_error(QX_CODE_INVALID_ARGUMENT);
            c = stored[++i];
        }
        out->push_back(c);
    }
    return qx_success();
}

// A NUL-terminated copy for the caller (an empty view may have no data).
qx_result hand_out(std::string_view text, qx_char** out)
{
    return qx_string_duplicate2(out, text.empty() ? "" : text.data(), text.size());
}

Entry* find_logged(qx_object_id_map* map, std::uint64_t id)
{
    Entry* e = map->store.find_any(id);
    if (!e) {
        QX_LOG(kCat, QX_LOG_DEBUG,
               "Not found(end of cluster list reached or identity is between clusters)-> id:%ll_u",
               static_cast<unsigned long long>(id));
        return nullptr;
    }
    if (e->released) {
        QX_LOG(kCat, QX_LOG_DEBUG, "Entry found invalid id:%ll_u parent_id:%ll_u name:\"%s\"",
               static_cast<unsigned long long>(e->id), static_cast<unsigned long long>(e->parent), "");
        return nullptr;
    }
    return e;
}

// Adds `stored` under the parent; the caller holds the write lock and has
// checked that no live child of that name exists.
qx_result add_new_id(qx_object_id_map* map, Entry& parent, std::string_view stored, std::uint64_t* id)
{
    if (map->next_id == UINT64_MAX) {
        QX_LOG(kCat, QX_LOG_ERROR, "DOOM: overflow of ids is not implemented.");
        return qx_error(QX_CODE_NOT_IMPLEMENTED);
    }
    std::uint64_t new_id = map->next_id++;
    std::uint64_t parent_id = parent.id;
    Entry& e = map->store.append(new_id, parent_id, std::string(stored));
    QX_LOG(kCat, QX_LOG_DEBUG, "Added entry id:%ll_u parent_id:%ll_u name:\"%s\"",
           static_cast<unsigned long long>(new_id), static_cast<unsigned long long>(parent_id),
           e.name.c_str());
    if (qx_result r = qx_guard_allocation([&] { map->store.add_child(parent, new_id, map->hash(stored)); });
        qx_failed(r)) {
        map->store.release(e);
        QX_LOG(kCat, QX_LOG_ERROR, "add_entry_to_parent_id failed for new id %ll_u. Result is %_r (%_z)",
               static_cast<unsigned long long>(new_id), &r, &r);
        return r;
    }
    *id = new_id;
    return qx_success();
}

qx_result get_id_by_stored_name(qx_object_id_map* map, std::uint64_t parent_id, std::string_view stored,
                                std::uint64_t* id)
{
    const std::uint32_t hash = map->hash(stored);
    {
        talvek::cp::oidmap::ReadGuard read(map->lock);
        QX_LOG(kCat, QX_LOG_DEBUG, "Map <%ll_u, %_s> -> id", static_cast<unsigned long long>(parent_id),
               std::string(stored).c_str());
        Entry* parent = find_logged(map, parent_id);
        if (!parent) {
            qx_result r = qx_error(QX_CODE_DOES_NOT_EXIST);
            QX_LOG(kCat, QX_LOG_ERROR, "Parent id %ll_u is not in the map. Result is %_r (%_z)",
                   static_cast<unsigned long long>(parent_id), &r, &r);
            return r;
        }
        if (Entry* child = map->store.find_child(*parent, hash, stored, map->fold_case())) {
            *id = child->id;
            QX_LOG(kCat, QX_LOG_DEBUG, "Map found <%ll_u, %_s> -> %ll_u",
                   static_cast<unsigned long long>(parent_id), std::string(stored).c_str(),
                   static_cast<unsigned long long>(*id));
            return qx_success();
        }
    }
    // A new name. Another thread may have added it between the two locks, so
    // look again under the write lock: one name never gets two ids.
    talvek::cp::oidmap::WriteGuard write(map->lock);
    Entry* parent = map->store.find(parent_id);
    if (!parent) {
        qx_result r = qx_error(QX_CODE_DOES_NOT_EXIST);
        QX_LOG(kCat, QX_LOG_ERROR,
               "Failed to reget parent id(%ll_u) cluster entry after promote failure. Deleted? Result is %_r "
               "(%_z)",
               static_cast<unsigned long long>(parent_id), &r, &r);
        return r;
    }
    if (Entry* child = map->store.find_child(*parent, hash, stored, map->fold_case())) {
        *id = child->id;
        return qx_success();
    }
    qx_result r = add_new_id(map, *parent, stored, id);
    if (qx_succeeded(r))
        QX_LOG(kCat, QX_LOG_DEBUG, "Map new <%ll_u, %_s> -> %ll_u",
               static_cast<unsigned long long>(parent_id), std::string(stored).c_str(),
               static_cast<unsigned long long>(*id));
    return r;
}

// Detaches the id from its parent's slots (no-op when the parent is gone or
// the slot was already taken away).
void detach_from_parent(qx_object_id_map* map, Entry& e)
{
    if (e.id == map->root_id)
        return;
    Entry* parent = map->store.find(e.parent);
    if (!parent)
        return;
    if (auto flat = map->store.find_slot(*parent, e.id, map->hash(e.name)))
        map->store.kill_slot(*parent, *flat);
}

} // namespace

qx_result qx_object_id_map_create_factory(std::uint32_t, qx_char separator, qx_char escape,
                                          qx_object_id_map_factory** factory)
{
    if (!factory || separator == 0 || separator == escape)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* p = nullptr;
    qx_result r = qx_memory_allocate(&p, sizeof(qx_object_id_map_factory));
    if (qx_failed(r))
        return r;
    auto* f = static_cast<qx_object_id_map_factory*>(p);
    f->separator = separator;
    f->escape = escape;
    *factory = f;
    return qx_success();
}

qx_result qx_object_id_map_destroy_factory(qx_object_id_map_factory* factory)
{
    qx_memory_deallocate(factory);
    return qx_success();
}

qx_result qx_object_id_map_create(const qx_object_id_map_factory* factory, const void*, std::uint64_t root_id,
                                  std::uint32_t case_flag, qx_object_id_map** out)
{
    if (!factory || !out || root_id == UINT64_MAX)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_guard_allocation([&]() -> qx_result {
        auto map = std::make_unique<qx_object_id_map>();
        qx_result r = map->lock.init();
        if (qx_failed(r))
            return r;
        map->factory = factory;
        map->case_flag = case_flag;
        map->root_id = root_id;
        map->next_id = root_id + 1;
        map->store.append(root_id, root_id, kRootName);
        *out = map.release();
        return qx_success();
    });
}

qx_result qx_object_id_map_destroy(qx_object_id_map* map)
{
    std::unique_ptr<qx_object_id_map> owned(map); // made by qx_object_id_map_create
    return qx_success();
}

qx_result qx_object_id_map_get_root_id(const qx_object_id_map* map, std::uint64_t* id)
{
    if (!map || !id)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *id = map->root_id;
    return qx_success();
}

qx_result qx_object_id_map_get_id_by_name(qx_object_id_map* map, std::uint64_t parent_id, const qx_char* name,
                                          std::uint64_t* id)
{
    if (!map || !name || !id)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_guard_allocation([&]() -> qx_result {
        std::string buffer;
        std::string_view stored;
        qx_result r = make_stored(*map->factory, name, &buffer, &stored);
        if (qx_failed(r))
            return r;
        return get_id_by_stored_name(map, parent_id, stored, id);
    });
}

namespace {

// Whether the entry of `id` is the live child `name` (a raw name that needs
// no escaping, so its stored form) of `parent_id`.
bool is_child_named(qx_object_id_map* map, Store::Cursor& at, std::uint64_t id, std::uint64_t parent_id,
                    std::string_view name)
{
    const Entry* e = map->store.find_from(at, id);
    return e != nullptr && e->parent == parent_id &&
           talvek::cp::oidmap::names_equal(e->name, name, map->fold_case());
}

} // namespace

qx_result qx_object_id_map_get_ids_by_names(qx_object_id_map* map, std::uint64_t parent_id,
                                            std::span<const std::string_view> names,
                                            std::span<std::uint64_t> ids)
{
    if (!map || ids.size() != names.size())
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    constexpr std::size_t kGroup = 64;
    constexpr std::uint64_t kUnknown = 0; // no id is 0
    std::size_t unknown = 0;
    {
        talvek::cp::oidmap::ReadGuard read(map->lock);
        Entry* parent = map->store.find(parent_id);
        // A folder's names mostly got their ids in the order a listing hands
        // them out (its first listing, or files made one after another), so
        // the id after the last one found is tried first: entries lie in id
        // order, so these reads go straight through memory, where the index
        // is read at random. Names in no such order turn to the grouped
        // look-up below once their guesses mostly fail.
        std::uint64_t guess = kUnknown;
        Store::Cursor cursor; // on the entry before the guess, once a guess was found
        std::size_t hits = 0, misses = 0;
        std::size_t at = 0;
        for (; parent && at < names.size() && (misses <= 8 || hits >= misses); ++at) {
            const std::string_view name = names[at];
            ids[at] = kUnknown;
            if (is_reserved_name(name) || needs_escape(*map->factory, name)) {
                ++unknown; // the long way
                guess = kUnknown;
                continue;
            }
            if (guess != kUnknown) {
                if (is_child_named(map, cursor, guess, parent_id, name)) {
                    ids[at] = guess++;
                    ++hits;
                    continue;
                }
                ++misses;
            }
            Entry* child = map->store.find_child(*parent, map->hash(name), name, map->fold_case());
            if (child != nullptr) {
                ids[at] = child->id;
                guess = child->id + 1;
            } else {
                ++unknown;
                guess = kUnknown;
            }
        }
        // The rest in groups: hashes first, the cells they probe loaded at
        // once, then the look-ups, each waiting on memory already on its way.
        for (std::size_t first = at; first < names.size(); first += kGroup) {
            const std::size_t end = std::min(names.size(), first + kGroup);
            std::uint32_t hashes[kGroup];
            for (std::size_t i = first; i < end; ++i) {
                hashes[i - first] = map->hash(names[i]);
                if (const void* cell = parent ? map->store.first_probe(*parent, hashes[i - first]) : nullptr)
                    __builtin_prefetch(cell);
            }
            for (std::size_t i = first; i < end; ++i) {
                ids[i] = kUnknown;
                // A name that needs escaping, or a new one, goes the long way.
                Entry* child =
                    parent && !is_reserved_name(names[i]) && !needs_escape(*map->factory, names[i])
                        ? map->store.find_child(*parent, hashes[i - first], names[i], map->fold_case())
                        : nullptr;
                if (child)
                    ids[i] = child->id;
                else
                    ++unknown;
            }
        }
    }
    if (unknown == 0)
        return qx_success();
    return qx_guard_allocation([&]() -> qx_result {
        std::string buffer;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (ids[i] != kUnknown)
                continue;
            std::string_view stored;
            qx_result r = make_stored(*map->factory, names[i], &buffer, &stored);
            if (qx_succeeded(r))
                r = get_id_by_stored_name(map, parent_id, stored, &ids[i]);
            if (qx_failed(r))
                return r;
        }
        return qx_success();
    });
}

qx_result qx_object_id_map_get_id_by_path(qx_object_id_map* map, const qx_char* path, std::uint64_t* id)
{
    if (!map || !path || !id)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const qx_object_id_map_factory& f = *map->factory;
    return qx_guard_allocation([&]() -> qx_result {
        std::uint64_t current = map->root_id;
        std::string_view p(path);
        std::string raw, buffer;
        std::string_view stored;
        qx_result r = qx_success();
        // Empty components (runs of separators) are skipped.
        const auto end = talvek::cp::walk_components(
            p, f.separator, f.escape, false, [&](std::string_view component, std::size_t) {
                if (component.empty())
                    return true;
                // Components arrive in stored form; the lookup takes raw names.
                r = make_raw(f, component, &raw);
                if (qx_succeeded(r))
                    r = make_stored(f, raw, &buffer, &stored);
                if (qx_succeeded(r))
                    r = get_id_by_stored_name(map, current, stored, &current);
                if (qx_failed(r)) {
                    QX_LOG(kCat, QX_LOG_ERROR, "qx_object_id_map_get_id_by_name failed. Result is %_r (%_z)",
                           &r, &r);
                    return false;
                }
                return true;
            });
        if (end == talvek::cp::WalkEnd::bad_escape)
            return qx_error(QX_CODE_INVALID_ARGUMENT); // lone escape at the end
        if (qx_failed(r))
            return r;
        *id = current;
        return qx_success();
    });
}

qx_result qx_object_id_map_get_path_by_id(qx_object_id_map* map, std::uint64_t id, qx_char** path)
{
    if (!map || !path)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const char sep = map->factory->separator;
    if (id == map->root_id)
        return hand_out(std::string_view(&sep, 1), path);
    return qx_guard_allocation([&]() -> qx_result {
        std::string text;
        {
            talvek::cp::oidmap::ReadGuard read(map->lock);
            std::vector<const Entry*> chain;
            std::uint64_t at = id;
            while (at != map->root_id) {
                const Entry* e = find_logged(map, at);
                if (!e)
                    return qx_error(QX_CODE_DOES_NOT_EXIST);
                chain.push_back(e);
                at = e->parent;
            }
            std::size_t size = 0;
            for (const Entry* e : chain)
                size += e->name.size() + 1;
            text.reserve(size);
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                text.push_back(sep);
                text += (*it)->name;
            }
        }
        return hand_out(text, path);
    });
}

qx_result qx_object_id_map_get_name_by_id(qx_object_id_map* map, std::uint64_t id, qx_char** name)
{
    if (!map || !name)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_guard_allocation([&]() -> qx_result {
        std::string raw;
        {
            talvek::cp::oidmap::ReadGuard read(map->lock);
            const Entry* e = find_logged(map, id);
            if (!e)
                return qx_error(QX_CODE_DOES_NOT_EXIST);
            if (id == map->root_id)
                raw = e->name;
            else if (qx_result r = make_raw(*map->factory, e->name, &raw); qx_failed(r))
                return r;
        }
        return hand_out(raw, name);
    });
}

qx_result qx_object_id_map_get_parent_id_by_id(qx_object_id_map* map, std::uint64_t id,
                                               std::uint64_t* parent_id)
{
    if (!map || !parent_id)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    talvek::cp::oidmap::ReadGuard read(map->lock);
    const Entry* e = find_logged(map, id);
    if (!e)
        return qx_error(QX_CODE_DOES_NOT_EXIST);
    *parent_id = e->parent;
    return qx_success();
}

qx_result qx_object_id_map_rename(qx_object_id_map* map, std::uint64_t id, std::uint64_t new_parent_id,
                                  const qx_char* new_name)
{
    if (!map || !new_name)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_guard_allocation([&]() -> qx_result {
        std::string buffer;
        std::string_view view;
        qx_result r = make_stored(*map->factory, new_name, &buffer, &view);
        std::string stored(view);
        if (qx_failed(r))
            return r;
        const std::uint32_t new_hash = map->hash(stored);

        talvek::cp::oidmap::WriteGuard write(map->lock);
        Entry* e = map->store.find(id);
        Entry* new_parent = map->store.find(new_parent_id);
        if (!e || !new_parent)
            return qx_error(QX_CODE_DOES_NOT_EXIST);
        // The root cannot move, and nothing may move beneath itself: the
        // path of every id must keep leading up to the root.
        if (id == map->root_id)
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        for (std::uint64_t at = new_parent_id;;) {
            if (at == id)
                return qx_error(QX_CODE_INVALID_ARGUMENT);
            if (at == map->root_id)
                break;
            const Entry* up = map->store.find(at);
            if (!up)
                return qx_error(QX_CODE_DOES_NOT_EXIST);
            at = up->parent;
        }
        // A different child already named so under the new parent stops
        // being found by that name: the renamed object now owns it.
        if (Entry* clash = map->store.find_child(*new_parent, new_hash, stored, map->fold_case());
            clash && clash != e)
            detach_from_parent(map, *clash);

        Entry* old_parent = map->store.find(e->parent);
        std::uint32_t old_slot = 0;
        bool has_old_slot = false;
        if (old_parent) {
            if (auto slot = map->store.find_slot(*old_parent, id, map->hash(e->name))) {
                old_slot = *slot;
                has_old_slot = true;
            }
        }
        if (old_parent == new_parent && has_old_slot) {
            map->store.set_slot_hash(*new_parent, old_slot, new_hash);
        } else {
            if (qx_result fail =
                    qx_guard_allocation([&] { map->store.add_child(*new_parent, id, new_hash); });
                qx_failed(fail)) {
                QX_LOG(kCat, QX_LOG_ERROR,
                       "add_entry_to_parent_id failed for new_parent_id:%ll_u and child:%ll_u, trying to "
                       "rollback. "
                       "Result is %_r (%_z)",
                       static_cast<unsigned long long>(new_parent_id), static_cast<unsigned long long>(id),
                       &fail, &fail);
                return fail;
            }
            if (has_old_slot)
                map->store.kill_slot(*old_parent, old_slot);
        }
        e->name = std::move(stored);
        e->parent = new_parent_id;
        return qx_success();
    });
}

qx_result qx_object_id_map_release_id(qx_object_id_map* map, std::uint64_t id)
{
    if (!map)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    talvek::cp::oidmap::WriteGuard write(map->lock);
    // The root always resolves: releasing it would orphan every other id.
    if (id == map->root_id)
        return qx_success();
    Entry* e = map->store.find(id);
    if (!e) {
        qx_result r = qx_error(QX_CODE_DOES_NOT_EXIST);
        QX_LOG(kCat, QX_LOG_DEBUG, "Item requested for invalidation not found. Result is %_r (%_z)", &r, &r);
        return r;
    }
    detach_from_parent(map, *e);
    map->store.release(*e);
    return qx_success();
}

void qx_cp_oid_map_cluster_list_dump_all_entries(qx_object_id_map* map)
{
    if (!map || !QX_LOG_ENABLED(kCat, QX_LOG_DEBUG))
        return;
    talvek::cp::oidmap::ReadGuard read(map->lock);
    QX_LOG(kCat, QX_LOG_DEBUG, "--------------------------------------------------------------");
    map->store.for_each_entry([](const Entry& e) {
        if (!e.released)
            QX_LOG_FN(kCat, QX_LOG_DEBUG, "qx_cp_oid_map_cluster_list_dump_all_entries",
                      "Entry: id:%ll_u parent_id:%ll_u name:\"%s\"", static_cast<unsigned long long>(e.id),
                      static_cast<unsigned long long>(e.parent), e.name.c_str());
    });
    QX_LOG(kCat, QX_LOG_DEBUG, "--------------------------------------------------------------");
}
