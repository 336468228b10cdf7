// Any bytes as a definition file. What the reader loads, the writer's parser
// takes too, a rewrite of it saves, a change of that and a rewrite save, and
// what they save loads again: a loaded pool never becomes one nobody can
// change or load. (A change alone of a hand-edited file that lacks the
// changed value is refused as a bad definition, changing nothing; the store
// rewrites a pool's file from memory before the changes it makes itself.)
// The clients' identity reader finds the loaded pool's GUID and name.
#include <cstdint>
#include <cstdio>

#include "store_fuzz_support.h"
#include "vplib/vp_definition_identity.h"

using talvek::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& folder = storefuzz::started_store();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    QXGUID scanned_guid{};
    std::string scanned_name;
    const bool scanned = VP::ReadPoolIdentity(bytes, &scanned_guid, &scanned_name);
    const std::string input = folder + "/input.vpd";
    storefuzz::write_bytes(input, bytes);
    vpd_Clear();
    VP_POOL_HANDLE same_name = nullptr, same_guid = nullptr;
    qx_char* raw = nullptr;
    if (qx_failed(vpd_TestVPDForConflicts(input.c_str(), &same_name, &same_guid, &raw)) || raw == nullptr) {
        std::remove(input.c_str());
        return 0;
    }
    const std::string own = raw;
    qx_memory_deallocate(raw);
    std::remove(input.c_str());
    // Where the loader would have found it.
    storefuzz::write_bytes(own, bytes);
    VP_POOL_HANDLE pool = nullptr;
    if (qx_failed(vpd_ReadVPD(own.c_str(), &pool)) || pool == nullptr) {
        std::remove(own.c_str());
        return 0;
    }
    QXGUID guid{};
    qx_char* name = nullptr;
    fuzz_check(qx_succeeded(vpd_GetPoolGUID(pool, &guid)) && qx_succeeded(vpd_GetPoolName(pool, &name)));
    fuzz_check(scanned && qx_guid_equal(&guid, &scanned_guid) && scanned_name == name);
    qx_memory_deallocate(name);
    xmlDocPtr doc = nullptr;
    fuzz_check(qx_succeeded(vpstore::ParseVPDBytes(bytes, &doc)));
    xmlFreeDoc(doc);
    fuzz_check(qx_succeeded(vpd_WriteVPD(pool)));
    fuzz_check(qx_succeeded(vpd_SetPoolRebuildSpotlightDatabase(pool, 1)));
    fuzz_check(qx_succeeded(vpd_SetPoolAutomountPreferenceForCurrentMachine(pool, 0)));
    fuzz_check(qx_succeeded(vpd_WriteVPD(pool)));
    vpd_Clear();
    fuzz_check(qx_succeeded(vpd_ReadVPD(own.c_str(), &pool)));
    std::int32_t rebuild = 0;
    fuzz_check(qx_succeeded(vpd_GetPoolRebuildSpotlightDatabse(pool, &rebuild)) && rebuild == 1);
    vpd_Clear();
    std::remove(own.c_str());
    return 0;
}
