// Member volumes for tests: a private tmpfs, or a file system image on a
// loop device, mounted under a fresh temporary folder and unmounted (and
// removed) when the object goes.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"

namespace cp2vfs_test {

// True when the running kernel mounts `type`.
inline bool kernel_has(const std::string& type)
{
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.size() > type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
            (line[line.size() - type.size() - 1] == '\t'))
            return true;
    return false;
}

inline bool have_program(const std::string& name)
{
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

class Mount {
  public:
    // A tmpfs of its own.
    static std::unique_ptr<Mount> tmpfs(const std::string& options = "size=64m")
    {
        auto m = std::unique_ptr<Mount>(new Mount());
        if (::mount("talvek-test", m->path_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("mount tmpfs: " + std::to_string(errno));
        m->mounted_ = true;
        return m;
    }
    // An image of `megabytes` made by `mkfs` (program and arguments before the
    // image path), mounted through a loop device; null when the program is
    // not installed or the kernel lacks the type.
    static std::unique_ptr<Mount> image(const std::string& type, std::vector<std::string> mkfs, int megabytes)
    {
        if (!have_program(mkfs.front()) || !kernel_has(type))
            return nullptr;
        auto m = std::unique_ptr<Mount>(new Mount());
        m->image_ = m->holder_ + ".img";
        {
            std::ofstream out(m->image_);
        }
        std::filesystem::resize_file(m->image_, static_cast<std::uintmax_t>(megabytes) << 20);
        mkfs.push_back(m->image_);
        if (talvek::testing::run_command(mkfs) != 0)
            throw std::runtime_error("mkfs failed for " + type);
        if (talvek::testing::run_command({"mount", "-t", type, "-o", "loop", m->image_, m->path_}) != 0)
            throw std::runtime_error("loop mount failed for " + type);
        m->mounted_ = true;
        return m;
    }
    ~Mount()
    {
        if (mounted_ && ::umount2(path_.c_str(), 0) != 0)
            ::umount2(path_.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(holder_, ignored);
        if (!image_.empty())
            std::filesystem::remove(image_, ignored);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    const std::string& path() const { return path_; }
    std::string at(const std::string& relative) const { return path_ + "/" + relative; }
    // Remounts read-only or read-write; errno answers.
    int remount(bool read_only)
    {
        const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
        return ::mount(nullptr, path_.c_str(), nullptr, flags, nullptr) == 0 ? 0 : errno;
    }
    int umount() { return ::umount2(path_.c_str(), 0) == 0 ? (mounted_ = false, 0) : errno; }

  private:
    Mount()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "talvek-member-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        holder_ = pattern;
        path_ = holder_ + "/volume";
        std::filesystem::create_directory(path_);
    }
    std::string holder_;
    std::string path_;
    std::string image_;
    bool mounted_ = false;
};

inline void write_file(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline int open_files()
{
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

} // namespace cp2vfs_test
