// Calls through three filters while other threads enable and disable them
// with destroy-on-disable, refuse detaches now and then, and ask the manager
// about its slots. A destroyed instance is poisoned: any call into it, any
// return into it and any destroy with a call still inside fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "filter_manager_fakes.h"
#include "qx/qx_memory.h"

namespace {

using namespace fmtest;

bool is(qx_result r, bool failure, std::uint32_t code)
{
    return qx_failed(r) == failure && qx_is_code(r, code);
}

TEST(FilterManagerThreads, ReconfigurationUnderLoadNeverTouchesADestroyedInstance)
{
    Recorder recorder;
    recorder.enabled = false;
    FakeLower lower(&recorder);
    const qx_cp_sink lower_table = lower.table();
    g_detach_without_instance_answer = 0;

    std::vector<std::unique_ptr<FilterConfig>> configs;
    std::vector<qx_cp_fm_filter_descriptor> descriptors;
    for (char n : {'A', 'B', 'C'}) {
        configs.push_back(
            std::make_unique<FilterConfig>(std::string(1, n), static_cast<std::uint8_t>(n), &recorder));
        FilterConfig& c = *configs.back();
        c.destroy_on_disable = 1;
        c.answers_eattr = n == 'B';
        // Widens the window between entering a filter and passing the call on.
        c.before_down = [](FakeFilter&, const char*) { std::this_thread::yield(); };
        descriptors.push_back(c.descriptor(1));
    }
    qx_cp_fm_manager* manager = nullptr;
    qx_cp_sink upper{};
    ASSERT_FALSE(qx_failed(qx_cp_fm_create(descriptors.data(), 3, &lower_table, &upper, &manager)));

    std::atomic<bool> stop{false};
    std::atomic<long> passed{0}, disconnected{0};
    auto unexpected = [](const char* what, qx_result r) {
        ADD_FAILURE() << what << " answered 0x" << std::hex << r;
    };

    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (unsigned i = 0; !stop.load(); ++i) {
                const qx_result r = read_on(&upper);
                if (is(r, false, 11))
                    ++passed;
                else if (is(r, true, QX_CODE_FILTER_DISCONNECTED))
                    ++disconnected; // a slot left without its instance by a refused detach
                else
                    unexpected("read", r);
                if ((i + static_cast<unsigned>(t)) % 8 != 0)
                    continue;
                qx_cp_eattr_sink* table = nullptr;
                const qx_result e =
                    qx_cp_get_extension(&upper, QX_CP_EXTENSION_EATTR, reinterpret_cast<void**>(&table));
                if (qx_failed(e)) {
                    if (!is(e, true, QX_CODE_FILTER_DISCONNECTED))
                        unexpected("get_extension", e);
                    continue;
                }
                for (int k = 0; k < 3; ++k) {
                    std::uint64_t size = 0;
                    const qx_result g = table->get_eattr(table->context, FakeLower::kVolume, nullptr, "n", 0,
                                                         nullptr, qx_g_handle_invalid_value, &size);
                    if (!is(g, false, 0) && !is(g, false, 101) && !is(g, true, QX_CODE_FILTER_DISCONNECTED))
                        unexpected("get_eattr", g);
                    std::this_thread::yield();
                }
                qx_memory_deallocate(table);
            }
        });
    }
    // Questions about the slots, and manage calls into whatever instance is there.
    std::thread observer([&] {
        while (!stop.load()) {
            for (auto& c : configs) {
                qx_char name[QX_CP_FM_NAME_SIZE];
                EXPECT_FALSE(qx_failed(qx_cp_fm_filter_get_class_name(manager, &c->instance_guid, name)));
                EXPECT_FALSE(qx_failed(qx_cp_fm_filter_manage(manager, &c->instance_guid, 1, 2)));
                EXPECT_FALSE(qx_failed(qx_cp_fm_slot_is_enabled(manager, &c->instance_guid)));
            }
            qx_cp_fm_slot_info* slots = nullptr;
            std::uint32_t count = 0;
            EXPECT_FALSE(qx_failed(qx_cp_fm_filter_get_slots(manager, &slots, &count)));
            EXPECT_EQ(count, 3u);
            qx_memory_deallocate(slots);
        }
    });

    std::vector<std::thread> reconfigurers;
    for (int t = 0; t < 2; ++t) {
        reconfigurers.emplace_back([&, t] {
            std::mt19937 random(1234u + static_cast<unsigned>(t));
            // At least 300 rounds, and on a loaded machine on until the
            // callers got calls through meanwhile (bounded all the same).
            for (int i = 0; i < 300 || (passed.load() < 100 && i < 100000); ++i) {
                FilterConfig& c = *configs[random() % configs.size()];
                if (t == 0)
                    g_detach_without_instance_answer = random() % 8 == 0 ? 1 : 0;
                const qx_result r = random() % 2 == 0 ? qx_cp_fm_slot_enable(manager, &c.instance_guid)
                                                      : qx_cp_fm_slot_disable(manager, &c.instance_guid);
                if (!is(r, false, 0) && !is(r, false, QX_CODE_NOP) && !is(r, true, QX_CODE_BUSY))
                    unexpected("enable or disable", r);
            }
        });
    }
    for (auto& t : reconfigurers)
        t.join();
    stop = true;
    for (auto& t : callers)
        t.join();
    observer.join();

    // Quiet again: every slot can be taken out, then back in, and calls pass.
    g_detach_without_instance_answer = 0;
    for (auto& c : configs) {
        const qx_result r = qx_cp_fm_slot_disable(manager, &c->instance_guid);
        EXPECT_TRUE(is(r, false, 0) || is(r, false, QX_CODE_NOP));
        EXPECT_TRUE(is(qx_cp_fm_slot_enable(manager, &c->instance_guid), false, 0));
    }
    EXPECT_TRUE(is(read_on(&upper), false, 11));
    EXPECT_GT(passed.load(), 0);
    EXPECT_FALSE(qx_failed(qx_cp_fm_destroy(manager)));

    // Every instance ever made was destroyed, each exactly once (the fake's
    // destroy fails the test on a second one).
    for (auto& c : configs) {
        EXPECT_GT(c->instances.size(), 1u) << c->name << " was never re-created";
        for (auto& f : c->instances)
            EXPECT_TRUE(f->destroyed.load()) << f->id;
    }
}

} // namespace
