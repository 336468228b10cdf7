// A file held by the kernel for no process: a descriptor sent on a socket
// pair and never received. It keeps the file's mount busy, as a path lookup
// crossing the mount point does for an instant, without showing in any
// process's descriptors.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace talvek::testing {

class DescriptorInFlight {
  public:
    // Takes `fd` (closed here once sent); held() tells whether it is on its way.
    explicit DescriptorInFlight(int fd)
    {
        if (fd >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) == 0) {
            char byte = 0;
            iovec data{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* rights = CMSG_FIRSTHDR(&message);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
            held_ = ::sendmsg(pair_[0], &message, 0) == 1;
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~DescriptorInFlight() { LetGo(); }
    DescriptorInFlight(const DescriptorInFlight&) = delete;
    DescriptorInFlight& operator=(const DescriptorInFlight&) = delete;

    bool held() const { return held_; }
    // Closing the pair drops the file before this returns.
    void LetGo()
    {
        for (int& end : pair_)
            if (end >= 0) {
                ::close(end);
                end = -1;
            }
        held_ = false;
    }

  private:
    int pair_[2] = {-1, -1};
    bool held_ = false;
};

} // namespace talvek::testing
