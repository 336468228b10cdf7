// Writing one line: re-entry and filter checks, the time prefix, the layouts
// and the hand-over to the destination, all under the log lock so lines
// from different threads never interleave.
#include <unistd.h>

#include <cstring>

#include "log_internal.h"
#include "qx/qx_thread.h"
#include "qx/qx_time.h"

namespace talvek::qx::logging {
namespace {

// Formats log calls into lines and hands them to a destination, or packs them into a queue when
// the thread may not sleep. qx_log_va checks for a started module, re-entry and the thread filter,
// then formats and delivers under s.lock or s.atomic_lock. A later caller that may sleep flushes
// the queue before its own line. Locks are taken in the order s.lock, atomic_lock, tag_lock.
// qx_log and qx_log_buffer end in qx_log_va, while qx_profile_log goes through similar steps with
// its own layout.
constexpr char kDots[] = "........................................"; // 40: depth 20
constexpr char kTrimmed[] = "WARNING: Log messages from interrupt context trimmed!";
static_assert(sizeof(kTrimmed) == 54);

// Returns the tail of kDots, two dots for each level: depth 3 skips 40 - 6 = 34 characters and
// leaves six. The depth must lie in 0 to 20, or the pointer leaves the array.
const char* indentation(int depth)
{
    return kDots + (sizeof(kDots) - 1) - 2 * static_cast<std::size_t>(depth);
}

void write_stderr(const char* text, std::size_t n)
{
    while (n) {
        ssize_t w = ::write(STDERR_FILENO, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

// "qx_printf_format in f() failed.\n"; the fixed part alone if even that fails.
std::size_t failure_line(char* line, const char* function)
{
    std::size_t required = 0;
    if (qx_failed(qx_printf_format2(line, kLineSize, &required, "qx_printf_format in %s() failed.\n",
                                    function ? function : "(null)"))) {
        static constexpr char kFallback[] = "qx_printf_format in (null)() failed.\n";
        std::memcpy(line, kFallback, sizeof(kFallback));
        return sizeof(kFallback);
    }
    return required;
}

// Refreshes the time text when 10 ms have passed (or the clock went back).
void refresh_time(State& s)
{
    qx_time now{};
    std::uint64_t ms = 0;
    if (qx_failed(qx_time_get_current(&now)) || qx_failed(qx_time_getMilliseconds(&now, &ms)))
        return;
    // Lines written within 10 ms share one time and differ by the counter: with 5 ms on the clock
    // they end in ".005.001", then ".005.002".
    if (s.time_valid && ms >= s.time_ms && ms - s.time_ms < 10)
        return;
    // Formatted into a local array first, so a failure leaves the previous time text whole.
    char text[sizeof(s.time_text)];
    if (qx_failed(qx_time_format(static_cast<std::int64_t>(ms / 1000), text, sizeof(text),
                                 "%02d%02d%02d %02d:%02d:%02d")))
        return;
    std::memcpy(s.time_text, text, sizeof(text));
    s.time_ms = ms;
    s.time_valid = true;
    s.line_counter = 0;
}

// A line from a context that may not sleep waits in the queue buffer.
void queue_line(State& s, const char* line, std::size_t size)
{
    // An entry takes 32 bytes more than its line: a line of 100 bytes uses 132, and 62 of them fit
    // in 8192. A line that does not fit is dropped whole, and the flag makes the next flush report
    // it.
    if (!s.queue || s.queue_used + kQueueEntryOverhead + size > kQueueSize) {
        s.queue_trimmed = true;
        return;
    }
    char* entry = s.queue.get() + s.queue_used;
    // The size sits at the start of the 32-byte header, where flush_queue reads it. It is copied
    // with memcpy because entries follow lines of any length and may be unaligned.
    std::memcpy(entry, &size, sizeof(size));
    std::memcpy(entry + kQueueEntryOverhead, line, size);
    s.queue_used += kQueueEntryOverhead + size;
}

// Level 0 before the module starts (or after it stops): straight to stderr.
void write_unstarted(const char* function, const qx_char* format, va_list args)
{
    char message[kMessageSize];
    std::size_t required = 0;
    if (qx_failed(qx_printf_format(message, sizeof(message), format, args, &required))) {
        char line[kLineSize];
        std::size_t n = failure_line(line, function);
        write_stderr(line, n - 1);
        return;
    }
    write_stderr(message, required - 1);
    write_stderr("\n", 1);
}

// Names the writing thread for as long as the object lives, and clears the name on each way out.
// If formatting or the destination logs on the same thread, that call returns early instead of
// locking a mutex the thread already holds.
struct ThreadMark {
    State& s;
    explicit ThreadMark(State& st, pid_t tid) : s(st) { s.inside.store(tid, std::memory_order_relaxed); }
    ~ThreadMark() { s.inside.store(0, std::memory_order_relaxed); }
};

} // namespace

void flush_queue(State& s)
{
    // Threads that may not sleep append under this lock, so it is held until the queue has been
    // walked and reset.
    std::lock_guard guard(s.atomic_lock);
    if (!s.queue_used && !s.queue_trimmed)
        return;
    for (std::size_t at = 0; at < s.queue_used;) {
        std::size_t size = 0;
        std::memcpy(&size, s.queue.get() + at, sizeof(size));
        if (s.destination)
            s.destination->write(s.queue.get() + at + kQueueEntryOverhead, size);
        at += kQueueEntryOverhead + size;
    }
    s.queue_used = 0;
    // The notice follows the lines that were kept, and appears once however many were dropped.
    if (s.queue_trimmed && s.destination)
        s.destination->write(kTrimmed, sizeof(kTrimmed));
    s.queue_trimmed = false;
}

} // namespace talvek::qx::logging

using namespace talvek::qx::logging;

void qx_log_va(std::uint32_t category, std::uint32_t level, const qx_char* module_name,
               const char* function_name, const qx_char* format, va_list args)
{
    State& s = state();
    if (!s.initialised.load(std::memory_order_acquire)) {
        if (level == 0)
            write_unstarted(function_name, format, args);
        return;
    }
    const bool user = (level & QX_LOG_USER) != 0;
    const pid_t tid = current_thread_id();
    // The engine's own tracing must not recurse into the line being written.
    if (s.inside.load(std::memory_order_relaxed) == tid)
        return;
    if (category >= QX_LOG_CATEGORY_COUNT)
        category = QX_LOG_CAT_OTHER;
    if (!module_name)
        module_name = "";
    if (!function_name)
        function_name = "";

    const bool may_sleep = qx_thread_may_sleep() != 0;
    // The queue is flushed to s.destination only, so a user line has nowhere to wait and is
    // dropped.
    if (user && !may_sleep)
        return;
    // A thread that may not sleep never takes s.lock; the lock it takes instead is the one that
    // guards the queue.
    std::unique_lock lock(may_sleep ? s.lock : s.atomic_lock);
    Destination* dest = user ? s.user_destination.get() : s.destination.get();
    if (!dest) {
        // Released first, because write_unstarted uses none of the shared state and its write to
        // stderr may block.
        lock.unlock();
        if (level == 0 && !user)
            write_unstarted(function_name, format, args);
        return;
    }
    // Queued lines are older than this one, so they go out first.
    if (may_sleep)
        flush_queue(s);

    const bool trace_line = (level & QX_LOG_CALL) != 0;
    const bool mode2 = g_formatting_mode.load(std::memory_order_relaxed) == 2;
    ThreadView view;
    int depth = 0;
    {
        std::lock_guard tags(s.tag_lock);
        view = thread_view(tid);
        // A filtered thread leaves before the depth table, the clock text and the line counter are
        // touched.
        if (view.filtered)
            return;
        // Raw lines, user lines and the plain layout show no depth and keep 0. A call line is
        // counted in either mode.
        if (category != 0 && !user && (trace_line || mode2))
            depth = call_depth_for_line(tid, level);
    }
    ThreadMark mark(s, tid);

    const bool stamped = user || !dest->stamps_own_time();
    if (stamped)
        refresh_time(s);

    char line[kLineSize];
    std::size_t size = 0;
    qx_result r;
    // A raw line gets no prefix and no line break, so the caller's format must supply the break.
    // It does not advance the line counter.
    if (category == 0 && !user) {
        r = qx_printf_format(line, sizeof(line), format, args, &size);
    } else {
        ++s.line_counter;
        char message[kMessageSize];
        r = qx_printf_format(message, sizeof(message), format, args, nullptr);
        if (!qx_failed(r)) {
            // Taken from s.time_ms and not from a new clock reading, so the milliseconds belong to
            // the same moment as time_text: 1234567 gives 567.
            const int ms = static_cast<int>(s.time_ms % 1000);
            const int counter = static_cast<int>(s.line_counter);
            const unsigned thread = static_cast<std::uint32_t>(tid);
            const int cat = static_cast<int>(category);
            const char* indent = indentation(depth);
            // Tested first, so a user line that also has the call bit still gets the short layout.
            if (user) {
                r = qx_printf_format2(line, sizeof(line), &size, "%_s %_s\n", s.time_text, message);
            } else if (trace_line) {
                // After the time, a call line of category 8 at depth 2 from thread 4660 reads
                // "C(08); ....open(); text; mod:tag:00001234".
                r = stamped ? qx_printf_format2(line, sizeof(line), &size,
                                                "%_s.%03d.%03d; C(%02d); %s%s(); %_s; %s:%s:%08X\n",
                                                s.time_text, ms, counter, cat, indent, function_name, message,
                                                module_name, view.tag, thread)
                            : qx_printf_format2(line, sizeof(line), &size,
                                                "C(%02d); %s%s(); %_s; %s:%s:%08X\n", cat, indent,
                                                function_name, message, module_name, view.tag, thread);
            } else if (mode2) {
                const int letter = level_letter(level);
                r = stamped ? qx_printf_format2(line, sizeof(line), &size,
                                                "%_s.%03d.%03d; %c(%02d); %s%s(); %_s; %s:%s:%08X\n",
                                                s.time_text, ms, counter, letter, cat, indent, function_name,
                                                message, module_name, view.tag, thread)
                            : qx_printf_format2(line, sizeof(line), &size,
                                                "%c(%02d); %s%s(); %_s; %s:%s:%08X\n", letter, cat, indent,
                                                function_name, message, module_name, view.tag, thread);
            } else {
                const int letter = level_letter(level);
                r = stamped ? qx_printf_format2(line, sizeof(line), &size,
                                                "%_s.%03d.%03d; %8s:%s:%08X; %c(%02d); %_s; %s()\n",
                                                s.time_text, ms, counter, module_name, view.tag, thread,
                                                letter, cat, message, function_name)
                            : qx_printf_format2(line, sizeof(line), &size,
                                                "%8s:%s:%08X; %c(%02d); %_s; %s()\n", module_name, view.tag,
                                                thread, letter, cat, message, function_name);
            }
        }
    }
    // Catches a failure of the message or of the layout; size must be set again to match the
    // replacement line.
    if (qx_failed(r))
        size = failure_line(line, function_name);

    // The destination may block, so a thread that may not sleep leaves its line for the next
    // flush.
    if (may_sleep)
        dest->write(line, size);
    else
        queue_line(s, line, size);
}

void qx_log(std::uint32_t category, std::uint32_t level, const qx_char* module_name,
            const char* function_name, const qx_char* format, ...)
{
    va_list args;
    va_start(args, format);
    qx_log_va(category, level, module_name, function_name, format, args);
    va_end(args);
}

// Logs the time since start, which must be an uptime reading because it is subtracted from the
// uptime now. What decides whether a run is logged is its length against g_min_profile_msec, not a
// level.
void qx_profile_log(std::uint32_t category, const qx_char* module_name, const char* function_name,
                    const qx_time* start)
{
    (void)category;
    State& s = state();
    if (!s.initialised.load(std::memory_order_acquire) || !start)
        return;
    const pid_t tid = current_thread_id();
    if (s.inside.load(std::memory_order_relaxed) == tid)
        return;
    if (!module_name)
        module_name = "";
    if (!function_name)
        function_name = "";
    const bool may_sleep = qx_thread_may_sleep() != 0;
    std::unique_lock lock(may_sleep ? s.lock : s.atomic_lock);
    if (!s.destination)
        return;
    if (may_sleep)
        flush_queue(s);
    ThreadView view;
    {
        std::lock_guard tags(s.tag_lock);
        view = thread_view(tid);
        if (view.filtered)
            return;
    }
    ThreadMark mark(s, tid);

    qx_time now{};
    qx_time elapsed{};
    std::uint64_t ms = 0;
    if (qx_failed(qx_time_get_uptime(&now)))
        return;
    qx_result r = qx_time_diff(start, &now, &elapsed, nullptr);
    if (qx_failed(r))
        return;
    // Less than a millisecond reads as 0.
    if (qx_failed(qx_time_getMilliseconds(&elapsed, &ms)))
        ms = 0;
    // With a limit of 50, a run of 49 ms is dropped and one of 50 is logged; a limit of 0 drops
    // none.
    if (ms < g_min_profile_msec.load(std::memory_order_relaxed))
        return;
    char line[kLineSize];
    std::size_t size = 0;
    r = qx_printf_format2(line, sizeof(line), &size, "[%06ll_u] msec - %s(); %s:%s:%08X\n",
                          static_cast<unsigned long long>(ms), function_name, module_name, view.tag,
                          static_cast<std::uint32_t>(tid));
    if (qx_failed(r))
        size = failure_line(line, function_name);
    if (may_sleep)
        s.destination->write(line, size);
    else
        queue_line(s, line, size);
}

void qx_log_buffer(const void* bytes, std::size_t count)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    // One raw line per 16 bytes: "XX " each, then the line break.
    char text[16 * 3 + 2];
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        // The high four bits come first: byte 0xAF becomes "AF ".
        text[at++] = kHex[p[i] >> 4];
        text[at++] = kHex[p[i] & 15];
        text[at++] = ' ';
        // Sixteen bytes make 48 characters, so the line break and the NUL fill the 50-byte array
        // exactly.
        if ((i + 1) % 16 == 0) {
            text[at++] = '\n';
            text[at] = '\0';
            qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, g_log_module_name, "qx_log_buffer", "%s", text);
            at = 0;
        }
    }
    // Sends what is left: 20 bytes give a line of 16 and then one of 4. For a count of 0 or a
    // multiple of 16 this is a bare line break.
    text[at++] = '\n';
    text[at] = '\0';
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, g_log_module_name, "qx_log_buffer", "%s", text);
}
