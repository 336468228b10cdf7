// A private TALVEK_ROOT for one test: a fresh folder from mkdtemp, set in the
// environment for the object's life, then removed and the old value restored.
// Every well-known path then lands inside it, so tests run in parallel.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvek::testing {

class TempRoot {
  public:
    // `folders` are made inside the root (for example "var/log").
    explicit TempRoot(std::initializer_list<std::string_view> folders = {})
    {
        if (const char* old = getenv("TALVEK_ROOT"))
            saved_ = old;
        std::string pattern = (std::filesystem::temp_directory_path() / "talvek-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        setenv("TALVEK_ROOT", path_.c_str(), 1);
        for (std::string_view folder : folders)
            std::filesystem::create_directories(join(folder));
    }
    ~TempRoot()
    {
        if (saved_)
            setenv("TALVEK_ROOT", saved_->c_str(), 1);
        else
            unsetenv("TALVEK_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    // `relative` inside the root ("etc/talvek/x.conf" or "/etc/talvek/x.conf").
    std::string join(std::string_view relative) const
    {
        std::string result = path_;
        if (relative.empty() || relative.front() != '/')
            result += '/';
        result += relative;
        return result;
    }

  private:
    std::string path_;
    std::optional<std::string> saved_;
};

} // namespace talvek::testing
