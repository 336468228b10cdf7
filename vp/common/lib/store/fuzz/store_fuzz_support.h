// What the store's fuzz programs share: the runtime and a started store in a
// private root, once per program.
#pragma once

#include <fstream>
#include <string>

#include "fuzz_runtime.h"
#include "qx/qx_memory.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_store.h"
#include "vplib/vp_store_internal.h"

namespace storefuzz {

// The definitions folder of a store started at the first call.
inline const std::string& started_store()
{
    static const std::string folder = [] {
        talvek::testing::fuzz_runtime({"var/lib", "etc/talvek"});
        qx_char* raw = VP::GetVPDefDir();
        if (raw == nullptr || qx_failed(vpd_InitVPDef(raw)))
            std::abort();
        std::string f = raw;
        qx_memory_deallocate(raw);
        return f;
    }();
    return folder;
}

inline void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace storefuzz
