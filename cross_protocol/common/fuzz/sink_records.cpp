// Sink records from a member: attribute records, enumerate buffers, volume
// attributes and volume properties decoded from any bytes never read outside
// them, and what decodes encodes back to a record that decodes the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cp/qx_cp_records.h"
#include "fuzz_runtime.h"
#include "qx/qx_memory.h"

namespace {

bool same(const qx_cp_attr_info& a, const qx_cp_attr_info& b)
{
    const bool names =
        (a.name == nullptr) == (b.name == nullptr) && (a.name == nullptr || std::strcmp(a.name, b.name) == 0);
    return names && a.creation_time == b.creation_time && a.access_time == b.access_time &&
           a.change_time == b.change_time && a.modification_time == b.modification_time &&
           a.data_size == b.data_size && a.object_type == b.object_type;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talvek::testing::fuzz_runtime();
    // An exact copy, so ASan catches a read one byte past the end.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const void* in = bytes.data();

    std::uint64_t offset = 0;
    for (int i = 0; i < 1000 && offset < size; ++i) {
        qx_cp_attr_info info{};
        const qx_result r = qx_cp_attr_next(in, size, &offset, &info);
        if (qx_failed(r) || qx_is_code(r, QX_CODE_NO_MORE_ENTRIES))
            break;
        std::vector<std::uint8_t> again(qx_cp_attr_record_size(info.name));
        std::uint64_t written = 0;
        talvek::testing::fuzz_check(
            qx_succeeded(qx_cp_attr_encode(again.data(), again.size(), &info, &written)));
        qx_cp_attr_info back{};
        std::uint64_t record_size = 0;
        talvek::testing::fuzz_check(
            qx_succeeded(qx_cp_attr_decode(again.data(), written, &back, &record_size)));
        talvek::testing::fuzz_check(record_size == written && same(info, back));
    }

    std::uint64_t total = 0;
    std::uint64_t free_bytes = 0;
    const qx_char* name = nullptr;
    if (qx_succeeded(qx_cp_vol_attr_decode(in, size, &total, &free_bytes, &name)))
        talvek::testing::fuzz_check(name == nullptr || std::memchr(bytes.data(), 0, size) != nullptr);
    std::uint32_t flags = 0;
    (void)qx_cp_vol_properties_decode(in, size, &flags, &name);
    return 0;
}
