// Volume notification over the mount table: the handler thread, its filters,
// the volumes map and the ignore list.
#include "vplib/vp_volume_notify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mountinfo_watch.h"
#include "qx/qx_log.h"

namespace {

using talvek::MountChange;
using talvek::MountEntry;

constexpr const char* kMountTable = "/proc/self/mountinfo";

std::atomic<const char*> g_table_path{nullptr};
std::atomic<talvek::service::VolumeReaction> g_appear{nullptr};
std::atomic<talvek::service::VolumeReaction> g_disappear{nullptr};

// A mounted volume that is not a pool disk, by mount id: two file systems may
// share a source ("tmpfs"), so the source alone cannot find the path again.
struct MappedVolume {
    std::string bsd_name;
    std::string path;
};

// A pool-disk call-back on a thread of its own; joined once done or at the stop.
struct CallbackThread {
    std::thread thread;
    std::atomic<bool> done{false};
};

struct Module {
    vp_volume_notify_callback g_is_pool_callback = nullptr;
    vp_volume_notify_callback g_notify_pool_mount = nullptr;
    vp_volume_notify_callback g_notify_pool_unmount = nullptr;
    talvek::MountTableWatch watch;
    std::thread handler;
    std::vector<MountEntry> last;
    std::mutex g_volumes_map_lock;
    std::map<int, MappedVolume> g_volumes_map;
    std::mutex callbacks_lock;
    std::list<CallbackThread> callbacks;
};

std::mutex g_start_lock; // start and stop
std::unique_ptr<Module> g_module;

// Lives across starts: the ignore list keeps its entries.
std::mutex g_ignored_volumes_lock;
std::set<std::string, std::less<>> g_ignored_volumes;

// Readings begun and finished since the start (the baseline not counted).
std::mutex g_readings_lock;
std::condition_variable g_readings_changed;
unsigned g_readings_begun = 0;
unsigned g_readings_done = 0;
// The running module, whose `last` the handler replaces under
// g_readings_lock, for a name that stops being ignored.
const Module* g_reading_module = nullptr;
std::thread::id g_handler_id;

// How long a name that stops being ignored waits for the handler to read the
// table as it is now: a handler that lags behind (a loaded machine, a slow
// reaction) would otherwise take the service's own change for outside news.
constexpr auto kCatchUpLimit = std::chrono::seconds(5);

std::string_view without_dev(std::string_view name)
{
    if (name.substr(0, 5) == "/dev/")
        name.remove_prefix(5);
    return name;
}

// Members being hidden or shown pass through paths beginning "/.Talvek".
bool being_hidden_or_shown(const std::string& path)
{
    return path.compare(0, 8, "/.Talvek") == 0;
}

bool is_pool_disk(Module& m, const std::string& bsd_name)
{
    return !bsd_name.empty() && m.g_is_pool_callback != nullptr &&
           qx_result_code(m.g_is_pool_callback(bsd_name.c_str())) == QX_CODE_YES;
}

void reap_callbacks(Module& m, bool all)
{
    std::list<CallbackThread> finished;
    {
        std::lock_guard guard(m.callbacks_lock);
        for (auto it = m.callbacks.begin(); it != m.callbacks.end();) {
            auto next = std::next(it);
            if (all || it->done)
                finished.splice(finished.end(), m.callbacks, it);
            it = next;
        }
    }
    for (CallbackThread& t : finished)
        t.thread.join();
}

void start_callback_thread(Module& m, vp_volume_notify_callback callback, const std::string& bsd_name)
{
    reap_callbacks(m, false);
    std::lock_guard guard(m.callbacks_lock);
    CallbackThread& t = m.callbacks.emplace_back();
    try {
        t.thread = std::thread([callback, name = bsd_name, done = &t.done] {
            if (callback != nullptr)
                callback(name.c_str());
            *done = true;
        });
    } catch (const std::system_error& e) {
        m.callbacks.pop_back();
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to start the call-back thread for '%s', errno = %d",
               bsd_name.c_str(), e.code().value());
    }
}

qx_result react(std::atomic<talvek::service::VolumeReaction>& seam, const std::string& path)
{
    talvek::service::VolumeReaction reaction = seam.load();
    return reaction != nullptr ? reaction(path.c_str()) : qx_success();
}

void process_mount(Module& m, const MountEntry& e, const std::string& bsd_name)
{
    const std::string& path = e.mount_point;
    if (being_hidden_or_shown(path)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Skipping volume '%s' which it is hiding or showing.",
               path.c_str());
        return;
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Processing mount: %s -> %s", bsd_name.c_str(), path.c_str());
    if (is_pool_disk(m, bsd_name)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Pool with bsd name '%s' is being mounted.", bsd_name.c_str());
        start_callback_thread(m, m.g_notify_pool_mount, bsd_name);
        return;
    }
    qx_result r = react(g_appear, path);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "vp_OnVolumeAppear() failed to notify volume %s Result is %_r (%_z)", path.c_str(), &r, &r);
    std::lock_guard guard(m.g_volumes_map_lock);
    m.g_volumes_map[e.mount_id] = MappedVolume{bsd_name, path};
}

