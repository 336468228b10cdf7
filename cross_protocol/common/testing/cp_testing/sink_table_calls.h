// Calls on a sink through its C table as the tests of sinks make them: a
// volume connected with its properties decoded, an object's attributes, its
// content read whole and written. Used by the suites of the real member
// sink and of the in-memory one, which must answer alike.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ios>
#include <string>

#include "cp/qx_cp_records.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_memory.h"

namespace talvek::cp::test {

using VolumeId = std::array<std::uint8_t, 16>;

// Connects volume `id` for `machine`; the flags and type name of its
// properties go to `flags` and `type` when given. Null (and a failed
// expectation) when the sink refuses.
inline qx_cp_volume_handle connect_volume(const qx_cp_sink* sink, const VolumeId& id, const VolumeId& machine,
                                          std::uint32_t* flags = nullptr, std::string* type = nullptr)
{
    qx_cp_volume_handle v = nullptr;
    qx_cp_vol_properties* props = nullptr;
    const qx_result r = qx_cp_volume_connect(sink, id.data(), nullptr, machine.data(), &v, &props);
    EXPECT_TRUE(qx_succeeded(r)) << std::hex << r;
    if (qx_failed(r))
        return nullptr;
    std::uint32_t f = 0;
    const qx_char* name = nullptr;
    EXPECT_TRUE(qx_succeeded(qx_cp_vol_properties_decode(props, props->record_size, &f, &name)));
    if (flags)
        *flags = f;
    if (type)
        *type = name;
    qx_memory_deallocate(props);
    return v;
}

// The object's attributes (their name left out; it goes to `name` when
// given). The sink's failure as it answered.
inline qx_result get_attributes(const qx_cp_sink* sink, qx_cp_volume_handle v, qx_cp_context ctx,
                                qx_cp_handle h, qx_cp_attr_info* info, std::string* name = nullptr)
{
    qx_cp_attr* rec = nullptr;
    const qx_result r = qx_cp_get_attr(sink, v, ctx, &rec, h);
    if (qx_failed(r))
        return r;
    std::uint64_t size = 0;
    EXPECT_TRUE(qx_succeeded(qx_cp_attr_decode(rec, QX_CP_ATTR_GET_ALLOCATION, info, &size)));
    if (name)
        *name = info->name ? info->name : "";
    info->name = nullptr;
    qx_memory_deallocate(rec);
    return r;
}

// Up to `most` bytes from the start, read into memory the sink allocates
// (a failed expectation when the read fails).
inline std::string read_content(const qx_cp_sink* sink, qx_cp_volume_handle v, qx_cp_handle h,
                                std::uint64_t most = 1 << 16)
{
    qx_cp_buffer b{QX_CP_MEMTYPE_KERNEL, 0, 0, most};
    std::uint64_t n = 0;
    EXPECT_TRUE(qx_succeeded(qx_cp_read(sink, v, nullptr, 0, &b, &n, h)));
    std::string out(reinterpret_cast<const char*>(b.address), n);
    qx_memory_deallocate(reinterpret_cast<void*>(b.address));
    return out;
}

inline qx_result write_content(const qx_cp_sink* sink, qx_cp_volume_handle v, qx_cp_handle h,
                               std::uint64_t offset, const std::string& data)
{
    qx_cp_buffer b{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(data.data()), data.size()};
    return qx_cp_write(sink, v, nullptr, offset, &b, h);
}

} // namespace talvek::cp::test
