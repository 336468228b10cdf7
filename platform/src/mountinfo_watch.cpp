#include "platform/mountinfo_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>

namespace talvek {

std::vector<MountChange> diff_mount_tables(const std::vector<MountEntry>& before,
                                           const std::vector<MountEntry>& after)
{
    std::unordered_map<int, const MountEntry*> new_by_id;
    new_by_id.reserve(after.size());
    for (const MountEntry& e : after)
        new_by_id.emplace(e.mount_id, &e);
    // The kernel hands a freed mount id out again at once, so an unmount and
    // a mount between two readings can show one id twice. A moved mount
    // keeps its file system; another file system under the id is a mount
    // gone and a new one.
    const auto same_file_system = [](const MountEntry& old, const MountEntry& now) {
        return old.device == now.device && old.source == now.source && old.fs_type == now.fs_type &&
               old.root == now.root;
    };
    // Every gone mount comes first, in the old table's order: readers key
    // volumes by path too, and a volume mounted again in place under a new id
    // must end up present, not forgotten after it was learnt.
    std::vector<MountChange> changes;
    for (const MountEntry& old : before) {
        const auto found = new_by_id.find(old.mount_id);
        if (found == new_by_id.end() || !same_file_system(old, *found->second))
            changes.push_back({MountChange::Kind::disappeared, old, {}});
    }
    std::unordered_map<int, const MountEntry*> old_by_id;
    old_by_id.reserve(before.size());
    for (const MountEntry& e : before)
        old_by_id.emplace(e.mount_id, &e);
    for (const MountEntry& e : after) {
        const auto found = old_by_id.find(e.mount_id);
        if (found == old_by_id.end() || !same_file_system(*found->second, e))
            changes.push_back({MountChange::Kind::appeared, e, {}});
        else if (found->second->mount_point != e.mount_point)
            changes.push_back({MountChange::Kind::moved, e, found->second->mount_point});
    }
    return changes;
}

MountTableWatch::~MountTableWatch()
{
    if (table_ >= 0)
        ::close(table_);
    if (stop_ >= 0)
        ::close(stop_);
}

bool MountTableWatch::open(const char* path)
{
    table_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (table_ < 0)
        return false;
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
        const int saved = errno;
        ::close(table_);
        table_ = -1;
        errno = saved;
        return false;
    }
    return true;
}

bool MountTableWatch::read(std::vector<MountEntry>* entries)
{
    if (::lseek(table_, 0, SEEK_SET) < 0)
        return false;
    text_.clear();
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(table_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text_.append(chunk, static_cast<std::size_t>(n));
    }
    *entries = parse_mountinfo(text_);
    return true;
}

MountTableWatch::Wake MountTableWatch::wait()
{
    for (;;) {
        pollfd fds[2] = {{table_, POLLPRI, 0}, {stop_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Wake::failed;
        if (fds[1].revents != 0)
            return Wake::stopped;
        // The kernel marks a changed table with POLLERR | POLLPRI.
        if ((fds[0].revents & (POLLPRI | POLLERR)) != 0)
            return Wake::changed;
        if ((fds[0].revents & POLLNVAL) != 0)
            return Wake::failed;
    }
}

void MountTableWatch::stop()
{
    const std::uint64_t one = 1;
    while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace talvek
