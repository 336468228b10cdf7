// The "firelog" and "stdout" log destinations of the file-system process.
#include "qx/qx_klog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<int> g_output_fd{-1};

int output_fd()
{
    const int fd = g_output_fd.load(std::memory_order_relaxed);
    return fd >= 0 ? fd : STDERR_FILENO;
}

void write_all(const char* bytes, std::size_t size)
{
    const int fd = output_fd();
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // a log line is not worth failing the caller over
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Characters of a line before its terminator (size counts the terminator,
// but a short size never reads past it).
std::size_t line_length(const qx_char* text, std::size_t size)
{
    if (text == nullptr || size == 0)
        return 0;
    const void* nul = std::memchr(text, '\0', size);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const qx_char*>(nul) - text) : size;
}

// "%s\n": the line and a break, in one write so lines never interleave.
void firelog_write(void*, const qx_char* text, std::size_t size)
{
    const std::size_t length = line_length(text, size);
    char small[4097];
    if (length < sizeof small) {
        std::memcpy(small, text, length);
        small[length] = '\n';
        write_all(small, length + 1);
    } else {
        write_all(text, length);
        write_all("\n", 1);
    }
}

// "%s": the line as the log made it.
void stdout_write(void*, const qx_char* text, std::size_t size)
{
    write_all(text, line_length(text, size));
}

int accept(const qx_char* destination, const char* name, int stamps, qx_klog_write_fn fn, int* stamps_time,
           void** context, qx_klog_write_fn* write, qx_klog_close_fn* close)
{
    if (destination == nullptr || std::strcmp(destination, name) != 0)
        return 0;
    if (stamps_time != nullptr)
        *stamps_time = stamps;
    if (context != nullptr)
        *context = nullptr;
    if (write != nullptr)
        *write = fn;
    if (close != nullptr)
        *close = nullptr;
    return 1;
}

} // namespace

int qx_firelog_log_init(const qx_char* destination, int* stamps_time, void** context, qx_klog_write_fn* write,
                        qx_klog_close_fn* close)
{
    return accept(destination, "firelog", 0, firelog_write, stamps_time, context, write, close);
}

int qx_stdout_log_init(const qx_char* destination, int* stamps_time, void** context, qx_klog_write_fn* write,
                       qx_klog_close_fn* close)
{
    return accept(destination, "stdout", 1, stdout_write, stamps_time, context, write, close);
}

void qx_klog_set_output_fd(int fd)
{
    g_output_fd.store(fd, std::memory_order_relaxed);
}
