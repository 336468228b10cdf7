// Log destinations: a file (or a time-stamped file in a folder), the log
// collector over the message transport, the standard error stream, nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log_internal.h"
#include "platform/paths.h"
#include "qx/qx_string.h"
#include "qx/qx_time.h"

namespace talvek::qx::logging {
namespace {

// Turns a destination text into an object that writes log lines, and holds the process-wide hooks
// that add other targets. open_destination tries its openers in order and ends with a silent
// object, so the caller has no null to handle. The message sink is an atomic pointer loaded anew
// for each send, while the two kernel openers are copied together under their own lock. Sizes
// given to write count the terminating NUL, which the file and stderr writers leave out.
std::atomic<const qx_log_message_sink*> g_message_sink{nullptr};

// The file-system process's own destinations, when it registered them.
struct KernelOpeners {
    qx_log_destination_opener first = nullptr;
    qx_log_destination_opener second = nullptr;
};
std::mutex g_kernel_lock;
KernelOpeners g_kernel;

// Loops because write may take only part of the text. A call interrupted by a signal (EINTR) is
// tried again; another error gives up, and what was already written stays.
bool write_all(int fd, const char* text, std::size_t n)
{
    while (n) {
        ssize_t w = ::write(fd, text, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Appends to one path; reopens it when the file was deleted or replaced.
class FileDestination final : public Destination {
  public:
    explicit FileDestination(std::string path) : path_(std::move(path)) {}
    ~FileDestination() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool open()
    {
        // O_APPEND puts each write at the current end, even when another process appends to the
        // same file. O_CREAT makes the file but not its folder.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            return false;
        struct stat st {};
        if (::fstat(fd_, &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
        return true;
    }

    void write(const char* text, std::size_t size) override
    {
        struct stat st {};
        // The path is looked up again for each line. After a rename or a delete, fd_ still refers
        // to the old file, and only the device and inode pair shows that the path now leads to
        // another file or to none.
        bool same = fd_ >= 0 && ::stat(path_.c_str(), &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_;
        if (!same) {
            if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
            if (!open()) {
                // Under the log lock a log line would only be dropped; say it on stderr.
                if (!failed_reopen_) {
                    std::string msg = "cannot open " + path_ + "\n";
                    write_all(STDERR_FILENO, msg.data(), msg.size());
                }
                // Limits the stderr message to one per run of failures. Later lines still retry
                // the open and are dropped until it succeeds, which clears the flag.
                failed_reopen_ = true;
                return;
            }
            failed_reopen_ = false;
        }
        // Leaves out the NUL; the test for zero keeps the unsigned subtraction from wrapping
        // round.
        if (size)
            write_all(fd_, text, size - 1);
    }

  private:
    std::string path_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool failed_reopen_ = false;
};

class MessageDestination final : public Destination {
  public:
    explicit MessageDestination(std::uint32_t ipv4) : ipv4_(ipv4) {}
    void write(const char* text, std::size_t size) override
    {
        const qx_log_message_sink* sink = g_message_sink.load(std::memory_order_acquire);
        if (!sink || !sink->send)
            return;
        // The collector takes the line in the ASCII form of the string module.
        char ascii[kLineSize];
        if (qx_failed(qx_qxchar_to_ascii(text, ascii, sizeof(ascii))))
            return;
        // The length is measured on the converted text, not taken from size, and the added 1 sends
        // the NUL too.
        sink->send(ipv4_, talvek::port_of(talvek::kLogCollectorPort), ascii, std::strlen(ascii) + 1);
    }

  private:
    std::uint32_t ipv4_;
};

class StderrDestination final : public Destination {
  public:
    void write(const char* text, std::size_t size) override
    {
        if (size)
            write_all(STDERR_FILENO, text, size - 1);
    }
};

// A destination lent by an opener: write and close functions with a context.
class LentDestination final : public Destination {
  public:
    LentDestination(void* context, qx_log_write_fn write, qx_log_close_fn close, bool stamps)
        : context_(context), write_(write), close_(close), stamps_(stamps)
    {
    }
    ~LentDestination() override
    {
        if (close_)
            close_(context_);
    }
    void write(const char* text, std::size_t size) override { write_(context_, text, size); }
    bool stamps_own_time() const override { return stamps_; }

  private:
    void* context_;
    qx_log_write_fn write_;
    qx_log_close_fn close_;
    bool stamps_;
};

std::unique_ptr<Destination> open_lent(qx_log_destination_opener opener, const char* text)
{
    if (!opener)
        return nullptr;
    int stamps = 0;
    void* context = nullptr;
    qx_log_write_fn write = nullptr;
    qx_log_close_fn close = nullptr;
    // Only a return of exactly 1 together with a write function counts as opened, so
    // LentDestination can call write_ without a test. The close function may stay null.
    if (opener(text, &stamps, &context, &write, &close) != 1 || !write)
        return nullptr;
    return std::make_unique<LentDestination>(context, write, close, stamps != 0);
}

// Reporting its own time stamp spares qx_log_va the clock reading for lines that go nowhere.
class SilentDestination final : public Destination {
  public:
    void write(const char*, std::size_t) override {}
    bool stamps_own_time() const override { return true; }
};

// "<folder><module>_<yyyymmdd>_<hhmmss>.log", the year printed from its two digits.
std::string folder_file_name(const std::string& folder)
{
    std::string name = folder + g_log_module_name + "_";
    qx_time now{};
    std::uint32_t seconds = 0;
    qx_result r = qx_time_get_current(&now);
    if (!qx_failed(r))
        r = qx_time_getUTC32(&now, &seconds);
    char stamp[32] = "";
    if (!qx_failed(r))
        r = qx_time_format(seconds, stamp, sizeof(stamp), "%04d%02d%02d_%02d%02d%02d");
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "Unable to get UTC time Result is %_r (%_z)", &r, &r);
        // An empty stamp still gives a usable name: folder "/var/log/" and module "disk" make
        // "/var/log/disk_.log".
        stamp[0] = '\0';
    }
    return name + stamp + ".log";
}

std::unique_ptr<Destination> open_file(const char* path)
{
    if (*path == '\0')
        return nullptr;
    std::string full = path;
    // Well-known log paths live under the root prefix, as every other path does.
    if (full[0] == '/')
        full = talvek::root_prefix() + full;
    // A trailing slash or backslash marks a folder. The name is made once here, so a later reopen
    // uses the same stamped name.
    char last = full.back();
    if (last == '/' || last == '\\')
        full = folder_file_name(full);
    auto file = std::make_unique<FileDestination>(full);
    if (!file->open()) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "cannot open %_s", full.c_str());
        return nullptr;
    }
    return file;
}

std::unique_ptr<Destination> open_message(const char* host)
{
    if (*host == '\0')
        return nullptr;
    in_addr addr{};
    std::uint32_t ipv4 = 0;
    // Dotted IPv4 text is parsed here and turned to host byte order. Another host text needs the
    // sink's resolve function, so the sink must be registered before such a destination is opened.
    if (inet_pton(AF_INET, host, &addr) == 1) {
        ipv4 = ntohl(addr.s_addr);
    } else {
        const qx_log_message_sink* sink = g_message_sink.load(std::memory_order_acquire);
        if (!sink || !sink->resolve || qx_failed(sink->resolve(host, &ipv4)))
            return nullptr;
    }
    return std::make_unique<MessageDestination>(ipv4);
}

} // namespace

std::unique_ptr<Destination> open_destination(const char* text)
{
    if (!text || *text == '\0')
        text = "stdout";
    // The pair is copied so that the lock is free while an opener runs; an opener that called
    // qx_log_set_kernel_destinations would otherwise block on it.
    KernelOpeners kernel;
    {
        std::lock_guard guard(g_kernel_lock);
        kernel = g_kernel;
    }
    if (kernel.first || kernel.second) {
        if (auto d = open_lent(kernel.first, text))
            return d;
        if (std::strncmp(text, "msg://", 6) == 0) {
            if (auto d = open_message(text + 6))
                return d;
        }
        if (auto d = open_lent(kernel.second, text))
            return d;
        return std::make_unique<SilentDestination>();
    }
    if (std::strncmp(text, "file://", 7) == 0) {
        // When the file cannot be opened the text matches neither test below, so the result is the
        // silent object and not stderr.
        if (auto d = open_file(text + 7))
            return d;
    }
    if (std::strncmp(text, "msg://", 6) == 0) {
        if (auto d = open_message(text + 6))
            return d;
    }
    if (std::strcmp(text, "stdout") == 0)
        return std::make_unique<StderrDestination>();
    return std::make_unique<SilentDestination>();
}

} // namespace talvek::qx::logging

// Affects later open_destination calls only; objects already open stay as they are. Passing two
// nulls brings back the built-in choices.
void qx_log_set_kernel_destinations(qx_log_destination_opener first, qx_log_destination_opener second)
{
    std::lock_guard guard(talvek::qx::logging::g_kernel_lock);
    talvek::qx::logging::g_kernel = {first, second};
}

// Only the pointer is kept, so the sink must stay valid while a message destination may use it.
// The release store pairs with the acquire loads, which makes the sink's fields visible to the
// threads that send.
void qx_log_set_message_sink(const qx_log_message_sink* sink)
{
    talvek::qx::logging::g_message_sink.store(sink, std::memory_order_release);
}
