// Helpers the pool-core tests share: the GUID the pool sees for a test
// member, a GUID of distinct bytes from a seed, and a test path ("a/b") in
// the sink's separator form.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "qx/qx_guid.h"
#include "vpcore_testing/memory_member_sink.h"
#include "vpcore_testing/pool_volume_calls.h"

namespace talvek::vpcore::test {

inline QXGUID guid_of(const talvek::vpcore::testing::MemberId& id)
{
    QXGUID g;
    std::memcpy(g.bytes, id.data(), sizeof g.bytes);
    return g;
}

// Every byte `byte`.
inline QXGUID filled_guid(std::uint8_t byte)
{
    QXGUID g;
    std::memset(g.bytes, byte, sizeof g.bytes);
    return g;
}

// Bytes seed, seed + 1, ... (wrapping).
inline QXGUID seeded_guid(std::uint8_t seed)
{
    QXGUID g;
    for (std::size_t i = 0; i < sizeof g.bytes; ++i)
        g.bytes[i] = static_cast<std::uint8_t>(seed + i);
    return g;
}

// "a/b" -> a 0x01 b (the separator byte); "" stays empty (the root).
using talvek::vpcore::testing::cp;

} // namespace talvek::vpcore::test
