// qx_log: the debug log and the user log of every deliverable.
//
// One line per call, tagged with category, level letter, module name,
// thread tag, thread id and calling function, written to one destination:
//   "file://<path>"    a file (appended; reopened when rotated or deleted);
//   "file://<folder>/" a file "<module>_00yymmdd_hhmmss.log" in the folder;
//                      absolute paths live under the root prefix (TALVEK_ROOT);
//   "msg://<host>"     the log collector over the message transport;
//   "stdout"           the standard error stream;
//   anything else      nothing (the log is silent).
//
// Callers test the category's mask before calling, so a disabled level costs
// one load and one test and no argument is evaluated: use QX_LOG, or test
// QX_LOG_ENABLED yourself. Level 0 lines are unconditional.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "qx/qx_printf.h"
#include "qx/qx_result.h"
#include "qx/qx_time.h"
#include "qx/qx_types.h"

// Categories: 0 is raw text (no decoration), 1 to 26 are named.
enum : std::uint32_t {
    QX_LOG_CAT_RAW = 0,
    QX_LOG_CAT_OTHER = 1,
    QX_LOG_CAT_MAIN = 2,
    QX_LOG_CAT_MESSAGING = 3,
    QX_LOG_CAT_CACHE = 4,
    QX_LOG_CAT_PRINTF = 5,
    QX_LOG_CAT_SYNC = 6,
    QX_LOG_CAT_SETTINGS = 7,
    QX_LOG_CAT_SOCKET = 8,
    QX_LOG_CAT_BLOCK_DEVICE = 9,
    QX_LOG_CAT_RPCLIB = 10,
    QX_LOG_CAT_DP_NET_CLIENT = 11,
    QX_LOG_CAT_DP_NET_SERVER = 12,
    QX_LOG_CAT_VPLIB = 13,
    QX_LOG_CAT_VPOPTLIB = 14,
    QX_LOG_CAT_RPC = 15,
    QX_LOG_CAT_DEVCTL = 16,
    QX_LOG_CAT_DEVOPEN = 17,
    QX_LOG_CAT_DEVPNP = 18,
    QX_LOG_CAT_VOLUMES = 19,
    QX_LOG_CAT_LDM = 20,
    QX_LOG_CAT_DM_BALANCE = 21,
    QX_LOG_CAT_SANCFG = 22,
    QX_LOG_CAT_INSTALL = 23,
    QX_LOG_CAT_SLEEP = 24,
    QX_LOG_CAT_LPC = 25,
    QX_LOG_CAT_VFS2CP = 26,
    QX_LOG_CATEGORY_COUNT = 27,
};

// Level bits (the second argument of qx_log).
enum : std::uint32_t {
    QX_LOG_ALWAYS = 0x0000,  // F: unconditional, written without a mask test
    QX_LOG_ERROR = 0x0001,   // E
    QX_LOG_WARNING = 0x0002, // W
    QX_LOG_INFO = 0x0004,    // I
    QX_LOG_DEBUG = 0x0008,   // D
    QX_LOG_CALL = 0x0010,    // C: function entry and exit lines
    QX_LOG_PROFILE = 0x0020, // profiling lines of qx_profile_log
    QX_LOG_USER = 0x4000,    // with E, W or I: the line goes to the user log
    QX_LOG_EXIT = 0x8000,    // with C: the trace line is a function exit
};

// Per-category level masks. Atomic so that readers on any thread see a
// changed mask without a lock; relaxed loads cost a plain load.
extern std::atomic<std::uint32_t> qx_g_log_levels[QX_LOG_CATEGORY_COUNT];

// The deliverable's module name ("vpui", "vpcli", "kova", ...): printed in
// every line and names the settings domain of the override. Each deliverable
// (and each test program, through qx_testing) defines it.
extern "C" const qx_char g_log_module_name[];

// True when a line of `level` in `category` is to be written. The level is
// usually a constant, so the level-0 test folds away.
inline bool qx_log_enabled(std::uint32_t category, std::uint32_t level)
{
    return level == 0 || (qx_g_log_levels[category].load(std::memory_order_relaxed) & level) != 0;
}

// The guard: one mask test, and the arguments are evaluated only when the
// line is written. Function name: the caller's own.
#define QX_LOG_ENABLED(category, level) qx_log_enabled((category), (level))
#define QX_LOG(category, level, ...)                                                                         \
    do {                                                                                                     \
        if (qx_log_enabled((category), (level)))                                                             \
            qx_log((category), (level), g_log_module_name, __func__, __VA_ARGS__);                           \
    } while (0)
