// The kernel's cached pages of pool files, dropped off the request threads.
// Dropping a page waits on other requests of the same pool: a dirty page is
// written back first (a WRITE), a page being read in is waited for. Over
// io_uring the kernel queues those on the CPU of the thread that drops, whose
// few ring threads may all be the ones waiting; so request threads only ask,
// and one thread of the process drops.
#pragma once

#include <fuse_lowlevel.h>

#include <chrono>
#include <cstdint>

struct qx_vfs2cp_fs_mount;

namespace talvek::vfs2cp {

// The dropping thread: from init to uninit.
void start_page_drops();
void stop_page_drops();

// Asks for the pages `m`'s kernel keeps of node `nodeid` from `offset`
// (`length` bytes, 0: to the end) to be dropped, dirty ones written back
// first; never waits. Asks not begun yet for the same node are merged.
// Answers a ticket for wait_for_page_drops (0: the ask could not be kept).
std::uint64_t drop_pages_later(qx_vfs2cp_fs_mount* m, fuse_ino_t nodeid, off_t offset, off_t length);

// Waits until the drop of `ticket` is done, at most `limit`; false when it
// is not done by then (or was never kept).
bool wait_for_page_drops(std::uint64_t ticket, std::chrono::milliseconds limit);

// A mount that ends, its request threads gone: its drops not begun are
// forgotten, one under way is waited for, so its session may go.
void forget_page_drops(qx_vfs2cp_fs_mount* m);

} // namespace talvek::vfs2cp
