// Shared state of the log module, private to qx/log.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qx/qx_log.h"

namespace talvek::qx::logging {

constexpr std::size_t kMessageSize = 4096;
constexpr std::size_t kLineSize = 4096;
constexpr std::size_t kQueueSize = 8192;
constexpr std::size_t kQueueEntryOverhead = 32;
constexpr std::size_t kTagSize = 8;
constexpr std::size_t kDepthSlots = 100;
constexpr int kMaxDepth = 20;

// Where lines go. `write` receives the line and its size with the terminator.
class Destination {
  public:
    virtual ~Destination() = default;
    virtual void write(const char* text, std::size_t size) = 0;
    // When set, lines carry no time prefix (the receiver stamps its own).
    virtual bool stamps_own_time() const { return false; }
};

// Offers `text` to the file, message, stderr and silent destinations in turn;
// the last accepts anything, so the answer is never null.
std::unique_ptr<Destination> open_destination(const char* text);

// The calling thread's kernel id (cached per thread).
pid_t current_thread_id();

// Level letter of "FEW?I???D???????C"; '?' for anything else.
char level_letter(std::uint32_t level);

// Masks.
void set_default_masks();
std::uint32_t default_mask(std::uint32_t category);
// Category number of a name (case-insensitive), 0 when none matches.
std::uint32_t category_by_name(const char* name);
// 2 when any named category traces (C), else 0 (plain layout).
void recompute_formatting_mode();
extern std::atomic<int> g_formatting_mode;
extern std::atomic<std::uint32_t> g_min_profile_msec;

// Thread tags, filters and call depth (all under the tag lock).
struct ThreadView {
    char tag[kTagSize + 1];
    bool filtered;
};
ThreadView thread_view(pid_t tid);
// Depth shown by a line of `level` (updates the table for C lines).
int call_depth_for_line(pid_t tid, std::uint32_t level);
void reset_thread_state();
void forget_thread_tags();

// The module's state.
struct State {
    std::mutex lock;        // lines of contexts that may sleep
    std::mutex atomic_lock; // lines of contexts that may not (their queue)
    std::mutex tag_lock;    // tags, filters, call depth
    std::unique_ptr<Destination> destination;
    std::unique_ptr<Destination> user_destination;
    std::atomic<bool> initialised{false};
    std::atomic<pid_t> inside{0}; // the thread writing a line right now
    std::string default_destination;

    // Time text, refreshed at most every 10 ms; the line counter restarts then.
    char time_text[32] = {};
    std::uint64_t time_ms = 0;
    bool time_valid = false;
    unsigned line_counter = 0;

    // Lines from contexts that may not sleep: one buffer, entries packed.
    std::unique_ptr<char[]> queue;
    std::size_t queue_used = 0;
    bool queue_trimmed = false;
};
State& state();

// Writes out queued lines (log lock held).
void flush_queue(State& s);

// Settings override (qx_log_reset's second step).
void apply_settings_override();

} // namespace talvek::qx::logging