// The same with an explicit function name (for lines written on behalf of another function).
#define QX_LOG_FN(category, level, function, ...)                                                            \
    do {                                                                                                     \
        if (qx_log_enabled((category), (level)))                                                             \
            qx_log((category), (level), g_log_module_name, (function), __VA_ARGS__);                         \
    } while (0)

// Writes one line; the format is that of qx_printf_format. No result.
void qx_log(std::uint32_t category, std::uint32_t level, const qx_char* module_name,
            const char* function_name, const qx_char* format, ...);
void qx_log_va(std::uint32_t category, std::uint32_t level, const qx_char* module_name,
               const char* function_name, const qx_char* format, va_list args);

// The type-checked form (see qx_format): the format is checked against the
// arguments when the program is compiled. QX_LOGF is its guarded macro.
template <typename... Args>
void qx_log_checked(std::uint32_t category, std::uint32_t level, const qx_char* module_name,
                    const char* function_name, qx_checked_format<std::type_identity_t<Args>...> format,
                    const Args&... args)
{
    qx_log(category, level, module_name, function_name, format.text, talvek::qx::printf_check::pass(args)...);
}
#define QX_LOGF(category, level, format, ...)                                                                \
    do {                                                                                                     \
        if (qx_log_enabled((category), (level)))                                                             \
            qx_log_checked((category), (level), g_log_module_name, __func__,                                 \
                           format __VA_OPT__(, ) __VA_ARGS__);                                               \
    } while (0)

// Writes "[%06ll_u] msec - function(); module:tag:thread" when the time since
// `start` (an uptime value) reaches the profiling threshold.
void qx_profile_log(std::uint32_t category, const qx_char* module_name, const char* function_name,
                    const qx_time* start);

// The trace convention of runtime functions, for one call: at entry an
// uptime stamp when the category's mask has QX_LOG_PROFILE and "Enter ()"
// when it has QX_LOG_CALL; at exit "Return 0x%x" (through `leave`) or
// "Return " at level C|EXIT, then the profiling line. Disabled, it costs one
// mask load at entry and one at exit.
//   qx_log_call_trace trace(QX_LOG_CAT_SOCKET, __func__);
//   ...
//   return trace.leave(result);
class qx_log_call_trace {
  public:
    qx_log_call_trace(std::uint32_t category, const char* function) : category_(category), function_(function)
    {
        std::uint32_t mask = qx_g_log_levels[category].load(std::memory_order_relaxed);
        if (mask & QX_LOG_PROFILE)
            profiling_ = !qx_failed(qx_time_get_uptime(&start_));
        if (mask & QX_LOG_CALL)
            qx_log(category, QX_LOG_CALL, g_log_module_name, function, "Enter ()");
    }
    qx_log_call_trace(const qx_log_call_trace&) = delete;
    qx_log_call_trace& operator=(const qx_log_call_trace&) = delete;
    ~qx_log_call_trace()
    {
        if (!left_)
            finish(false, 0);
    }

    qx_result leave(qx_result result)
    {
        finish(true, result);
        return result;
    }

  private:
    void finish(bool with_result, qx_result result)
    {
        left_ = true;
        if (qx_g_log_levels[category_].load(std::memory_order_relaxed) & QX_LOG_CALL) {
            if (with_result)
                qx_log(category_, QX_LOG_CALL | QX_LOG_EXIT, g_log_module_name, function_, "Return 0x%x",
                       result);
            else
                qx_log(category_, QX_LOG_CALL | QX_LOG_EXIT, g_log_module_name, function_, "Return ");
        }
        if (profiling_)
            qx_profile_log(category_, g_log_module_name, function_, &start_);
    }

    std::uint32_t category_;
    const char* function_;
    qx_time start_{};
    bool profiling_ = false;
    bool left_ = false;
};

// A hexadecimal dump as raw text: "%02X " per byte, a line break after every
// 16 bytes and after the last one.
void qx_log_buffer(const void* bytes, std::size_t count);

// Schedules the module "log"; a non-null text becomes the default destination.
// Returns what the scheduling returns (a non-negative slot count).
qx_result qx_log_use(const qx_char* destination);

// Closes the current destination and opens the one `destination` names
// (null or empty: "stdout").
qx_result qx_log_set_destination(const qx_char* destination);

// Sets the default masks, then applies the settings override (group "log").
qx_result qx_log_reset();

