// The object-id map's storage, without locking or logging: entries in
// clusters of 124 (ids only ever appended, so they rise across the clusters),
// and every folder's children in chunks of 4 slots {child id, name hash}.
//
// Two things keep large folders fast: a cluster directory searched by binary
// search (not a walk of every cluster), and a hash index over a folder's
// slots once the folder outgrows a linear scan. Slots of released or moved
// children go on a free list and are filled again first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/qx_string.h"

namespace talvek::cp::oidmap {

inline constexpr int kClusterEntries = 124;
inline constexpr int kChunkSlots = 4;

struct ChildSlot {
    std::uint64_t child = 0;
    std::uint32_t hash = 0; // 0: dead slot, never matched
};

struct ChildChunk {
    ChildSlot slots[kChunkSlots];
    std::uint32_t count = 0; // slots in use (dead ones included)
};

// A large folder's index of its slots by name hash: one flat table with
// linear probing, so a look-up reads one or two cells of one array instead
// of following bucket and node pointers (a listing looks up every name).
class SlotIndex {
  public:
    bool empty() const { return live_ == 0; }
    std::size_t size() const { return live_; }
    // Room for `count` entries; may throw, and then nothing has changed.
    void reserve(std::size_t count);
    // After a reserve that made room for it.
    void insert(std::uint32_t hash, std::uint32_t flat);
    void erase(std::uint32_t hash, std::uint32_t flat);
    // The first cell `hash` probes (null for an empty index): for a caller
    // that loads it ahead of the look-up.
    const void* first_probe(std::uint32_t hash) const
    {
        return cells_.empty() ? nullptr : &cells_[start_of(hash)];
    }
    // Calls `f(flat)` for each entry of `hash` until it answers true.
    template <typename F> bool any_of(std::uint32_t hash, F&& f) const
    {
        if (cells_.empty())
            return false;
        for (std::size_t at = start_of(hash);; at = (at + 1) & (cells_.size() - 1)) {
            const Cell& c = cells_[at];
            if (c.hash == kEmpty && c.flat != kRemoved)
                return false;
            if (c.hash == hash && f(c.flat))
                return true;
        }
    }

  private:
    struct Cell {
        std::uint32_t hash = 0; // name hashes are never 0
        std::uint32_t flat = 0;
    };
    static constexpr std::uint32_t kEmpty = 0;
    static constexpr std::uint32_t kRemoved = 1; // flat of an emptied cell: probing goes on
    std::size_t start_of(std::uint32_t hash) const
    {
        // The name hash is a CRC, linear in its input: spread before masking.
        return static_cast<std::size_t>((hash * 0x9E3779B1u) >> 7) & (cells_.size() - 1);
    }
    void rebuild(std::size_t capacity);

    std::vector<Cell> cells_; // a power of two in size
    std::size_t live_ = 0;
    std::size_t removed_ = 0;
};

struct Children {
    std::vector<ChildChunk> chunks;
    std::vector<std::uint32_t> free_slots; // flat indices of dead slots
    SlotIndex index;                       // hash -> flat index (large folders)

    ChildSlot& slot(std::uint32_t flat) { return chunks[flat / kChunkSlots].slots[flat % kChunkSlots]; }
    std::uint32_t used_slots() const;
};

struct Entry {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::string name; // stored form
    bool released = false;
    std::unique_ptr<Children> children;
};

struct Cluster {
    int last = -1;              // index of the last entry in use
    std::uint32_t released = 0; // released entries inside the used range
    Entry entries[kClusterEntries];

    std::uint64_t first_id() const { return entries[0].id; }
    std::uint64_t last_id() const { return entries[last].id; }
};

// Names equal under the map's case rule. A listing's names mostly come as
// they are stored: equal bytes answer first, without folding.
inline bool names_equal(std::string_view a, std::string_view b, bool fold_case)
{
    return a == b || (fold_case && qx_ascii_equal_i(a, b));
}

class Store {
  public:
    // Live entry of `id`, or null (absent or released).
    Entry* find(std::uint64_t id);
    // Where a walk over ids one after another stands.
    struct Cursor {
        Cluster* cluster = nullptr;
        int index = 0;
    };
    // As find, from the entry `at` stands on: the entry after it in its
    // cluster is taken without a search when it holds `id`. `at` moves to
    // the entry of `id` (or is cleared when there is none).
    Entry* find_from(Cursor& at, std::uint64_t id)
    {
        if (at.cluster != nullptr && at.index < at.cluster->last &&
            at.cluster->entries[at.index + 1].id == id) {
            Entry& e = at.cluster->entries[++at.index];
            return e.released ? nullptr : &e;
        }
        return find_from_search(at, id);
    }
    // Any entry of `id`, released ones included.
    Entry* find_any(std::uint64_t id);

    // Appends an entry (ids must rise); the entry's address stays stable.
    Entry& append(std::uint64_t id, std::uint64_t parent, std::string name);

    // The live child of `parent` with this stored name, or null.
    Entry* find_child(Entry& parent, std::uint32_t hash, std::string_view name, bool fold_case);
    // Where find_child(parent, hash, ...) reads first in a large folder, or null.
    const void* first_probe(const Entry& parent, std::uint32_t hash) const
    {
        return parent.children ? parent.children->index.first_probe(hash) : nullptr;
    }
    // Adds {child, hash} to the parent's slots (a dead slot first).
    void add_child(Entry& parent, std::uint64_t child, std::uint32_t hash);
    // The slot of `child` with hash `hash` in the parent, or nullopt.
    std::optional<std::uint32_t> find_slot(Entry& parent, std::uint64_t child, std::uint32_t hash);
    void set_slot_hash(Entry& parent, std::uint32_t flat, std::uint32_t hash);
    // Marks the slot dead and keeps it for reuse.
    void kill_slot(Entry& parent, std::uint32_t flat);

    // Frees the entry's name and children and leaves its id as a hole;
    // trims released entries off the cluster's end and drops an empty cluster.
    void release(Entry& entry);

    template <typename F> void for_each_entry(F&& f) const
    {
        for (const auto& c : clusters_)
            for (int i = 0; i <= c->last; ++i)
                f(c->entries[i]);
    }
    std::size_t cluster_count() const { return clusters_.size(); }

  private:
    Entry* find_from_search(Cursor& at, std::uint64_t id);
    Cluster* cluster_of(std::uint64_t id, int* index, std::size_t* position = nullptr);
    void index_slot(Children& ch, std::uint32_t flat, std::uint32_t hash);
    void unindex_slot(Children& ch, std::uint32_t flat, std::uint32_t hash);

    // In ascending order of the ids they hold.
    std::vector<std::unique_ptr<Cluster>> clusters_;
    // The last id in use of each cluster, side by side: the directory's
    // binary search reads one small array, not a cluster per step.
    std::vector<std::uint64_t> last_ids_;
};

} // namespace talvek::cp::oidmap
