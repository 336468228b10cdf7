// Filter manager: the forwarding operations and the "eattr" tables.
//
// A call through a link is admitted under the manager's lock:
//   - a downward call of a closing slot's filter waits (it is "held") until
//     the disable ends, and fails with QX_CODE_FILTER_DISCONNECTED when the filter has left the chain
//     or lost its instance;
//   - a call into a closing slot's filter waits, then goes to whatever the
//     link leads to by then;
//   - it is counted on the link it went through (downward calls of a
//     filter) and inside the filter it enters, and uncounted on return.
#include <cstddef>
#include <cstring>

#include "filter_manager_impl.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"

namespace {

// What admit hands to one call: a copy of the sink to use and the places where the call was
// counted. release takes back what is recorded here, so a pointer may be set only for a count
// already taken. Both stay null when the top link leads straight to the lower sink, and generation
// means something only when entered is set.
struct Admission {
    qx_cp_sink next{};
    qx_cp_fm_link* counted = nullptr; // the link whose calls in flight hold this call
    qx_cp_fm_slot* entered = nullptr; // the slot whose filter the call is inside
    std::uint64_t generation = 0;     // of the entered slot's instance
};

// Decides under the condvar's lock where a call entering at the link goes. Each wait leads to a
// fresh pass of the loop, because an enable or disable may have changed next, next_slot and the
// gates meanwhile. On failure nothing is counted and release must not follow; on success release
// must run once, after the sink has returned.
qx_result admit(void* context, Admission& a)
{
    auto* link = static_cast<qx_cp_fm_link*>(context);
    if (link == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_condvar* cv = link->manager->condvar;
    // Null for the top link, so calls on the upper sink are neither held nor counted on a link.
    qx_cp_fm_slot* const from = link->owner;
    bool held = false;
    qx_result r = qx_success();

    qx_condvar_lock(cv);
    for (;;) {
        // Once failing is set a call no longer stops at this gate but drops to the check below and
        // fails there, which is how a destroying disable gets the held calls out of its filter.
        if (from != nullptr && from->closing != 0 && from->failing == 0) {
            // The disable may be waiting for exactly this call to be held.
            ++from->held;
            // The disable sleeps while inside > held. With one call inside the filter that now
            // calls downward, held goes from 0 to 1, 1 > 1 is false and the disable can go on, but
            // it has to be woken to see that.
            qx_condvar_unlock_wakeup_all(cv);
            qx_condvar_lock(cv);
            while (from->closing != 0 && from->failing == 0)
                qx_condvar_wait(cv);
            --from->held;
            held = true;
            continue;
        }
        // A completed disable clears next, while a refused detach after a destroy leaves the link
        // in place with a null instance. A downward call from the slot fails here in either case.
        if (link->next == nullptr || (from != nullptr && (from->failing != 0 || from->instance == nullptr))) {
            r = qx_error(QX_CODE_FILTER_DISCONNECTED);
            break;
        }
        qx_cp_fm_slot* const to = link->next_slot;
        // In a chain A, B, C a call on A's link waits here while B closes. If B is unlinked, the
        // next pass finds C; if B's detach refuses, it finds B again. The call is not yet counted,
        // so it does not delay the disable it waits for.
        if (to != nullptr && to->closing != 0) {
            qx_condvar_wait(cv);
            continue;
        }
        // The target is still linked, but its instance was destroyed before detach refused, so its
        // live sink has no context left to call with.
        if (to != nullptr && to->instance == nullptr) {
            r = qx_error(QX_CODE_FILTER_DISCONNECTED);
            break;
        }
        if (from != nullptr) {
            // Counted before the lock is dropped, so a disable of the owner that starts right
            // afterwards sees a call below its filter and waits for it.
            ++link->calls_in_flight;
            a.counted = link;
        }
        if (to != nullptr) {
            ++to->inside;
            a.entered = to;
            // Kept for an "eattr" table the call may bring back: by the time the table is wrapped,
            // the slot may hold a newer instance.
            a.generation = to->generation;
        }
        // Copied under the lock because a disable re-points next and clears the context in a
        // destroyed slot's live sink. The call itself then runs on the copy without the lock.
        a.next = *link->next;
        break;
    }
    if (held)
        qx_condvar_unlock_wakeup_all(cv); // a destroying disable waits for held calls to leave
    else
        qx_condvar_unlock(cv);
    return r;
}

// Takes back the counts of one admission in a single hold of the lock. It has no link argument, so
// it reaches the manager through whichever pointer is set; with neither set there is nothing to
// undo and the lock is not touched.
void release(const Admission& a)
{
    qx_cp_fm_link* const any = a.counted != nullptr   ? a.counted
                               : a.entered != nullptr ? &a.entered->link
                                                      : nullptr;
    if (any == nullptr)
        return;
    qx_condvar* cv = any->manager->condvar;
    bool wake = false;
    qx_condvar_lock(cv);
    if (a.counted != nullptr) {
        --a.counted->calls_in_flight;
        // The owner cannot be null here, since admit counts only on links that have one.
        wake = wake || a.counted->owner->closing != 0;
    }
    if (a.entered != nullptr) {
        --a.entered->inside;
        // A call from filter A into filter B is counted for both, so a disable of either slot may
        // be waiting for it and both closing flags are tested.
        wake = wake || a.entered->closing != 0;
    }
    // Only a disable waits for counts to fall.
    if (wake)
        qx_condvar_unlock_wakeup_all(cv);
    else
        qx_condvar_unlock(cv);
}

// Runs call between admit and release with the lock dropped, so the sink below may block or come
// back through the manager. When admission fails, call does not run and the caller's out
// parameters stay as they were; otherwise the sink's own result is returned unchanged.
template <typename Call> qx_result forward(void* context, Call call)
{
    Admission a;
    qx_result r = admit(context, a);
    if (qx_failed(r))
        return r;
    r = call(&a.next);
    release(a);
    return r;
}

// ---------------------------------------------------------------------------
// "eattr" tables handed out through the manager. Calls through one enter the
// filter that made it like the 17 operations do; a table made by the lower
// sink is passed through uncounted.

struct EattrTable {
    qx_cp_eattr_sink table; // what the caller holds and frees; context = this
    qx_cp_eattr_sink inner; // the maker's table, copied (its block is freed)
    qx_cp_fm_slot* maker;   // null: the lower sink
    // The maker's generation when the call that fetched the table was admitted; enter_table
    // compares it with the slot's current one.
    std::uint64_t generation;
};
static_assert(std::is_standard_layout_v<EattrTable> && offsetof(EattrTable, table) == 0,
              "the caller frees the table's own address");

// The counterpart of admit for a table, which remembers its maker's slot rather than a link.
// Unlinking the slot therefore does not stop such calls, and the slot's state has to be tested
// here. On success with a maker, inside is raised and leave_table must follow.
qx_result enter_table(const EattrTable* t)
{
    qx_cp_fm_slot* const slot = t->maker;
    if (slot == nullptr)
        return qx_success();
    qx_condvar* cv = slot->link.manager->condvar;
    qx_condvar_lock(cv);
    while (slot->closing != 0)
        qx_condvar_wait(cv);
    qx_result r = qx_success();
    // A table made at generation 3 is refused once the slot has been destroyed and enabled again
    // at generation 4. A disable that keeps the instance keeps the generation too, so then only
    // enabled refuses the table, and it works again after the next enable.
    if (slot->enabled == 0 || slot->instance == nullptr || slot->generation != t->generation)
        r = qx_error(QX_CODE_FILTER_DISCONNECTED);
    else
        ++slot->inside;
    qx_condvar_unlock(cv);
    return r;
}

// Reuses release with only entered set, so the count falls and a waiting disable wakes as for a
// forwarded call. A null maker makes this a no-op, matching enter_table.
void leave_table(const EattrTable* t)
{
    Admission a;
    a.entered = t->maker;
    release(a);
}

// The table's version of forward: call receives the maker's own table and runs without the lock,
// between enter_table and leave_table.
template <typename Call> qx_result through_table(void* context, Call call)
{
    auto* t = static_cast<const EattrTable*>(context);
    if (t == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_result r = enter_table(t);
    if (qx_failed(r))
        return r;
    r = call(t->inner);
    leave_table(t);
    return r;
}

qx_result table_get_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                          qx_memtype memtype, std::uint64_t* value, qx_cp_handle handle, std::uint64_t* size)
{
    return through_table(context, [&](const qx_cp_eattr_sink& inner) {
        // A maker may leave an operation null. The answer is given inside the lambda, so the count
        // taken on entry is still released.
        if (inner.get_eattr == nullptr)
            return qx_error(QX_CODE_NOT_IMPLEMENTED);
        return inner.get_eattr(inner.context, volume, call, name, memtype, value, handle, size);
    });
}

qx_result table_set_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                          qx_memtype memtype, std::uint64_t value, qx_cp_handle handle, std::uint64_t size)
{
    return through_table(context, [&](const qx_cp_eattr_sink& inner) {
        if (inner.set_eattr == nullptr)
            return qx_error(QX_CODE_NOT_IMPLEMENTED);
        return inner.set_eattr(inner.context, volume, call, name, memtype, value, handle, size);
    });
}

qx_result table_enumerate_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                std::uint64_t* buffer, std::uint64_t* size, qx_cp_handle handle)
{
    return through_table(context, [&](const qx_cp_eattr_sink& inner) {
        if (inner.enumerate_eattr == nullptr)
            return qx_error(QX_CODE_NOT_IMPLEMENTED);
        return inner.enumerate_eattr(inner.context, volume, call, buffer, size, handle);
    });
}

