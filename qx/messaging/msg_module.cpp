// Module set-up, the entry-point table and the receiver table.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "msg_internal.h"
#include "qx/qx_init.h"

namespace qx_msg {

// Brings the shared transport state up and down and keeps two tables: the entry-point pointers
// callers go through and the receiver slots, one per message port. The state is counted in g.uses,
// because two module descriptors share it; the first acquire builds the pools and the last release
// takes everything apart. Entry-point pointers start out at a routine that aborts, point to the
// api_ functions from qx_messaging_init until qx_messaging_uninit ends, and then abort again.
// Receiver slots are swapped atomically, so receive threads read them without a lock, and replaced
// records stay allocated until the stop.
Globals g;
std::atomic<Receivers*> g_receivers[QX_MESSAGING_PORTS];

namespace {

// Held for the whole of a start or stop, so a start that arrives during a stop waits until the old
// pools are gone.
std::mutex g_state_mutex;
// Registrations replaced while a receive thread may still read them; freed
// when the module stops.
std::mutex g_retired_mutex;
std::vector<std::unique_ptr<Receivers>> g_retired;

// Recorded by qx_messaging_use and read only when a module starts, so they must be set before the
// initialization runs.
std::uint16_t g_use_port = 0;
std::uint32_t g_use_version = 0;
// Separate from g.uses: a use through the internal descriptor alone raises that count but leaves
// this 0.
std::atomic<int> g_inited{0};

// Takes ownership of a record already swapped out of its slot. A thread that loaded the pointer
// just before the swap may still be calling through it, hence no delete here.
void retire(Receivers* old)
{
    // A first registration, or a slot never used, swaps out null.
    if (old == nullptr)
        return;
    std::lock_guard guard(g_retired_mutex);
    g_retired.emplace_back(old);
}

// What every entry point does while the module is not initialised.
template <typename F> struct Trap;
// Splits a function pointer type into result and arguments, so that stop has exactly the signature
// of the entry point it stands in for. It needs no return value, as abort does not come back.
template <typename R, typename... A> struct Trap<R (*)(A...)> {
    static R stop(A...)
    {
        std::fputs("message transport used while not initialised\n", stderr);
        std::abort();
    }
};

} // namespace

// Only the first use does the set-up; later ones must ask for the same port and version and just
// raise the count. If the pools fail, the count stays 0 and the next call tries again from the
// start.
qx_result state_acquire(std::uint16_t port, std::uint32_t version)
{
    std::lock_guard guard(g_state_mutex);
    if (g.uses > 0) {
        if (port != g.default_port || version != g.version)
            return qx_error(QX_CODE_GENERIC);
        ++g.uses;
        return qx_success();
    }
    qx_result r = pools_create();
    if (qx_failed(r))
        return r;
    for (auto& slot : g_receivers)
        slot.store(nullptr);
    g.default_port = port;
    g.version = version;
    // Still set from an earlier stop; find_or_add would refuse every new pair.
    g.shutting_down = false;
    g.uses = 1;
    QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_INFO, "Messaging initialize completed successfully.");
    return qx_success();
}

// Undoes one state_acquire. With both modules started the count is 2: the first release makes it 1
// and returns, the second makes it 0 and stops the transport. A release at 0 does nothing.
void state_release()
{
    std::lock_guard guard(g_state_mutex);
    if (g.uses == 0 || --g.uses > 0)
        return;
    // Set before the pairs are closed: find_or_add adds none while it is set, so the list can run
    // empty.
    g.shutting_down = true;
    listeners_shutdown();
    pairs_shutdown();
    // Callers still inside an entry point were woken by the disconnects.
    while (g.calls.load() != 0)
        qx_thread_sleep_ms(10);
    pairs_shutdown();
    // Only after the pairs are gone, since their threads call through these records to report a
    // disconnect.
    for (auto& slot : g_receivers)
        retire(slot.exchange(nullptr));
    {
        std::lock_guard retired(g_retired_mutex);
        g_retired.clear();
    }
    // Last, because completing the items of the closed pairs returns memory to the pools.
    pools_destroy();
    QX_LOG(QX_LOG_CAT_MESSAGING, QX_LOG_INFO, "Messaging uninit completed successfully.");
}

// ---- Small entry points ----

std::uint16_t api_get_tcp_port()
{
    return g.default_port;
}