qx_result qx_log_set_level(std::uint32_t category, std::uint32_t mask);
qx_result qx_log_set_min_profile_msec(std::uint32_t milliseconds);

// The calling thread's tag (first 8 characters, blank-padded); the newest wins.
// QX_CODE_OUT_OF_MEMORY when memory runs out.
qx_result qx_log_add_thread_tag(const qx_char* name);
// Removes the calling thread's newest tag; QX_CODE_NOT_FOUND when it has none.
qx_result qx_log_remove_thread_tag();

// Thread filtering: when on, lines of threads whose tag or id is listed are not written.
qx_result qx_log_enable_thread_filtering(bool on);
qx_result qx_log_add_thread_filter_tag(const qx_char* tag);
qx_result qx_log_add_thread_filter();
qx_result qx_log_remove_thread_filter();

// The user log (lines with QX_LOG_USER): QX_CODE_UNEXPECTED when the log module is not
// initialised; uninit answers QX_CODE_UNEXPECTED when it was not open and forgets all tags.
qx_result qx_userlog_init(const qx_char* destination);
qx_result qx_userlog_uninit();

// The module descriptor of "log" (for the module registry).
struct qx_init_descriptor;
qx_init_descriptor* qx_log_get_init_descriptor();
// Module start and stop, as the registry calls them.
qx_result qx_log_init();
qx_result qx_log_uninit();

// ---------------------------------------------------------------------------
// Hooks filled by modules that build on the log.

// Settings: the override group "log" of the settings domain named after the
// module. The settings module registers its functions here at its start (and
// null at its stop); without it, qx_log_reset applies the defaults only.
// Handles are the settings module's own; answers follow its conventions
// (31 "Yes", 32 "No"). Names and strings handed out are released with the
// matching free function.
struct qx_log_settings_source {
    qx_result (*domain_exists)(const qx_char* domain);
    qx_result (*domain_open)(const qx_char* domain, void** domain_handle);
    void (*domain_close)(void* domain_handle);
    qx_result (*group_exists)(void* domain_handle, const qx_char* group);
    qx_result (*group_open)(void* domain_handle, const qx_char* group, void** group_handle);
    void (*group_close)(void* group_handle);
    qx_result (*get_entry_names)(void* group_handle, qx_char*** names, std::uint32_t* count);
    void (*free_entry_names)(qx_char** names, std::uint32_t count);
    qx_result (*get_string_alloc)(void* group_handle, const qx_char* name, qx_char** value);
    void (*free_string)(qx_char* value);
    qx_result (*get_uint32)(void* group_handle, const qx_char* name, std::uint32_t* value);
    qx_result (*get_uint16)(void* group_handle, const qx_char* name, std::uint16_t* value);
};
// The table must stay valid until it is replaced or cleared (null).
void qx_log_set_settings_source(const qx_log_settings_source* source);

// Message transport: the "msg://" destination. The transport registers these
// at its start (and null at its stop); without them no line is sent.
struct qx_log_message_sink {
    // Resolves a host name (not a dotted address) to IPv4 in host order.
    qx_result (*resolve)(const char* host, std::uint32_t* ipv4);
    // Sends one line (ASCII, `size` includes the terminator) as one message to
    // `ipv4` (host order), the collector's TCP port, message port 1,
    // priority 2, one data part of memory type 202; returns when it has gone
    // out. Answers a failure while the transport is not initialised.
    // It runs under the log lock: it must not wait for a thread that is
    // itself writing a log line (such a thread waits for the lock).
    qx_result (*send)(std::uint32_t ipv4, std::uint16_t port, const char* text, std::size_t size);
};
void qx_log_set_message_sink(const qx_log_message_sink* sink);

// Destinations of the pool file-system process ("firelog", and its own
// "stdout"). Each opener answers 1 and fills its outputs when it accepts the
// text, else 0; `write` gets the line and its size with the terminator;
// `close` may be null; a non-zero `stamps_time` means lines go without the
// time prefix. Once registered, the log tries `first`, then "msg://", then
// `second`, then the silent destination, in place of "file://" and the
// user build's "stdout". Null for both restores the user-build order.
typedef void (*qx_log_write_fn)(void* context, const qx_char* text, std::size_t size);
typedef void (*qx_log_close_fn)(void* context);
typedef int (*qx_log_destination_opener)(const qx_char* destination, int* stamps_time, void** context,
                                         qx_log_write_fn* write, qx_log_close_fn* close);
void qx_log_set_kernel_destinations(qx_log_destination_opener first, qx_log_destination_opener second);
