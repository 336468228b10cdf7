// A small file system of the test's own, mounted in the test process with
// the mounts' session hook, so its requests come over the ring road (the
// ring hub and its lanes) where the kernel has it: in the root folder a
// name that starts with "slow" or "brief" is a folder, any other a file of
// 1 MiB read as 'x's, whose inode number tells its name (ino_of) and which
// keeps the bytes written to it (written); a lookup inside a "slow" folder
// waits until the test lets it go, as a call on a slow member would, and
// one inside a "brief" folder sleeps kBriefBlock, as a call waiting a
// moment for a lock does (a folder each: the kernel makes the lookups of
// one folder wait for each other here). Needs root (it mounts); unmounted
// when it goes.
#pragma once

#include <fuse_lowlevel.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vfs2cp_fs_internal.h"
#include "vfs2cp_ring_road.h"
#include "vfs2cp_ring_session_io.h"
#include "vfs2cp_session_io.h"

namespace talvek::vfs2cp::test {

// Runs `call` on a thread pinned to `cpu`; its result, or nothing when it
// has not come back within `limit` (the thread then goes on until the file
// system lets it go; join() waits for it).
class PinnedCall {
  public:
    PinnedCall(unsigned cpu, std::function<int()> call)
        : thread_([this, cpu, call = std::move(call)] {
              cpu_set_t set;
              CPU_ZERO(&set);
              CPU_SET(cpu, &set);
              pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
              result_.set_value(call());
          })
    {
    }
    ~PinnedCall() { join(); }
    PinnedCall(const PinnedCall&) = delete;
    PinnedCall& operator=(const PinnedCall&) = delete;
    // True when the call came back within `limit`.
    bool came_back(std::chrono::milliseconds limit)
    {
        return future_.wait_for(limit) == std::future_status::ready;
    }
    int result() { return future_.get(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::promise<int> result_;
    std::future<int> future_ = result_.get_future();
    std::thread thread_;
};

// A stat of `path`: 0, or the errno.
inline int stat_errno(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

class RingFs {
  public:
    explicit RingFs(const std::string& point) : point_(point)
    {
        std::filesystem::create_directories(point_);
        static const fuse_lowlevel_ops ops = [] {
            fuse_lowlevel_ops o{};
            o.init = init;
            o.lookup = lookup;
            o.getattr = getattr;
            o.open = open;
            o.read = read;
            o.write = write;
            return o;
        }();
        std::string program = "ringfs";
        std::string dash_o = "-o";
        std::string options = "fsname=ringfs,allow_other";
        char* argv[] = {program.data(), dash_o.data(), options.data(), nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, argv);
        mount_.mount_point = point_;
        mount_.private_data = this;
        mount_.passthrough_allowed = false;
        mount_.ring.chosen = choose_ring_road();
        mount_.session = fuse_session_new(&args, &ops, sizeof(ops), &mount_);
        fuse_opt_free_args(&args);
        if (mount_.session == nullptr || fuse_session_mount(mount_.session, point_.c_str()) != 0)
            return;
        mount_.device = fuse_session_fd(mount_.session);
        mount_.connection = connection_of(point_);
        hook_session_io(mount_.session, mount_.device);
        mounted_ = true;
        loop_ = std::thread([this] {
            fuse_loop_config* config = fuse_loop_cfg_create();
            fuse_loop_cfg_set_max_threads(config, 4);
            fuse_session_loop_mt(mount_.session, config);
            fuse_loop_cfg_destroy(config);
            leave_ring_road(&mount_); // as the mounts' unmount path does
        });
    }
    ~RingFs()
    {
        release();
        if (mounted_)
            ::umount2(point_.c_str(), MNT_FORCE | MNT_DETACH);
        if (loop_.joinable())
            loop_.join();
        if (mount_.session != nullptr) {
            fuse_session_unmount(mount_.session);
            fuse_session_destroy(mount_.session);
        }
    }
    RingFs(const RingFs&) = delete;
    RingFs& operator=(const RingFs&) = delete;

    bool mounted() const { return mounted_; }
    std::string path(const std::string& name) const { return point_ + "/" + name; }
    // Lookups waiting in the file system for release().
    unsigned held()
    {
        std::lock_guard guard(lock_);
        return held_;
    }
    void release()
    {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

    static constexpr std::size_t kFileSize = 1 << 20;
    static constexpr std::chrono::milliseconds kBriefBlock{5};

    // The inode number of `name` in the root folder: its kind in the low two
    // bits (0 a file, 1 a "slow" folder, 3 a "brief" one), folders odd.
    static fuse_ino_t ino_of(const std::string& name)
    {
        const unsigned kind = name.rfind("slow", 0) == 0 ? 1 : name.rfind("brief", 0) == 0 ? 3 : 0;
        return 4 * (1 + std::hash<std::string>{}(name) % 1000000) + kind;
    }
    // What was written to the file `name`, by offset.
    std::map<off_t, std::string> written(const std::string& name)
    {
        std::lock_guard guard(lock_);
        return written_[ino_of(name)];
    }

  private:
    static RingFs& of(fuse_req_t req)
    {
        return *static_cast<RingFs*>(static_cast<qx_vfs2cp_fs_mount*>(fuse_req_userdata(req))->private_data);
    }
    // Folders have odd numbers (the root is 1), files even ones.
    static struct stat attributes(fuse_ino_t ino)
    {
        struct stat st {};
        st.st_ino = ino;
        st.st_nlink = 1;
        st.st_mode = ino % 2 == 1 ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        st.st_size = ino % 2 == 1 ? 0 : static_cast<off_t>(kFileSize);
        return st;
    }
    static void init(void*, fuse_conn_info* conn)
    {
        // As the mounts ask: lookups in one folder side by side (the kernel
        // does not take it from libfuse 3.14: see the folders above), and
        // requests of 1 MiB.
        conn->want |= FUSE_CAP_PARALLEL_DIROPS;
        conn->max_write = kFileSize;
    }
    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        if (parent != FUSE_ROOT_ID && parent % 4 == 3) { // inside a "brief" folder
            std::this_thread::sleep_for(kBriefBlock);
        } else if (parent != FUSE_ROOT_ID) { // inside a "slow" folder
            RingFs& fs = of(req);
            std::unique_lock guard(fs.lock_);
            ++fs.held_;
            fs.changed_.wait(guard, [&] { return fs.released_; });
            --fs.held_;
        }
        fuse_entry_param e{};
        e.ino = parent == FUSE_ROOT_ID ? ino_of(name) : ino_of(std::string("file ") + name);
        e.attr = attributes(e.ino);
        fuse_reply_entry(req, &e);
    }
    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
    {
        const struct stat st = attributes(ino);
        fuse_reply_attr(req, &st, 0);
    }
    static void open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
    {
        fi->direct_io = 1;
        fuse_reply_open(req, fi);
    }
    static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*)
    {
        static const std::vector<char> bytes(kFileSize, 'x');
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(offset), kFileSize);
        fuse_reply_buf(req, bytes.data() + at, std::min(size, kFileSize - at));
    }

    static void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
                      fuse_file_info*)
    {
        RingFs& fs = of(req);
        {
            std::lock_guard guard(fs.lock_);
            fs.written_[ino][offset] = std::string(buf, size);
        }
        fuse_reply_write(req, size);
    }

    std::string point_;
    qx_vfs2cp_fs_mount mount_;
    bool mounted_ = false;
    std::thread loop_;
    std::mutex lock_;
    std::condition_variable changed_;
    unsigned held_ = 0;
    bool released_ = false;
    std::map<fuse_ino_t, std::map<off_t, std::string>> written_;
};

} // namespace talvek::vfs2cp::test
