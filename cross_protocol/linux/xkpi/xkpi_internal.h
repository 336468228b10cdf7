// Helpers shared by the descriptor layer's sources.
#pragma once

#include <memory>
#include <string>

#include "cp/qx_xkpi_fd.h"

namespace xkpi {

// openat2 beneath `dirfd`, refusing every link on the way; errno answers.
int openat_beneath(int dirfd, const char* path, std::uint64_t flags, mode_t mode, int* out);
// statx of `name` in `dirfd` without following a last link.
int stat_of(int dirfd, const char* name, int flags, struct statx* st);
void set_identity(qx_xkpi_fd* fd, const struct statx& st);
bool same_object(const qx_xkpi_fd* fd, const struct statx& st);
// "a/b/c" -> "a/b" and "c"; EINVAL for an empty path or a last name of "." or "..".
int split_path(const char* path, std::string* folder, std::string* name);
// The folder part opened beneath `base` (base itself when empty).
int folder_beneath(const std::shared_ptr<qx_xkpi_file>& base, const std::string& folder,
                   std::shared_ptr<qx_xkpi_file>* out);
std::string proc_path(int object);

// The parent and name of a descriptor as they are now (null parent: removed).
struct Place {
    std::shared_ptr<qx_xkpi_file> parent;
    std::string name;
};
Place place_of(qx_xkpi_fd* fd);

} // namespace xkpi
