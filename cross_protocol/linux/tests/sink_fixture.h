// A member sink over real mounts, driven through its C table.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "cp/qx_cp2vfs.h"
#include "cp/qx_cp_context.h"
#include "cp/qx_cp_records.h"
#include "member_mounts.h"
#include "qx/qx_memory.h"

namespace cp2vfs_test {

using Guid = std::array<std::uint8_t, 16>;

inline Guid guid(std::uint8_t n)
{
    Guid g{};
    g[0] = n;
    g[15] = 0x5A;
    return g;
}

class SinkTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(qx_succeeded(qx_cp_context_init()));
        ASSERT_TRUE(qx_succeeded(qx_cp2vfs_create_sink(&sink)));
    }
    void TearDown() override
    {
        for (auto* ctx : contexts)
            qx_cp_context_destroy(ctx);
        for (auto& [volume, id] : connected) {
            qx_cp_volume_disconnect(sink, volume, nullptr);
            qx_cp2vfs_remove_volume(sink, id.data());
        }
        qx_cp2vfs_destroy_sink(sink);
        qx_cp_context_uninit();
        mounts.clear();
    }

    // Adds the member and connects it; flags and type from its properties.
    qx_cp_volume_handle connect(const Mount& m, std::uint8_t n, std::uint32_t* flags = nullptr,
                                std::string* type = nullptr)
    {
        const Guid id = guid(n);
        EXPECT_TRUE(qx_succeeded(qx_cp2vfs_add_volume(sink, id.data(), m.path().c_str())));
        return connect_only(id, flags, type);
    }
    qx_cp_volume_handle connect_only(const Guid& id, std::uint32_t* flags = nullptr,
                                     std::string* type = nullptr)
    {
        const Guid machine = guid(99);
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
        connected.emplace_back(v, id);
        return v;
    }
    qx_cp_context context()
    {
        qx_cp_context ctx = nullptr;
        EXPECT_TRUE(qx_succeeded(qx_cp_context_create(&ctx)));
        contexts.push_back(ctx);
        return ctx;
    }
    Mount& tmpfs()
    {
        mounts.push_back(Mount::tmpfs());
        return *mounts.back();
    }

    qx_cp_sink* sink = nullptr;
    std::vector<std::unique_ptr<Mount>> mounts;
    std::vector<std::pair<qx_cp_volume_handle, Guid>> connected;
    std::vector<qx_cp_context> contexts;
};

} // namespace cp2vfs_test
