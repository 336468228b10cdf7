// In-process fake filters and a fake lower sink for the filter manager tests.
//
// A fake filter records every call ("A:read"), passes it downward through the
// downstream sink the manager gave it, and records its return
// ("A:read:back"). Destroyed instances are kept but poisoned: any call into
// one, or any return into one, fails the test. Each instance also counts the
// calls inside it, so a destroy with a call still inside fails the test too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cp/qx_cp_filter_manager.h"
#include "cp/qx_cp_sink_object.h"

namespace fmtest {

// Collects events from the fakes in one locked, ordered list, so a test can check which instance
// saw a call and in what order. A FilterConfig's descriptor carries its address to the static
// factory, which either only describes the filter or also builds a FakeFilter around the
// downstream sink it receives. Each forwarded operation runs through FakeFilter::pass, while
// FakeLower::hit answers at the bottom with a code that tells the operations apart. Configs own
// their instances, even after destroy, but only borrow the recorder, which must outlive the calls
// that use it.
class Recorder {
  public:
    void add(std::string event)
    {
        // Tested before the mutex is taken, so a disabled recorder adds no locking between threads
        // under test.
        if (!enabled)
            return;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        // Hands out the list and leaves an empty one in a single locked step, so an event added by
        // another thread lands either in this result or in the next one.
        return std::exchange(events_, {});
    }
    // Returns a copy, since a reference would be read after the lock is gone. Unlike take, it
    // leaves the events in place.
    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool has(const std::string& event) const
    {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    // Position of an event, or -1.
    long index_of(const std::string& event) const
    {
        // With duplicates this finds the earliest one. For the events "A:read", "lower:read",
        // "A:read:back", the index of "lower:read" is 1, so two indexes can be compared to check
        // an order.
        std::lock_guard lock(mutex_);
        auto it = std::find(events_.begin(), events_.end(), event);
        return it == events_.end() ? -1 : static_cast<long>(it - events_.begin());
    }
    long count_prefix(const std::string& prefix) const
    {
        std::lock_guard lock(mutex_);
        // Compares only the first prefix.size() characters, so "A:read" matches both "A:read" and
        // "A:read:back": one forwarded read counts as 2. An event shorter than the prefix doesn't
        // match.
        return std::count_if(events_.begin(), events_.end(),
                             [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    }

    bool enabled = true; // the stress test records nothing

  private:
    // Mutable because the const queries lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Sets only the first and last byte and leaves the rest zero. A config numbered 5 gets an instance
// guid of 5 then zeros, and a class guid that differs from it only by 0xC0 in the last byte.
inline QXGUID guid_of(std::uint8_t first, std::uint8_t last = 0)
{
    QXGUID g{};
    g.bytes[0] = first;
    g.bytes[15] = last;
    return g;
}

// Declared early because FilterConfig names it in a callback and in its list of owned instances,
// while FakeFilter's own methods need the full FilterConfig.
class FakeFilter;

// One filter's behaviour, shared by all its instances.
struct FilterConfig {
    FilterConfig(std::string n, std::uint8_t number, Recorder* r) : name(std::move(n)), recorder(r)
    {
        instance_guid = guid_of(number);
        class_guid = guid_of(number, 0xC0);
    }
    // Defined only after FakeFilter is complete, because destroying the unique_ptrs in instances
    // needs the full type.
    ~FilterConfig();

    // A descriptor whose options carry this config's address.
    qx_cp_fm_filter_descriptor descriptor(std::uint32_t enabled)
    {
        // The options are the bytes of the pointer self, not the config itself, so their size is
        // that of one pointer. The config must stay alive for as long as the factory can be called
        // with them.
        return qx_cp_fm_filter_descriptor{factory, &self, sizeof(self), enabled};
    }
    // Static, so it can be handed out as a plain function pointer; the config is recovered from
    // options instead of from a this pointer.
    static qx_result factory(std::uint32_t mode, const void* options, std::uint64_t size,
                             const qx_cp_sink* downstream, qx_cp_fm_filter_info* info);

    std::string name;
    Recorder* recorder;
    // Gives the config's address a place in memory that options can point at. The mutex and
    // atomics make the config neither copyable nor movable, so this stays correct.
    FilterConfig* self = this;
    QXGUID instance_guid;
    QXGUID class_guid;
    // Copied into the info on each factory call, so a change shows only from the next factory call
    // on.
    std::uint32_t destroy_on_disable = 0;
    // Read on each detach that has an instance, so a test can change the answer between calls,
    // even from another thread.
    std::atomic<int> detach_answer{0};
    // Makes the info query fail, whereas fail_mode1 lets the query succeed and fails the later
    // call that would create an instance.
    std::atomic<bool> fail_mode0{false};
    std::atomic<bool> fail_mode1{false};
    bool answers_eattr = false; // else get_extension is passed down
    // Runs inside the filter before it passes a call downward.
    std::function<void(FakeFilter&, const char* op)> before_down;

    // What the factory saw: options pointer null?, options size.
    std::vector<std::pair<bool, std::uint64_t>> options_seen;
    // The factory holds it while it numbers and stores an instance. Code that walks instances
    // while a factory may run must hold it too.
    std::mutex mutex;
    std::vector<std::unique_ptr<FakeFilter>> instances; // destroyed ones stay, poisoned
};

// Set by a test whose descriptor has no options.
inline FilterConfig* g_config_without_options = nullptr;

// detach without an instance (after destroy-on-disable) reaches no config.
inline std::atomic<int> g_detach_without_instance_answer{0};
// Shared by the whole process and not reset here, so a test should reset it or compare against the
// value it started with.
inline std::atomic<int> g_detaches_without_instance{0};

// Combines the main operations with the eattr extension, each through its own base. Destroying an
// instance only sets a flag; the memory lives until the config goes, which lets a late call be
// reported instead of touching freed memory.
class FakeFilter : public talvek::cp::SinkObject, public talvek::cp::EattrSinkObject {
  public:
    FakeFilter(FilterConfig* config, std::string id, const qx_cp_sink* down)
        : config(config), id(std::move(id)), down(down)
    {
    }

    FilterConfig* config;
    std::string id;
    // Borrowed from the factory's caller, so the sink must outlive every call that still passes
    // through this instance.
    const qx_cp_sink* down;
    std::atomic<bool> destroyed{false};
    std::atomic<int> inside{0};

    void check_alive(const char* what)
    {
        // ADD_FAILURE doesn't stop the call, so the test fails but the operation still runs to its
        // end.
        if (destroyed.load())
            ADD_FAILURE() << what << " in destroyed instance " << id;
    }

    // The downstream sink as the filter would use it from a thread of its own.
    const qx_cp_sink* downstream() const { return down; }

    // Wraps one operation: counts it as inside, records it, runs the hook, forwards it, then
    // records the return. The result from below is returned unchanged. For a filter named A, a
    // read leaves "A:read", then whatever the lower layers record, then "A:read:back".
    template <typename Call> qx_result pass(const char* op, Call call)
    {
        // Counted before the alive check, while destroy sets its flag before it reads the count.
        // Whichever way the two race, at least one side sees the other; checking first would leave
        // a gap in which both miss.
        ++inside;
        check_alive(op);
        config->recorder->add(config->name + ":" + op);
        // Runs while the call counts as inside, so a test can block here to hold a call in the
        // filter while it tries to disable or destroy it.
        if (config->before_down)
            config->before_down(*this, op);
        qx_result r = call(down);
        check_alive(op); // the call came back into this instance
        config->recorder->add(config->name + ":" + op + ":back");
        // Comes last, after the final use of the instance, so a destroy that arrives during the
        // recording above still finds a count of 1.
        --inside;
        return r;
    }

    qx_result get_extension(const qx_char* name, void** table) override
    {
        // Answering here ends the request in this filter: nothing goes down, no hook runs and no
        // ":back" event is recorded. Any other name, or a filter with answers_eattr off, takes the
        // forwarding path, and the table then comes from below.
        if (config->answers_eattr && std::strcmp(name, QX_CP_EXTENSION_EATTR) == 0) {
            check_alive("get_extension");
            config->recorder->add(config->name + ":get_extension");
            return allocate_table(table);
        }
        return pass("get_extension",
                    [&](const qx_cp_sink* d) { return qx_cp_get_extension(d, name, table); });
    }
    // Answers by itself and forwards nothing, so the lower sink records no get_eattr for it. It
    // does its own counting because it bypasses pass, and it also leaves no ":back" event.
    qx_result get_eattr(qx_cp_volume_handle, qx_cp_context, const qx_char*, qx_memtype, std::uint64_t*,
                        qx_cp_handle, std::uint64_t* size) override
    {
        ++inside;
        check_alive("get_eattr");
        config->recorder->add(config->name + ":get_eattr");
        if (config->before_down)
            config->before_down(*this, "get_eattr");
        // Checked again because the hook may have blocked long enough for a destroy to happen.
        check_alive("get_eattr");
        // The size is an optional output; the fixed 7 lets a caller tell this filter's answer from
        // the lower sink's, which leaves the size untouched.
        if (size != nullptr)
            *size = 7;
        --inside;
        return qx_success();
    }
    qx_result volume_connect(const std::uint8_t* guid, qx_cp_context call, const std::uint8_t* machine,
                             qx_cp_volume_handle* volume, qx_cp_vol_properties** properties) override
    {
        // The output pointers go down as they are, so the volume handle the caller receives is the
        // one the lower sink wrote. Capturing by reference is enough, since pass runs the lambda
        // before it returns.
        return pass("volume_connect", [&](const qx_cp_sink* d) {
            return qx_cp_volume_connect(d, guid, call, machine, volume, properties);
        });
    }
    qx_result volume_disconnect(qx_cp_volume_handle volume, qx_cp_context call) override
    {
        return pass("volume_disconnect",
                    [&](const qx_cp_sink* d) { return qx_cp_volume_disconnect(d, volume, call); });
    }
    qx_result volume_check_extension(qx_cp_volume_handle volume, const qx_char* name) override
    {
        return pass("volume_check_extension",
                    [&](const qx_cp_sink* d) { return qx_cp_volume_check_extension(d, volume, name); });
    }
    qx_result get_vol_attr(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_vol_attr** record) override
    {
        return pass("get_vol_attr",
                    [&](const qx_cp_sink* d) { return qx_cp_get_vol_attr(d, volume, call, record); });
    }
    qx_result set_vol_attr(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t selector,
                           const qx_cp_vol_attr* record) override
    {
        return pass("set_vol_attr", [&](const qx_cp_sink* d) {
            return qx_cp_set_vol_attr(d, volume, call, selector, record);
        });
    }
    qx_result open(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name, std::uint32_t flags,
                   qx_cp_handle* handle, qx_cp_handle parent) override
    {
        return pass("open", [&](const qx_cp_sink* d) {
            return qx_cp_open(d, volume, call, name, flags, handle, parent);
        });
    }
    qx_result close(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) override
    {
        return pass("close", [&](const qx_cp_sink* d) { return qx_cp_close(d, volume, call, handle); });
    }
    qx_result create(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name, std::uint32_t kind,
                     qx_cp_handle parent) override
    {
        return pass("create",
                    [&](const qx_cp_sink* d) { return qx_cp_create(d, volume, call, name, kind, parent); });
    }
    qx_result remove(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) override
    {
        return pass("remove", [&](const qx_cp_sink* d) { return qx_cp_remove(d, volume, call, handle); });
    }
    qx_result read(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset, qx_cp_buffer* buffer,
                   std::uint64_t* bytes_read, qx_cp_handle handle) override
    {
        return pass("read", [&](const qx_cp_sink* d) {
            return qx_cp_read(d, volume, call, offset, buffer, bytes_read, handle);
        });
    }
    qx_result write(qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                    const qx_cp_buffer* buffer, qx_cp_handle handle) override
    {
        return pass("write", [&](const qx_cp_sink* d) {
            return qx_cp_write(d, volume, call, offset, buffer, handle);
        });
    }
    qx_result get_attr(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_attr** record,
                       qx_cp_handle handle) override
    {
        return pass("get_attr",
                    [&](const qx_cp_sink* d) { return qx_cp_get_attr(d, volume, call, record, handle); });
    }
    qx_result set_attr(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t mask,
                       const qx_cp_attr* record, qx_cp_handle handle) override
    {
        return pass("set_attr", [&](const qx_cp_sink* d) {
            return qx_cp_set_attr(d, volume, call, mask, record, handle);
        });
    }
    qx_result enumerate(qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t* count,
                        std::uint64_t* size, void** buffer, qx_cp_handle handle) override
    {
        return pass("enumerate", [&](const qx_cp_sink* d) {
            return qx_cp_enumerate(d, volume, call, count, size, buffer, handle);
        });
    }
    qx_result rewind(qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle) override
    {
        return pass("rewind", [&](const qx_cp_sink* d) { return qx_cp_rewind(d, volume, call, handle); });
    }
    qx_result rename(qx_cp_volume_handle volume, qx_cp_context call, const qx_char* new_name,
                     std::uint32_t flags, qx_cp_handle handle, qx_cp_handle new_parent) override
    {
        return pass("rename", [&](const qx_cp_sink* d) {
            return qx_cp_rename(d, volume, call, new_name, flags, handle, new_parent);
        });
    }
};

inline FilterConfig::~FilterConfig() = default;

inline FakeFilter* filter_of(void* instance)
{
    // The pointer is read back as SinkObject first, because a direct cast from void* to FakeFilter
    // would skip the offset that a base may have under multiple inheritance.
    return static_cast<FakeFilter*>(static_cast<talvek::cp::SinkObject*>(instance));
}

// Handles both modes. It finds the config, logs the call and fills in the whole info, then either
// stops at the description or creates an instance. The info is filled even when the call then
// fails.
inline qx_result FilterConfig::factory(std::uint32_t mode, const void* options, std::uint64_t size,
                                       const qx_cp_sink* downstream, qx_cp_fm_filter_info* info)
{
    FilterConfig* c = g_config_without_options;
    if (options != nullptr) {
        EXPECT_EQ(size, sizeof(FilterConfig*));
        // Copies the pointer out of the raw option bytes, so nothing is assumed about their
        // alignment.
        std::memcpy(&c, options, sizeof(c));
    }
    if (c == nullptr) {
        ADD_FAILURE() << "factory without a config";
        return qx_error(QX_CODE_UNEXPECTED);
    }
    // Logged before the failure switches are looked at, so failed calls show up in options_seen
    // and in the recorder as well.
    c->options_seen.emplace_back(options == nullptr, size);
    c->recorder->add("factory:" + c->name + ":" + std::to_string(mode));

    info->class_guid = c->class_guid;
    info->instance_guid = c->instance_guid;
    // Clears the full name fields first, as snprintf writes only up to the terminator and would
    // leave old bytes behind it. Longer names are cut to fit.
    std::memset(info->class_name, 0, sizeof(info->class_name));
    std::memset(info->instance_name, 0, sizeof(info->instance_name));
    std::snprintf(info->class_name, sizeof(info->class_name), "class %s", c->name.c_str());
    std::snprintf(info->instance_name, sizeof(info->instance_name), "instance %s", c->name.c_str());
    info->destroy_on_disable = c->destroy_on_disable;
    // Returns the sum of both values as the success code, which shows that both arrived: 2 and 3
    // give 5. Without an instance it still answers, but records nothing.
    info->manage = [](void* instance, std::uintptr_t v1, std::uintptr_t v2) -> qx_result {
        if (instance == nullptr)
            return qx_success(static_cast<std::uint32_t>(v1 + v2));
        FakeFilter* f = filter_of(instance);
        f->check_alive("manage");
        f->config->recorder->add("manage:" + f->id);
        return qx_success(static_cast<std::uint32_t>(v1 + v2));
    };
    info->destroy = [](void* instance) {
        FakeFilter* f = filter_of(instance);
        f->config->recorder->add("destroy:" + f->id);
        // exchange returns the previous flag, so a second destroy sees true and fails the test.
        // The flag is set before the count below is read, which pairs with the order in pass.
        EXPECT_FALSE(f->destroyed.exchange(true)) << f->id << " destroyed twice";
        EXPECT_EQ(f->inside.load(), 0) << f->id << " destroyed with a call inside";
    };
    info->detach = [](void* instance) -> int {
        if (instance == nullptr) {
            ++g_detaches_without_instance;
            return g_detach_without_instance_answer.load();
        }
        FakeFilter* f = filter_of(instance);
        f->config->recorder->add("detach:" + f->id);
        return f->config->detach_answer.load();
    };

    // A query creates no instance and returns an empty sink, so it doesn't use up an instance
    // number.
    if (mode == QX_CP_FM_FACTORY_QUERY_INFO) {
        info->filter_sink = qx_cp_sink{};
        return c->fail_mode0 ? qx_error(QX_CODE_CORRUPTED) : qx_success();
    }
    if (c->fail_mode1) {
        // A failing factory that leaves garbage behind: never to be destroyed.
        info->filter_sink.context = reinterpret_cast<void*>(0x1);
        return qx_error(QX_CODE_ACCESS_DENIED);
    }
    // Covers both reading the size and storing the instance, so parallel calls can't get the same
    // number. Ids run "A#1", "A#2" and are not reused, because destroyed instances stay in the
    // list.
    std::lock_guard lock(c->mutex);
    auto instance =
        std::make_unique<FakeFilter>(c, c->name + "#" + std::to_string(c->instances.size() + 1), downstream);
    // Must come before the move, which leaves the local pointer null. The object itself doesn't
    // move, so its address stays valid.
    info->filter_sink = instance->table();
    c->instances.push_back(std::move(instance));
    return qx_success();
}

// The lower sink: records "lower:<op>", checks the volume handle, answers
// success with the operation's position as code.
class FakeLower : public talvek::cp::SinkObject, public talvek::cp::EattrSinkObject {
  public:
    explicit FakeLower(Recorder* r) : recorder(r) {}

    // A made-up handle that is only compared, not dereferenced. volume_connect hands it out, and
    // later operations must bring it back unchanged.
    static inline qx_cp_volume_handle const kVolume = reinterpret_cast<qx_cp_volume_handle>(0x5151);

    Recorder* recorder;
    std::function<void(const char* op)> on_call; // runs before answering
    // Counts even when the recorder is disabled. get_extension doesn't go through hit, so it is
    // not included.
    std::atomic<long> calls{0};

    qx_result hit(const char* op, qx_cp_volume_handle volume, std::uint32_t position)
    {
        ++calls;
        recorder->add(std::string("lower:") + op);
        if (on_call)
            on_call(op);
        // Skips the check for volume_connect, at position 2, which has no incoming handle. A read,
        // at 11, with a foreign handle fails the test but still returns success with code 11.
        if (volume != kVolume && position > 2)
            ADD_FAILURE() << op << " reached the lower sink with another volume handle";
        return qx_success(position);
    }

    qx_result get_extension(const qx_char* name, void** table) override
    {
        recorder->add("lower:get_extension");
        if (std::strcmp(name, QX_CP_EXTENSION_EATTR) == 0)
            return allocate_table(table);
        // Only the eattr extension is known here; any other name fails with the generic code.
        return qx_error(QX_CODE_GENERIC);
    }
    qx_result get_eattr(qx_cp_volume_handle volume, qx_cp_context, const qx_char*, qx_memtype, std::uint64_t*,
                        qx_cp_handle, std::uint64_t*) override
    {
        // 101 lies outside the 2 to 17 used by the main operations, so the result code alone shows
        // that the call came through the extension.
        return hit("get_eattr", volume, 101);
    }
    qx_result volume_connect(const std::uint8_t*, qx_cp_context, const std::uint8_t*,
                             qx_cp_volume_handle* volume, qx_cp_vol_properties**) override
    {
        *volume = kVolume;
        return hit("volume_connect", kVolume, 2);
    }
    qx_result volume_disconnect(qx_cp_volume_handle v, qx_cp_context) override
    {
        return hit("volume_disconnect", v, 3);
    }
    qx_result volume_check_extension(qx_cp_volume_handle v, const qx_char*) override
    {
        return hit("volume_check_extension", v, 4);
    }
    qx_result get_vol_attr(qx_cp_volume_handle v, qx_cp_context, qx_cp_vol_attr**) override
    {
        return hit("get_vol_attr", v, 5);
    }
    qx_result set_vol_attr(qx_cp_volume_handle v, qx_cp_context, std::uint32_t,
                           const qx_cp_vol_attr*) override
    {
        return hit("set_vol_attr", v, 6);
    }
    qx_result open(qx_cp_volume_handle v, qx_cp_context, const qx_char*, std::uint32_t, qx_cp_handle*,
                   qx_cp_handle) override
    {
        return hit("open", v, 7);
    }
    qx_result close(qx_cp_volume_handle v, qx_cp_context, qx_cp_handle) override
    {
        return hit("close", v, 8);
    }
    qx_result create(qx_cp_volume_handle v, qx_cp_context, const qx_char*, std::uint32_t,
                     qx_cp_handle) override
    {
        return hit("create", v, 9);
    }
    qx_result remove(qx_cp_volume_handle v, qx_cp_context, qx_cp_handle) override
    {
        return hit("remove", v, 10);
    }
    qx_result read(qx_cp_volume_handle v, qx_cp_context, std::uint64_t, qx_cp_buffer*, std::uint64_t*,
                   qx_cp_handle) override
    {
        // Leaves the buffer and the byte count untouched, so callers must set them beforehand if
        // they look at them afterwards.
        return hit("read", v, 11);
    }
    qx_result write(qx_cp_volume_handle v, qx_cp_context, std::uint64_t, const qx_cp_buffer*,
                    qx_cp_handle) override
    {
        return hit("write", v, 12);
    }
    qx_result get_attr(qx_cp_volume_handle v, qx_cp_context, qx_cp_attr**, qx_cp_handle) override
    {
        return hit("get_attr", v, 13);
    }
    qx_result set_attr(qx_cp_volume_handle v, qx_cp_context, std::uint32_t, const qx_cp_attr*,
                       qx_cp_handle) override
    {
        return hit("set_attr", v, 14);
    }
    qx_result enumerate(qx_cp_volume_handle v, qx_cp_context, std::uint32_t*, std::uint64_t*, void**,
                        qx_cp_handle) override
    {
        return hit("enumerate", v, 15);
    }
    qx_result rewind(qx_cp_volume_handle v, qx_cp_context, qx_cp_handle) override
    {
        return hit("rewind", v, 16);
    }
    qx_result rename(qx_cp_volume_handle v, qx_cp_context, const qx_char*, std::uint32_t, qx_cp_handle,
                     qx_cp_handle) override
    {
        return hit("rename", v, 17);
    }
};

// A read on a sink with the lower sink's volume handle.
inline qx_result read_on(const qx_cp_sink* sink)
{
    qx_cp_buffer buffer{};
    std::uint64_t bytes = 0;
    // Sent straight to a FakeLower, this returns success with code 11. Through forwarding filters
    // the code stays the same, so it shows that the read reached the bottom.
    return qx_cp_read(sink, FakeLower::kVolume, nullptr, 0, &buffer, &bytes, qx_g_handle_invalid_value);
}

} // namespace fmtest