qx_result table_remove_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                             const qx_char* name, qx_cp_handle handle)
{
    return through_table(context, [&](const qx_cp_eattr_sink& inner) {
        if (inner.remove_eattr == nullptr)
            return qx_error(QX_CODE_NOT_IMPLEMENTED);
        return inner.remove_eattr(inner.context, volume, call, name, handle);
    });
}

// Replaces the table in *table (made by `maker`, or by the lower sink) with
// one of the manager's own. A table that is already the manager's (a filter
// passed a lower one on) stays bound to the sink that made it.
qx_result wrap_eattr_table(qx_cp_fm_slot* maker, std::uint64_t generation, void** table)
{
    auto* made = static_cast<qx_cp_eattr_sink*>(*table);
    // The manager's own function pointer serves as the mark of a wrapped table. Wrapping it again
    // would bind it to the filter that merely passed it on.
    if (made->get_eattr == table_get_eattr)
        return qx_success();
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, sizeof(EattrTable));
    if (qx_failed(r)) {
        // The whole operation fails now, so the maker's table is freed and *table cleared rather
        // than left pointing at it.
        qx_memory_deallocate(made);
        *table = nullptr;
        return r;
    }
    auto* t = static_cast<EattrTable*>(memory);
    t->table =
        qx_cp_eattr_sink{t, table_get_eattr, table_set_eattr, table_enumerate_eattr, table_remove_eattr};
    // The copy must come before the maker's block is freed below; calls use only this copy
    // afterwards.
    t->inner = *made;
    t->maker = maker;
    t->generation = generation;
    qx_memory_deallocate(made);
    *table = t;
    return qx_success();
}

} // namespace

