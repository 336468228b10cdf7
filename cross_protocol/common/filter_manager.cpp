// Filter manager: creation and destruction of the manager and its slots.
#include <new>

#include "filter_manager_impl.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"

namespace talvek::cp::fm {

// Leaves the link without a target until qx_cp_fm_create chains it. A slot's link has an owner and
// gets its manager only when the slot joins one, while the manager's top link has no owner.
void reset_link(qx_cp_fm_link* link, qx_cp_fm_slot* owner, qx_cp_fm_manager* manager)
{
    link->calls_in_flight = 0;
    link->next = nullptr;
    link->next_slot = nullptr;
    link->owner = owner;
    link->manager = manager;
}

} // namespace talvek::cp::fm

namespace {

using talvek::cp::fm::forwarding_sink;
using talvek::cp::fm::reset_link;

// The list is a ring with head as its fixed node, so appending needs no special case for an empty
// list. head->prev must be changed last because the other steps still read the old tail from it.
void list_append(qx_cp_fm_list_node* head, qx_cp_fm_list_node* node)
{
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

void list_remove(qx_cp_fm_list_node* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // The removed node points to itself again, so it reads as an empty ring and a second removal
    // would touch no other node.
    node->next = node->prev = node;
}

void free_slot_memory(qx_cp_fm_slot* slot)
{
    // The options pointer lives in the slot, so its block must go first. The destructor is called
    // by hand because the slot was constructed in raw memory.
    qx_memory_deallocate(slot->options);
    slot->~qx_cp_fm_slot();
    qx_memory_deallocate(slot);
}

// The mutex of a slot that never got further than creation.
void uninit_slot_mutex(qx_cp_fm_slot* slot)
{
    qx_result r = qx_mutex_uninit(&slot->mutex);
    if (qx_failed(r))
        QX_LOG_FN(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "qx_cp_fm_create_slot",
                  "Failed to destroy filter slot mutex Result is %_r (%_z)", &r, &r);
}

} // namespace

// Returns a slot that is in no list and has no instance. The factory is only asked for its
// information here; qx_cp_fm_create makes the instance.
qx_result qx_cp_fm_create_slot(qx_cp_fm_manager* /*manager*/, const qx_cp_fm_filter_descriptor* descriptor,
                               qx_cp_fm_slot** out)
{
    if (descriptor == nullptr || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, sizeof(qx_cp_fm_slot));
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot allocate memory for filter slot object Result is %_r (%_z)", &r, &r);
        return r;
    }
    auto* slot = new (memory) qx_cp_fm_slot{};
    slot->list.next = slot->list.prev = &slot->list;

    // From here on a failure also has to undo the mutex, which is why the later error paths call
    // uninit_slot_mutex before freeing the slot.
    r = qx_mutex_init(&slot->mutex);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Failed to create filter slot mutex Result is %_r (%_z)", &r,
               &r);
        free_slot_memory(slot);
        return r;
    }

    // The options are copied: the creator keeps its buffer. A null pointer
    // means no options, whatever the size said.
    if (descriptor->options != nullptr) {
        r = qx_memory_allocate(&slot->options, descriptor->options_size);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                   "Cannot allocate memory for filter creation options buffer Result is %_r (%_z)", &r, &r);
            // free_slot_memory hands this pointer to the deallocator, so it must not keep whatever
            // the failed allocation left in it.
            slot->options = nullptr;
            uninit_slot_mutex(slot);
            free_slot_memory(slot);
            return r;
        }
        qx_memcpy(slot->options, descriptor->options, descriptor->options_size);
        slot->options_size = descriptor->options_size;
    }

    // Built over the address of the link, not over its target. The factory can therefore be given
    // this sink now, while the next layer is filled in later.
    slot->downstream = forwarding_sink(&slot->link);
    slot->factory = descriptor->factory;
    reset_link(&slot->link, slot, nullptr);

    // A missing factory is turned into an error result so that it shares the cleanup below.
    r = slot->factory == nullptr ? qx_error(QX_CODE_INVALID_ARGUMENT)
                                 : slot->factory(QX_CP_FM_FACTORY_QUERY_INFO, slot->options,
                                                 slot->options_size, &slot->downstream, &slot->info);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot query filter info, filter factory failed. Result is %_r (%_z)", &r, &r);
        uninit_slot_mutex(slot);
        free_slot_memory(slot);
        return r;
    }
    // A slot leaves creation without an instance.
    slot->info.filter_sink.context = nullptr;
    slot->instance = nullptr;
    *out = slot;
    return qx_success();
}

