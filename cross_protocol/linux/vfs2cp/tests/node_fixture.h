// A mounted pool's node layer without a kernel: a pool of two in-memory
// members behind the pool sink, and the mount record over it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qx/qx_init.h"
#include "qx/qx_kthread.h"
#include "temp_root.h"
#include "vfs2cp/qx_vfs2cp_close_queue.h"
#include "vfs2cp/qx_vfs2cp_mount.h"
#include "vfs2cp/qx_vfs2cp_node.h"
#include "vpcore/vpcore_descriptor.h"
#include "vpcore/vpcore_registry.h"
#include "vpcore_testing/memory_member_sink.h"

namespace talvek::vfs2cp::test {

using talvek::vpcore::testing::member_id;
using talvek::vpcore::testing::MemoryMemberSink;

inline QXGUID guid_from(const std::array<std::uint8_t, 16>& bytes)
{
    QXGUID g;
    std::memcpy(g.bytes, bytes.data(), sizeof g.bytes);
    return g;
}

inline QXGUID pool_guid()
{
    QXGUID g;
    std::memset(g.bytes, 0xA5, sizeof g.bytes);
    return g;
}

// The cp form of a path: components joined by the separator byte 0x01.
inline std::string cp(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\x01');
    return path;
}

// Waits until `done` holds (the close queue works on its own thread).
template <class F> bool eventually(F done)
{
    for (int i = 0; i < 5000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class NodeLayer : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qx_kthread_use();
        ASSERT_TRUE(qx_succeeded(qx_init()));
        ASSERT_TRUE(qx_succeeded(qx_cp_context_init()));
        ASSERT_TRUE(qx_succeeded(qx_vfs2cp_idcache_init()));
        vpcore_pool_outline outline;
        outline.pool_guid = pool_guid();
        outline.name = "Pool";
        for (std::uint32_t i = 1; i <= 2; ++i) {
            ASSERT_FALSE(qx_failed(members.add_member(member_id(i))));
            vpcore_member_outline m;
            m.guid = guid_from(member_id(i));
            m.mount_path = "/mnt/m" + std::to_string(i);
            m.priority = i;
            outline.members.push_back(m);
        }
        std::vector<std::uint8_t> descriptor;
        ASSERT_FALSE(qx_failed(vpcore_descriptor_build(outline, &descriptor)));
        table = members.table();
        ASSERT_FALSE(qx_failed(qx_vpcore_create(nullptr, &table, nullptr, nullptr, nullptr, &sink)));
        ASSERT_FALSE(qx_failed(qx_vpcore_add_pool(sink, descriptor)));
        const QXGUID machine = guid_from(member_id(99));
        qx_cp_vol_properties* properties = nullptr;
        const QXGUID g = pool_guid();
        ASSERT_FALSE(
            qx_failed(qx_cp_volume_connect(sink, g.bytes, nullptr, machine.bytes, &volume, &properties)));
        qx_memory_deallocate(properties);
        ASSERT_FALSE(
            qx_failed(qx_vfs2cp_mount_data_create(sink, volume, qx_vfs2cp_mount_options{}, nullptr, &mount)));
    }

    void TearDown() override
    {
        if (mount != nullptr) {
            EXPECT_FALSE(qx_failed(qx_vfs2cp_mount_data_destroy(mount, false)));
        }
        if (sink != nullptr) {
            if (volume != nullptr) {
                EXPECT_FALSE(qx_failed(qx_cp_volume_disconnect(sink, volume, nullptr)));
            }
            const QXGUID g = pool_guid();
            EXPECT_TRUE(qx_is_code(qx_vpcore_remove_pool(sink, &g), QX_CODE_VOLUME_REMOVED));
            EXPECT_FALSE(qx_failed(qx_vpcore_destroy(sink)));
        }
        EXPECT_EQ(members.open_handles(), 0u) << "member handles leaked";
        EXPECT_FALSE(qx_failed(qx_vfs2cp_idcache_uninit()));
        qx_cp_context_uninit();
        qx_cleanup();
    }

    // A pool-sink handle on `path` (cp form made here), found lookup-only.
    qx_cp_handle open(const std::string& path)
    {
        qx_cp_handle h = qx_g_handle_invalid_value;
        EXPECT_FALSE(qx_failed(qx_cp_open(sink, volume, nullptr, cp(path).c_str(), QX_CP_OPEN_READ, &h,
                                          qx_g_handle_invalid_value)))
            << path;
        return h;
    }

    // Looks up `name` in the root as the lookup operation does.
    int lookup(const std::string& name, tnode** node, fuse_entry_param* entry = nullptr)
    {
        fuse_entry_param local{};
        return qx_vfs2cp_get_vnode(mount, mount->root, 0, QX_VFS2CP_STREAM_DATA, name.c_str(), false,
                                   open(name), qx_vfs2cp_caller{1000, 100}, entry != nullptr ? entry : &local,
                                   node);
    }

    std::size_t member_handles() const { return members.open_handles(); }

    talvek::testing::TempRoot root;
    MemoryMemberSink members;
    qx_cp_sink table{};
    qx_cp_sink* sink = nullptr;
    qx_cp_volume_handle volume = nullptr;
    qx_vfs2cp_mount_data* mount = nullptr;
};

} // namespace talvek::vfs2cp::test