qx_result qx_cp_fm_sink_get_extension(void* context, const qx_char* name, void** table)
{
    // "mac" passes another platform's kernel records: never offered here.
    if (name != nullptr && std::strcmp(name, QX_CP_EXTENSION_MAC) == 0)
        return qx_error(QX_CODE_GENERIC);
    // Spelled out instead of using forward, because the entered slot and its generation are needed
    // after the call to bind the table.
    Admission a;
    qx_result r = admit(context, a);
    if (qx_failed(r))
        return r;
    r = qx_cp_get_extension(&a.next, name, table);
    release(a);
    if (qx_failed(r) || name == nullptr || std::strcmp(name, QX_CP_EXTENSION_EATTR) != 0 ||
        table == nullptr || *table == nullptr)
        return r;
    // The call has already been released, so the slot may have been disabled by now. The
    // generation saved at admission makes a table of a destroyed instance fail on use. A null
    // entered slot means the lower sink made it.
    qx_result w = wrap_eattr_table(a.entered, a.generation, table);
    // A wrapping failure replaces the result; otherwise the sink's own success code is kept.
    return qx_failed(w) ? w : r;
}

// Like the operations below, it passes its arguments on untouched; volume and file handles are not
// translated between filters.
qx_result qx_cp_fm_sink_volume_connect(void* context, const std::uint8_t* volume_guid, qx_cp_context call,
                                       const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                                       qx_cp_vol_properties** properties)
{
    // Capturing by reference is fine because forward runs the lambda before it returns.
    return forward(context, [&](const qx_cp_sink* next) {
        return qx_cp_volume_connect(next, volume_guid, call, machine_guid, volume, properties);
    });
}

qx_result qx_cp_fm_sink_volume_disconnect(void* context, qx_cp_volume_handle volume, qx_cp_context call)
{
    return forward(context,
                   [&](const qx_cp_sink* next) { return qx_cp_volume_disconnect(next, volume, call); });
}

qx_result qx_cp_fm_sink_volume_check_extension(void* context, qx_cp_volume_handle volume, const qx_char* name)
{
    return forward(context,
                   [&](const qx_cp_sink* next) { return qx_cp_volume_check_extension(next, volume, name); });
}

qx_result qx_cp_fm_sink_get_vol_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                     qx_cp_vol_attr** record)
{
    return forward(context,
                   [&](const qx_cp_sink* next) { return qx_cp_get_vol_attr(next, volume, call, record); });
}

