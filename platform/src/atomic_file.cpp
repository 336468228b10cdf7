/*
 * Replaces a file so that readers see either its old or its new content. AtomicFile writes to a
 * temporary file in the target's own folder, and commit syncs it before renaming it over the
 * target. The calls go open, write_all, commit; an object dropped before commit removes its
 * temporary file in the destructor. fd_ and temp_path_ hold the unfinished file, and replaced_
 * tells whether the rename took place.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace talvek {

namespace {

std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kTemporaryMark = ".tmp-";

// The decimal number `text` spells exactly as printf writes it (no sign, no
// leading zero), or nothing.
template <typename Number> std::optional<Number> exact_decimal(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        (text.size() > 1 && text.front() == '0') || text.front() == '-')
        return std::nullopt;
    return value;
}

} // namespace

// Takes apart a name that open builds: .settings.tmp-812-3 has its mark at 9, giving settings and
// pid 812. The counter must parse but is not returned.
std::optional<TemporaryName> parse_temporary_name(std::string_view name)
{
    if (name.size() < 2 || name.front() != '.')
        return std::nullopt;
    // The last mark counts, since the target's own name may contain one too, while the numbers
    // after it cannot.
    const std::size_t mark = name.rfind(kTemporaryMark);
    if (mark == std::string_view::npos || mark < 2)
        return std::nullopt;
    const std::string_view numbers = name.substr(mark + kTemporaryMark.size());
    const std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::optional<int> pid = exact_decimal<int>(numbers.substr(0, dash));
    const std::optional<unsigned> counter = exact_decimal<unsigned>(numbers.substr(dash + 1));
    if (!pid || *pid <= 0 || !counter)
        return std::nullopt;
    return TemporaryName{name.substr(1, mark - 1), static_cast<pid_t>(*pid)};
}

AtomicFile::~AtomicFile()
{
    discard();
}

int AtomicFile::open(std::string_view target)
{
    discard();
    replaced_ = false;
    target_ = std::string(target);
    static std::atomic<unsigned> counter{0};
    const std::string stem = folder_of(target_) + "/." + base_of(target_) + std::string(kTemporaryMark);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "%d-%u", static_cast<int>(::getpid()), counter.fetch_add(1));
        std::string candidate = stem + suffix;
        // O_EXCL makes creation fail on a name already present, a symbolic link included, so a
        // leftover is not overwritten; the next counter value is tried instead.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        fd_ = fd;
        temp_path_ = std::move(candidate);
        struct stat st;
        // The owner is set before the mode because a change of owner can clear the set-user-ID and
        // set-group-ID bits.
        if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Best effort: a file rewritten by its owner keeps who may read it.
            (void)::fchown(fd_, st.st_uid, st.st_gid);
            (void)::fchmod(fd_, st.st_mode & 07777);
        }
        return 0;
    }
    return EEXIST;
}

int AtomicFile::write_all(std::string_view data)
{
    if (fd_ < 0)
        return EBADF;
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write may take only part of the data; the rest goes round again.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int AtomicFile::commit()
{
    replaced_ = false;
    if (fd_ < 0)
        return EBADF;
    int error = 0;
    // Data is synced before the rename, otherwise a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd_) != 0)
        error = errno;
    if (::close(fd_) != 0 && error == 0)
        error = errno;
    // The reset holds even after a failed close, and keeps discard from closing a number that may
    // belong to another file by now.
    fd_ = -1;
    if (error == 0 && ::rename(temp_path_.c_str(), target_.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
        return error;
    }
    temp_path_.clear();
    // Set before the folder sync, so commit can return an error although the target already has
    // the new content.
    replaced_ = true;
    // The rename itself reaches the disk with the folder; until it has, a
    // caller that acts on the new content may find the old one after a crash.
    const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    error = ::fsync(dir) == 0 ? 0 : errno;
    ::close(dir);
    return error;
}

void AtomicFile::discard()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

int replace_file(std::string_view target, std::string_view data, bool* replaced)
{
    AtomicFile file;
    int error = file.open(target);
    if (error == 0)
        error = file.write_all(data);
    if (error == 0)
        error = file.commit();
    if (replaced)
        *replaced = file.target_replaced();
    return error;
}

} // namespace talvek
