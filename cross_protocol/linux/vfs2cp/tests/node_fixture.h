// A mounted pool's node layer without a kernel: a pool of two in-memory
// members behind the pool sink, and the mount record over it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "vfs2cp/qx_vfs2cp_close_queue.h"
#include "vfs2cp_testing/pool_mount.h"

namespace talvek::vfs2cp::test {

using talvek::vfs2cp::testbed::member_id;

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

class NodeLayer : public ::testing::Test, protected talvek::vfs2cp::testbed::PoolMount {
  protected:
    void SetUp() override { ASSERT_FALSE(qx_failed(start())); }

    void TearDown() override
    {
        EXPECT_FALSE(qx_failed(stop()));
        EXPECT_EQ(members.open_handles(), 0u) << "member handles leaked";
    }

    // A pool-sink handle on `path` (cp form made here), found lookup-only.
    qx_cp_handle open(const std::string& path)
    {
        const qx_cp_handle h = PoolMount::open(cp(path));
        EXPECT_FALSE(qx_cp_handle_is_null(h)) << path;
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
};

} // namespace talvek::vfs2cp::test
