// The module registry, exercised with stand-in modules that have the
// runtime's names, dependencies and init/uninit shape.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../init_registry.h"
#include "qx/qx_log.h"
#include "temp_root.h"

using talvek::qx::modules::ModuleRegistry;

namespace {

// The values index k_names and g_descriptors and are the template arguments below, so a new module
// needs its place in both tables in the same order. MODULE_COUNT must stay last, as it sizes them.
enum Module {
    SPINLOCK,
    MUTEX,
    MEMVEC,
    LOG,
    TIME,
    CONDVAR,
    THREAD,
    SOCKET,
    TIMER,
    MESSAGING,
    RPC,
    MODULE_COUNT
};

const char* const k_names[MODULE_COUNT] = {"spinlock", "mutex",  "memory vector", "log",   "time",
                                           "condvar",  "thread", "socket",        "timer", "messaging",
                                           "rpc"};

// What the stand-ins did, in order ("+name" for init, "-name" for uninit).
std::vector<std::string> g_calls;
// Module whose init fails; -1 matches none, since the enumerators start at 0.
int g_failing = -1;

// A template gives each module its own function without arguments, as the descriptor needs. The
// call is recorded before the result is chosen, so a failing init appears in g_calls too.
template <int M> qx_result init_module()
{
    g_calls.push_back(std::string("+") + k_names[M]);
    return M == g_failing ? qx_error(QX_CODE_TCP_CONNECTION) : qx_success();
}

template <int M> qx_result uninit_module()
{
    g_calls.push_back(std::string("-") + k_names[M]);
    return qx_success();
}

// The getters hand out addresses in this array, so a module keeps its identity while SetUp
// rewrites the contents.
std::array<qx_init_descriptor, MODULE_COUNT> g_descriptors;

template <int M> qx_init_descriptor* get()
{
    return &g_descriptors[M];
}

// Dependency lists end with nullptr, and their order decides the order in the registry's table.
const qx_init_descriptor_getter k_spinlock_deps[] = {get<MUTEX>, nullptr};
const qx_init_descriptor_getter k_log_deps[] = {get<TIME>, get<SPINLOCK>, get<MUTEX>, nullptr};
const qx_init_descriptor_getter k_socket_deps[] = {get<THREAD>, get<MUTEX>, get<CONDVAR>, get<TIMER>,
                                                   nullptr};
const qx_init_descriptor_getter k_timer_deps[] = {get<THREAD>, get<MUTEX>, get<CONDVAR>, nullptr};
const qx_init_descriptor_getter k_messaging_deps[] = {get<MEMVEC>, get<THREAD>, get<SOCKET>, nullptr};
const qx_init_descriptor_getter k_rpc_deps[] = {get<MESSAGING>, nullptr};

// Has no nullptr at its end, unlike the dependency lists. TIME is not listed but comes in through
// LOG, which makes five modules.
const qx_init_descriptor_getter k_always_present[] = {get<SPINLOCK>, get<MUTEX>, get<MEMVEC>, get<LOG>};

class InitRegistry : public testing::Test {
  protected:
    // The globals outlive a fixture, so calls and a failing module left by one test must be reset
    // before the next.
    void SetUp() override
    {
        g_calls.clear();
        g_failing = -1;
        // spinlock has neither function and time has no uninit, so both take a slot in the table
        // while some of their steps are missing from g_calls.
        g_descriptors = {{
            {"spinlock", nullptr, nullptr, k_spinlock_deps},
            {"mutex", init_module<MUTEX>, uninit_module<MUTEX>, nullptr},
            {"memory vector", init_module<MEMVEC>, uninit_module<MEMVEC>, nullptr},
            {"log", init_module<LOG>, uninit_module<LOG>, k_log_deps},
            {"time", init_module<TIME>, nullptr, nullptr},
            {"condvar", init_module<CONDVAR>, uninit_module<CONDVAR>, nullptr},
            {"thread", init_module<THREAD>, uninit_module<THREAD>, nullptr},
            {"socket", init_module<SOCKET>, uninit_module<SOCKET>, k_socket_deps},
            {"timer", init_module<TIMER>, uninit_module<TIMER>, k_timer_deps},
            {"messaging", init_module<MESSAGING>, uninit_module<MESSAGING>, k_messaging_deps},
            {"rpc", init_module<RPC>, uninit_module<RPC>, k_rpc_deps},
        }};
    }

