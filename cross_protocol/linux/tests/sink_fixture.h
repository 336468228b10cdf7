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

namespace cp2vfs_test {

inline const qx_cp_handle kNull = qx_g_handle_invalid_value;

// Object calls through the table, for tests that work on one member.
class MemberTest : public SinkTest {
  protected:
    void SetUp() override
    {
        SinkTest::SetUp();
        member = &tmpfs();
        volume = connect(*member, 1);
    }
    qx_result open(const char* name, qx_cp_handle* h, qx_cp_handle parent = kNull,
                   std::uint32_t flags = QX_CP_OPEN_READ_WRITE, qx_cp_context ctx = nullptr)
    {
        *h = kNull;
        return qx_cp_open(sink, volume, ctx, name, flags, h, parent);
    }
    qx_cp_handle must_open(const char* name, qx_cp_handle parent = kNull,
                           std::uint32_t flags = QX_CP_OPEN_READ_WRITE, qx_cp_context ctx = nullptr)
    {
        qx_cp_handle h;
        const qx_result r = open(name, &h, parent, flags, ctx);
        EXPECT_TRUE(qx_succeeded(r)) << (name ? name : "(root)") << " " << std::hex << r;
        return h;
    }
    void close(qx_cp_handle h) { EXPECT_TRUE(qx_succeeded(qx_cp_close(sink, volume, nullptr, h))); }
    qx_result attr(qx_cp_handle h, qx_cp_attr_info* info, std::string* name = nullptr,
                   qx_cp_context ctx = nullptr)
    {
        qx_cp_attr* rec = nullptr;
        const qx_result r = qx_cp_get_attr(sink, volume, ctx, &rec, h);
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
    std::string read_all(qx_cp_handle h, std::uint64_t most = 1 << 16)
    {
        qx_cp_buffer b{QX_CP_MEMTYPE_KERNEL, 0, 0, most};
        std::uint64_t n = 0;
        EXPECT_TRUE(qx_succeeded(qx_cp_read(sink, volume, nullptr, 0, &b, &n, h)));
        std::string out(reinterpret_cast<const char*>(b.address), n);
        qx_memory_deallocate(reinterpret_cast<void*>(b.address));
        return out;
    }
    qx_result write(qx_cp_handle h, std::uint64_t offset, const std::string& data)
    {
        qx_cp_buffer b{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(data.data()), data.size()};
        return qx_cp_write(sink, volume, nullptr, offset, &b, h);
    }

    Mount* member = nullptr;
    qx_cp_volume_handle volume = nullptr;
};

} // namespace cp2vfs_test
