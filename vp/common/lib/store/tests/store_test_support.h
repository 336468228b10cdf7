// What the store's tests share: a store started in a private root, pools
// put together through the store's own helpers, and real tmpfs mounts.
#pragma once

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "temp_root.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_store.h"
#include "vplib/vp_store_internal.h"
#include "vplib/vp_volume_environment.h"

namespace storetest {

using talvek::testing::run_command;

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

// Identity file bytes as the format lays them out.
inline std::string identity_bytes(const QXGUID& volume, const QXGUID* pool = nullptr,
                                  const char* name = nullptr, const std::uint32_t* address = nullptr)
{
    std::string b(reinterpret_cast<const char*>(volume.bytes), 16);
    if (pool != nullptr)
        b.append(reinterpret_cast<const char*>(pool->bytes), 16);
    if (name != nullptr) {
        std::uint8_t n[4];
        qx_put_le32(n, static_cast<std::uint32_t>(std::strlen(name) + 1));
        b.append(reinterpret_cast<const char*>(n), 4);
        b.append(name, std::strlen(name) + 1);
    }
    if (address != nullptr) {
        std::uint8_t a[4];
        qx_put_le32(a, *address);
        b.append(reinterpret_cast<const char*>(a), 4);
    }
    return b;
}

// The environment the store sees in tests: which paths are network volumes
// and this machine's address.
class FakeEnvironment : public vpstore::VolumeEnvironment {
  public:
    FakeEnvironment() { vpstore::SetVolumeEnvironment(this); }
    ~FakeEnvironment() override { vpstore::SetVolumeEnvironment(nullptr); }
    qx_result PathIsANetworkVolume(const qx_char* path) override
    {
        return qx_success(network.count(path) ? QX_CODE_YES : QX_CODE_NO);
    }
    qx_result FirstIPv4(std::uint32_t* a) override
    {
        *a = address;
        return qx_success();
    }
    std::set<std::string> network;
    std::uint32_t address = 0x0A000002;
};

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
        // Settings the reader loads: the store saves no file it would refuse.
        pool->name = name != nullptr ? std::string(name) : "pool " + std::to_string(seed);
        pool->strategy = VP_POOL_STRATEGY_HARMONIZE;
        pool->ambiguity_resolution = 2;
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

// A started store whose errors and warnings go to <root>/var/log/store.log.
class LoggedStoreTest : public StoreTest {
  protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        std::filesystem::create_directories(root_.join("var/log"));
        ASSERT_FALSE(qx_failed(qx_log_init()));
        qx_log_set_destination("file:///var/log/store.log");
        qx_log_set_level(QX_LOG_CAT_VPLIB, QX_LOG_ERROR | QX_LOG_WARNING);
    }
    void TearDown() override
    {
        qx_log_uninit();
        StoreTest::TearDown();
    }
    // The whole log so far.
    std::string log_text() { return read_file(root_.join("var/log/store.log")); }
};

} // namespace storetest
