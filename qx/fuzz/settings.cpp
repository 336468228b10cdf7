// A settings domain read from any file: every group and entry is listed and
// read back through each typed getter, which checks the stored text.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_runtime.h"
#include "qx/qx_guid.h"
#include "qx/qx_memory.h"
#include "qx/qx_settings.h"
#include "qx/qx_time.h"

namespace {

// Stores the input as a configuration file, opens it as a settings domain and walks down from
// group names to entry names, handing the visited entries to the typed getters. Getter results are
// dropped because arbitrary text may be refused by some types. A group that does not open is
// skipped. On the way out, names are released before the handle they came from is closed, first
// for the group and then for the domain.
void read_entry(qx_settings_group_handle group, const qx_char* name)
{
    qx_char* text = nullptr;
    if (qx_succeeded(qx_settings_get_string_alloc(group, name, &text)))
        qx_memory_deallocate(text);
    // Room for seven characters and a terminator, so a longer stored text meets a short buffer
    // here, unlike the allocating read above.
    qx_char small[8];
    (void)qx_settings_get_string(group, name, sizeof small, small);
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    std::int16_t i16 = 0;
    std::uint8_t u8 = 0;
    qx_bool flag = 0;
    QXGUID guid{};
    std::uint32_t address = 0;
    std::uint32_t prefix = 0;
    qx_time time{};
    (void)qx_settings_get_INT64(group, name, &i64);
    (void)qx_settings_get_UINT64(group, name, &u64);
    (void)qx_settings_get_INT16(group, name, &i16);
    (void)qx_settings_get_UINT8(group, name, &u8);
    (void)qx_settings_get_BOOL(group, name, &flag);
    (void)qx_settings_get_guid(group, name, &guid);
    (void)qx_settings_get_ip_address(group, name, &address);
    (void)qx_settings_get_ip_subnet(group, name, &address, &prefix);
    (void)qx_settings_get_relative_time(group, name, &time);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& runtime = talvek::testing::fuzz_runtime({"etc/talvek"});
    {
        // The stream is a temporary: it is destroyed at the end of this statement, which flushes
        // and closes the file before the domain is opened. Truncation keeps the tail of a longer
        // earlier input out of this one.
        std::ofstream(runtime.root().join("etc/talvek/fuzz.conf"), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), size);
    }
    qx_settings_domain_handle domain = nullptr;
    if (qx_failed(qx_settings_domain_open("fuzz", &domain)))
        return 0;
    qx_char** groups = nullptr;
    std::uint32_t group_count = 0;
    if (qx_succeeded(qx_settings_get_group_names(domain, &groups, &group_count))) {
        // With 4 groups of 8 entries, one input causes at most 32 calls of read_entry. The names
        // beyond these limits are still released, since the full counts go to the deallocation.
        for (std::uint32_t g = 0; g < group_count && g < 4; ++g) {
            qx_settings_group_handle group = nullptr;
            if (qx_failed(qx_settings_group_open(domain, groups[g], &group)))
                continue;
            qx_char** entries = nullptr;
            std::uint32_t entry_count = 0;
            if (qx_succeeded(qx_settings_get_entry_names(group, &entries, &entry_count))) {
                for (std::uint32_t e = 0; e < entry_count && e < 8; ++e)
                    read_entry(group, entries[e]);
                qx_settings_names_deallocate(entries, entry_count);
            }
            qx_settings_group_close(group);
        }
        qx_settings_names_deallocate(groups, group_count);
    }
    qx_settings_domain_close(domain);
    return 0;
}
