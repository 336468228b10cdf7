// Test support of the service suites: programs run without a shell, and
// tmpfs and loop-device mounts that go away with the object.
#pragma once

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace talvek::service::test {

using talvek::testing::eventually;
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
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Mount {
  public:
    // A tmpfs at `where`.
    explicit Mount(const std::string& where, const std::string& options = "size=1m") : path_(where)
    {
        std::filesystem::create_directories(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("mount tmpfs failed");
    }
    // An ext4 image of 8 MiB with `label`, loop-mounted at `where`.
    Mount(const std::string& where, const std::string& image, const std::string& label, bool read_only)
        : path_(where)
    {
        std::filesystem::create_directories(path_);
        {
            std::ofstream out(image, std::ios::binary);
            out.seekp(8 * 1024 * 1024 - 1);
            out.put('\0');
        }
        if (run_command({"mkfs.ext4", "-q", "-F", "-L", label, image}) != 0 ||
            run_command({"mount", "-o", read_only ? "loop,ro" : "loop", image, path_}) != 0)
            throw std::runtime_error("loop mount failed");
    }
    ~Mount() { ::umount2(path_.c_str(), MNT_DETACH); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

} // namespace talvek::service::test

#include "qx/qx_memory.h"
#include "temp_root.h"
#include "vplib/vp_network_paths.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_store.h"
#include "vplib/vp_volume_environment.h"

namespace talvek::service::test {

inline QXGUID guid_of(std::uint8_t seed)
{
    QXGUID g{};
    for (std::uint8_t i = 0; i < 16; ++i)
        g.bytes[i] = static_cast<std::uint8_t>(seed + i);
    return g;
}

// A started pool definition store in a private root.
class StoreFixture {
  public:
    StoreFixture()
    {
        qx_char* folder = VP::GetVPDefDir();
        if (folder == nullptr || qx_failed(vpd_InitVPDef(folder)))
            throw std::runtime_error("store did not start");
        qx_memory_deallocate(folder);
    }
    ~StoreFixture() { vpd_UninitVPDef(); }
    StoreFixture(const StoreFixture&) = delete;
    StoreFixture& operator=(const StoreFixture&) = delete;

    static VP_POOL_HANDLE pool()
    {
        VP_POOL_HANDLE p = nullptr;
        if (qx_failed(vpd_CreatePool(&p)))
            throw std::runtime_error("vpd_CreatePool failed");
        return p;
    }
    // An offline member known by its GUID, or a member on a mounted volume.
    static VP_MEMBER_HANDLE member(VP_POOL_HANDLE pool, std::uint8_t seed)
    {
        const QXGUID g = guid_of(seed);
        VP_MEMBER_HANDLE m = nullptr;
        if (qx_failed(vpd_AddVolumeToPool(pool, nullptr, &g, 1, &m)) || m == nullptr)
            throw std::runtime_error("vpd_AddVolumeToPool failed");
        return m;
    }
    static VP_MEMBER_HANDLE member(VP_POOL_HANDLE pool, const std::string& mount_path)
    {
        VP_MEMBER_HANDLE m = nullptr;
        if (qx_failed(vpd_AddVolumeToPool(pool, mount_path.c_str(), nullptr, 1, &m)) || m == nullptr)
            throw std::runtime_error("vpd_AddVolumeToPool failed");
        return m;
    }

  private:
    talvek::testing::TempRoot root_{"var/lib/talvek", "etc/talvek"};
};

// The store sees the volume at `share` as a network share, every other one
// as local; URL text names a share as always.
class SharesEverywhere : public vpstore::VolumeEnvironment {
  public:
    std::string share;
    qx_result PathIsANetworkVolume(const qx_char* path) override
    {
        const bool url = qx_is_code(vplib_CheckIfUrl(path), QX_CODE_YES);
        return qx_success(share == path || url ? QX_CODE_YES : QX_CODE_NO);
    }
    qx_result FirstIPv4(std::uint32_t* address) override
    {
        *address = 0x7f000001;
        return qx_success();
    }
};

} // namespace talvek::service::test
