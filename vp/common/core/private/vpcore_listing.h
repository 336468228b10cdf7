// The merged listing of a pool folder: the union of the members' listings of
// that folder, one entry per name and object type, sorted by name size, then
// name, then the pool's ambiguity rule; built once per open folder and handed
// out in whole records from an entry position. The listing keeps the
// members' answers and views into them: no record is copied until it is
// handed out.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_memory.h"
#include "qx/qx_result.h"

struct vpcore_pool_volume;
struct vpcore_pool_file;

// One member's answer to one enumerate call: records back to back.
struct vpcore_listing_chunk {
    const std::uint8_t* records = nullptr;
    std::uint64_t size = 0;
    std::uint32_t count = 0;
    std::uint32_t native_index = 0; // which native file of the folder it came from
};

// One record of a member's answer, read once: the merge sorts these (32
// bytes, the record's type and change time read from the record only where
// two names are equal) and the merged listing is the ones it keeps.
struct vpcore_listing_entry {
    std::uint64_t key = 0; // the name's first 8 bytes as the merge compares them, first byte highest
    const std::uint8_t* record = nullptr;
    std::uint32_t record_size = 0;
    std::uint32_t name_size = 0;
    std::uint32_t name_offset = 0; // where the name lies in the record
    std::uint32_t position = 0;    // collection order: the last tie-break
    std::string_view name_view() const
    {
        return {reinterpret_cast<const char*>(record) + name_offset, name_size};
    }
};
static_assert(sizeof(vpcore_listing_entry) == 32);
// A large folder's entries take some MiB, built anew for each listing: kept
// memory spares them fresh pages.
using vpcore_listing_entries = std::vector<vpcore_listing_entry, qx_kept_allocator<vpcore_listing_entry>>;

// A folder's merged listing: the members' answers and, in listing order,
// views of the records kept from them.
struct vpcore_merged_listing {
    std::vector<qx_memory_ptr<std::uint8_t>> answers;
    vpcore_listing_entries entries;
    bool empty() const { return entries.empty(); }
    void clear() noexcept
    {
        vpcore_listing_entries().swap(entries);
        std::vector<qx_memory_ptr<std::uint8_t>>().swap(answers);
    }
};

struct vpcore_listing_rules {
    std::uint32_t ambiguity_resolution = 1; // 1 show first, 2 show last modified
    bool root = false;                      // hide the members' own files of the root
    bool fold_case = false;                 // names equal ignoring ASCII case (every member folds case)
};

// The members' own files at a member's root (identity file, search index,
// icon), which the pool's root does not list.
bool vpcore_reserved_at_root(std::string_view name);
// A member's identity file: at the root the pool neither finds it, makes it
// nor renames onto it, so nothing through the pool reads or replaces a
// member's identity (or takes the pool for one of its members).
bool vpcore_member_identity_name(std::string_view name);
// The names the pool keeps for itself in every folder of every member: the
// rename's probe object and the record of a rename in flight (at a member's
// root). The pool neither finds, lists, makes nor renames onto them, so no
// item of a user's ever bears one and what holds one is the pool's own.
inline constexpr const char* VPCORE_RENAME_PROBE_NAME = ".RenameProbe.vpg";
inline constexpr const char* VPCORE_RENAME_RECORD_NAME = ".RenameRecord.vpg";
bool vpcore_pool_own_name(std::string_view name);

// Builds the folder's listing cache from its native files (the caller holds
// the pool lock and the revalidation lock for reading and the listing lock
// for writing). On failure the pool file keeps no cache.
qx_result create_readdir_cache(vpcore_pool_volume* pool, vpcore_pool_file* file, const qx_cp_sink* sink,
                               qx_cp_context call);
// Merges chunks into the kept entries, in listing order; they view the
// chunks' records, which must outlive them. QX_CODE_INVALID_ARGUMENT for an
// ambiguity rule other than 1 or 2 and for a malformed record.
qx_result create_complete_readdir_buffer(std::span<const vpcore_listing_chunk> chunks,
                                         const vpcore_listing_rules& rules, vpcore_listing_entries* listing);
// Copies the records of the entries from `position` on: at most *count of
// them (in), the number copied (out), in a buffer for the caller (none when
// nothing is copied). QX_CODE_INVALID_ARGUMENT for a position beyond the
// listing.
qx_result create_readdir_buffer(std::span<const vpcore_listing_entry> listing, std::uint32_t position,
                                std::uint32_t* count, std::uint64_t* size, void** buffer);
