// A FUSE file system of one file, "talvek.log", whose close fails with EIO
// (FUSE hands the close to the file system as a flush, and its error reaches
// close(2), as a network file system's lost write does), served by a thread
// of the test program. Unmounted when the object goes.
#pragma once

// Answers the kernel's requests for a small mounted folder from a string held in memory. The
// constructor stores the string, creates and mounts the session, then starts the thread whose loop
// calls the static handlers; the destructor undoes this. The handlers are given no object pointer
// and share the content through a static member, so only one object may live at a time. Check
// Mounted() before using the folder, since a failed session or mount is reported nowhere else.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace VP_UI::testing {

class FailingCloseFs {
  public:
    FailingCloseFs(const std::string& folder, std::string content) : m_folder(folder)
    {
        // Set before the thread starts, so the handlers can read it without a lock.
        s_content = std::move(content);
        fuse_lowlevel_ops ops{};
        ops.lookup = Lookup;
        ops.getattr = GetAttr;
        ops.open = Open;
        ops.read = Read;
        ops.flush = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, EIO); };
        // The kernel ignores the result of a release, so the error has to come from the flush
        // above.
        ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); };
        char name[] = "failing_close_fs";
        char* argv[] = {name, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        m_session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
        fuse_opt_free_args(&args);
        if (m_session == nullptr)
            return;
        // With m_session back at null, Mounted() is false and the destructor has nothing to undo.
        if (fuse_session_mount(m_session, m_folder.c_str()) != 0) {
            fuse_session_destroy(m_session);
            m_session = nullptr;
            return;
        }
        m_loop = std::thread([session = m_session] { fuse_session_loop(session); });
    }
    ~FailingCloseFs()
    {
        if (m_session == nullptr)
            return;
        // This only sets a flag that the loop checks between requests; a loop blocked on the
        // device does not notice it.
        fuse_session_exit(m_session);
        // The unmount ends the loop's wait on the device.
        if (::umount2(m_folder.c_str(), 0) != 0)
            ::umount2(m_folder.c_str(), MNT_DETACH);
        // The loop uses the session, so it must have ended before the session is destroyed.
        m_loop.join();
        fuse_session_unmount(m_session);
        fuse_session_destroy(m_session);
    }
    FailingCloseFs(const FailingCloseFs&) = delete;
    FailingCloseFs& operator=(const FailingCloseFs&) = delete;

    bool Mounted() const { return m_session != nullptr; }

  private:
    static constexpr fuse_ino_t kFile = 2;

    static struct stat Attributes(fuse_ino_t ino)
    {
        struct stat st {};
        st.st_ino = ino;
        if (ino == FUSE_ROOT_ID) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else {
            st.st_mode = S_IFREG | 0644;
            st.st_nlink = 1;
            st.st_size = static_cast<off_t>(s_content.size());
        }
        return st;
    }
    static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        if (parent != FUSE_ROOT_ID || std::strcmp(name, "talvek.log") != 0) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fuse_entry_param entry{};
        entry.ino = kFile;
        entry.attr = Attributes(kFile);
        fuse_reply_entry(req, &entry);
    }
    static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
    {
        const struct stat st = Attributes(ino);
        fuse_reply_attr(req, &st, 0);
    }
    static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
    {
        if (ino != kFile)
            fuse_reply_err(req, EISDIR);
        else
            fuse_reply_open(req, fi);
    }
    static void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*)
    {
        // Clamped to the content: with 20 bytes, offset 0 and size 4096 give 20 bytes, and offset
        // 20 gives none, which the caller sees as the end of the file.
        const std::size_t from = std::min(static_cast<std::size_t>(offset), s_content.size());
        fuse_reply_buf(req, s_content.data() + from, std::min(size, s_content.size() - from));
    }

    static inline std::string s_content;
    std::string m_folder;
    fuse_session* m_session = nullptr;
    std::thread m_loop;
};

} // namespace VP_UI::testing
