// The module "rpc": the work-item pool, the mport slots and their enabling.
#include "qx/internal/msg_inline_send.h"
#include "qx/qx_init.h"
#include "qx/qx_thread.h"
#include "rpc_internal.h"

namespace qx_rpc {

// Keeps one slot per mport and counts its users: the first enable registers the allocator and
// receiver with the slot as their context, and the last disable takes them off again.
// g_enable_mutex orders these changes, while the slot's own mutex guards its pending list and
// server part. Initialization creates the work-item pool, and shut-down stops the servers before
// it destroys that pool.
Slot g_slots[kSlots];
std::mutex g_enable_mutex;
qx_mempool* g_work_items = nullptr;

// The slot mutex must be held, as for unlink and take. New calls go to the tail, so the list runs
// from oldest to newest.
void Slot::append(PendingCall* call)
{
    call->next = nullptr;
    call->prev = tail;
    (tail ? tail->next : head) = call;
    tail = call;
    call->listed = true;
}

// Only for a call that is on this list. An unlisted one has null neighbours, so both head and tail
// would become null and the whole list would be lost; callers with doubts check `listed` first.
void Slot::unlink(PendingCall* call)
{
    (call->prev ? call->prev->next : head) = call->next;
    (call->next ? call->next->prev : tail) = call->prev;
    call->prev = call->next = nullptr;
    // A call that times out reads this flag to learn whether its outcome is still its own or a
    // receiver has it.
    call->listed = false;
}

// Whoever takes a call must complete it, because its caller then waits for `done` without a
// deadline.
PendingCall* Slot::take(std::uint64_t sequence, std::uint32_t peer_ipv4, std::uint16_t peer_port)
{
    for (PendingCall* call = head; call != nullptr; call = call->next) {
        if (call->sequence == sequence) {
            // A reply must come from the server the call went to: another
            // peer cannot complete it by guessing its number. Port 0 on
            // either side (the allocator is not told the port) checks the
            // address alone.
            if (call->peer_ipv4 != peer_ipv4 ||
                (call->peer_port != 0 && peer_port != 0 && call->peer_port != peer_port))
                return nullptr;
            unlink(call);
            return call;
        }
    }
    // Usual for a late reply: the call timed out and unlinked itself.
    return nullptr;
}

// With 0 the deadline in qx_rpc_call is the present moment, so a call without a reply goes
// straight to settle_timeout.
std::uint64_t to_nanoseconds(const qx_time* time)
{
    std::uint64_t count = 0;
    if (time == nullptr || qx_failed(qx_time_getNanoseconds(time, &count)))
        return 0;
    return count;
}

// The caller has checked that mport is below kSlots; the index is used as it is.
qx_result disable_locked(std::uint32_t mport)
{
    Slot& slot = g_slots[mport];
    // Without this test the unsigned count would wrap from 0 to its maximum and the mport would
    // look enabled.
    if (slot.uses == 0)
        return qx_error(QX_CODE_UNEXPECTED);
    if (--slot.uses == 0) {
        qx_messaging_register_callbacks(mport, nullptr, nullptr, nullptr, nullptr, nullptr);
        std::lock_guard guard(slot.mutex);
        slot.server.created = false;
        // Notified after `created` is cleared and under the same mutex, so a thread woken here
        // sees the new value.
        slot.server.room.notify_all();
    }
    return qx_success();
}

qx_result enable_locked(std::uint32_t mport)
{
    if (mport >= kSlots)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    Slot& slot = g_slots[mport];
    qx_messaging_set_connection_closed_hook(fail_calls_on);
    // Only the step from 0 to 1 registers; a second enable just makes the count 2, and then two
    // disables are needed to unregister.
    if (slot.uses == 0) {
        qx_result result =
            qx_messaging_register_callbacks(mport, allocator, receiver, nullptr, nullptr, &slot);
        if (qx_failed(result)) {
            QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR,
                   "Cannot register rpc callbacks for mport %d. Result is %_r (%_z)", static_cast<int>(mport),
                   &result, &result);
            return result;
        }
        std::lock_guard guard(slot.mutex);
        slot.mport = mport;
        // Calls still waiting from before the last disable stay listed until
        // they time out: the numbering starts again only once they are gone.
        if (slot.head == nullptr)
            slot.next_sequence = 0;
        slot.server.created = false;
        slot.server.room.notify_all();
    }
    // Counted last: after a failed registration the count is still 0, and qx_rpc_call refuses the
    // mport until its slot is set up.
    ++slot.uses;
    return qx_success();
}