void process_unmount(Module& m, const MountEntry& e, const std::string& bsd_name)
{
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Volume on '%s' was unmounted.", bsd_name.c_str());
    std::optional<std::string> mapped;
    {
        // Given back before the reaction, which may remount a pool and so
        // reach the ignore list's lock: the two locks are never held together.
        std::lock_guard guard(m.g_volumes_map_lock);
        auto found = m.g_volumes_map.find(e.mount_id);
        if (found != m.g_volumes_map.end()) {
            mapped = found->second.path;
            m.g_volumes_map.erase(found);
        }
    }
    if (mapped) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Disk %s mounted on %s was unmounted", bsd_name.c_str(),
               mapped->c_str());
        qx_result r = react(g_disappear, *mapped);
        if (qx_failed(r))
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
                   "vp_OnVolumeDisappear() failed for volume '%s' Result is %_r (%_z)", mapped->c_str(), &r,
                   &r);
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Volume with mount path '%s' is removed from volumes list.",
               mapped->c_str());
        return;
    }
    if (is_pool_disk(m, bsd_name)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Pool with bsd name '%s' is being unmounted.",
               bsd_name.c_str());
        start_callback_thread(m, m.g_notify_pool_unmount, bsd_name);
        return;
    }
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Volume with device path '%s' is not found in volumes list.",
           bsd_name.c_str());
}

bool ignored(const std::string& bsd_name, const std::string& path)
{
    std::lock_guard guard(g_ignored_volumes_lock);
    if (!bsd_name.empty() && g_ignored_volumes.count(bsd_name) != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Ignoring disk (%s) notification.", bsd_name.c_str());
        return true;
    }
    if (!path.empty() && g_ignored_volumes.count(path) != 0) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Ignoring volume (%s) notification.", path.c_str());
        return true;
    }
    return false;
}

void process_change(Module& m, const MountChange& change)
{
    const MountEntry& e = change.entry;
    // A bound folder is a view into a volume already seen, not a volume.
    if (e.root != "/")
        return;
    const std::string bsd_name(without_dev(e.source));
    switch (change.kind) {
    case MountChange::Kind::appeared:
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Disk '%s' -> '%s' appeared", bsd_name.c_str(),
               e.mount_point.c_str());
        if (!ignored(bsd_name, e.mount_point))
            process_mount(m, e, bsd_name);
        break;
    case MountChange::Kind::disappeared:
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Disk '%s' -> '%s' disappeared", bsd_name.c_str(),
               e.mount_point.c_str());
        if (!ignored(bsd_name, e.mount_point))
            process_unmount(m, e, bsd_name);
        break;
    case MountChange::Kind::moved:
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Volume path changed '%s' -> '%s'",
               change.former_mount_point.c_str(), e.mount_point.c_str());
        if (!ignored(bsd_name, e.mount_point) && !ignored(bsd_name, change.former_mount_point))
            process_mount(m, e, bsd_name);
        break;
    }
}

void count_reading(bool done)
{
    {
        std::lock_guard guard(g_readings_lock);
        ++(done ? g_readings_done : g_readings_begun);
    }
    if (done)
        g_readings_changed.notify_all();
}

// Volumes mounted before the start raise no event, but their unmounts must
// find their paths: they enter the volumes map as they are.
void map_baseline(Module& m)
{
    for (const MountEntry& e : m.last) {
        const std::string bsd_name(without_dev(e.source));
        if (e.root != "/" || being_hidden_or_shown(e.mount_point) || is_pool_disk(m, bsd_name))
            continue;
        std::lock_guard guard(m.g_volumes_map_lock);
        m.g_volumes_map[e.mount_id] = MappedVolume{bsd_name, e.mount_point};
    }
}

// The mounts of `name` (a BSD name or a mount path) in `table`, by id and
// mount point: a mount made again in place has another id.
std::vector<std::pair<int, std::string>> volumes_named(const std::vector<MountEntry>& table,
                                                       std::string_view name)
{
    std::vector<std::pair<int, std::string>> found;
    for (const MountEntry& e : table)
        if (without_dev(e.source) == name || e.mount_point == name)
            found.emplace_back(e.mount_id, e.mount_point);
    std::sort(found.begin(), found.end());
    return found;
}