// Replaces the whole registration of a port; callbacks of the old one are not merged in. Port 0
// and ports from QX_MESSAGING_PORTS up are refused. With all four callbacks null the slot is
// emptied, whatever the context.
qx_result api_register_callbacks(std::uint32_t mport, qx_messaging_allocator allocator,
                                 qx_messaging_receiver receiver, qx_messaging_connect_callback connect,
                                 qx_messaging_disconnect_callback disconnect, void* context)
{
    CallGuard call;
    if (mport == 0 || mport >= QX_MESSAGING_PORTS)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    Receivers* fresh = nullptr;
    if (allocator != nullptr || receiver != nullptr || connect != nullptr || disconnect != nullptr) {
        fresh = new (std::nothrow) Receivers{allocator, receiver, connect, disconnect, context};
        if (fresh == nullptr)
            return qx_error(QX_CODE_OUT_OF_MEMORY);
    }
    // The release half publishes the filled record to readers that load the slot with acquire.
    retire(g_receivers[mport].exchange(fresh, std::memory_order_acq_rel));
    return qx_success();
}

qx_result api_allocate(void** out, std::uint64_t size)
{
    CallGuard call;
    return buffer_allocate(out, size);
}

void api_deallocate(void* buffer)
{
    CallGuard call;
    buffer_deallocate(buffer);
}

} // namespace qx_msg

using namespace qx_msg;

qx_messaging_get_tcp_port_fn qx_messaging_get_tcp_port = Trap<qx_messaging_get_tcp_port_fn>::stop;
qx_messaging_listen_fn qx_messaging_listen_enable = Trap<qx_messaging_listen_fn>::stop;
qx_messaging_listen_fn qx_messaging_listen_disable = Trap<qx_messaging_listen_fn>::stop;
qx_messaging_send_message_ex_fn qx_messaging_send_message_ex = Trap<qx_messaging_send_message_ex_fn>::stop;
qx_messaging_cancel_send_fn qx_messaging_cancel_send = Trap<qx_messaging_cancel_send_fn>::stop;
qx_messaging_connect_peer_fn qx_messaging_connect_peer = Trap<qx_messaging_connect_peer_fn>::stop;
qx_messaging_disconnect_peer_fn qx_messaging_disconnect_peer = Trap<qx_messaging_disconnect_peer_fn>::stop;
qx_messaging_set_disconnect_detection_timeout_fn qx_messaging_set_disconnect_detection_timeout =
    Trap<qx_messaging_set_disconnect_detection_timeout_fn>::stop;
qx_messaging_register_callbacks_fn qx_messaging_register_callbacks =
    Trap<qx_messaging_register_callbacks_fn>::stop;
qx_messaging_allocate_fn qx_messaging_allocate = Trap<qx_messaging_allocate_fn>::stop;
qx_messaging_deallocate_fn qx_messaging_deallocate = Trap<qx_messaging_deallocate_fn>::stop;
qx_messaging_get_peer_stats_fn qx_messaging_get_peer_stats = Trap<qx_messaging_get_peer_stats_fn>::stop;

// Holds the addresses of the pointer variables, not of the functions, so a table fetched early
// still sees later changes by the fill and trap routines. Users find entries by position, so the
// order must stay.
void* const qx_g_messaging_driver_dispatch[QX_MESSAGING_DISPATCH_ENTRIES] = {
    &qx_messaging_get_tcp_port,       &qx_messaging_listen_enable,
    &qx_messaging_listen_disable,     &qx_messaging_send_message_ex,
    &qx_messaging_cancel_send,        &qx_messaging_connect_peer,
    &qx_messaging_disconnect_peer,    &qx_messaging_set_disconnect_detection_timeout,
    &qx_messaging_register_callbacks, &qx_messaging_allocate,
    &qx_messaging_deallocate,         &qx_messaging_get_peer_stats,
};

void* const* qx_messaging_get_dispatch(void)
{
    return qx_g_messaging_driver_dispatch;
}

void qx_messaging_fill_dispatch(void)
{
    qx_messaging_get_tcp_port = api_get_tcp_port;
    qx_messaging_listen_enable = api_listen_enable;
    qx_messaging_listen_disable = api_listen_disable;
    qx_messaging_send_message_ex = api_send_message_ex;
    qx_messaging_cancel_send = api_cancel_send;
    qx_messaging_connect_peer = api_connect_peer;
    qx_messaging_disconnect_peer = api_disconnect_peer;
    qx_messaging_set_disconnect_detection_timeout = api_set_disconnect_detection_timeout;
    qx_messaging_register_callbacks = api_register_callbacks;
    qx_messaging_allocate = api_allocate;
    qx_messaging_deallocate = api_deallocate;
    qx_messaging_get_peer_stats = api_get_peer_stats;
}