qx_result qx_cp_fm_sink_set_vol_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                     std::uint32_t selector, const qx_cp_vol_attr* record)
{
    return forward(context, [&](const qx_cp_sink* next) {
        return qx_cp_set_vol_attr(next, volume, call, selector, record);
    });
}

qx_result qx_cp_fm_sink_open(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                             const qx_char* name, std::uint32_t flags, qx_cp_handle* handle,
                             qx_cp_handle parent)
{
    return forward(context, [&](const qx_cp_sink* next) {
        return qx_cp_open(next, volume, call, name, flags, handle, parent);
    });
}

// If admission fails, the close does not reach the sink below, and the caller sees the failure
// instead.
qx_result qx_cp_fm_sink_close(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              qx_cp_handle handle)
{
    return forward(context, [&](const qx_cp_sink* next) { return qx_cp_close(next, volume, call, handle); });
}

qx_result qx_cp_fm_sink_create(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                               const qx_char* name, std::uint32_t kind, qx_cp_handle parent)
{
    return forward(context, [&](const qx_cp_sink* next) {
        return qx_cp_create(next, volume, call, name, kind, parent);
    });
}

qx_result qx_cp_fm_sink_remove(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                               qx_cp_handle handle)
{
    return forward(context, [&](const qx_cp_sink* next) { return qx_cp_remove(next, volume, call, handle); });
}

qx_result qx_cp_fm_sink_read(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                             std::uint64_t offset, qx_cp_buffer* buffer, std::uint64_t* bytes_read,
                             qx_cp_handle handle)
{
    return forward(context, [&](const qx_cp_sink* next) {
        return qx_cp_read(next, volume, call, offset, buffer, bytes_read, handle);
    });
}

qx_result qx_cp_fm_sink_write(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              std::uint64_t offset, const qx_cp_buffer* buffer, qx_cp_handle handle)
{
    return forward(context, [&](const qx_cp_sink* next) {
        return qx_cp_write(next, volume, call, offset, buffer, handle);
    });
}

qx_result qx_cp_fm_sink_get_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 qx_cp_attr** record, qx_cp_handle handle)
{
    return forward(
        context, [&](const qx_cp_sink* next) { return qx_cp_get_attr(next, volume, call, record, handle); });
}

qx_result qx_cp_fm_sink_set_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 std::uint32_t mask, const qx_cp_attr* record, qx_cp_handle handle)
{
    return forward(context, [&](const qx_cp_sink* next) {
        return qx_cp_set_attr(next, volume, call, mask, record, handle);
    });
}

qx_result qx_cp_fm_sink_enumerate(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                  std::uint32_t* count, std::uint64_t* size, void** buffer,
                                  qx_cp_handle handle)
{
    return forward(context, [&](const qx_cp_sink* next) {
        return qx_cp_enumerate(next, volume, call, count, size, buffer, handle);
    });
}

qx_result qx_cp_fm_sink_rewind(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                               qx_cp_handle handle)
{
    return forward(context, [&](const qx_cp_sink* next) { return qx_cp_rewind(next, volume, call, handle); });
}

qx_result qx_cp_fm_sink_rename(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                               const qx_char* new_name, std::uint32_t flags, qx_cp_handle handle,
                               qx_cp_handle new_parent)
{
    return forward(context, [&](const qx_cp_sink* next) {
        return qx_cp_rename(next, volume, call, new_name, flags, handle, new_parent);
    });
}

namespace talvek::cp::fm {

// Builds a sink whose context is the link, so the link must outlive every use of the sink.
// Re-pointing the chain changes the link and not this sink, which can therefore be handed out
// once.
qx_cp_sink forwarding_sink(qx_cp_fm_link* link)
{
    // The initializers are positional and must follow the field order of qx_cp_sink.
    return qx_cp_sink{link,
                      qx_cp_fm_sink_get_extension,
                      qx_cp_fm_sink_volume_connect,
                      qx_cp_fm_sink_volume_disconnect,
                      qx_cp_fm_sink_volume_check_extension,
                      qx_cp_fm_sink_get_vol_attr,
                      qx_cp_fm_sink_set_vol_attr,
                      qx_cp_fm_sink_open,
                      qx_cp_fm_sink_close,
                      qx_cp_fm_sink_create,
                      qx_cp_fm_sink_remove,
                      qx_cp_fm_sink_read,
                      qx_cp_fm_sink_write,
                      qx_cp_fm_sink_get_attr,
                      qx_cp_fm_sink_set_attr,
                      qx_cp_fm_sink_enumerate,
                      qx_cp_fm_sink_rewind,
                      qx_cp_fm_sink_rename};
}

} // namespace talvek::cp::fm