    // Started modules and scheduled ones share one run of slots, so the sum of both counts covers
    // the table.
    std::vector<std::string> table() const
    {
        std::vector<std::string> names;
        for (int i = 0; i < registry.initialised_count() + registry.scheduled_count(); ++i)
            names.emplace_back(registry.slot(i)->name);
        return names;
    }

    ModuleRegistry registry{k_always_present};
};

using Names = std::vector<std::string>;

TEST_F(InitRegistry, RpcPullsInItsDependenciesDepthFirst)
{
    // The result is the new module's slot: rpc is the eleventh entry, index 10. When nothing is
    // added, as in the repeated calls below, it is the number of entries, 11.
    EXPECT_EQ(registry.schedule(get<RPC>()), 10u);
    // The always-present modules come first, with mutex ahead of the spinlock that needs it. Then
    // rpc leads to messaging, which brings thread and socket; socket brings condvar and timer
    // before itself.
    EXPECT_EQ(table(), (Names{"mutex", "spinlock", "memory vector", "time", "log", "thread", "condvar",
                              "timer", "socket", "messaging", "rpc"}));
    EXPECT_TRUE(g_calls.empty());

    // Already in the table, directly or as a dependency: nothing changes.
    const Names before = table();
    EXPECT_EQ(registry.schedule(get<RPC>()), 11u);
    EXPECT_EQ(registry.schedule(get<TIMER>()), 11u);
    EXPECT_EQ(registry.schedule(get<LOG>()), 11u);
    EXPECT_EQ(table(), before);

    ASSERT_EQ(registry.init(), qx_success());
    // Ten calls for eleven modules: spinlock has no init function but still counts as initialised.
    EXPECT_EQ(g_calls, (Names{"+mutex", "+memory vector", "+time", "+log", "+thread", "+condvar", "+timer",
                              "+socket", "+messaging", "+rpc"}));
    EXPECT_EQ(registry.initialised_count(), 11);

    g_calls.clear();
    ASSERT_EQ(registry.cleanup(), qx_success());
    // The reverse of the start order, without time and spinlock, which have no uninit.
    EXPECT_EQ(g_calls, (Names{"-rpc", "-messaging", "-socket", "-timer", "-condvar", "-thread", "-log",
                              "-memory vector", "-mutex"}));
    EXPECT_EQ(registry.initialised_count(), 0);
}

TEST_F(InitRegistry, InitWithNothingScheduledStartsTheAlwaysPresentModules)
{
    // init() adds the always-present modules itself when they are not in the table yet.
    ASSERT_EQ(registry.init(), qx_success());
    EXPECT_EQ(table(), (Names{"mutex", "spinlock", "memory vector", "time", "log"}));
    EXPECT_EQ(g_calls, (Names{"+mutex", "+memory vector", "+time", "+log"}));
}

TEST_F(InitRegistry, FailingInitRollsBackOnlyThisCallsModules)
{
    registry.schedule(get<RPC>());
    g_failing = SOCKET;
    const qx_result r = registry.init();
    EXPECT_EQ(r, qx_error(QX_CODE_TCP_CONNECTION));
    // socket's own init is recorded, but its uninit is not called: the rollback begins with timer,
    // the last module that did start.
    EXPECT_EQ(g_calls,
              (Names{"+mutex", "+memory vector", "+time", "+log", "+thread", "+condvar", "+timer", "+socket",
                     "-timer", "-condvar", "-thread", "-log", "-memory vector", "-mutex"}));
    EXPECT_EQ(registry.initialised_count(), 0);
    EXPECT_EQ(registry.scheduled_count(), 0); // messaging and rpc are forgotten

    // Modules of an earlier successful call stay started when a later call fails.
    g_calls.clear();
    g_failing = -1;
    ASSERT_EQ(registry.init(), qx_success());
    // Adds thread and condvar as well; timer's third dependency, mutex, is already running.
    registry.schedule(get<TIMER>());
    g_failing = TIMER;
    g_calls.clear();
    EXPECT_TRUE(qx_failed(registry.init()));
    EXPECT_EQ(g_calls, (Names{"+thread", "+condvar", "+timer", "-condvar", "-thread"}));
    // All three modules of the failed call have left the table, including the two that had
    // started.
    EXPECT_EQ(table(), (Names{"mutex", "spinlock", "memory vector", "time", "log"}));

    // And the program can go on: the failed module is scheduled again later.
    g_failing = -1;
    g_calls.clear();
    // Slots 0 to 4 hold the running modules, thread and condvar take 5 and 6, and timer gets 7.
    EXPECT_EQ(registry.schedule(get<TIMER>()), 7u);
    ASSERT_EQ(registry.init(), qx_success());
    EXPECT_EQ(g_calls, (Names{"+thread", "+condvar", "+timer"}));
}

TEST_F(InitRegistry, CleanupAllowsAFreshStartAndKeepsPendingModules)
{
    ASSERT_EQ(registry.init(), qx_success());
    registry.schedule(get<THREAD>()); // scheduled, never started
    ASSERT_EQ(registry.cleanup(), qx_success());
    // The started modules left the table; the pending one stayed and moved to the front.
    EXPECT_EQ(table(), (Names{"thread"}));

    g_calls.clear();
    ASSERT_EQ(registry.init(), qx_success());
    // thread already stands in the table, so the always-present modules are added behind it and
    // start after it.
    EXPECT_EQ(g_calls, (Names{"+thread", "+mutex", "+memory vector", "+time", "+log"}));
    EXPECT_EQ(table(), (Names{"thread", "mutex", "spinlock", "memory vector", "time", "log"}));
}

TEST_F(InitRegistry, TableHoldsAtMost128Modules)
{
    std::array<qx_init_descriptor, 130> extra{};
    // All share one name, yet each gets a slot, so entries are told apart by descriptor and not by
    // name. The other fields are null: no functions, no dependencies.
    for (auto& d : extra)
        d.name = "extra";
    int last = 0;
    for (auto& d : extra)
        last = static_cast<int>(registry.schedule(&d));
    // A full table adds nothing and answers its number of entries, as for a module already
    // present.
    EXPECT_EQ(last, 128);
    EXPECT_EQ(registry.scheduled_count(), 128);
    // 128 - 5 leaves 123 slots, so extra[0] to extra[122] fit and the last seven are turned away.
    EXPECT_EQ(registry.slot(127), &extra[122]); // 5 always-present slots come first
    ASSERT_EQ(registry.init(), qx_success());
    EXPECT_EQ(registry.initialised_count(), 128);
}

} // namespace

