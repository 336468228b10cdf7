// Filter manager: enabling and disabling slots while calls run.
//
// One reconfiguration at a time per manager. Counts live on the slots and on
// the link each call went through, so re-pointing the chain never loses or
// doubles a count, and a disable knows exactly which calls are still inside
// its filter or below it.
#include <mutex>
#include <shared_mutex>

#include "filter_manager_impl.h"
#include "qx/qx_log.h"

using talvek::cp::fm::lookup_slot;
using talvek::cp::fm::slot_of;

namespace {

// The link whose next leads into `slot`'s place: that of the nearest enabled
// slot before it, or the top link.
qx_cp_fm_link* link_before(qx_cp_fm_manager* manager, qx_cp_fm_slot* slot)
{
    for (qx_cp_fm_list_node* node = slot->list.prev; node != &manager->list; node = node->prev)
        if (slot_of(node)->enabled != 0)
            return &slot_of(node)->link;
    return &manager->top;
}

// The nearest enabled slot after `slot`, or null.
qx_cp_fm_slot* enabled_after(qx_cp_fm_manager* manager, qx_cp_fm_slot* slot)
{
    for (qx_cp_fm_list_node* node = slot->list.next; node != &manager->list; node = node->next)
        if (slot_of(node)->enabled != 0)
            return slot_of(node);
    return nullptr;
}

void wait(qx_cp_fm_manager* manager)
{
    qx_condvar_wait(manager->condvar);
}

} // namespace

qx_result qx_cp_fm_slot_enable(qx_cp_fm_manager* manager, const QXGUID* instance_guid)
{
    qx_cp_fm_slot* slot = nullptr;
    qx_result r = lookup_slot(manager, instance_guid, &slot, __func__);
    if (qx_failed(r))
        return r;

    std::lock_guard reconfigure(manager->reconfigure);
    qx_mutex_lock(&slot->mutex);
    qx_condvar_lock(manager->condvar);
    if (slot->enabled != 0) {
        qx_condvar_unlock(manager->condvar);
        qx_mutex_unlock(&slot->mutex);
        return qx_success(QX_CODE_NOP);
    }
    const bool needs_instance = slot->instance == nullptr;
    qx_condvar_unlock(manager->condvar);

    if (needs_instance) {
        // The slot is out of the chain and nothing can enter it, so the
        // factory runs without the manager's lock: calls elsewhere go on.
        {
            std::unique_lock info(manager->info_lock);
            r = slot->factory(QX_CP_FM_FACTORY_CREATE, slot->options, slot->options_size, &slot->downstream,
                              &slot->info);
            if (qx_failed(r))
                slot->info.filter_sink.context = nullptr;
        }
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "Cannot create filter instance, filter factory failed. Result is %_r (%_z)", &r, &r);
            qx_mutex_unlock(&slot->mutex);
            return r;
        }
    }

    qx_condvar_lock(manager->condvar);
    if (needs_instance) {
        slot->live = slot->info.filter_sink;
        slot->instance = slot->live.context;
        ++slot->generation;
    }
    // A slot that kept its instance is linked back with the live sink it had.
    qx_cp_fm_link* previous = link_before(manager, slot);
    qx_cp_fm_slot* following = enabled_after(manager, slot);
    previous->next = &slot->live;
    previous->next_slot = slot;
    if (following != nullptr) {
        slot->link.next = &following->live;
        slot->link.next_slot = following;
    } else {
        slot->link.next = &manager->lower;
        slot->link.next_slot = nullptr;
    }
    slot->enabled = 1;
    qx_condvar_unlock_wakeup_all(manager->condvar);
    qx_mutex_unlock(&slot->mutex);
    return qx_success();
}

qx_result qx_cp_fm_slot_disable(qx_cp_fm_manager* manager, const QXGUID* instance_guid)
{
    qx_cp_fm_slot* slot = nullptr;
    qx_result r = lookup_slot(manager, instance_guid, &slot, __func__);
    if (qx_failed(r))
        return r;

    std::lock_guard reconfigure(manager->reconfigure);
    qx_condvar_lock(manager->condvar);
    if (slot->enabled == 0) {
        qx_condvar_unlock(manager->condvar);
        return qx_success(QX_CODE_NOP);
    }

    // Close the gates: new calls into the filter and its new downward calls
    // wait. Then wait until every call still inside the filter is one of the
    // held downward calls and none is below it. (A downward call from a
    // thread of the filter's own is held without being inside it.)
    slot->closing = 1;
    while (slot->inside > slot->held || slot->link.calls_in_flight != 0)
        wait(manager);

    void* const instance = slot->instance;
    const bool destroying = slot->info.destroy_on_disable != 0 && instance != nullptr;
    if (destroying) {
        // The instance goes whatever detach answers: the held calls fail now
        // and leave the filter before it is destroyed.
        slot->failing = 1;
        qx_condvar_unlock_wakeup_all(manager->condvar);
        qx_condvar_lock(manager->condvar);
        while (slot->inside != 0 || slot->held != 0 || slot->link.calls_in_flight != 0)
            wait(manager);
    }
    qx_condvar_unlock(manager->condvar);

    // Nothing enters or leaves the slot now. destroy and detach run under the
    // slot's mutex only, so manage never sees a destroyed instance.
    qx_mutex_lock(&slot->mutex);
    if (destroying) {
        if (slot->info.destroy != nullptr)
            slot->info.destroy(instance);
        qx_condvar_lock(manager->condvar);
        slot->instance = nullptr;
        slot->live.context = nullptr;
        qx_condvar_unlock(manager->condvar);
        std::unique_lock info(manager->info_lock);
        slot->info.filter_sink.context = nullptr;
    }
    const int refused = slot->info.detach == nullptr ? 0 : slot->info.detach(slot->instance);

    qx_condvar_lock(manager->condvar);
    if (refused != 0) {
        // Still enabled and linked; without an instance, calls that reach it
        // fail with QX_CODE_FILTER_DISCONNECTED.
        r = qx_error(QX_CODE_BUSY);
    } else {
        qx_cp_fm_link* previous = link_before(manager, slot);
        previous->next = slot->link.next;
        previous->next_slot = slot->link.next_slot;
        slot->link.next = nullptr;
        slot->link.next_slot = nullptr;
        slot->enabled = 0;
        r = qx_success();
    }
    slot->closing = 0;
    slot->failing = 0;
    qx_condvar_unlock_wakeup_all(manager->condvar);
    qx_mutex_unlock(&slot->mutex);
    return r;
}