qx_result disable(std::uint32_t mport)
{
    // Checked here because disable_locked indexes g_slots directly.
    if (mport >= kSlots)
        return qx_error(QX_CODE_UNEXPECTED);
    std::lock_guard guard(g_enable_mutex);
    return disable_locked(mport);
}

namespace {

qx_result rpc_init()
{
    qx_time idle{};
    qx_time_setSeconds(&idle, 60);
    qx_result result = qx_mempool_create("qx_rpcw", kWorkItemSize, 0, 3, 0, 0, &idle, &g_work_items);
    if (qx_failed(result)) {
        QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_ERROR,
               "Cannot initialize rpc work items mempool. Result is %_r (%_z)", &result, &result);
        return result;
    }
    std::lock_guard guard(g_enable_mutex);
    for (Slot& slot : g_slots)
        slot.uses = 0;
    return qx_success();
}

qx_result rpc_uninit()
{
    // Servers still running would use the work-item pool: stop them first.
    for (Slot& slot : g_slots) {
        bool created = false;
        {
            // The flag is copied out so that the slot mutex is free again when
            // qx_rpc_server_destroy runs.
            std::lock_guard guard(slot.mutex);
            created = slot.server.created;
        }
        if (created) {
            QX_LOG(QX_LOG_CAT_RPCLIB, QX_LOG_WARNING, "Destroying rpc server on mport %d at shut-down",
                   static_cast<int>(slot.mport));
            qx_rpc_server_destroy(&slot.server);
        }
    }
    {
        std::lock_guard guard(g_enable_mutex);
        for (std::uint32_t mport = 0; mport < kSlots; ++mport) {
            if (g_slots[mport].uses != 0) {
                // Drops the claims of all remaining users at once: a count of 3 becomes 1, and the
                // single disable below takes it to 0 and unregisters the call-backs.
                g_slots[mport].uses = 1;
                disable_locked(mport);
            }
        }
    }
    qx_mempool_destroy(g_work_items);
    g_work_items = nullptr;
    return qx_success();
}

} // namespace
} // namespace qx_rpc

qx_result qx_rpc_enable_mport(std::uint32_t mport)
{
    std::lock_guard guard(qx_rpc::g_enable_mutex);
    return qx_rpc::enable_locked(mport);
}

qx_result qx_rpc_disable_mport(std::uint32_t mport)
{
    return qx_rpc::disable(mport);
}

qx_result qx_rpc_init(void)
{
    return qx_rpc::rpc_init();
}

qx_result qx_rpc_uninit(void)
{
    return qx_rpc::rpc_uninit();
}

qx_init_descriptor* qx_rpc_get_init_descriptor(void)
{
    // Static, as the descriptor keeps a pointer to this list after the function returns; nullptr
    // ends it.
    static const qx_init_descriptor_getter dependencies[] = {qx_messaging_get_init_descriptor,
                                                             qx_thread_get_init_descriptor, nullptr};
    static qx_init_descriptor descriptor;
    descriptor = {"rpc", qx_rpc_init, qx_rpc_uninit, dependencies};
    return &descriptor;
}

qx_result qx_rpc_use(void)
{
    return qx_init_schedule_module_initialization(qx_rpc_get_init_descriptor());
}
