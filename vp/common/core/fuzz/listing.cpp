// A merged folder listing from members' enumerate answers of any bytes (and
// any claimed record counts): malformed answers are refused, and a merged
// listing holds each name once per object type, every record whole.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cp/qx_cp_records.h"
#include "fuzz_runtime.h"
#include "qx/qx_string.h"
#include "vpcore_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talvek::testing::fuzz_runtime();
    if (size < 2)
        return 0;
    vpcore_listing_rules rules;
    rules.ambiguity_resolution = (data[0] & 1) != 0 ? 2 : 1;
    rules.root = (data[0] & 2) != 0;
    rules.fold_case = (data[0] & 4) != 0;
    const std::size_t members = 1 + (data[0] >> 3) % 3;
    const std::uint32_t claimed = data[1];
    data += 2;
    size -= 2;

    // Each member's answer is an exact copy of its share of the bytes.
    std::vector<std::vector<std::uint8_t>> answers;
    std::vector<vpcore_listing_chunk> chunks;
    const std::size_t share = size / members;
    for (std::size_t m = 0; m < members; ++m) {
        const std::size_t end = m + 1 == members ? size : (m + 1) * share;
        answers.emplace_back(data + m * share, data + end);
    }
    for (std::size_t m = 0; m < members; ++m) {
        // The honest count of whole records, or the claimed one for the first member.
        std::uint32_t count = 0;
        std::uint64_t offset = 0;
        qx_cp_attr_info info{};
        for (;;) {
            const qx_result r = qx_cp_attr_next(answers[m].data(), answers[m].size(), &offset, &info);
            if (qx_failed(r) || qx_is_code(r, QX_CODE_NO_MORE_ENTRIES) || count == 10000)
                break;
            ++count;
        }
        if (m == 0 && claimed != 0)
            count = claimed;
        chunks.push_back({answers[m].data(), answers[m].size(), count, static_cast<std::uint32_t>(m)});
    }

    vpcore_listing_entries listing;
    if (qx_failed(create_complete_readdir_buffer(chunks, rules, &listing)))
        return 0;
    std::set<std::pair<std::string, std::uint32_t>> seen;
    for (const auto& e : listing) {
        // Each entry views one whole record of an answer, with its name.
        qx_cp_attr_info info{};
        std::uint64_t offset = 0;
        talvek::testing::fuzz_check(qx_succeeded(qx_cp_attr_next(e.record, e.record_size, &offset, &info)) &&
                                    info.name != nullptr && offset == e.record_size &&
                                    std::string_view(info.name) == e.name_view());
        std::string name(info.name);
        if (rules.fold_case)
            for (char& c : name)
                c = qx_ascii_lower(c);
        talvek::testing::fuzz_check(seen.emplace(name, info.object_type).second);
    }
    // Every entry is handed out whole, in order.
    std::uint32_t count = std::uint32_t(listing.size());
    std::uint64_t handed = 0;
    void* buffer = nullptr;
    talvek::testing::fuzz_check(qx_succeeded(create_readdir_buffer(listing, 0, &count, &handed, &buffer)) &&
                                count == listing.size());
    std::uint64_t offset = 0;
    for (const auto& e : listing) {
        qx_cp_attr_info info{};
        talvek::testing::fuzz_check(qx_succeeded(qx_cp_attr_next(buffer, handed, &offset, &info)) &&
                                    info.name != nullptr && std::string_view(info.name) == e.name_view());
    }
    talvek::testing::fuzz_check(offset == handed);
    qx_memory_deallocate(buffer);
    return 0;
}
