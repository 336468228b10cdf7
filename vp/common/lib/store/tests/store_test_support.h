// What the store's tests share: a store started in a private root, pools
// put together through the store's own helpers, and real tmpfs mounts.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "qx/qx_memory.h"
#include "temp_root.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_store.h"
#include "vplib/vp_store_internal.h"

namespace storetest {

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline QXGUID guid_of(std::uint8_t seed)
{
    QXGUID g;
    for (int i = 0; i < 16; ++i)
        g.bytes[i] = static_cast<std::uint8_t>(seed + i);
    return g;
}

// A tmpfs of `size` mounted on a fresh folder; unmounted and removed at the end.
class TmpfsMount {
  public:
    TmpfsMount(const std::string& where, const std::string& options = "size=1m") : path_(where)
    {
        std::filesystem::create_directories(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("mount tmpfs failed");
    }
    ~TmpfsMount() { ::umount2(path_.c_str(), MNT_DETACH); }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A started store in a private root.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qx_char* folder = VP::GetVPDefDir();
        ASSERT_NE(folder, nullptr);
        folder_ = folder;
        qx_memory_deallocate(folder);
        ASSERT_TRUE(qx_succeeded(vpd_InitVPDef(folder_.c_str())));
    }
    void TearDown() override { vpd_UninitVPDef(); }

    // A pool in memory and, with `file`, on disk (basic file + its element).
    VP_POOL_HANDLE add_pool(std::uint8_t seed, const char* name = nullptr, bool file = true)
    {
        vpstore::StoreLock lock;
        auto pool = vpstore::AllocatePoolDef();
        pool->guid = guid_of(seed);
        if (name != nullptr)
            pool->name = name;
        vpstore::PoolDef* p = vpstore::LinkPool(std::move(pool));
        if (file) {
            EXPECT_TRUE(qx_succeeded(vpstore::CreateBasicVPDFile(path_of(p))));
            EXPECT_TRUE(qx_succeeded(vpd_WriteVPD(vpstore::HandleOf(p))));
        }
        return vpstore::HandleOf(p);
    }

    VP_MEMBER_HANDLE add_member(VP_POOL_HANDLE pool, std::uint8_t seed, std::uint32_t type = 1)
    {
        vpstore::StoreLock lock;
        auto member = vpstore::AllocateMemberDef();
        member->guid = guid_of(seed);
        member->type = type;
        vpstore::AddMemberToPoolMembersList(member->guid);
        return vpstore::HandleOf(vpstore::AppendMember(pool_of(pool), std::move(member)));
    }

    static vpstore::PoolDef* pool_of(VP_POOL_HANDLE h) { return vpstore::PoolHandleIsValid(h, false); }
    static vpstore::MemberDef* member_of(VP_MEMBER_HANDLE h)
    {
        return vpstore::MemberHandleIsValid(h, false);
    }

    static std::string path_of(const vpstore::PoolDef* pool)
    {
        std::string path;
        EXPECT_TRUE(qx_succeeded(vpstore::GetVPDFilePath(pool, &path)));
        return path;
    }
    static std::string path_of(VP_POOL_HANDLE h) { return path_of(pool_of(h)); }

    talvek::testing::TempRoot root_{{"var/lib"}};
    std::string folder_;
};

} // namespace storetest