// Must cover the same pointers as qx_messaging_fill_dispatch; one left out would still lead into a
// stopped transport.
void qx_messaging_trap_dispatch(void)
{
    qx_messaging_get_tcp_port = Trap<qx_messaging_get_tcp_port_fn>::stop;
    qx_messaging_listen_enable = Trap<qx_messaging_listen_fn>::stop;
    qx_messaging_listen_disable = Trap<qx_messaging_listen_fn>::stop;
    qx_messaging_send_message_ex = Trap<qx_messaging_send_message_ex_fn>::stop;
    qx_messaging_cancel_send = Trap<qx_messaging_cancel_send_fn>::stop;
    qx_messaging_connect_peer = Trap<qx_messaging_connect_peer_fn>::stop;
    qx_messaging_disconnect_peer = Trap<qx_messaging_disconnect_peer_fn>::stop;
    qx_messaging_set_disconnect_detection_timeout =
        Trap<qx_messaging_set_disconnect_detection_timeout_fn>::stop;
    qx_messaging_register_callbacks = Trap<qx_messaging_register_callbacks_fn>::stop;
    qx_messaging_allocate = Trap<qx_messaging_allocate_fn>::stop;
    qx_messaging_deallocate = Trap<qx_messaging_deallocate_fn>::stop;
    qx_messaging_get_peer_stats = Trap<qx_messaging_get_peer_stats_fn>::stop;
}

// Fills the table first and puts the aborting routines back if the state cannot be acquired.
qx_result qx_messaging_init(void)
{
    qx_messaging_fill_dispatch();
    qx_result r = state_acquire(g_use_port, g_use_version);
    if (qx_failed(r)) {
        qx_messaging_trap_dispatch();
        return r;
    }
    // Set before the log sink starts, because sink_send refuses lines while this is 0. If the
    // sink's thread cannot start, messaging still comes up, only without the log destination.
    g_inited = 1;
    log_sink_start();
    return qx_success();
}

// Takes the steps of the start in reverse. The flag goes first, so no new log lines are queued,
// and the sink's sender thread must end before the state goes, as it sends through the transport.
qx_result qx_messaging_uninit(void)
{
    g_inited = 0;
    log_sink_stop();
    // The stopping routine goes in only once the pairs' threads are gone: a
    // receiver that answers during the shut-down must not stop the process.
    state_release();
    qx_messaging_trap_dispatch();
    return qx_success();
}

int qx_messaging_is_inited(void)
{
    return g_inited.load();
}

namespace {

// Acquires the state alone: the entry-point table, g_inited and the log sink stay as they are.
qx_result internal_init()
{
    return state_acquire(g_use_port, g_use_version);
}

qx_result internal_uninit()
{
    state_release();
    return qx_success();
}

// The null entry ends the list.
const qx_init_descriptor_getter g_dependencies[] = {
    qx_memvec_get_init_descriptor, qx_thread_get_init_descriptor, qx_socket_get_init_descriptor, nullptr};

} // namespace

// The descriptor is static, so the returned pointer stays valid; each call writes the same values
// again.
qx_init_descriptor* qx_messaging_get_init_descriptor(void)
{
    static qx_init_descriptor d;
    d = {"messaging", qx_messaging_init, qx_messaging_uninit, g_dependencies};
    return &d;
}

qx_init_descriptor* qx_messaging_internal_get_init_descriptor(void)
{
    static qx_init_descriptor d;
    d = {"messaging_internal", internal_init, internal_uninit, g_dependencies};
    return &d;
}

// Only records the values and schedules the start. If several callers do this before the module
// starts, the last values count.
qx_result qx_messaging_use(std::uint16_t default_port, std::uint32_t protocol_version)
{
    g_use_port = default_port;
    g_use_version = protocol_version;
    return qx_init_schedule_module_initialization(qx_messaging_get_init_descriptor());
}

// Records port 0 and version 0, replacing values from an earlier call.
qx_result qx_messaging_use(void)
{
    return qx_messaging_use(0, 0);
}

qx_result qx_messaging_internal_use(void)
{
    return qx_init_schedule_module_initialization(qx_messaging_internal_get_init_descriptor());
}
