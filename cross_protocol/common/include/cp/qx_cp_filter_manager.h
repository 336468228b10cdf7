// The filter manager: a stack of filters in front of a sink.
//
// The creator hands over a lower sink and an ordered list of filter
// descriptors and receives an upper sink with the same 17 operations. A call
// on the upper sink passes through the filters of the enabled slots, in
// descriptor order, and reaches the lower sink: each filter receives the call
// through its own sink and passes it on (or answers it) through the
// downstream sink that the manager gave it.
//
// Slots are enabled and disabled while calls run. A disable holds back new
// calls into the slot's filter and the calls that filter passes downward,
// waits until no call is inside the filter or below it, and only then lets
// the filter destroy its instance (destroy-on-disable) and detach. Held
// downward calls fail with failure QX_CODE_FILTER_DISCONNECTED ("Filter disconnected") when the
// filter leaves the chain or loses its instance, and go on when its detach
// refuses; held calls from above go to whatever follows the slot once it
// is unlinked. One enable or disable runs at a time per manager.
//
// "eattr" tables that get_extension hands out through the manager are the
// manager's own: their calls enter the filter that made the table like the
// 17 operations do, and answer QX_CODE_FILTER_DISCONNECTED once that filter's instance is gone or
// out of the chain. "mac" is never offered (failure QX_CODE_GENERIC).
//
// Results are internal codes: 0, 31 "Yes", 32 "No", 59 "Not found", 62
// "Found", 112 "NOP", 140 "Filter disconnected", 141 "Busy", 12 for a
// missing argument; failures of the runtime, the allocator or a filter are
// answered unchanged. Failures are logged in category "other" at level E.
#pragma once

#include <cstdint>

#include "cp/qx_cp_sink.h"
#include "qx/qx_guid.h"
#include "qx/qx_result.h"
#include "qx/qx_types.h"

inline constexpr std::uint32_t QX_CP_FM_NAME_SIZE = 256;

// Factory modes.
inline constexpr std::uint32_t QX_CP_FM_FACTORY_QUERY_INFO = 0; // fill the information only
inline constexpr std::uint32_t QX_CP_FM_FACTORY_CREATE = 1;     // create an instance and fill everything

// What a filter's factory fills in.
struct qx_cp_fm_filter_info {
    QXGUID class_guid;    // the filter's kind
    QXGUID instance_guid; // names the slot in every slot operation
    qx_char class_name[QX_CP_FM_NAME_SIZE];
    qx_char instance_name[QX_CP_FM_NAME_SIZE];
    std::uint32_t destroy_on_disable; // nonzero: a disable destroys the instance
    // The filter's own sink; its context is the instance (null: none).
    qx_cp_sink filter_sink;
    // The two values are the filter's to interpret.
    qx_result (*manage)(void* instance, std::uintptr_t value1, std::uintptr_t value2);
    void (*destroy)(void* instance);
    // 0 lets a disable go on; any other value refuses it.
    int (*detach)(void* instance);
};

// For one slot the manager always passes its own copy of the options (null
// and 0 when the descriptor had none), the same downstream sink and the same
// information record. A failed factory leaves the slot without an instance.
typedef qx_result (*qx_cp_fm_filter_factory)(std::uint32_t mode, const void* options,
                                             std::uint64_t options_size, const qx_cp_sink* downstream,
                                             qx_cp_fm_filter_info* info);

struct qx_cp_fm_filter_descriptor {
    qx_cp_fm_filter_factory factory;
    const void* options; // copied at creation; null for none
    std::uint64_t options_size;
    std::uint32_t enabled; // nonzero: create the instance and link it at creation
};

// One entry of qx_cp_fm_filter_get_slots.
struct qx_cp_fm_slot_info {
    QXGUID class_guid;
    qx_char class_name[QX_CP_FM_NAME_SIZE];
    QXGUID instance_guid;
    qx_char instance_name[QX_CP_FM_NAME_SIZE];
    std::uint32_t enabled;
};
static_assert(sizeof(qx_cp_fm_slot_info) == 16 + 256 + 16 + 256 + 4, "slot info entries are packed");

struct qx_cp_fm_manager;
struct qx_cp_fm_slot;
struct qx_cp_fm_link;

// Create first; then the upper sink and the slot operations in any order and
// from any threads; destroy last, when nothing runs. The upper sink is valid
// until qx_cp_fm_destroy.
qx_result qx_cp_fm_create(const qx_cp_fm_filter_descriptor* descriptors, std::uint32_t count,
                          const qx_cp_sink* lower, qx_cp_sink* upper, qx_cp_fm_manager** manager);
// Destroys the slots (and their instances) in list order. When one cannot be
// destroyed its failure is answered and the manager keeps the rest; a second
// call goes on with them.
qx_result qx_cp_fm_destroy(qx_cp_fm_manager* manager);

