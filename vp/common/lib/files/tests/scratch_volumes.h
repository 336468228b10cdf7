// Real scratch volumes for the file-helper tests: tmpfs mounts (and bind
// mounts of them) under one private temporary folder, all unmounted and
// removed when the object goes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_root.h"

namespace vpfiles_test {

class ScratchVolumes {
  public:
    // The root is opened to everyone so that a plain-user child can reach the volumes.
    ScratchVolumes() : root_({"var/lib/talvek", "Volumes"}) { ::chmod(root_.path().c_str(), 0755); }
    ~ScratchVolumes()
    {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }
    ScratchVolumes(const ScratchVolumes&) = delete;
    ScratchVolumes& operator=(const ScratchVolumes&) = delete;

    // A fresh tmpfs at <root>/Volumes/<name>; `options` as mount(8) -o takes them.
    std::string Tmpfs(const std::string& name, const std::string& options = "size=64m")
    {
        std::string where = root_.join("Volumes/" + name);
        std::filesystem::create_directories(where);
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("mount tmpfs failed");
        mounts_.push_back(where);
        return where;
    }
    // A fresh ext4 file system of `megabytes` on a loop device at
    // <root>/Volumes/<name>; empty when loop devices or mkfs.ext4 are missing.
    std::string Ext4(const std::string& name, int megabytes)
    {
        const std::string where = root_.join("Volumes/" + name), image = root_.join(name + ".img");
        const std::string device_file = root_.join(name + ".dev");
        std::filesystem::create_directories(where);
        const std::string make =
            "truncate -s " + std::to_string(megabytes) + "M " + image + " && mkfs.ext4 -q -F " + image +
            " >/dev/null 2>&1 && losetup --find --show " + image + " >" + device_file + " 2>/dev/null";
        if (std::system(make.c_str()) != 0)
            return {};
        std::ifstream in(device_file);
        std::string device;
        std::getline(in, device);
        const bool mounted = ::mount(device.c_str(), where.c_str(), "ext4", 0, nullptr) == 0;
        // Detached now, the device goes once its file system is unmounted.
        std::system(("losetup -d " + device).c_str());
        if (!mounted)
            return {};
        mounts_.push_back(where);
        return where;
    }
    // `source` bound at `where` (made when missing), read-only when asked.
    void Bind(const std::string& source, const std::string& where, bool read_only)
    {
        std::filesystem::create_directories(where);
        if (::mount(source.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("bind mount failed");
        mounts_.push_back(where);
        if (read_only &&
            ::mount(nullptr, where.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            throw std::runtime_error("read-only remount failed");
    }
    const talvek::testing::TempRoot& Root() const { return root_; }

  private:
    talvek::testing::TempRoot root_;
    std::vector<std::string> mounts_;
};

// Two fresh tmpfs volumes for a test that copies or moves from one to the other.
class SourceAndDestinationTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        src_ = volumes_.Tmpfs("Src");
        dst_ = volumes_.Tmpfs("Dst");
    }
    ScratchVolumes volumes_;
    std::string src_, dst_;
};

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("write failed: " + path);
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, without "." and ".." (none when it cannot be read).
inline std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string GetXattr(const std::string& path, const char* name)
{
    char buffer[4096];
    ssize_t n = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
}

inline void SetXattr(const std::string& path, const char* name, const std::string& value)
{
    if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0)
        throw std::runtime_error("setxattr failed");
}

inline void SetFlags(const std::string& path, std::uint32_t flags)
{
    unsigned char le[4] = {static_cast<unsigned char>(flags), static_cast<unsigned char>(flags >> 8),
                           static_cast<unsigned char>(flags >> 16), static_cast<unsigned char>(flags >> 24)};
    SetXattr(path, "user.talvek.flags", std::string(reinterpret_cast<char*>(le), 4));
}

} // namespace vpfiles_test