namespace {

// The process-wide registry with the runtime's real always-present modules.
TEST(RuntimeStartup, StartsStopsAndStartsAgain)
{
    // The second round proves that qx_cleanup leaves a state from which qx_init works again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(qx_init(), qx_success());
        // Scheduling after start-up: already there.
        EXPECT_TRUE(qx_succeeded(qx_init_schedule_module_initialization(qx_log_get_init_descriptor())));
        EXPECT_EQ(qx_cleanup(), qx_success());
    }
}

} // namespace

namespace {

// A failing start-up names the module and its result in the log.
TEST_F(InitRegistry, FailureIsLogged)
{
    talvek::testing::TempRoot temp({"var/log"});
    const std::string& root = temp.path();

    qx_log_use("file:///var/log/init.log");
    // Starts the real runtime, whose log writes the message. The fixture's registry is a separate
    // one, and its log module merely records calls.
    ASSERT_EQ(qx_init(), qx_success());
    registry.schedule(get<RPC>());
    g_failing = SOCKET;
    EXPECT_TRUE(qx_failed(registry.init()));
    qx_cleanup();

    std::ifstream in(root + "/var/log/init.log");
    std::stringstream text;
    text << in.rdbuf();
    // The expected text carries the whole result of socket's init, as a number and in words. It is
    // searched for as a part of the file, so what stands before it is not pinned.
    EXPECT_NE(text.str().find("; E(01); socket module initialization failed Result is 0x8205002C "
                              "(error \"TCP connection\" from \"Linux kernel\"); qx_init()"),
              std::string::npos)
        << text.str();
}

} // namespace
