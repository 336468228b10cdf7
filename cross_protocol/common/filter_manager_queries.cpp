// Filter manager: finding slots, what they answer about themselves, manage.
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "filter_manager_impl.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"

namespace talvek::cp::fm {

// Wraps qx_cp_fm_find_slot for operations that name a slot. Missing arguments are refused before
// the search and without a log line; a failed search is logged under the caller's name and its
// error passed on.
qx_result lookup_slot(qx_cp_fm_manager* manager, const QXGUID* instance_guid, qx_cp_fm_slot** slot,
                      const char* function)
{
    if (manager == nullptr || instance_guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_result r = qx_cp_fm_find_slot(manager, instance_guid, slot);
    if (qx_failed(r)) {
        QX_LOG_FN(QX_LOG_CAT_OTHER, QX_LOG_ERROR, function, "filter slot not found Result is %_r (%_z)", &r,
                  &r);
        return r;
    }
    // Plain success replaces QX_CODE_FOUND, so that code does not leak into the results of the
    // callers.
    return qx_success();
}

} // namespace talvek::cp::fm

using talvek::cp::fm::lookup_slot;
using talvek::cp::fm::slot_of;

// Walks the circular list until it is back at the head, so an empty list ends at once. The first
// slot with the GUID wins, and *slot is left untouched on a miss.
qx_result qx_cp_fm_find_slot(qx_cp_fm_manager* manager, const QXGUID* instance_guid, qx_cp_fm_slot** slot)
{
    if (manager == nullptr || instance_guid == nullptr || slot == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Shared with other readers, but it keeps out an enable whose factory is rewriting a slot's
    // information, GUID included.
    std::shared_lock info(manager->info_lock);
    for (qx_cp_fm_list_node* node = manager->list.next; node != &manager->list; node = node->next) {
        qx_cp_fm_slot* candidate = slot_of(node);
        if (qx_guid_equal(&candidate->info.instance_guid, instance_guid)) {
            *slot = candidate;
            return qx_success(QX_CODE_FOUND);
        }
    }
    return qx_error(QX_CODE_NOT_FOUND);
}

// Both answers are success codes, so callers must compare the code and not just test for failure.
// A slot whose disable is still running answers QX_CODE_YES, since enabled is cleared only at the
// end.
qx_result qx_cp_fm_slot_is_enabled(qx_cp_fm_manager* manager, const QXGUID* instance_guid)
{
    qx_cp_fm_slot* slot = nullptr;
    qx_result r = lookup_slot(manager, instance_guid, &slot, __func__);
    if (qx_failed(r))
        return r;
    qx_condvar_lock(manager->condvar);
    const bool enabled = slot->enabled != 0;
    qx_condvar_unlock(manager->condvar);
    return qx_success(enabled ? QX_CODE_YES : QX_CODE_NO);
}

namespace {

// One field of a slot's information, copied out under the information lock
// by `copy`; `function` names the caller in the log line of a missing slot.
template <class Out, class Copy>
qx_result read_slot_info(qx_cp_fm_manager* manager, const QXGUID* instance_guid, Out* out,
                         const char* function, Copy copy)
{
    qx_cp_fm_slot* slot = nullptr;
    qx_result r = lookup_slot(manager, instance_guid, &slot, function);
    if (qx_failed(r))
        return r;
    // Tested after the look-up, so an unknown slot with a null out reports the missing slot.
    if (out == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The look-up has already let go of this lock, so it is taken again for the copy and not
    // nested.
    std::shared_lock info(manager->info_lock);
    copy(out, slot->info);
    return qx_success();
}

} // namespace

// __func__ is expanded here and not in the helper, so a miss is logged under this query's name.
qx_result qx_cp_fm_filter_get_class_guid(qx_cp_fm_manager* manager, const QXGUID* instance_guid, QXGUID* out)
{
    return read_slot_info(manager, instance_guid, out, __func__,
                          [](QXGUID* to, const auto& info) { qx_guid_copy(to, &info.class_guid); });
}

qx_result qx_cp_fm_filter_get_class_name(qx_cp_fm_manager* manager, const QXGUID* instance_guid, qx_char* out)
{
    return read_slot_info(manager, instance_guid, out, __func__, [](qx_char* to, const auto& info) {
        // Copies the whole fixed-size field however short the name is, so out needs room for
        // QX_CP_FM_NAME_SIZE bytes.
        std::memcpy(to, info.class_name, QX_CP_FM_NAME_SIZE);
    });
}

qx_result qx_cp_fm_filter_get_instance_name(qx_cp_fm_manager* manager, const QXGUID* instance_guid,
                                            qx_char* out)
{
    return read_slot_info(manager, instance_guid, out, __func__, [](qx_char* to, const auto& info) {
        std::memcpy(to, info.instance_name, QX_CP_FM_NAME_SIZE);
    });
}

// Does not ask whether the slot is enabled: a disabled slot that kept its instance can still be
// managed, and after a destroying disable manage receives a null instance.
qx_result qx_cp_fm_filter_manage(qx_cp_fm_manager* manager, const QXGUID* instance_guid,
                                 std::uintptr_t value1, std::uintptr_t value2)
{
    qx_cp_fm_slot* slot = nullptr;
    // The look-up releases info_lock before the slot's mutex is taken. An enable takes them in the
    // opposite order, mutex first, so holding both here could deadlock.
    qx_result r = lookup_slot(manager, instance_guid, &slot, __func__);
    if (qx_failed(r))
        return r;
    // The slot's mutex keeps a disable from destroying the instance under
    // the call; the instance and the information change only under it.
    qx_mutex_lock(&slot->mutex);
    if (slot->info.manage == nullptr)
        r = qx_error(QX_CODE_NOT_IMPLEMENTED);
    else
        r = slot->info.manage(slot->instance, value1, value2);
    qx_mutex_unlock(&slot->mutex);
    return r;
}

// Hands the caller a newly allocated array, one entry per slot in list order. The outputs are
// written only at the end, so a failure leaves them alone.
qx_result qx_cp_fm_filter_get_slots(qx_cp_fm_manager* manager, qx_cp_fm_slot_info** slots,
                                    std::uint32_t* count)
{
    if (manager == nullptr || slots == nullptr || count == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    void* memory = nullptr;
    // Sized by slot_count but filled by walking the list, so the two must agree or the walk would
    // run past the array.
    qx_result r = qx_memory_allocate(&memory, sizeof(qx_cp_fm_slot_info) * manager->slot_count);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "Cannot allocate memory for slots info array. Result is %_r (%_z)", &r, &r);
        return r;
    }
    auto* entries = static_cast<qx_cp_fm_slot_info*>(memory);
    std::uint32_t n = 0;
    for (qx_cp_fm_list_node* node = manager->list.next; node != &manager->list; node = node->next, ++n) {
        qx_cp_fm_slot* slot = slot_of(node);
        qx_cp_fm_slot_info& entry = entries[n];
        // The two locks are taken one after the other for each slot, never nested, because
        // info_lock comes before the condvar in the lock order. The array is thus no single
        // snapshot: a slot's enabled flag and names may stem from different moments.
        qx_condvar_lock(manager->condvar);
        entry.enabled = slot->enabled;
        qx_condvar_unlock(manager->condvar);
        std::shared_lock info(manager->info_lock);
        qx_guid_copy(&entry.class_guid, &slot->info.class_guid);
        std::memcpy(entry.class_name, slot->info.class_name, QX_CP_FM_NAME_SIZE);
        qx_guid_copy(&entry.instance_guid, &slot->info.instance_guid);
        std::memcpy(entry.instance_name, slot->info.instance_name, QX_CP_FM_NAME_SIZE);
    }
    *slots = entries;
    *count = n;
    return qx_success();
}
