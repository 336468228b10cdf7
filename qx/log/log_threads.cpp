// Thread tags, thread filters and the call-depth table of the trace layout.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "log_internal.h"
#include "qx/qx_memory.h"

namespace talvek::qx::logging {
namespace {

// Keeps what the log knows about threads in shared tables keyed by thread id: tags that stack per
// thread, filters that silence threads, and call depths for indenting. The public functions change
// tags and filters under the tag lock. thread_view and call_depth_for_line take no lock
// themselves, so their caller must hold it. Module start and stop empty all the tables, while
// closing the user log drops just the tags.
struct TagRecord {
    pid_t tid;
    char tag[kTagSize];
};

// is_tag decides which of the other two fields counts; the unused one stays zero.
struct FilterEntry {
    bool is_tag;
    pid_t tid;
    char tag[kTagSize];
};

struct DepthEntry {
    pid_t tid;
    int depth;
};

// All guarded by the tag lock.
std::vector<TagRecord> g_tags;
std::vector<FilterEntry> g_filters;
bool g_filtering = false;
// Slots below g_depth_count are in use, in no particular order; the rest hold stale data.
std::array<DepthEntry, kDepthSlots> g_depths;
std::size_t g_depth_count = 0;

// Stands in for the tag of an untagged thread, and tag filters compare against it like any other
// tag.
constexpr char kNoTag[kTagSize + 1] = "________";

// Cuts or pads to exactly kTagSize bytes without a terminator: "worker-thread" becomes "worker-t",
// "io" gets six blanks, null gives all blanks. Compare results with memcmp, not strcmp.
void pad_tag(const char* name, char out[kTagSize])
{
    std::size_t n = name ? strnlen(name, kTagSize) : 0;
    std::memcpy(out, name, n);
    std::memset(out + n, ' ', kTagSize - n);
}

} // namespace

pid_t current_thread_id()
{
    // The system call runs once per thread; later lines reuse the stored id.
    thread_local pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    return tid;
}

ThreadView thread_view(pid_t tid)
{
    ThreadView view{};
    std::memcpy(view.tag, kNoTag, sizeof(view.tag));
    // Searching from the back finds the thread's newest tag, which hides its older ones.
    auto it =
        std::find_if(g_tags.rbegin(), g_tags.rend(), [tid](const TagRecord& t) { return t.tid == tid; });
    if (it != g_tags.rend())
        std::memcpy(view.tag, it->tag, kTagSize);
    if (g_filtering) {
        // Tag filters see the newest tag only, so a thread tagged "io" and then "db" is not
        // silenced by a filter for "io".
        view.filtered = std::any_of(g_filters.begin(), g_filters.end(), [&](const FilterEntry& f) {
            return f.is_tag ? std::memcmp(f.tag, view.tag, kTagSize) == 0 : f.tid == tid;
        });
    }
    return view;
}

// Returns the indent for a line and moves the thread's depth on call lines. Enter, nested enter,
// return, return gives 0, 1, 1, 0, so a return lines up with its enter; the last return frees the
// slot. Other lines show the current depth unchanged.
int call_depth_for_line(pid_t tid, std::uint32_t level)
{
    auto* begin = g_depths.data();
    auto* end = begin + g_depth_count;
    auto* e = std::find_if(begin, end, [tid](const DepthEntry& d) { return d.tid == tid; });
    bool found = e != end;
    if (!(level & QX_LOG_CALL))
        return found ? e->depth : 0;
    if (!(level & QX_LOG_EXIT)) {
        if (!found) {
            // With the table full the thread gets no slot, and its lines stay at depth 0.
            if (g_depth_count < kDepthSlots)
                g_depths[g_depth_count++] = DepthEntry{tid, 0};
            return 0;
        }
        if (e->depth < kMaxDepth)
            ++e->depth;
        return e->depth;
    }
    if (!found)
        return 0;
    int shown = e->depth;
    // The outermost call has returned: the last entry moves into this slot, which keeps the used
    // part free of gaps.
    if (e->depth == 0) {
        *e = g_depths[--g_depth_count];
    } else {
        --e->depth;
    }
    return shown;
}

void reset_thread_state()
{
    std::lock_guard guard(state().tag_lock);
    g_tags.clear();
    g_tags.shrink_to_fit();
    g_filters.clear();
    g_filters.shrink_to_fit();
    g_filtering = false;
    g_depth_count = 0;
}

void forget_thread_tags()
{
    std::lock_guard guard(state().tag_lock);
    g_tags.clear();
    g_tags.shrink_to_fit();
}

} // namespace talvek::qx::logging

using namespace talvek::qx::logging;

qx_result qx_log_add_thread_tag(const qx_char* name)
{
    TagRecord record{current_thread_id(), {}};
    pad_tag(name, record.tag);
    std::lock_guard guard(state().tag_lock);
    return qx_guard_allocation([&] { g_tags.push_back(record); });
}

qx_result qx_log_remove_thread_tag()
{
    pid_t tid = current_thread_id();
    std::lock_guard guard(state().tag_lock);
    auto it =
        std::find_if(g_tags.rbegin(), g_tags.rend(), [tid](const TagRecord& t) { return t.tid == tid; });
    if (it == g_tags.rend())
        return qx_error(QX_CODE_NOT_FOUND);
    // A reverse iterator's base lies one element further on, so stepping once before taking it
    // yields the element that was found.
    g_tags.erase(std::next(it).base());
    return qx_success();
}

qx_result qx_log_enable_thread_filtering(bool on)
{
    std::lock_guard guard(state().tag_lock);
    g_filtering = on;
    return qx_success();
}

qx_result qx_log_add_thread_filter_tag(const qx_char* tag)
{
    FilterEntry entry{true, 0, {}};
    pad_tag(tag, entry.tag);
    std::lock_guard guard(state().tag_lock);
    // Compared after padding, so names that share their first kTagSize characters count as one
    // filter.
    bool present = std::any_of(g_filters.begin(), g_filters.end(), [&](const FilterEntry& f) {
        return f.is_tag && std::memcmp(f.tag, entry.tag, kTagSize) == 0;
    });
    if (!present) {
        // Memory shortage: the filter is simply not added.
        qx_guard_allocation([&] { g_filters.push_back(entry); });
    }
    return qx_success();
}

qx_result qx_log_add_thread_filter()
{
    FilterEntry entry{false, current_thread_id(), {}};
    std::lock_guard guard(state().tag_lock);
    bool present = std::any_of(g_filters.begin(), g_filters.end(),
                               [&](const FilterEntry& f) { return !f.is_tag && f.tid == entry.tid; });
    if (!present) {
        qx_guard_allocation([&] { g_filters.push_back(entry); });
    }
    return qx_success();
}

qx_result qx_log_remove_thread_filter()
{
    pid_t tid = current_thread_id();
    std::lock_guard guard(state().tag_lock);
    // Tag filters stay, so one of them may still silence this thread. Having no filter to remove
    // is also a success.
    std::erase_if(g_filters, [tid](const FilterEntry& f) { return !f.is_tag && f.tid == tid; });
    return qx_success();
}
