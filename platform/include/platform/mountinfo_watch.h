// Watching the mount table: /proc/self/mountinfo read whole on every change
// the kernel signals (POLLPRI/POLLERR), diffed by mount id against the last
// reading.
#pragma once

#include <string>
#include <vector>

#include "platform/mountinfo.h"

namespace talvek {

struct MountChange {
    enum class Kind { appeared, disappeared, moved };
    Kind kind = Kind::appeared;
    MountEntry entry;               // as now; for a gone mount, as last read
    std::string former_mount_point; // moved only
};

// What changed from `before` to `after`, mount ids compared: ids only in
// `before` disappeared, ids only in `after` appeared, ids in both whose mount
// point differs moved. An id in both that names another file system (device,
// source, type or root) was freed and handed out again: the old mount
// disappeared and the new one appeared. Every disappearance comes first (in
// the old table's order), then appearances and moves (in the new table's).
std::vector<MountChange> diff_mount_tables(const std::vector<MountEntry>& before,
                                           const std::vector<MountEntry>& after);

// One open mount table and a way to wake its waiter from another thread.
class MountTableWatch {
  public:
    MountTableWatch() = default;
    ~MountTableWatch();
    MountTableWatch(const MountTableWatch&) = delete;
    MountTableWatch& operator=(const MountTableWatch&) = delete;

    // Opens the table (normally /proc/self/mountinfo); false with errno set.
    // Changes made after the open are signalled to wait().
    bool open(const char* path);
    // Reads the whole table again from its start; false with errno set.
    bool read(std::vector<MountEntry>* entries);

    enum class Wake { changed, stopped, failed };
    // Blocks until the table changed or stop() was called.
    Wake wait();
    // Wakes wait() for good; callable from any thread.
    void stop();

  private:
    int table_ = -1;
    int stop_ = -1; // eventfd
    std::string text_;
};

} // namespace talvek