// Waits until the handler has handled the table as it is now for `name`, so
// that a change the caller made while the name was ignored is not heard
// after. Not on the handler's own thread (a reaction that mounts), which
// would wait on itself.
void wait_until_handled(std::string_view name)
{
    const char* path = g_table_path.load();
    talvek::MountTableWatch table;
    std::vector<MountEntry> now;
    if (!table.open(path != nullptr ? path : kMountTable) || !table.read(&now))
        return;
    const auto wanted = volumes_named(now, name);
    std::unique_lock guard(g_readings_lock);
    if (g_reading_module == nullptr || std::this_thread::get_id() == g_handler_id)
        return;
    const bool handled = g_readings_changed.wait_for(guard, kCatchUpLimit, [&] {
        return g_reading_module == nullptr || volumes_named(g_reading_module->last, name) == wanted;
    });
    if (!handled)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "The mount table's handler has not caught up with '%.*s': its news may be heard.",
               static_cast<int>(name.size()), name.data());
}

// The handler thread: one reading and one diff per signalled change.
void vp_volume_notification_handler(Module* m)
{
    for (;;) {
        const talvek::MountTableWatch::Wake wake = m->watch.wait();
        if (wake == talvek::MountTableWatch::Wake::stopped)
            break;
        if (wake == talvek::MountTableWatch::Wake::failed) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Waiting for mount table changes failed, errno = %d",
                   errno);
            break;
        }
        count_reading(false);
        std::vector<MountEntry> now;
        if (m->watch.read(&now)) {
            for (const MountChange& change : talvek::diff_mount_tables(m->last, now))
                process_change(*m, change);
            std::lock_guard guard(g_readings_lock);
            m->last = std::move(now);
        } else {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to read the mount table, errno = %d", errno);
        }
        count_reading(true);
    }
}

} // namespace

qx_result vp_volume_notify_init(vp_volume_notify_callback is_pool, vp_volume_notify_callback pool_mounted,
                                vp_volume_notify_callback pool_unmounted)
{
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_DEBUG, "Initializing DA monitor");
    std::lock_guard start(g_start_lock);
    if (g_module)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto m = std::make_unique<Module>();
    const char* table = g_table_path.load();
    if (!m->watch.open(table != nullptr ? table : kMountTable) || !m->watch.read(&m->last)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to create the DA session");
        return qx_error(QX_CODE_IO_ERROR);
    }
    m->g_is_pool_callback = is_pool;
    m->g_notify_pool_mount = pool_mounted;
    m->g_notify_pool_unmount = pool_unmounted;
    {
        std::lock_guard guard(g_readings_lock);
        g_readings_begun = g_readings_done = 0;
    }
    map_baseline(*m);
    try {
        m->handler = std::thread(vp_volume_notification_handler, m.get());
        std::lock_guard guard(g_readings_lock);
        g_reading_module = m.get();
        g_handler_id = m->handler.get_id();
    } catch (const std::system_error& e) {
        qx_result r = qx_errno_failure(e.code().value());
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to start mount unmount worker thread Result is %_r (%_z)", &r, &r);
        return r;
    }
    g_module = std::move(m);
    return qx_success();
}

void vp_volume_notify_uninit()
{
    std::lock_guard start(g_start_lock);
    if (!g_module) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Volume notifications module is not initialized (or has already been uninitialized)");
        return;
    }
    Module& m = *g_module;
    m.watch.stop();
    m.handler.join();
    {
        std::lock_guard guard(g_readings_lock);
        g_reading_module = nullptr;
        g_handler_id = {};
    }
    g_readings_changed.notify_all();
    reap_callbacks(m, true);
    g_module.reset();
}

void vp_volume_notify_ignore_volume(const qx_char* name)
{
    if (name == nullptr)
        return;
    std::lock_guard guard(g_ignored_volumes_lock);
    g_ignored_volumes.emplace(without_dev(name));
}

void vp_volume_notify_stop_ignoring_volume(const qx_char* name)
{
    if (name == nullptr)
        return;
    wait_until_handled(without_dev(name));
    std::lock_guard guard(g_ignored_volumes_lock);
    auto found = g_ignored_volumes.find(without_dev(name));
    if (found != g_ignored_volumes.end())
        g_ignored_volumes.erase(found);
}

namespace talvek::service {

void set_mount_table_path(const char* path)
{
    g_table_path = path;
}

void set_volume_reactions(VolumeReaction appear, VolumeReaction disappear)
{
    g_appear = appear;
    g_disappear = disappear;
}

unsigned volume_notify_readings()
{
    std::lock_guard guard(g_readings_lock);
    return g_readings_begun;
}

bool volume_notify_wait_readings(unsigned readings, unsigned timeout_ms)
{
    std::unique_lock guard(g_readings_lock);
    return g_readings_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                       [&] { return g_readings_done >= readings; });
}

} // namespace talvek::service
