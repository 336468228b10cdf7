// The pool sink's operation slots (vpcore_sink.cpp; get_extension in
// vpcore_sink_extensions.cpp). Callers reach them through the sink record.
#pragma once

#include <cstdint>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"

// Fills the seventeen operation slots of a pool sink record (its context is
// already the pool core object). vpcore_sink_create calls it.
void vpcore_sink_fill_operations(qx_cp_sink* sink);

// The seventeen operations, in slot order. `context` is the pool core object;
// `volume` the pool record.
qx_result vpcore_get_extension(void* context, const qx_char* name, void** table);
qx_result vpcore_volume_connect(void* context, const std::uint8_t* volume_guid, qx_cp_context call,
                                const std::uint8_t* machine_guid, qx_cp_volume_handle* volume,
                                qx_cp_vol_properties** properties);
// Always success.
qx_result vpcore_volume_disconnect(void* context, qx_cp_volume_handle volume, qx_cp_context call);
// "eattr", "stream", "symlink": success and the pool's flag set when every
// member supports it, else the first refusal; "mac" and other names: QX_CODE_GENERIC.
qx_result vpcore_volume_check_extension(void* context, qx_cp_volume_handle volume, const qx_char* name);
qx_result vpcore_get_vol_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              qx_cp_vol_attr** record);
qx_result vpcore_set_vol_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              std::uint32_t selector, const qx_cp_vol_attr* record);
// QX_CODE_DOES_NOT_EXIST for a member's volume icon at the pool's root.
qx_result vpcore_open(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                      std::uint32_t flags, qx_cp_handle* handle, qx_cp_handle parent);
qx_result vpcore_close(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
// QX_CODE_INVALID_ARGUMENT for a stream create on a pool without the "stream" flag.
qx_result vpcore_create(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                        std::uint32_t kind, qx_cp_handle parent);
qx_result vpcore_remove(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
// QX_CODE_INVALID_ARGUMENT for the null handle.
qx_result vpcore_read(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                      qx_cp_buffer* buffer, std::uint64_t* bytes_read, qx_cp_handle handle);
qx_result vpcore_write(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint64_t offset,
                       const qx_cp_buffer* buffer, qx_cp_handle handle);
// The stored name of the search-index folder is shown as the pool's name for it.
qx_result vpcore_get_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_attr** record,
                          qx_cp_handle handle);
qx_result vpcore_set_attr(void* context, qx_cp_volume_handle volume, qx_cp_context call, std::uint32_t mask,
                          const qx_cp_attr* record, qx_cp_handle handle);
qx_result vpcore_enumerate(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                           std::uint32_t* count, std::uint64_t* size, void** buffer, qx_cp_handle handle);
qx_result vpcore_rewind(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle);
qx_result vpcore_rename(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                        const qx_char* new_name, std::uint32_t flags, qx_cp_handle handle,
                        qx_cp_handle new_parent);
