// Building and handing out a pool folder's merged listing.
#include "vpcore_listing.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "cp/qx_cp_records.h"
#include "pool_rules/vp_pool_rules.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"
#include "vpcore_log.h"
#include "vpcore_pool.h"

namespace {

// Entries asked of a member per call. Names and types alone cost the member
// no call per entry, so a call takes what one large folder read gives.
constexpr std::uint32_t kRequestPerCall = 255;
constexpr std::uint32_t kRequestPerCallNamesAndTypes = 2048;

using Element = vpcore_listing_entry;

int compare_names(std::string_view a, std::string_view b, bool fold_case)
{
    // Name size first, as the merged order always has it.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    if (!fold_case) {
        // Byte order: memcmp compares as unsigned char.
        const int c = a.empty() ? 0 : std::memcmp(a.data(), b.data(), a.size());
        return (c > 0) - (c < 0);
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int x = static_cast<unsigned char>(fold_case ? qx_ascii_lower(a[i]) : a[i]);
        const int y = static_cast<unsigned char>(fold_case ? qx_ascii_lower(b[i]) : b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// The first 8 bytes of a name as compare_names sees them, the first one
// highest and zeros past the end: names of one size compare as their keys
// do, and only names with equal keys need compare_names.
std::uint64_t name_key(std::string_view name, bool fold_case)
{
    const std::uint64_t word = qx_first_word(name);
    return __builtin_bswap64(fold_case ? qx_ascii_lower_word(word) : word);
}

// Names of up to 8 bytes are equal when their sizes and keys are.
bool same_name(const Element& a, const Element& b, bool fold_case)
{
    return a.name_size == b.name_size && a.key == b.key &&
           (a.name_size <= 8 || compare_names(a.name_view(), b.name_view(), fold_case) == 0);
}

// Folders first, then the other types in a fixed order, so that all copies
// of one name and type lie next to each other and one of them is kept:
// every type has a rank of its own.
std::uint64_t type_rank(std::uint32_t type)
{
    return type == QX_CP_OBJECT_FOLDER ? 0 : std::uint64_t{type} + 1;
}

std::uint32_t type_of(const Element& e)
{
    return qx_cp_attr_record_type(e.record);
}

std::uint32_t change_time_of(const Element& e)
{
    return qx_cp_attr_record_change_time(e.record);
}

// A total order: name size, name, type, then the ambiguity rule (show first:
// the member earliest in the folder's order; show last modified: the latest
// change time, then that member order), then collection order. Only equal
// names read past the element: the record's type and time, the member from
// where the element was collected.
struct Order {
    bool fold_case;
    bool latest;
    std::span<const vpcore_listing_chunk> chunks;
    std::span<const std::uint32_t> chunk_starts; // the position of each chunk's first element
    std::uint32_t native_index_of(const Element& e) const
    {
        const auto after = std::upper_bound(chunk_starts.begin(), chunk_starts.end(), e.position);
        return chunks[std::size_t(after - chunk_starts.begin()) - 1].native_index;
    }
    // Sizes and keys tell most pairs apart inline; the rest goes out of line.
    bool operator()(const Element& a, const Element& b) const
    {
        if (a.name_size != b.name_size)
            return a.name_size < b.name_size;
        if (a.key != b.key)
            return a.key < b.key;
        return beyond_key(a, b);
    }
    [[gnu::noinline]] bool beyond_key(const Element& a, const Element& b) const
    {
        if (a.name_size > 8)
            if (int c = compare_names(a.name_view(), b.name_view(), fold_case); c != 0)
                return c < 0;
        return tie(a, b);
    }
    bool tie(const Element& a, const Element& b) const
    {
        if (type_rank(type_of(a)) != type_rank(type_of(b)))
            return type_rank(type_of(a)) < type_rank(type_of(b));
        if (latest && change_time_of(a) != change_time_of(b))
            return change_time_of(a) > change_time_of(b);
        if (const std::uint32_t x = native_index_of(a), y = native_index_of(b); x != y)
            return x < y;
        return a.position < b.position;
    }
};

// Sorts [first, last): as it is when already in order, reversed when in
// strictly reverse order (no two elements equal, so the order stays total).
void sort_run(vpcore_listing_entries::iterator first, vpcore_listing_entries::iterator last,
              const Order& order)
{
    if (std::is_sorted(first, last, order))
        return;
    const auto reversed = [&](const Element& a, const Element& b) { return order(b, a); };
    if (std::adjacent_find(first, last,
                           [&](const Element& a, const Element& b) { return !reversed(a, b); }) == last) {
        std::reverse(first, last);
        return;
    }
    std::sort(first, last, order);
}

struct ContextDestroy {
    void operator()(qx_cp_context c) const { qx_cp_context_destroy(c); }
};
using OwnedContext = std::unique_ptr<std::remove_pointer_t<qx_cp_context>, ContextDestroy>;

// The context the members are listed with. A caller that reads names and
// types alone lets the members leave each entry's attributes unread, unless
// the merge needs them: where names fold case and the latest change wins,
// the copy kept decides the spelling listed, so the members are asked for
// times (in a context of our own, with the caller's key 201).
qx_result member_listing_call(qx_cp_context call, const vpcore_listing_rules& rules, OwnedContext* own,
                              qx_cp_context* member_call)
{
    *member_call = call;
    if (!rules.fold_case || rules.ambiguity_resolution != VPCORE_AMBIGUITY_SHOW_LATEST ||
        !qx_cp_context_has(call, QX_CP_CONTEXT_KEY_LIST_NAMES_AND_TYPES))
        return qx_success();
    qx_cp_context made = nullptr;
    qx_result r = qx_cp_context_create(&made);
    if (qx_failed(r))
        return r;
    own->reset(made);
    if (qx_cp_context_has(call, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_LIST_SYMLINKS))
        r = qx_cp_context_set_flag(made, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_LIST_SYMLINKS);
    *member_call = made;
    return r;
}

} // namespace

qx_result create_complete_readdir_buffer(std::span<const vpcore_listing_chunk> chunks,
                                         const vpcore_listing_rules& rules, vpcore_listing_entries* listing)
{
    listing->clear();
    if (rules.ambiguity_resolution != VPCORE_AMBIGUITY_SHOW_FIRST &&
        rules.ambiguity_resolution != VPCORE_AMBIGUITY_SHOW_LATEST)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_guard_allocation(
        [&]() -> qx_result {
            vpcore_listing_entries& elements = *listing;
            std::vector<std::uint32_t> chunk_starts;
            std::size_t records = 0;
            for (const auto& c : chunks)
                records += c.count;
            elements.reserve(records);
            chunk_starts.reserve(chunks.size());
            for (const auto& c : chunks) {
                chunk_starts.push_back(std::uint32_t(elements.size()));
                std::uint64_t offset = 0;
                for (std::uint32_t i = 0; i < c.count; ++i) {
                    qx_cp_attr_entry entry{};
                    qx_result r = qx_cp_attr_next_entry(c.records, c.size, &offset, &entry);
                    if (qx_failed(r) || qx_is_code(r, QX_CODE_NO_MORE_ENTRIES)) {
                        r = qx_error(QX_CODE_INVALID_ARGUMENT);
                        VPCORE_LOG_E("create_readdir_subsidiary_array() failed! Result is %_r (%_z)", &r, &r);
                        elements.clear();
                        return r;
                    }
                    if ((rules.root && vpcore_reserved_at_root(entry.name)) ||
                        vpcore_pool_own_name(entry.name))
                        continue;
                    elements.push_back(
                        {name_key(entry.name, rules.fold_case), entry.record,
                         std::uint32_t(entry.record_size), std::uint32_t(entry.name.size()),
                         std::uint32_t(entry.name.data() - reinterpret_cast<const char*>(entry.record)),
                         std::uint32_t(elements.size())});
                }
            }
            const Order order{rules.fold_case, rules.ambiguity_resolution == VPCORE_AMBIGUITY_SHOW_LATEST,
                              chunks, chunk_starts};
            // Each member's elements are sorted on their own and merged into
            // those before them. A member that lists its folder in name
            // order, or in reverse (tmpfs lists the newest first, so names
            // made in order come reversed), is only checked.
            const auto begin = elements.begin();
            std::size_t sorted = 0;
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                if (i + 1 < chunks.size() && chunks[i + 1].native_index == chunks[i].native_index)
                    continue;
                const std::size_t end = i + 1 < chunks.size() ? chunk_starts[i + 1] : elements.size();
                const std::size_t first = sorted;
                sort_run(begin + first, begin + end, order);
                if (first > 0)
                    std::inplace_merge(begin, begin + first, begin + end, order);
                sorted = end;
            }

            // Keep the first element of each name and type, moved to the
            // front in place.
            std::size_t kept = 0;
            for (std::size_t i = 0; i < elements.size(); ++i) {
                const Element& e = elements[i];
                if (kept > 0) {
                    const Element& before = elements[kept - 1];
                    if (same_name(before, e, rules.fold_case) && type_of(before) == type_of(e))
                        continue;
                }
                elements[kept++] = e;
            }
            elements.resize(kept);
            return qx_success();
        },
        [&](qx_result r) {
            listing->clear();
            VPCORE_LOG_E("qx_memory_allocate failed! Result is %_r (%_z)", &r, &r);
        });
}

qx_result create_readdir_cache(vpcore_pool_volume* pool, vpcore_pool_file* file, const qx_cp_sink* sink,
                               qx_cp_context call)
{
    vpcore_listing_rules rules;
    rules.ambiguity_resolution = pool->settings.ambiguity_resolution;
    rules.root = (file->flags & VPCORE_POOL_FILE_ROOT) != 0;
    rules.fold_case = vpcore_pool_names_fold_case(pool);
    OwnedContext own_call;
    qx_result r = member_listing_call(call, rules, &own_call, &call);
    if (qx_failed(r))
        return r;
    vpcore_merged_listing merged;
    std::vector<vpcore_listing_chunk> chunks;
    const std::uint32_t per_call = qx_cp_context_has(call, QX_CP_CONTEXT_KEY_LIST_NAMES_AND_TYPES)
                                       ? kRequestPerCallNamesAndTypes
                                       : kRequestPerCall;
    qx_result gathered = qx_guard_allocation(
        [&]() -> qx_result {
            for (std::uint32_t n = 0; n < file->native_files.size(); ++n) {
                const auto& nf = file->native_files[n];
                // From the folder's start, whatever an earlier (failed or
                // dropped) listing left behind.
                qx_result r = qx_cp_rewind(sink, nf.volume->volume, call, nf.handle);
                if (qx_failed(r)) {
                    VPCORE_LOG_E("qx_cp_rewind() failed! Result is %_r (%_z)", &r, &r);
                    return r;
                }
                // Until a call returns nothing: the end-of-folder answer still
                // carries entries.
                for (;;) {
                    std::uint32_t got = per_call;
                    std::uint64_t size = 0;
                    void* records = nullptr;
                    r = qx_cp_enumerate(sink, nf.volume->volume, call, &got, &size, &records, nf.handle);
                    qx_memory_ptr<std::uint8_t> owned(static_cast<std::uint8_t*>(records));
                    if (qx_failed(r)) {
                        VPCORE_LOG_E("qx_cp_enumerate() failed! Result is %_r (%_z)", &r, &r);
                        return r;
                    }
                    if (got == 0)
                        break;
                    chunks.push_back({owned.get(), size, got, n});
                    merged.answers.push_back(std::move(owned));
                }
            }
            return qx_success();
        },
        [](qx_result r) { VPCORE_LOG_E("qx_memory_allocate failed! Result is %_r (%_z)", &r, &r); });
    if (qx_failed(gathered))
        return gathered;
    r = create_complete_readdir_buffer(chunks, rules, &merged.entries);
    if (qx_failed(r)) {
        VPCORE_LOG_E("create_complete_readdir_buffer() failed! Result is %_r (%_z)", &r, &r);
        return r;
    }
    file->listing_cache = std::move(merged);
    return qx_success();
}

qx_result create_readdir_buffer(std::span<const vpcore_listing_entry> listing, std::uint32_t position,
                                std::uint32_t* count, std::uint64_t* size, void** buffer)
{
    const std::uint32_t wanted = *count;
    *count = 0;
    *size = 0;
    *buffer = nullptr;
    if (position > listing.size())
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const auto taken = listing.subspan(position, std::min<std::size_t>(wanted, listing.size() - position));
    if (taken.empty())
        return qx_success();
    std::uint64_t bytes = 0;
    for (const auto& e : taken)
        bytes += e.record_size;
    void* out = nullptr;
    qx_result r = qx_memory_allocate_kept(&out, bytes);
    if (qx_failed(r)) {
        VPCORE_LOG_E("qx_memory_allocate failed! Result is %_r (%_z)", &r, &r);
        return r;
    }
    auto* at = static_cast<std::uint8_t*>(out);
    for (const auto& e : taken) {
        std::memcpy(at, e.record, e.record_size);
        at += e.record_size;
    }
    *buffer = out;
    *size = bytes;
    *count = std::uint32_t(taken.size());
    return qx_success();
}

bool vpcore_reserved_at_root(std::string_view name)
{
    return talvek::pool_rules::reserved_at_root(name);
}

bool vpcore_member_identity_name(std::string_view name)
{
    return compare_names(name, ".VolumeGUID.vpg", true) == 0;
}

bool vpcore_pool_own_name(std::string_view name)
{
    return compare_names(name, VPCORE_RENAME_PROBE_NAME, true) == 0 ||
           compare_names(name, VPCORE_RENAME_RECORD_NAME, true) == 0;
}
