// The "firelog" and "stdout" destinations: which texts they accept and the
// bytes they write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "qx/qx_klog.h"

namespace {

// Checks two log destinations through their shared open signature, so one table can drive both.
// Opening a destination by name hands back a write function, a context, a close function and a
// stamps flag. Capture routes the output into a pipe, and the test reads back the exact bytes
// after its writes.
typedef int (*OpenFn)(const qx_char*, int*, void**, qx_klog_write_fn*, qx_klog_close_fn*);

struct Capture {
    Capture()
    {
        EXPECT_EQ(pipe(fds), 0);
        qx_klog_set_output_fd(fds[1]);
    }
    // The output is reset before the pipe is closed, so the log no longer points at these
    // descriptors.
    ~Capture()
    {
        qx_klog_set_output_fd(-1);
        close(fds[0]);
        close(fds[1]);
    }
    // Call it once, after the last write: read reports the end of the data only when the write end
    // is closed. The -1 keeps the destructor from closing that number a second time.
    std::string take()
    {
        close(fds[1]);
        fds[1] = -1;
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    int fds[2] = {-1, -1};
};

TEST(KlogTest, EachDestinationAcceptsOnlyItsExactName)
{
    struct Case {
        OpenFn open;
        const char* text;
        int accepted;
    };
    const Case cases[] = {
        {qx_firelog_log_init, "firelog", 1}, {qx_firelog_log_init, "firelog ", 0},
        {qx_firelog_log_init, "stdout", 0},  {qx_firelog_log_init, nullptr, 0},
        {qx_stdout_log_init, "stdout", 1},   {qx_stdout_log_init, "STDOUT", 0},
        {qx_stdout_log_init, "", 0},         {qx_stdout_log_init, "file:///x", 0},
    };
    for (const Case& c : cases) {
        // The outputs start with values that are not the expected ones, so the null checks below
        // prove that a successful open overwrites context and close_fn.
        int stamps = -1;
        void* context = &stamps;
        qx_klog_write_fn write = nullptr;
        qx_klog_close_fn close_fn = reinterpret_cast<qx_klog_close_fn>(1);
        EXPECT_EQ(c.open(c.text, &stamps, &context, &write, &close_fn), c.accepted)
            << (c.text ? c.text : "null");
        if (c.accepted) {
            EXPECT_NE(write, nullptr);
            EXPECT_EQ(context, nullptr);
            EXPECT_EQ(close_fn, nullptr);
        }
    }
}

// Both destinations get the same two writes, so the expected texts differ only by the line breaks.
TEST(KlogTest, FirelogAddsALineBreakStdoutWritesTheLineAsItIs)
{
    struct Case {
        OpenFn open;
        int stamps;
        std::string expected;
    };
    const Case cases[] = {
        {qx_firelog_log_init, 0, "E(01); hello\nsecond\n"},
        {qx_stdout_log_init, 1, "E(01); hellosecond"},
    };
    for (const Case& c : cases) {
        Capture capture;
        int stamps = -1;
        void* context = nullptr;
        qx_klog_write_fn write = nullptr;
        qx_klog_close_fn close_fn = nullptr;
        ASSERT_EQ(c.open(c.open == qx_firelog_log_init ? "firelog" : "stdout", &stamps, &context, &write,
                         &close_fn),
                  1);
        EXPECT_EQ(stamps, c.stamps);
        const char line[] = "E(01); hello";
        // The size counts the terminator: 12 characters plus the NUL make 13, just as "second" is
        // passed as 7. The expected texts show that the NUL itself is not written.
        write(context, line, sizeof line);
        write(context, "second", 7);
        EXPECT_EQ(capture.take(), c.expected);
    }
}

} // namespace
