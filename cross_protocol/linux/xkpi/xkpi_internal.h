// Helpers shared by the descriptor layer's sources.
#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include "cp/qx_xkpi_fd.h"

namespace xkpi {

// Descriptors running short (descriptor_relief.cpp): the registered relief,
// waited for, after an EMFILE (true: try again); a new descriptor at the
// mark asks for it early.
bool relieve_exhausted();
void note_descriptor(int fd);

// Runs `make` (a call that answers a new descriptor, or -1 with errno set)
// and tries it once more when the process was out of descriptors and the
// relief may have freed some.
template <class Make> int make_descriptor(Make make)
{
    int fd = make();
    if (fd < 0 && errno == EMFILE && relieve_exhausted())
        fd = make();
    if (fd >= 0)
        note_descriptor(fd);
    return fd;
}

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