qx_result qx_cp_fm_destroy_slot(qx_cp_fm_slot* slot)
{
    if (slot == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The mutex goes first because this is the step that can fail. On failure the slot still has
    // its instance, options and memory.
    qx_result r = qx_mutex_uninit(&slot->mutex);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Failed to destroy filter slot mutex Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    // Some slots have no instance, such as those of disabled filters, and a filter may leave its
    // destroy callback null.
    if (slot->instance != nullptr && slot->info.destroy != nullptr)
        slot->info.destroy(slot->instance);
    slot->instance = nullptr;
    free_slot_memory(slot);
    return qx_success();
}

qx_result qx_cp_fm_destroy(qx_cp_fm_manager* manager)
{
    if (manager == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    while (manager->list.next != &manager->list) {
        auto* slot = talvek::cp::fm::slot_of(manager->list.next);
        // Unlinked before it is destroyed, because the list node is part of the slot's memory. The
        // loop reads the head anew each time and so never follows a freed node.
        list_remove(&slot->list);
        --manager->slot_count;
        qx_result r = qx_cp_fm_destroy_slot(slot);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot destroy filter slot Result is %_r (%_z)", &r, &r);
            return r;
        }
    }
    qx_condvar_uninit(manager->condvar);
    manager->~qx_cp_fm_manager();
    qx_memory_deallocate(manager);
    return qx_success();
}

// Builds the chain from upper down to lower in descriptor order, with the first enabled filter
// nearest the top. Upper and out are written only when everything has succeeded.
qx_result qx_cp_fm_create(const qx_cp_fm_filter_descriptor* descriptors, std::uint32_t count,
                          const qx_cp_sink* lower, qx_cp_sink* upper, qx_cp_fm_manager** out)
{
    if ((descriptors == nullptr && count != 0) || lower == nullptr || upper == nullptr || out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);

    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, sizeof(qx_cp_fm_manager));
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot allocate memory for filter manager object Result is %_r (%_z)", &r, &r);
        return r;
    }
    auto* manager = new (memory) qx_cp_fm_manager{};
    manager->list.next = manager->list.prev = &manager->list;
    manager->slot_count = 0;
    // The table is copied, so the caller may drop its own, but the context inside it must stay
    // valid as long as the manager is used.
    manager->lower = *lower;

    r = qx_condvar_init(&manager->condvar);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot create filter manager condvar Result is %_r (%_z)", &r,
               &r);
        // Undone by hand, since qx_cp_fm_destroy would uninitialise a condvar that was never set
        // up.
        manager->~qx_cp_fm_manager();
        qx_memory_deallocate(manager);
        return r;
    }
    reset_link(&manager->top, nullptr, manager);
    manager->upper = forwarding_sink(&manager->top);

    // The factories run before anyone else can see the manager: no lock.
    qx_cp_fm_link* previous = &manager->top;
    // Previous is the link that still lacks a target. With enabled filters A and B, top leads to
    // A, the link of A to B, and the link of B to lower. If A is disabled, top leads straight to
    // B.
    for (std::uint32_t i = 0; i < count; ++i) {
        const qx_cp_fm_filter_descriptor& descriptor = descriptors[i];
        qx_cp_fm_slot* slot = nullptr;
        r = qx_cp_fm_create_slot(manager, &descriptor, &slot);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot create filter slot Result is %_r (%_z)", &r, &r);
            // Also destroys the slots made in earlier rounds, as they are already in the manager's
            // list.
            qx_cp_fm_destroy(manager);
            return r;
        }
        list_append(&manager->list, &slot->list);
        ++manager->slot_count;
        // Creation left the manager null in this link, so it is set now, before the factory can
        // create an instance that uses the downstream sink.
        reset_link(&slot->link, slot, manager);

        if (descriptor.enabled != 0) {
            r = slot->factory(QX_CP_FM_FACTORY_CREATE, slot->options, slot->options_size, &slot->downstream,
                              &slot->info);
            if (qx_failed(r)) {
                QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
                       "Cannot create filter instance, filter factory failed. Result is %_r (%_z)", &r, &r);
                // Whatever the failed factory wrote, there is no instance to destroy.
                slot->info.filter_sink.context = nullptr;
                // The slot is destroyed here on its own, so it has to leave the list first, or
                // qx_cp_fm_destroy below would destroy it again.
                list_remove(&slot->list);
                --manager->slot_count;
                qx_result d = qx_cp_fm_destroy_slot(slot);
                if (qx_failed(d))
                    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Cannot destroy filter slot. Result is %_r (%_z)",
                           &d, &d);
                qx_cp_fm_destroy(manager);
                return r;
            }
            // The chain points at this copy inside the slot, not at info. The instance is the
            // context the factory wrote into its sink, and it is what destroy later receives.
            slot->live = slot->info.filter_sink;
            slot->instance = slot->live.context;
            ++slot->generation;
            previous->next = &slot->live;
            previous->next_slot = slot;
            previous = &slot->link;
        }
        // A disabled filter keeps its slot in the list but has no instance and no place in the
        // chain.
        slot->enabled = descriptor.enabled;
    }
    // Closes the chain. Without an enabled filter, previous is still the top link and calls go
    // directly to the lower sink.
    previous->next = &manager->lower;
    previous->next_slot = nullptr;

    *upper = manager->upper;
    *out = manager;
    return qx_success();
}
