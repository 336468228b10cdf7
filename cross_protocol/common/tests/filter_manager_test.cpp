// The filter manager over fake filters and a fake lower sink: the chain and
// its order, enable and disable with their answers, held and draining calls,
// "eattr" tables, look-ups, factory failures, and the log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "../filter_manager_impl.h"
#include "filter_manager_fakes.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "temp_root.h"

namespace {

using namespace fmtest;

// "ok N", "fail N" (internal codes) or "other 0x..." for anything else.
std::string verdict(qx_result r)
{
    // A result outside the internal space is spelled out in hex, so it never equals an expected
    // "ok N" or "fail N" and the failed comparison shows the raw value.
    if (qx_result_space_of(r) != QX_SPACE_INTERNAL) {
        std::ostringstream s;
        s << "other 0x" << std::hex << r;
        return s.str();
    }
    // Success and code are independent parts: the tests expect "ok 112" as well as "fail 0".
    // Comparing the whole string checks both at once.
    return (qx_failed(r) ? "fail " : "ok ") + std::to_string(qx_result_code(r));
}

// Opened once; every waiter passes from then on.
class Gate {
  public:
    void open()
    {
        // The flag is set under the mutex, so a waiter cannot test it as false and then miss the
        // notification. Nothing closes a gate again, which is why each pass of a test loop makes
        // new ones.
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so a thread that arrives after open() returns
        // at once, and a spurious wake-up goes back to sleep.
        cv_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Holds one manager between a fake lower sink and the sink that the tests call. make() replaces
// manager and filters together, and all fakes write to the one recorder, so the order of its
// events shows the order of calls across filters and lower sink.
class FilterManagerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The root with its var/log directory has to exist before the log is given a destination,
        // because log() later looks for the file under this root.
        root_.emplace(std::initializer_list<std::string_view>{"var/log"});
        ASSERT_FALSE(qx_failed(qx_log_init()));
        ASSERT_FALSE(qx_failed(qx_log_set_destination("file:///var/log/fm.log")));
        lower_table_ = lower_.table();
        // These globals outlive a test. Resetting them keeps one test's detach answer or count out
        // of the next, and drops a pointer to a config that was local to an earlier test.
        g_config_without_options = nullptr;
        g_detach_without_instance_answer = 0;
        g_detaches_without_instance = 0;
    }
    void TearDown() override
    {
        // The order matters: the manager ends while its configs, the recorder and the log still
        // exist, and the log is shut down before the directory with its file goes away.
        destroy_manager();
        qx_log_uninit();
        root_.reset();
    }

    // Shared by make(), TearDown() and the tests that end a manager themselves. It does nothing
    // when there is no manager, so repeated calls are harmless, and otherwise it checks that the
    // destroy succeeds.
    void destroy_manager()
    {
        if (manager_ != nullptr) {
            EXPECT_EQ(verdict(qx_cp_fm_destroy(manager_)), "ok 0");
        }
        // Without this a later call, at the latest the one in TearDown(), would destroy the same
        // manager again.
        manager_ = nullptr;
    }

    // Filters named by the letters of `names`; `enabled` holds each
    // descriptor's enabled value as a digit.
    qx_result make(const std::string& names, const std::string& enabled,
                   const std::function<void(FilterConfig&)>& adjust = {})
    {
        // The old manager goes first, since its instances still work with the configs cleared on
        // the next line. The events of that destroy are then dropped, so a test starts with an
        // empty record.
        destroy_manager();
        configs_.clear();
        rec_.take();
        std::vector<qx_cp_fm_filter_descriptor> descriptors;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Each config lives in its own allocation, so its address stays the same while the
            // vector grows. Tests keep references and pointers to configs until the next make().
            configs_.push_back(std::make_unique<FilterConfig>(std::string(1, names[i]),
                                                              static_cast<std::uint8_t>(i + 1), &rec_));
            // Runs before any descriptor is built and before the manager is created, so the
            // changes are in place when the factory is first called.
            if (adjust)
                adjust(*configs_.back());
        }
        // The digit is passed on as a number, not as a flag: "107" gives the values 1, 0 and 7.
        // `enabled` must be at least as long as `names`.
        for (std::size_t i = 0; i < names.size(); ++i)
            descriptors.push_back(configs_[i]->descriptor(static_cast<std::uint32_t>(enabled[i] - '0')));
        return qx_cp_fm_create(descriptors.data(), static_cast<std::uint32_t>(descriptors.size()),
                               &lower_table_, &upper_, &manager_);
    }

    // Looks up by letter and not by GUID, so it still tells the filters apart when a test gives
    // them equal GUIDs. An unknown letter throws, which fails the running test.
    FilterConfig& config(char name)
    {
        for (auto& c : configs_)
            if (c->name[0] == name)
                return *c;
        throw std::runtime_error("no such filter");
    }
    // Points into the config, so the pointer is good only until the next make().
    const QXGUID* guid(char name) { return &config(name).instance_guid; }

    // The path of one read through the upper sink, as "A>C>lower".
    std::string chain()
    {
        // Drops what earlier steps recorded, so the path is built from this one read. The events
        // of the read are consumed as well, which means that a caller must look at older events
        // before it calls chain().
        rec_.take();
        EXPECT_EQ(verdict(read_on(&upper_)), "ok 11");
        std::string path;
        for (const std::string& e : rec_.take()) {
            // Only entries that end in ":read" count. From A:read, C:read, lower:read,
            // C:read:back, A:read:back the first three are kept and cut to "A", "C" and "lower",
            // giving "A>C>lower".
            if (e.size() > 5 && e.compare(e.size() - 5, 5, ":read") == 0)
                path += (path.empty() ? "" : ">") + e.substr(0, e.size() - 5);
        }
        return path;
    }

