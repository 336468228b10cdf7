/*
 * Finds entries by id and, within a parent, by name. An id goes through a binary search over
 * last_ids_ to a cluster and then to an entry; a name goes through the parent's slots, by scan or
 * by SlotIndex, to child ids that are looked up as entries in turn. clusters_ and last_ids_ run in
 * parallel, and a position in one is used in the other, so they have to change together. Releasing
 * an entry does not touch its slot in the parent: kill_slot does that separately.
 */
#include "object_id_map_store.h"

#include <algorithm>

#include "qx/qx_string.h"

namespace talvek::cp::oidmap {

namespace {

// Folders with more slots than this get a hash index; below it a scan of the
// few chunks is cheaper than the index.
constexpr std::uint32_t kIndexThreshold = 4 * kChunkSlots;

} // namespace

// `count` is the total wanted, live entries included, not the number to add. A new index has no
// cells, so its first reserve(1) fails the check (10 > 0) and allocates.
void SlotIndex::reserve(std::size_t count)
{
    // At most 7 of 10 cells taken, emptied ones counted: probes stay short.
    if ((count + removed_) * 10 <= cells_.size() * 7)
        return;
    std::size_t capacity = 16;
    // A new table starts at most 35% full, which puts the next rebuild well off. With 128 cells,
    // reserve(90) finds 900 > 896 and rebuilds; 900 also exceeds 448 and 896, so the capacity goes
    // to 512.
    while (count * 10 > capacity * 7 / 2)
        capacity *= 2;
    rebuild(capacity);
}

void SlotIndex::rebuild(std::size_t capacity)
{
    // Allocated before the swap, so a throw here leaves the table as it was. The markers of
    // emptied cells are not carried over, which is why both counts restart at 0.
    std::vector<Cell> old(capacity);
    old.swap(cells_);
    live_ = 0;
    removed_ = 0;
    for (const Cell& c : old)
        if (c.hash != kEmpty)
            insert(c.hash, c.flat);
}

void SlotIndex::insert(std::uint32_t hash, std::uint32_t flat)
{
    // The loop has no bound of its own: it ends because reserve keeps some cells free. Equal
    // hashes are not merged; each entry takes its own cell.
    for (std::size_t at = start_of(hash);; at = (at + 1) & (cells_.size() - 1)) {
        Cell& c = cells_[at];
        if (c.hash == kEmpty) {
            if (c.flat == kRemoved)
                --removed_;
            c = Cell{hash, flat};
            ++live_;
            return;
        }
    }
}

void SlotIndex::erase(std::uint32_t hash, std::uint32_t flat)
{
    if (cells_.empty())
        return;
    for (std::size_t at = start_of(hash);; at = (at + 1) & (cells_.size() - 1)) {
        Cell& c = cells_[at];
        if (c.hash == kEmpty && c.flat != kRemoved)
            return;
        if (c.hash == hash && c.flat == flat) {
            // The marker keeps probe chains whole: if two entries start at cell 5 and the second
            // sits in cell 6, blanking cell 5 would stop a search there and hide the second.
            c = Cell{kEmpty, kRemoved};
            --live_;
            ++removed_;
            return;
        }
    }
}

std::uint32_t Children::used_slots() const
{
    // Chunks before the last are full, so three chunks with 2 slots used in the last give 2 * 4 +
    // 2 = 10.
    return chunks.empty()
               ? 0
               : static_cast<std::uint32_t>((chunks.size() - 1) * kChunkSlots + chunks.back().count);
}

Cluster* Store::cluster_of(std::uint64_t id, int* index, std::size_t* position)
{
    // The first cluster whose last id is not below `id`.
    const auto it = std::lower_bound(last_ids_.begin(), last_ids_.end(), id);
    if (it == last_ids_.end())
        return nullptr;
    const auto at = static_cast<std::size_t>(it - last_ids_.begin());
    Cluster* c = clusters_[at].get();
    // Trimming leaves gaps between clusters: if one now ends at id 100 and the next starts at 125,
    // id 110 lands on the second and lies below its first.
    if (id < c->first_id())
        return nullptr;
    if (position != nullptr)
        *position = at;
    // Ids are handed out one after another, so a cluster without holes
    // holds `id` at its distance from the first.
    if (const std::uint64_t guess = id - c->first_id();
        guess <= static_cast<std::uint64_t>(c->last) && c->entries[guess].id == id) {
        *index = static_cast<int>(guess);
        return c;
    }
    // Reached when ids were skipped: with entries 10, 11 and 15, id 15 guesses index 5, past the
    // last one, and is found here.
    int lo = 0, hi = c->last;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        std::uint64_t v = c->entries[mid].id;
        if (v == id) {
            *index = mid;
            return c;
        }
        if (v < id)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

Entry* Store::find_any(std::uint64_t id)
{
    int index = 0;
    Cluster* c = cluster_of(id, &index);
    return c ? &c->entries[index] : nullptr;
}

Entry* Store::find(std::uint64_t id)
{
    Entry* e = find_any(id);
    return (e && !e->released) ? e : nullptr;
}

Entry* Store::find_from_search(Cursor& at, std::uint64_t id)
{
    int index = 0;
    Cluster* c = cluster_of(id, &index);
    // The cursor also moves onto a released entry, so a walk over rising ids can go on from a hole
    // without a new search.
    at = c != nullptr ? Cursor{c, index} : Cursor{};
    if (c == nullptr)
        return nullptr;
    Entry& e = c->entries[index];
    return e.released ? nullptr : &e;
}

Entry& Store::append(std::uint64_t id, std::uint64_t parent, std::string name)
{
    if (clusters_.empty() || clusters_.back()->last == kClusterEntries - 1) {
        last_ids_.reserve(clusters_.size() + 1); // may throw: before anything changes
        clusters_.push_back(std::make_unique<Cluster>());
        last_ids_.push_back(id);
    }
    Cluster& c = *clusters_.back();
    Entry& e = c.entries[c.last + 1];
    e.id = id;
    e.parent = parent;
    e.name = std::move(name);
    e.released = false;
    e.children.reset();
    ++c.last; // only once the entry is complete: a throw above leaves the cluster as it was
    last_ids_.back() = id;
    return e;
}

Entry* Store::find_child(Entry& parent, std::uint32_t hash, std::string_view name, bool fold_case)
{
    Children* ch = parent.children.get();
    if (!ch)
        return nullptr;
    // Tests run from cheap to dear: the hash in the slot, then the entry's lookup by id, then the
    // name, which decides because different names can share a hash.
    auto match = [&](std::uint32_t flat) -> Entry* {
        const ChildSlot& s = ch->slot(flat);
        if (s.hash != hash)
            return nullptr;
        Entry* child = find(s.child);
        return (child && names_equal(child->name, name, fold_case)) ? child : nullptr;
    };
    if (!ch->index.empty()) {
        Entry* found = nullptr;
        ch->index.any_of(hash, [&](std::uint32_t flat) { return (found = match(flat)) != nullptr; });
        return found;
    }
    std::uint32_t used = ch->used_slots();
    for (std::uint32_t flat = 0; flat < used; ++flat)
        if (Entry* e = match(flat))
            return e;
    return nullptr;
}

void Store::index_slot(Children& ch, std::uint32_t flat, std::uint32_t hash)
{
    if (!ch.index.empty() || ch.used_slots() > kIndexThreshold) {
        ch.index.reserve(ch.index.size() + 1);
        ch.index.insert(hash, flat);
    }
}

void Store::unindex_slot(Children& ch, std::uint32_t flat, std::uint32_t hash)
{
    ch.index.erase(hash, flat);
}

void Store::add_child(Entry& parent, std::uint64_t child, std::uint32_t hash)
{
    if (!parent.children)
        parent.children = std::make_unique<Children>();
    Children& ch = *parent.children;
    std::uint32_t flat;
    if (!ch.free_slots.empty()) {
        flat = ch.free_slots.back();
        if (!ch.index.empty())
            ch.index.reserve(ch.index.size() + 1); // may throw: before anything changes
        ch.free_slots.pop_back();
    } else {
        // If the reserve below throws, the new chunk stays with count 0; used_slots() is unchanged
        // by it and the next add fills it.
        if (ch.chunks.empty() || ch.chunks.back().count == kChunkSlots)
            ch.chunks.emplace_back();
        if (!ch.index.empty())
            ch.index.reserve(ch.index.size() + 1);
        flat = ch.used_slots();
        ++ch.chunks.back().count;
    }
    ch.slot(flat) = ChildSlot{child, hash};
    if (ch.index.empty() && ch.used_slots() > kIndexThreshold) {
        // The folder outgrew a scan: index every live slot once.
        std::uint32_t used = ch.used_slots();
        // First reached with 17 slots: reserve(34) gives 128 cells, room for 89 entries before the
        // next rebuild.
        ch.index.reserve(used * 2);
        for (std::uint32_t f = 0; f < used; ++f)
            if (ch.slot(f).hash != 0)
                ch.index.insert(ch.slot(f).hash, f);
    } else {
        index_slot(ch, flat, hash);
    }
}

std::optional<std::uint32_t> Store::find_slot(Entry& parent, std::uint64_t child, std::uint32_t hash)
{
    Children* ch = parent.children.get();
    if (!ch)
        return std::nullopt;
    if (!ch->index.empty()) {
        std::optional<std::uint32_t> found;
        ch->index.any_of(hash, [&](std::uint32_t flat) {
            if (ch->slot(flat).child != child)
                return false;
            found = flat;
            return true;
        });
        return found;
    }
    std::uint32_t used = ch->used_slots();
    for (std::uint32_t flat = 0; flat < used; ++flat)
        if (ch->slot(flat).hash == hash && ch->slot(flat).child == child)
            return flat;
    return std::nullopt;
}

void Store::set_slot_hash(Entry& parent, std::uint32_t flat, std::uint32_t hash)
{
    Children& ch = *parent.children;
    ChildSlot& s = ch.slot(flat);
    if (!ch.index.empty()) {
        // Reserved before the old cell is emptied, since a throw in between would leave the slot
        // out of the index. The unindexing needs the old hash, so s.hash changes last.
        ch.index.reserve(ch.index.size() + 1);
        unindex_slot(ch, flat, s.hash);
        ch.index.insert(hash, flat);
    }
    s.hash = hash;
}

void Store::kill_slot(Entry& parent, std::uint32_t flat)
{
    Children& ch = *parent.children;
    ChildSlot& s = ch.slot(flat);
    // Done first because it may throw; the push_back at the end then cannot, and no dead slot is
    // lost to the free list.
    ch.free_slots.reserve(ch.free_slots.size() + 1);
    if (!ch.index.empty())
        unindex_slot(ch, flat, s.hash);
    s = ChildSlot{};
    ch.free_slots.push_back(flat);
}

void Store::release(Entry& entry)
{
    int index = 0;
    std::size_t position = 0;
    Cluster* c = cluster_of(entry.id, &index, &position);
    entry.children.reset();
    std::string().swap(entry.name);
    entry.released = true;
    ++c->released;
    if (index != c->last)
        return;
    // Holes next to the end go too: with 6 already released among 5, 6 and 7, releasing 7 trims
    // both and leaves 5 last. A trimmed `entry` is blank afterwards, and gone if its cluster is
    // dropped.
    while (c->last >= 0 && c->entries[c->last].released) {
        c->entries[c->last] = Entry{};
        --c->last;
        --c->released;
    }
    if (c->last < 0) {
        clusters_.erase(clusters_.begin() + static_cast<std::ptrdiff_t>(position));
        last_ids_.erase(last_ids_.begin() + static_cast<std::ptrdiff_t>(position));
    } else {
        last_ids_[position] = c->last_id();
    }
}

} // namespace talvek::cp::oidmap
