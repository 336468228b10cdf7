// The filter manager's records, shared by its units.
//
// Locks, in the order they are taken:
//   reconfigure  one enable or disable at a time;
//   slot mutex   a slot's manage calls, its factory in an enable, its
//                destroy and detach in a disable;
//   info_lock    written while a factory fills a slot's information record,
//                read by look-ups and the name and GUID queries;
//   condvar      every link's next and count, every slot's gate state,
//                enabled flag and instance.
// Neither destroy, detach nor an enable's factory runs under the condvar's
// lock, so a filter may call through the manager from manage while a disable
// waits for the slot's mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "cp/qx_cp_filter_manager.h"
#include "qx/qx_thread.h"

struct qx_cp_fm_list_node {
    qx_cp_fm_list_node* next;
    qx_cp_fm_list_node* prev;
};

// One step of the chain: a call that enters at a link goes to its next sink.
struct qx_cp_fm_link {
    // Calls that the owning slot's filter passed downward through this link
    // and that have not returned. Kept on the link the call went through, so
    // re-pointing the chain never moves a count.
    std::uint32_t calls_in_flight;
    const qx_cp_sink* next;   // next enabled filter's live sink, the lower sink, or null
    qx_cp_fm_slot* next_slot; // the slot whose live sink `next` is; null for the lower sink
    qx_cp_fm_slot* owner;     // null for the top link
    qx_cp_fm_manager* manager;
};

struct qx_cp_fm_manager {
    qx_cp_fm_list_node list; // head of the circular slot list; first member
    std::uint32_t slot_count;
    qx_cp_sink lower;
    qx_condvar* condvar;
    std::mutex reconfigure;
    std::shared_mutex info_lock;
    qx_cp_fm_link top; // calls on the upper sink enter here
    qx_cp_sink upper;
};

struct qx_cp_fm_slot {
    qx_cp_fm_list_node list; // first member
    void* options;
    std::uint64_t options_size;
    qx_cp_fm_filter_factory factory;
    qx_cp_fm_filter_info info;
    qx_cp_sink live; // the filter sink as the factory left it; links point here
    std::uint32_t enabled;
    qx_cp_fm_link link;    // calls the filter passes downward
    qx_cp_sink downstream; // context: &link
    qx_mutex mutex;

    // Under the manager's condvar.
    void* instance;           // null: none (never created, destroyed, or the factory failed)
    std::uint64_t generation; // counts instances, so tables of an old one are refused
    std::uint32_t closing;    // a disable runs: calls into the filter and downward wait
    std::uint32_t failing;    // downward calls fail at once (the instance is about to go)
    std::uint32_t inside;     // calls inside the filter (its sink or its "eattr" table)
    std::uint32_t held;       // downward calls waiting while closing
};

static_assert(std::is_standard_layout_v<qx_cp_fm_slot>, "a slot starts with its list node");

namespace talvek::cp::fm {

inline qx_cp_fm_slot* slot_of(qx_cp_fm_list_node* node)
{
    return reinterpret_cast<qx_cp_fm_slot*>(node);
}

// The 17 forwarding operations with `link` as context.
qx_cp_sink forwarding_sink(qx_cp_fm_link* link);

// qx_cp_fm_find_slot for an operation that names a slot: logs a miss under
// `function` and answers failure QX_CODE_NOT_FOUND (QX_CODE_INVALID_ARGUMENT for a missing argument).
qx_result lookup_slot(qx_cp_fm_manager* manager, const QXGUID* instance_guid, qx_cp_fm_slot** slot,
                      const char* function);

// Clears a link: no count, no next.
void reset_link(qx_cp_fm_link* link, qx_cp_fm_slot* owner, qx_cp_fm_manager* manager);

} // namespace talvek::cp::fm