// Success; QX_CODE_NOP when already enabled; failure QX_CODE_NOT_FOUND; the factory's failure.
qx_result qx_cp_fm_slot_enable(qx_cp_fm_manager* manager, const QXGUID* instance_guid);
// Success; QX_CODE_NOP when not enabled; failure QX_CODE_BUSY when the filter refuses to detach
// (the slot stays enabled); failure QX_CODE_NOT_FOUND.
qx_result qx_cp_fm_slot_disable(qx_cp_fm_manager* manager, const QXGUID* instance_guid);
// QX_CODE_YES enabled, QX_CODE_NO not; failure QX_CODE_NOT_FOUND.
qx_result qx_cp_fm_slot_is_enabled(qx_cp_fm_manager* manager, const QXGUID* instance_guid);
qx_result qx_cp_fm_filter_get_class_guid(qx_cp_fm_manager* manager, const QXGUID* instance_guid, QXGUID* out);
// `out` holds QX_CP_FM_NAME_SIZE bytes; all of them are copied.
qx_result qx_cp_fm_filter_get_class_name(qx_cp_fm_manager* manager, const QXGUID* instance_guid,
                                         qx_char* out);
qx_result qx_cp_fm_filter_get_instance_name(qx_cp_fm_manager* manager, const QXGUID* instance_guid,
                                            qx_char* out);
// The filter's manage result (called with its instance, null when it has
// none, enabled or not); failure QX_CODE_NOT_FOUND.
qx_result qx_cp_fm_filter_manage(qx_cp_fm_manager* manager, const QXGUID* instance_guid,
                                 std::uintptr_t value1, std::uintptr_t value2);
// A new array (the caller frees it with qx_memory_deallocate) in list order.
qx_result qx_cp_fm_filter_get_slots(qx_cp_fm_manager* manager, qx_cp_fm_slot_info** slots,
                                    std::uint32_t* count);
// QX_CODE_FOUND with the first slot of that instance GUID; failure QX_CODE_NOT_FOUND, not logged.
qx_result qx_cp_fm_find_slot(qx_cp_fm_manager* manager, const QXGUID* instance_guid, qx_cp_fm_slot** slot);

// Steps of create and destroy: a slot made by create_slot is in no list and
// has no instance; destroy_slot destroys its instance if it has one and frees
// it, draining nothing and changing no link.
qx_result qx_cp_fm_create_slot(qx_cp_fm_manager* manager, const qx_cp_fm_filter_descriptor* descriptor,
                               qx_cp_fm_slot** slot);
qx_result qx_cp_fm_destroy_slot(qx_cp_fm_slot* slot);

// The forwarding operations: the upper sink and every downstream sink carry
// these, with a link of the manager as their context.
qx_result qx_cp_fm_sink_get_extension(void* context, const qx_char* name, void** table);
qx_result qx_cp_fm_sink_volume_connect(void* context, const std::uint8_t* volume_guid, qx_cp_context call,
                                       const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                                       qx_cp_vol_properties** properties);
qx_result qx_cp_fm_sink_volume_disconnect(void* context, qx_cp_volume_handle volume, qx_cp_context call);
qx_result qx_cp_fm_sink_volume_check_extension(void* context, qx_cp_volume_handle volume,
                                               const qx_char* name);
qx_result qx_cp_fm_sink_get_vol_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                     qx_cp_vol_attr** record);
qx_result qx_cp_fm_sink_set_vol_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                     std::uint32_t selector, const qx_cp_vol_attr* record);
qx_result qx_cp_fm_sink_open(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                             const qx_char* name, std::uint32_t flags, qx_cp_handle* handle,
                             qx_cp_handle parent);
qx_result qx_cp_fm_sink_close(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              qx_cp_handle handle);
qx_result qx_cp_fm_sink_create(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                               const qx_char* name, std::uint32_t kind, qx_cp_handle parent);
qx_result qx_cp_fm_sink_remove(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                               qx_cp_handle handle);
qx_result qx_cp_fm_sink_read(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                             std::uint64_t offset, qx_cp_buffer* buffer, std::uint64_t* bytes_read,
                             qx_cp_handle handle);
qx_result qx_cp_fm_sink_write(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              std::uint64_t offset, const qx_cp_buffer* buffer, qx_cp_handle handle);
qx_result qx_cp_fm_sink_get_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 qx_cp_attr** record, qx_cp_handle handle);
qx_result qx_cp_fm_sink_set_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 std::uint32_t mask, const qx_cp_attr* record, qx_cp_handle handle);
qx_result qx_cp_fm_sink_enumerate(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                  std::uint32_t* count, std::uint64_t* size, void** buffer,
                                  qx_cp_handle handle);
qx_result qx_cp_fm_sink_rewind(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                               qx_cp_handle handle);
qx_result qx_cp_fm_sink_rename(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                               const qx_char* new_name, std::uint32_t flags, qx_cp_handle handle,
                               qx_cp_handle new_parent);
