// Reading a member's folders for the index: every folder opened beneath the
// member's root without following a link or entering another file system,
// one descriptor at a time; entries by fstatat without following links.
// Defined in member_tree.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace VP_OPT {

// A member's root folder, held open while the index is built.
class MemberRoot {
  public:
    MemberRoot() = default;
    ~MemberRoot();
    MemberRoot(MemberRoot&& other) noexcept;
    MemberRoot& operator=(MemberRoot&& other) noexcept;
    MemberRoot(const MemberRoot&) = delete;
    MemberRoot& operator=(const MemberRoot&) = delete;

    // Opens the mount point; false (errno set) when it is not a folder.
    bool Open(const std::string& mount_point);
    bool IsOpen() const { return m_fd >= 0; }

    // Opens `relative` ("" for the root itself) as a folder beneath the root:
    // a descriptor, or -1 with errno (ELOOP for a link in a component, EXDEV
    // for another file system).
    int OpenFolder(std::string_view relative) const;

    struct Entry {
        std::string_view name;
        bool is_folder = false;
        std::uint64_t size = 0; // a link's own size
        std::int64_t mod_time = 0;
    };
    // Lists `relative`; false when it cannot be opened (nothing listed). A
    // folder on another file system (a mount point) is not an entry.
    bool List(std::string_view relative, const std::function<void(const Entry&)>& on_entry) const;

  private:
    int m_fd = -1;
    dev_t m_dev = 0;
};

} // namespace VP_OPT