    // Reads the whole file anew on each call. If it cannot be opened the result is empty, so every
    // count taken from it is 0.
    std::string log() const
    {
        std::ifstream in(root_->join("var/log/fm.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    long log_lines_with(const std::string& text) const
    {
        std::istringstream in(log());
        long n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(text) != std::string::npos;
        return n;
    }

    // Waits until a disable of the slot has closed its gates.
    void wait_until_closing(char name)
    {
        qx_cp_fm_slot* slot = nullptr;
        // A fatal failure here leaves only this helper, not the test that called it. The same
        // holds for the FAIL at the end.
        ASSERT_EQ(verdict(qx_cp_fm_find_slot(manager_, guid(name), &slot)), "ok 62");
        // Gives up after 20000 tries with a pause of at least 1 ms each, so after 20 seconds or
        // more, instead of hanging when the disable never starts.
        for (int i = 0; i < 20000; ++i) {
            // The disabling thread changes the flag while this one polls it, so it is read under
            // the manager's own lock. The lock is released before the pause, or the disable could
            // not move on.
            qx_condvar_lock(manager_->condvar);
            const bool closing = slot->closing != 0;
            qx_condvar_unlock(manager_->condvar);
            if (closing)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The calling test goes on after this failure, so it still opens its gate and joins its
        // threads.
        FAIL() << "the disable never closed the slot";
    }

    // Optional, so that SetUp() and TearDown() decide when the directory exists instead of the
    // fixture's constructor and destructor.
    std::optional<talvek::testing::TempRoot> root_;
    // Declared before the lower sink, which takes its address, and therefore also destroyed after
    // it.
    Recorder rec_;
    FakeLower lower_{&rec_};
    qx_cp_sink lower_table_{};
    std::vector<std::unique_ptr<FilterConfig>> configs_;
    qx_cp_fm_manager* manager_ = nullptr;
    // Filled in by qx_cp_fm_create() and used as the entry to the chain. Calls made on it go
    // through the enabled filters down to the lower sink.
    qx_cp_sink upper_{};
};

// Sends every operation in the table through one enabled filter. The lower sink answers each with
// a code of its own, from 2 to 17, so a call forwarded to the wrong operation shows in both the
// result and the recorded events.
TEST_F(FilterManagerTest, EveryOperationReachesTheSameOperationBelowAndItsResultComesBack)
{
    ASSERT_EQ(verdict(make("A", "1")), "ok 0");
    const qx_cp_volume_handle v = FakeLower::kVolume;
    const qx_cp_handle h = qx_g_handle_invalid_value;
    std::uint8_t guid[16] = {};
    qx_cp_volume_handle connected = nullptr;
    qx_cp_vol_properties* properties = nullptr;
    qx_cp_vol_attr* vol_attr = nullptr;
    qx_cp_attr* attr = nullptr;
    qx_cp_buffer buffer{};
    std::uint64_t bytes = 0;
    std::uint32_t count = 0;
    std::uint64_t size = 0;
    void* listing = nullptr;
    qx_cp_handle opened{};

    // `position` is the code that the lower sink is expected to answer for `op`. It must come back
    // through the filter unchanged.
    struct Row {
        const char* op;
        std::uint32_t position;
        std::function<qx_result(const qx_cp_sink*)> call;
    };
    const Row rows[] = {
        {"volume_connect", 2,
         [&](const qx_cp_sink* s) {
             return qx_cp_volume_connect(s, guid, nullptr, guid, &connected, &properties);
         }},
        {"volume_disconnect", 3, [&](const qx_cp_sink* s) { return qx_cp_volume_disconnect(s, v, nullptr); }},
        {"volume_check_extension", 4,
         [&](const qx_cp_sink* s) { return qx_cp_volume_check_extension(s, v, "x"); }},
        {"get_vol_attr", 5,
         [&](const qx_cp_sink* s) { return qx_cp_get_vol_attr(s, v, nullptr, &vol_attr); }},
        {"set_vol_attr", 6,
         [&](const qx_cp_sink* s) { return qx_cp_set_vol_attr(s, v, nullptr, 0, nullptr); }},
        {"open", 7, [&](const qx_cp_sink* s) { return qx_cp_open(s, v, nullptr, "f", 1, &opened, h); }},
        {"close", 8, [&](const qx_cp_sink* s) { return qx_cp_close(s, v, nullptr, h); }},
        {"create", 9, [&](const qx_cp_sink* s) { return qx_cp_create(s, v, nullptr, "f", 1, h); }},
        {"remove", 10, [&](const qx_cp_sink* s) { return qx_cp_remove(s, v, nullptr, h); }},
        {"read", 11, [&](const qx_cp_sink* s) { return qx_cp_read(s, v, nullptr, 0, &buffer, &bytes, h); }},
        {"write", 12, [&](const qx_cp_sink* s) { return qx_cp_write(s, v, nullptr, 0, &buffer, h); }},
        {"get_attr", 13, [&](const qx_cp_sink* s) { return qx_cp_get_attr(s, v, nullptr, &attr, h); }},
        {"set_attr", 14, [&](const qx_cp_sink* s) { return qx_cp_set_attr(s, v, nullptr, 1, nullptr, h); }},
        {"enumerate", 15,
         [&](const qx_cp_sink* s) { return qx_cp_enumerate(s, v, nullptr, &count, &size, &listing, h); }},
        {"rewind", 16, [&](const qx_cp_sink* s) { return qx_cp_rewind(s, v, nullptr, h); }},
        {"rename", 17, [&](const qx_cp_sink* s) { return qx_cp_rename(s, v, nullptr, "g", 0, h, h); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.op);
        rec_.take();
        EXPECT_EQ(verdict(row.call(&upper_)), "ok " + std::to_string(row.position));
        const std::string op = row.op;
        // Three events in exactly this order: into the filter, down to the lower sink, back out of
        // the filter. A skipped filter or a call made twice would change the list.
        EXPECT_EQ(rec_.take(), (std::vector<std::string>{"A:" + op, "lower:" + op, "A:" + op + ":back"}));
    }
    // Written by the volume_connect row, the only one that is given this variable.
    EXPECT_EQ(connected, FakeLower::kVolume) << "outputs reach the caller";
}

// A slot that is enabled later must return to its place in the descriptor list, not to the end of
// the chain.
TEST_F(FilterManagerTest, CallsFollowTheDescriptorOrderWhateverTheOrderOfReconfiguration)
{
    struct Row {
        const char* names;
        const char* enabled;
        std::vector<std::string> steps; // "+B" enables B, "-B" disables it
        const char* path;
    };
    // In the row that starts with "100", the steps go from A to A>C, then C, then B>C. Appending
    // each newly enabled slot would end with C>B instead. The first rows cover a manager with no
    // slots and one with none enabled, where the read goes straight to the lower sink.
    const Row rows[] = {
        {"", "", {}, "lower"},
        {"ABC", "000", {}, "lower"},
        {"ABC", "101", {}, "A>C>lower"},
        {"ABC", "101", {"+B"}, "A>B>C>lower"},
        {"ABC", "111", {"-B"}, "A>C>lower"},
        {"ABC", "001", {"+A"}, "A>C>lower"},
        {"ABC", "100", {"+C", "-A", "+B"}, "B>C>lower"},
        {"ABC", "111", {"-A", "-C", "-B", "+C", "+A"}, "A>C>lower"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.names) + "/" + row.enabled);
        ASSERT_EQ(verdict(make(row.names, row.enabled)), "ok 0");
        for (const std::string& step : row.steps) {
            const QXGUID* g = guid(step[1]);
            EXPECT_EQ(verdict(step[0] == '+' ? qx_cp_fm_slot_enable(manager_, g)
                                             : qx_cp_fm_slot_disable(manager_, g)),
                      "ok 0")
                << step;
        }
        EXPECT_EQ(chain(), row.path);
        // The counts came back to rest: every enabled slot disables at once.
        for (const char* n = row.names; *n != 0; ++n)
            qx_cp_fm_slot_disable(manager_, guid(*n));
        // The results of the disables above are not compared, because slots that are already off
        // give a different answer. What counts is that no filter is left in the path.
        EXPECT_EQ(chain(), "lower");
    }
}

// Both calls succeed with code 112 instead of failing, and leave the state alone: afterwards A
// still answers 31 for enabled and B 32 for disabled.
TEST_F(FilterManagerTest, EnablingAnEnabledSlotOrDisablingADisabledOneIsANop)
{
    ASSERT_EQ(verdict(make("AB", "10")), "ok 0");
    rec_.take();
    EXPECT_EQ(verdict(qx_cp_fm_slot_enable(manager_, guid('A'))), "ok 112");
    EXPECT_EQ(verdict(qx_cp_fm_slot_disable(manager_, guid('B'))), "ok 112");
    EXPECT_EQ(rec_.take(), std::vector<std::string>{}) << "no factory, no detach";
    EXPECT_EQ(verdict(qx_cp_fm_slot_is_enabled(manager_, guid('A'))), "ok 31");
    EXPECT_EQ(verdict(qx_cp_fm_slot_is_enabled(manager_, guid('B'))), "ok 32");
}

TEST_F(FilterManagerTest, DisableAndReEnableWithAndWithoutDestroyAndRefusedDetach)
{
    // The rows combine the two settings that shape a disable: whether it destroys the instance,
    // and whether the detach is refused. Each row then checks the state, the path and what a new
    // enable does.
    struct Row {
        std::uint32_t destroy_on_disable;
        int detach_answer; // of the instance, or without one after a destroy
        const char* disable;
        const char* enabled_after;
        const char* path_after;
        long destroys;
    };
    // In the last row the instance is already destroyed when the detach is refused. The slot
    // therefore stays in the chain with nothing behind it, and an empty path stands for a read
    // that fails.
    const Row rows[] = {
        {0, 0, "ok 0", "ok 32", "B>lower", 0},
        {1, 0, "ok 0", "ok 32", "B>lower", 1},
        {0, 1, "fail 141", "ok 31", "A>B>lower", 0},
        // Enabled without an instance: calls fail with QX_CODE_FILTER_DISCONNECTED.
        {1, 1, "fail 141", "ok 31", "", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "destroy " << row.destroy_on_disable << " detach " << row.detach_answer);
        ASSERT_EQ(verdict(make("AB", "11",
                               [&](FilterConfig& c) {
                                   c.destroy_on_disable = row.destroy_on_disable;
                                   c.detach_answer = row.detach_answer;
                               })),
                  "ok 0");
        // Once the instance is destroyed the detach is called without one, so the answer set in
        // the config does not reach it. The global supplies the same answer for that case.
        g_detach_without_instance_answer = row.detach_answer;
        FilterConfig& a = config('A');
        rec_.take();
        EXPECT_EQ(verdict(qx_cp_fm_slot_disable(manager_, guid('A'))), row.disable);
        EXPECT_EQ(verdict(qx_cp_fm_slot_is_enabled(manager_, guid('A'))), row.enabled_after);
        EXPECT_EQ(rec_.count_prefix("destroy:A#1"), row.destroys);
        if (row.destroys != 0) {
            // Reads and clears the counter in one step, so later rows do not see the detach
            // counted here.
            EXPECT_EQ(g_detaches_without_instance.exchange(0), 1)
                << "detach runs after destroy, without instance";
        } else {
            EXPECT_TRUE(rec_.has("detach:A#1"));
        }

        if (*row.path_after != 0) {
            EXPECT_EQ(chain(), row.path_after);
        } else {
            // Clears the record first, so the empty list below speaks for this read alone.
            rec_.take();
            EXPECT_EQ(verdict(read_on(&upper_)), "fail 140");
            EXPECT_EQ(rec_.take(), std::vector<std::string>{}) << "neither the destroyed filter nor below";
        }
        if (row.disable == std::string("fail 141")) {
            // Let the detach go through this time.
            a.detach_answer = 0;
            g_detach_without_instance_answer = 0;
            // In the rows where the first disable was refused the slot is still enabled. This
            // brings it to the disabled state that the rest of the loop starts from.
            EXPECT_EQ(verdict(qx_cp_fm_slot_disable(manager_, guid('A'))), "ok 0");
        }
        // The old instance's own downward calls fail at once now.
        const qx_cp_sink* down = a.instances[0]->downstream();
        // The config keeps its entry for an instance that the manager has destroyed, so the flag
        // can still be read. Only an instance that was kept makes a call through its downward
        // sink.
        if (!a.instances[0]->destroyed) {
            rec_.take();
            EXPECT_EQ(verdict(read_on(down)), "fail 140");
            EXPECT_EQ(rec_.take(), std::vector<std::string>{});
        }

        rec_.take();
        EXPECT_EQ(verdict(qx_cp_fm_slot_enable(manager_, guid('A'))), "ok 0");
        // "factory:A:1" is the factory call that makes an instance. It must appear only if the
        // disable destroyed the old one, so the config ends up with two instances in that case and
        // with one otherwise.
        EXPECT_EQ(rec_.has("factory:A:1"), row.destroy_on_disable != 0) << "a kept instance is linked back";
        EXPECT_EQ(a.instances.size(), row.destroy_on_disable != 0 ? 2u : 1u);
        EXPECT_EQ(chain(), "A>B>lower");
    }
}

// A call of the filter that goes downward while its disable waits is held;
// it fails with QX_CODE_FILTER_DISCONNECTED when the filter leaves the chain or loses its instance,
// and goes on when the detach is refused. It never returns into a destroyed
// instance.
TEST_F(FilterManagerTest, HeldDownwardCallsFailWith140OrGoOn)
{
    struct Row {
        std::uint32_t destroy_on_disable;
        int detach_answer;
        const char* disable;
        const char* held_call;
    };
    // The outcome of the held call does not simply follow that of the disable. In the last row the
    // disable fails, yet the call fails too, because its instance is lost. Only the row that keeps
    // the instance and refuses the detach lets the read go on to the lower sink.
    const Row rows[] = {
        {0, 0, "ok 0", "fail 140"},
        {0, 1, "fail 141", "ok 11"},
        {1, 0, "ok 0", "fail 140"},
        {1, 1, "fail 141", "fail 140"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "destroy " << row.destroy_on_disable << " detach " << row.detach_answer);
        Gate entered, go;
        ASSERT_EQ(verdict(make("A", "1",
                               [&](FilterConfig& c) {
                                   c.destroy_on_disable = row.destroy_on_disable;
                                   c.detach_answer = row.detach_answer;
                                   // Stops the calling thread inside the filter, just before it
                                   // goes downward. Opening `entered` tells the test that this
                                   // point is reached.
                                   c.before_down = [&](FakeFilter&, const char*) {
                                       entered.open();
                                       go.wait();
                                   };
                               })),
                  "ok 0");
        g_detach_without_instance_answer = row.detach_answer;

        // Each is written by one thread and read only after that thread is joined, so they need no
        // lock.
        qx_result call = 0, disable = 0;
        std::thread caller([&] { call = read_on(&upper_); });
        // The disable must not start before the read is inside the filter, or the read could
        // simply pass the filter by and nothing would be held.
        entered.wait();
        std::thread disabler([&] { disable = qx_cp_fm_slot_disable(manager_, guid('A')); });
        // Only when the slot is closing may the read go on. Released earlier, it could reach the
        // lower sink before the disable begins, and every row would see "ok 11".
        wait_until_closing('A');
        EXPECT_FALSE(rec_.has("destroy:A#1")) << "a call is inside the filter";
        go.open();
        caller.join();
        disabler.join();

        EXPECT_EQ(verdict(disable), row.disable);
        EXPECT_EQ(verdict(call), row.held_call);
        // A call that fails with 140 must not have reached the lower sink at all, so the event may
        // exist only in the row where the read succeeds.
        EXPECT_EQ(rec_.has("lower:read"), row.held_call == std::string("ok 11"));
        if (row.destroy_on_disable != 0) {
            // The call has to leave the filter before its instance is destroyed, so its ":back"
            // event must have the smaller index.
            EXPECT_LT(rec_.index_of("A:read:back"), rec_.index_of("destroy:A#1"))
                << "left before the destroy";
        }
        // The hook refers to the gates of this pass, which end here, while the config and the
        // manager live on until the next make().
        config('A').before_down = nullptr;
    }
}

// A destroying disable waits for calls still below the filter and for calls
// inside its "eattr" table; calls from above that arrive meanwhile skip the
// filter once it is gone.
TEST_F(FilterManagerTest, ADestroyingDisableWaitsForEveryCallInsideOrBelowTheFilter)
{
    // Runs the same sequence twice. In the first pass the call waits in the lower sink, with the
    // filter still on the way back; in the second it waits inside the filter's own "eattr" table.
    for (const bool through_table : {false, true}) {
        SCOPED_TRACE(through_table ? "inside the eattr table" : "below the filter");
        Gate entered, go;
        ASSERT_EQ(verdict(make("A", "1",
                               [&](FilterConfig& c) {
                                   c.destroy_on_disable = 1;
                                   c.answers_eattr = true;
                                   if (through_table) {
                                       c.before_down = [&](FakeFilter&, const char* op) {
                                           // Holds only the call through the table. Other
                                           // operations pass through the hook without waiting.
                                           if (std::strcmp(op, "get_eattr") == 0) {
                                               entered.open();
                                               go.wait();
                                           }
                                       };
                                   }
                               })),
                  "ok 0");
        // The look-up of the table further down happens before `go` is opened. It does not get
        // stuck here because the filter answers it itself and does not ask the lower sink.
        lower_.on_call = [&](const char*) {
            if (!through_table) {
                entered.open();
                go.wait();
            }
        };
        qx_cp_eattr_sink* table = nullptr;
        ASSERT_EQ(
            verdict(qx_cp_get_extension(&upper_, QX_CP_EXTENSION_EATTR, reinterpret_cast<void**>(&table))),
            "ok 0");

        qx_result first = 0, disable = 0, later = 0;
        std::thread caller([&] {
            std::uint64_t size = 0;
            first = through_table ? table->get_eattr(table->context, FakeLower::kVolume, nullptr, "n", 0,
                                                     nullptr, qx_g_handle_invalid_value, &size)
                                  : read_on(&upper_);
        });
        entered.wait();
        std::thread disabler([&] { disable = qx_cp_fm_slot_disable(manager_, guid('A')); });
        wait_until_closing('A');
        // Started after the slot is seen closing, so this write arrives while the disable still
        // waits. It is expected to succeed with 12, the lower sink's answer for write, without
        // entering the filter.
        std::thread late_caller([&] {
            later = qx_cp_write(&upper_, FakeLower::kVolume, nullptr, 0, nullptr, qx_g_handle_invalid_value);
        });
        // Checked while the first call is still held, so an instance destroyed too early would
        // show here.
        EXPECT_FALSE(rec_.has("destroy:A#1"));
        go.open();
        caller.join();
        disabler.join();
        late_caller.join();
        // Safe to clear only after all three threads are joined, since they may run the hook. It
        // has to be cleared because the gates it refers to end with this pass.
        lower_.on_call = nullptr;

        EXPECT_EQ(verdict(first), through_table ? "ok 0" : "ok 11");
        EXPECT_EQ(verdict(disable), "ok 0");
        EXPECT_EQ(verdict(later), "ok 12");
        EXPECT_FALSE(rec_.has("A:write")) << "the late call skipped the disabled filter";
        EXPECT_TRUE(rec_.has("destroy:A#1"));

        // The table of the destroyed instance answers QX_CODE_FILTER_DISCONNECTED, also once a new
        // instance is in place; a table of the new instance works.
        std::uint64_t size = 0;
        EXPECT_EQ(verdict(table->get_eattr(table->context, FakeLower::kVolume, nullptr, "n", 0, nullptr,
                                           qx_g_handle_invalid_value, &size)),
                  "fail 140");
        ASSERT_EQ(verdict(qx_cp_fm_slot_enable(manager_, guid('A'))), "ok 0");
        EXPECT_EQ(verdict(table->get_eattr(table->context, FakeLower::kVolume, nullptr, "n", 0, nullptr,
                                           qx_g_handle_invalid_value, &size)),
                  "fail 140");
        qx_cp_eattr_sink* fresh = nullptr;
        ASSERT_EQ(
            verdict(qx_cp_get_extension(&upper_, QX_CP_EXTENSION_EATTR, reinterpret_cast<void**>(&fresh))),
            "ok 0");
        config('A').before_down = nullptr;
        EXPECT_EQ(verdict(fresh->get_eattr(fresh->context, FakeLower::kVolume, nullptr, "n", 0, nullptr,
                                           qx_g_handle_invalid_value, &size)),
                  "ok 0");
        // The caller owns each table it was handed and frees it. The old one had to stay allocated
        // until here, because it is still called after its filter is gone.
        qx_memory_deallocate(fresh);
        qx_memory_deallocate(table);
    }
}

// The question travels down the chain and stops at the first filter that answers, so `asked` lists
// exactly who was reached.
TEST_F(FilterManagerTest, ExtensionsAreAnsweredByTheFirstEnabledFilter)
{
    struct Row {
        const char* enabled;
        bool filters_answer;
        std::vector<std::string> asked;
        const char* table_answer; // verdict of get_eattr through the table
        const char* answered_by;
    };
    // In the first row A is off and B answers, so C is never asked. In the second no filter is
    // enabled and the lower sink answers. In the third A and B both pass the question on, and C,
    // being off, is left out.
    const Row rows[] = {
        {"011", true, {"B:get_extension"}, "ok 0", "B:get_eattr"},
        {"000", true, {"lower:get_extension"}, "ok 101", "lower:get_eattr"},
        // Filters that pass the question on hand out the lower sink's table,
        // which stays usable when they are destroyed.
        {"110",
         false,
         {"A:get_extension", "B:get_extension", "lower:get_extension"},
         "ok 101",
         "lower:get_eattr"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.enabled);
        ASSERT_EQ(verdict(make("ABC", row.enabled,
                               [&](FilterConfig& c) {
                                   c.answers_eattr = row.filters_answer;
                                   c.destroy_on_disable = 1;
                               })),
                  "ok 0");
        rec_.take();
        void* none = nullptr;
        EXPECT_EQ(verdict(qx_cp_get_extension(&upper_, QX_CP_EXTENSION_MAC, &none)), "fail 0");
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(rec_.take(), std::vector<std::string>{}) << "\"mac\" is never offered";

        qx_cp_eattr_sink* table = nullptr;
        ASSERT_EQ(
            verdict(qx_cp_get_extension(&upper_, QX_CP_EXTENSION_EATTR, reinterpret_cast<void**>(&table))),
            "ok 0");
        // Drops the ":back" events, which only mark the return, and keeps the questions in the
        // order they were asked.
        std::vector<std::string> asked;
        for (const std::string& e : rec_.take())
            if (e.find(":back") == std::string::npos)
                asked.push_back(e);
        EXPECT_EQ(asked, row.asked);
        // Switches off every slot, including those that already are, so the results are not looked
        // at. With destroy_on_disable set, the table is then used after its filter's instance is
        // gone.
        for (const char* n : {"A", "B", "C"})
            qx_cp_fm_slot_disable(manager_, guid(n[0]));
        std::uint64_t size = 0;
        const qx_result r = table->get_eattr(table->context, FakeLower::kVolume, nullptr, "n", 0, nullptr,
                                             qx_g_handle_invalid_value, &size);
        // Compares contents: `enabled` is a plain char pointer, and two pointers would only be
        // compared as addresses.
        if (row.filters_answer && row.enabled != std::string("000")) {
            EXPECT_EQ(verdict(r), "fail 140") << "its filter is gone";
        } else {
            EXPECT_EQ(verdict(r), row.table_answer);
            EXPECT_TRUE(rec_.has(row.answered_by));
        }
        qx_memory_deallocate(table);

        // While the filter is in place its table reaches it.
        if (row.filters_answer && row.enabled != std::string("000")) {
            // The manager is built anew because the disables above destroyed the filters. This
            // time the table is used while its filter is still in the chain.
            ASSERT_EQ(verdict(make("ABC", row.enabled, [&](FilterConfig& c) { c.answers_eattr = true; })),
                      "ok 0");
            ASSERT_EQ(verdict(qx_cp_get_extension(&upper_, QX_CP_EXTENSION_EATTR,
                                                  reinterpret_cast<void**>(&table))),
                      "ok 0");
            EXPECT_EQ(verdict(table->get_eattr(table->context, FakeLower::kVolume, nullptr, "n", 0, nullptr,
                                               qx_g_handle_invalid_value, &size)),
                      row.table_answer);
            EXPECT_TRUE(rec_.has(row.answered_by));
            EXPECT_EQ(size, 7u);
            qx_memory_deallocate(table);
        }
    }
}

TEST_F(FilterManagerTest, UnknownInstanceGuidsFailWith59AndAreLogged)
{
    ASSERT_EQ(verdict(make("AB", "10")), "ok 0");
    rec_.take();
    const QXGUID unknown = guid_of(0x77);
    QXGUID out_guid{};
    qx_char name[QX_CP_FM_NAME_SIZE];
    struct Row {
        const char* function;
        std::function<qx_result()> call;
    };
    // Every call that takes an instance GUID and logs a failed look-up has a row here. `function`
    // is the name expected in its log line.
    const Row rows[] = {
        {"qx_cp_fm_slot_enable", [&] { return qx_cp_fm_slot_enable(manager_, &unknown); }},
        {"qx_cp_fm_slot_disable", [&] { return qx_cp_fm_slot_disable(manager_, &unknown); }},
        {"qx_cp_fm_slot_is_enabled", [&] { return qx_cp_fm_slot_is_enabled(manager_, &unknown); }},
        {"qx_cp_fm_filter_get_class_guid",
         [&] { return qx_cp_fm_filter_get_class_guid(manager_, &unknown, &out_guid); }},
        {"qx_cp_fm_filter_get_class_name",
         [&] { return qx_cp_fm_filter_get_class_name(manager_, &unknown, name); }},
        {"qx_cp_fm_filter_get_instance_name",
         [&] { return qx_cp_fm_filter_get_instance_name(manager_, &unknown, name); }},
        {"qx_cp_fm_filter_manage", [&] { return qx_cp_fm_filter_manage(manager_, &unknown, 1, 2); }},
    };
    long logged = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        EXPECT_EQ(verdict(row.call()), "fail 59");
        // The log keeps its lines from row to row, so the expected count grows by one each time. A
        // call that logs twice or not at all is caught in its own row.
        EXPECT_EQ(log_lines_with("filter slot not found Result is "), ++logged);
        EXPECT_EQ(log_lines_with(std::string(row.function) + "()"), 1);
    }
    qx_cp_fm_slot* slot = nullptr;
    EXPECT_EQ(verdict(qx_cp_fm_find_slot(manager_, &unknown, &slot)), "fail 59");
    // Still one line per row, although the look-up above failed as well.
    EXPECT_EQ(log_lines_with("filter slot not found"), static_cast<long>(std::size(rows)))
        << "find logs nothing";
    EXPECT_EQ(rec_.take(), std::vector<std::string>{});
}

TEST_F(FilterManagerTest, DuplicateInstanceGuidsReachTheFirstSlot)
{
    // Both slots get the same GUID, so guid('B') has the same value as guid('A'). The checks below
    // show that A's name and A's place in the chain are reached through it.
    ASSERT_EQ(verdict(make("AB", "00", [](FilterConfig& c) { c.instance_guid = guid_of(0x42); })), "ok 0");
    qx_char name[QX_CP_FM_NAME_SIZE];
    ASSERT_EQ(verdict(qx_cp_fm_filter_get_class_name(manager_, guid('B'), name)), "ok 0");
    EXPECT_STREQ(name, "class A");
    EXPECT_EQ(verdict(qx_cp_fm_slot_enable(manager_, guid('B'))), "ok 0");
    EXPECT_EQ(chain(), "A>lower");
    qx_cp_fm_slot* slot = nullptr;
    ASSERT_EQ(verdict(qx_cp_fm_find_slot(manager_, guid('B'), &slot)), "ok 62");
    // The cast relies on the list link being the first member of a slot, so the first link and the
    // first slot share an address.
    EXPECT_EQ(slot, reinterpret_cast<qx_cp_fm_slot*>(manager_->list.next));
}

TEST_F(FilterManagerTest, OptionsAreCopiedAndANullPointerMeansNoneWhateverTheSize)
{
    FilterConfig a("A", 1, &rec_);
    // With null options the factory has no way to find its config, so this global hands it over.
    g_config_without_options = &a;
    // The size is 64 although the pointer is null. The factory must see a null pointer with size 0
    // both times: when it is asked for information and, since the slot is enabled, when it makes
    // the instance.
    qx_cp_fm_filter_descriptor descriptor{FilterConfig::factory, nullptr, 64, 1};
    ASSERT_EQ(verdict(qx_cp_fm_create(&descriptor, 1, &lower_table_, &upper_, &manager_)), "ok 0");
    EXPECT_EQ(a.options_seen, (std::vector<std::pair<bool, std::uint64_t>>{{true, 0}, {true, 0}}));
    // The config is local to this test, so the manager must end before it does. TearDown() would
    // come too late, and the next create would overwrite the pointer.
    destroy_manager();

    // With options: the factory reads the manager's copy, so the creator's
    // buffer may change after create.
    FilterConfig b("B", 2, &rec_);
    auto d = b.descriptor(0);
    // The options are a single pointer to the config, which gives the 8 bytes expected below where
    // pointers are 64 bits wide.
    FilterConfig* volatile_options = &b;
    d.options = &volatile_options;
    ASSERT_EQ(verdict(qx_cp_fm_create(&d, 1, &lower_table_, &upper_, &manager_)), "ok 0");
    // The slot was created disabled, so the instance is made only by the enable that follows. If
    // the manager had kept the creator's address instead of a copy, the factory would now read a
    // null pointer.
    volatile_options = nullptr;
    ASSERT_EQ(verdict(qx_cp_fm_slot_enable(manager_, &b.instance_guid)), "ok 0");
    EXPECT_EQ(b.options_seen, (std::vector<std::pair<bool, std::uint64_t>>{{false, 8}, {false, 8}}));
    destroy_manager();
}

TEST_F(FilterManagerTest, AFailedFactoryAtCreateUndoesEverythingAndDestroysEachInstanceOnce)
{
    // `mode` picks the factory call that fails: 0 asks for the filter's information, 1 makes an
    // instance. `destroyed` names the instances that existed by then and must be undone.
    struct Row {
        const char* enabled;
        char failing;
        int mode;
        const char* result;
        std::vector<std::string> destroyed;
        const char* line;
    };
    // In the third row B is off, so only A has an instance when C fails. In the last row A is off
    // but its factory is still asked for information, so the create fails before any instance
    // exists.
    const Row rows[] = {
        {"111",
         'B',
         0,
         "fail 100",
         {"destroy:A#1"},
         "Cannot query filter info, filter factory failed. Result is "},
        {"111",
         'B',
         1,
         "fail 126",
         {"destroy:A#1"},
         "Cannot create filter instance, filter factory failed. Result is "},
        {"101",
         'C',
         1,
         "fail 126",
         {"destroy:A#1"},
         "Cannot create filter instance, filter factory failed. Result is "},
        {"011", 'A', 0, "fail 100", {}, "Cannot query filter info, filter factory failed. Result is "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.enabled << " " << row.failing << " mode " << row.mode);
        // The log carries over from row to row, and some rows expect the same line, so each
        // compares with the count before its own create.
        const long lines = log_lines_with(row.line);
        const long slot_lines = log_lines_with("Cannot create filter slot Result is ");
        ASSERT_EQ(verdict(make("ABC", row.enabled,
                               [&](FilterConfig& c) {
                                   if (c.name[0] == row.failing)
                                       (row.mode == 0 ? c.fail_mode0 : c.fail_mode1) = true;
                               })),
                  row.result);
        EXPECT_EQ(manager_, nullptr);
        std::vector<std::string> destroyed;
        // Reads the events without clearing them, because the check after this loop still needs
        // them.
        for (const std::string& e : rec_.events())
            if (e.rfind("destroy:", 0) == 0)
                destroyed.push_back(e);
        EXPECT_EQ(destroyed, row.destroyed) << "each instance once, the failed factory's garbage never";
        // Adds one to the letter to get the next filter: for a failing B it looks for
        // "factory:C:0". For a failing C there is no next filter, so the check holds by itself.
        EXPECT_FALSE(rec_.has(std::string("factory:") + static_cast<char>(row.failing + 1) + ":0"))
            << "no slot after the failing one is made";
        EXPECT_EQ(log_lines_with(row.line), lines + 1);
        // The line about the slot is expected only when the information call fails, not when
        // making the instance does.
        EXPECT_EQ(log_lines_with("Cannot create filter slot Result is "),
                  slot_lines + (row.mode == 0 ? 1 : 0));
    }
}

TEST_F(FilterManagerTest, AFailedFactoryAtEnableLeavesTheSlotDisabledWithoutInstance)
{
    // Only B fails, and only when an instance is made. B starts disabled, so the create still
    // succeeds and the failure appears at the enable.
    ASSERT_EQ(verdict(make("AB", "10", [](FilterConfig& c) { c.fail_mode1 = c.name == "B"; })), "ok 0");
    EXPECT_EQ(verdict(qx_cp_fm_slot_enable(manager_, guid('B'))), "fail 126");
    EXPECT_EQ(log_lines_with("Cannot create filter instance, filter factory failed. Result is "), 1);
    EXPECT_EQ(verdict(qx_cp_fm_slot_is_enabled(manager_, guid('B'))), "ok 32");
    EXPECT_EQ(chain(), "A>lower");
    EXPECT_EQ(verdict(qx_cp_fm_filter_manage(manager_, guid('B'), 2, 3)), "ok 5")
        << "manage sees no instance";

    // A failed enable leaves the slot usable: the same call works as soon as the factory does, and
    // B takes its place after A.
    config('B').fail_mode1 = false;
    EXPECT_EQ(verdict(qx_cp_fm_slot_enable(manager_, guid('B'))), "ok 0");
    EXPECT_EQ(chain(), "A>B>lower");
    destroy_manager();
    // The prefix has no instance number, so a destroy of whatever the failed factory call left
    // behind would be counted too.
    EXPECT_EQ(rec_.count_prefix("destroy:B"), 1) << "only the real instance";
}

// The answer is 5 in all three states, so only the recorded event tells whether an instance was
// reached. The slot is tried before its first enable, while enabled, and after a disable that
// destroys the instance.
TEST_F(FilterManagerTest, ManageReachesTheInstanceOrNoneWhetherEnabledOrNot)
{
    ASSERT_EQ(verdict(make("A", "0", [](FilterConfig& c) { c.destroy_on_disable = 1; })), "ok 0");
    EXPECT_EQ(verdict(qx_cp_fm_filter_manage(manager_, guid('A'), 2, 3)), "ok 5");
    EXPECT_FALSE(rec_.has("manage:A#1"));
    ASSERT_EQ(verdict(qx_cp_fm_slot_enable(manager_, guid('A'))), "ok 0");
    EXPECT_EQ(verdict(qx_cp_fm_filter_manage(manager_, guid('A'), 2, 3)), "ok 5");
    EXPECT_TRUE(rec_.has("manage:A#1"));
    ASSERT_EQ(verdict(qx_cp_fm_slot_disable(manager_, guid('A'))), "ok 0");
    rec_.take();
    EXPECT_EQ(verdict(qx_cp_fm_filter_manage(manager_, guid('A'), 2, 3)), "ok 5");
    EXPECT_EQ(rec_.take(), std::vector<std::string>{}) << "never the destroyed instance";
}

TEST_F(FilterManagerTest, SlotListNamesAndGuids)
{
    ASSERT_EQ(verdict(make("", "")), "ok 0");
    qx_cp_fm_slot_info* slots = nullptr;
    // Starts at 99 so that the 0 below proves the count was written even for an empty list.
    std::uint32_t count = 99;
    ASSERT_EQ(verdict(qx_cp_fm_filter_get_slots(manager_, &slots, &count)), "ok 0");
    EXPECT_EQ(count, 0u);
    qx_memory_deallocate(slots);

    ASSERT_EQ(verdict(make("ABC", "107")), "ok 0");
    ASSERT_EQ(verdict(qx_cp_fm_filter_get_slots(manager_, &slots, &count)), "ok 0");
    ASSERT_EQ(count, 3u);
    // The last slot reports 7, the value from its descriptor, not a 1 for enabled.
    const std::uint32_t enabled[] = {1, 0, 7};
    for (std::uint32_t i = 0; i < count; ++i) {
        const char n = static_cast<char>('A' + i);
        EXPECT_TRUE(qx_guid_equal(&slots[i].instance_guid, guid(n)));
        EXPECT_TRUE(qx_guid_equal(&slots[i].class_guid, &config(n).class_guid));
        EXPECT_EQ(std::string(slots[i].class_name), std::string("class ") + n);
        EXPECT_EQ(std::string(slots[i].instance_name), std::string("instance ") + n);
        EXPECT_EQ(slots[i].enabled, enabled[i]);
    }
    qx_memory_deallocate(slots);

    // Names are copied as whole 256-byte buffers.
    qx_char name[QX_CP_FM_NAME_SIZE];
    // Fills the buffer with non-zero bytes, so the zero expected in its last byte can only come
    // from the copy. A copy that stopped at the end of the name would leave 0xEE there.
    std::memset(name, 0xEE, sizeof(name));
    ASSERT_EQ(verdict(qx_cp_fm_filter_get_instance_name(manager_, guid('C'), name)), "ok 0");
    EXPECT_STREQ(name, "instance C");
    EXPECT_EQ(name[QX_CP_FM_NAME_SIZE - 1], 0);
    std::memset(name, 0xEE, sizeof(name));
    ASSERT_EQ(verdict(qx_cp_fm_filter_get_class_name(manager_, guid('C'), name)), "ok 0");
    EXPECT_STREQ(name, "class C");
    EXPECT_EQ(name[QX_CP_FM_NAME_SIZE - 1], 0);
    QXGUID class_guid{};
    ASSERT_EQ(verdict(qx_cp_fm_filter_get_class_guid(manager_, guid('B'), &class_guid)), "ok 0");
    EXPECT_TRUE(qx_guid_equal(&class_guid, &config('B').class_guid));
}

TEST_F(FilterManagerTest, DestroyEndsEveryInstanceOnce)
{
    ASSERT_EQ(verdict(make("ABC", "110")), "ok 0");
    // B is off but still has an instance, which the manager must destroy along with that of the
    // enabled A. C was never enabled, so there is nothing to destroy for it.
    ASSERT_EQ(verdict(qx_cp_fm_slot_disable(manager_, guid('B'))), "ok 0"); // keeps its instance
    destroy_manager();
    EXPECT_EQ(rec_.count_prefix("destroy:A#1"), 1);
    EXPECT_EQ(rec_.count_prefix("destroy:B#1"), 1);
    EXPECT_EQ(rec_.count_prefix("destroy:C"), 0);
}

TEST_F(FilterManagerTest, MissingArgumentsAreRefused)
{
    // Locals keep the fixture's manager_ null, so TearDown() has nothing to destroy.
    qx_cp_fm_manager* m = nullptr;
    qx_cp_sink upper{};
    EXPECT_EQ(verdict(qx_cp_fm_create(nullptr, 1, &lower_table_, &upper, &m)), "fail 12");
    // No descriptors with a count of 0 would describe an empty manager, so here it is the missing
    // lower sink that is refused.
    EXPECT_EQ(verdict(qx_cp_fm_create(nullptr, 0, nullptr, &upper, &m)), "fail 12");
    EXPECT_EQ(verdict(qx_cp_fm_slot_enable(nullptr, nullptr)), "fail 12");
    EXPECT_EQ(verdict(qx_cp_fm_destroy(nullptr)), "fail 12");
    // The refused creates must leave the output pointer untouched or null, never pointing to a
    // half-made manager.
    EXPECT_EQ(m, nullptr);
}

} // namespace
