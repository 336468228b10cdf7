// A share-mount daemon for the service suites: it listens on the real socket
// of the run folder and answers each request with the status its handler
// picks (a reply cut to `reply_size` bytes; 0 closes without answering).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "tools/share_mount_protocol.h"

namespace talvek::service::test {

// The socket is bound and listening once the constructor returns, so a client may connect before
// serve() or serve_each() is called and waits in the backlog. There is one worker thread: start a
// second serve only after wait() has joined the first, since assigning to a joinable std::thread
// ends the process.
class FakeDaemon {
  public:
    // What the daemon was asked last.
    struct Request {
        std::string share, user, password;
        std::int32_t uid = -1, hide = -1;
    };
    using Handler = std::function<std::int32_t(const Request&)>;

    FakeDaemon()
    {
        path_ = talvek::path_of(talvek::PathKind::Run, talvek::kShareAttachSocket);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~FakeDaemon()
    {
        // Set before wait(), or a serve_each() loop would never end. The socket is closed only
        // after the join, so the worker never polls a closed descriptor. A thread from serve()
        // sits in accept() and ends once its one client has come.
        stop_ = true;
        wait();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Serves one request in the background.
    void serve(std::int32_t status, std::size_t reply_size = talvek::tools::kShareMountReplySize)
    {
        thread_ = std::thread([this, status, reply_size] {
            serve_one([status](const Request&) { return status; }, reply_size);
        });
    }
    // Serves every request until the daemon goes, each answered by `handler`
    // (called on the daemon's thread).
    void serve_each(Handler handler)
    {
        thread_ = std::thread([this, handler] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 20 ms limit brings the loop back to `stop_` when no client comes; a bare
                // accept() would block the destructor's join.
                if (::poll(&p, 1, 20) == 1)
                    serve_one(handler, talvek::tools::kShareMountReplySize);
            }
        });
    }
    void wait()
    {
        if (thread_.joinable())
            thread_.join();
    }
    Request last() const
    {
        std::lock_guard guard(lock_);
        return last_;
    }
    // Counts requests that did not decode too. The count rises before the reply is written, so a
    // client holding its reply is already counted.
    int requests() const { return requests_; }

  private:
    void serve_one(const Handler& handler, std::size_t reply_size)
    {
        namespace tools = talvek::tools;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0)
            return;
        std::array<std::uint8_t, tools::kShareMountRequestSize> bytes{};
        std::size_t got = 0;
        // A stream socket may hand the request over in pieces. A client that closes early leaves
        // `got` short, and the request is then not decoded.
        while (got < bytes.size()) {
            const ssize_t n = ::read(client, bytes.data() + got, bytes.size() - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        tools::ShareMountRequest request;
        // Stays at its defaults (empty strings, uid and hide -1) when the request is short or does
        // not decode; the handler is still called with it, and `last_` keeps the previous request.
        Request asked;
        if (got == bytes.size() &&
            tools::decode_share_mount_request(bytes, &request) == tools::ShareMountField::None) {
            asked = {std::string(request.share), std::string(request.user), std::string(request.password),
                     request.uid, request.hide};
            // Held for this block only, so a handler may itself call last() without a deadlock.
            std::lock_guard guard(lock_);
            last_ = asked;
        }
        ++requests_;
        std::array<std::uint8_t, tools::kShareMountReplySize> reply{};
        tools::encode_share_mount_reply({handler(asked), 7}, reply);
        // `reply_size` may be at most kShareMountReplySize, the length of the buffer.
        if (reply_size > 0)
            (void)::write(client, reply.data(), reply_size);
        ::close(client);
    }

    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex lock_;
    Request last_;
};

} // namespace talvek::service::test
