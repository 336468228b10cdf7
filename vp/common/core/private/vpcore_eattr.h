// The pool's "eattr" table (vpcore_eattr.cpp).
#pragma once

#include <cstdint>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_sink.h"
#include "qx/qx_memory.h"
#include "qx/qx_result.h"

// The pool's "eattr" table (qx_cp_eattr_sink slots; context: the pool core
// object, volume: the pool record, handle: the pool sink's object handle).
// Names outside the `user.` namespace answer EOPNOTSUPP as a result.
//
// get and enumerate read the first member that holds the object; set and
// remove write every member that holds it, carry on past a failing member
// and answer the first failure (remove counts a member without the
// attribute only when no member had it). The pool's root never reports the
// Finder's invisible flag, and the members' roots keep it when it is written;
// the caller's value is never changed.
qx_result vpcore_get_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           qx_memtype memtype, std::uint64_t* value, qx_cp_handle handle,
                           std::uint64_t* size);
qx_result vpcore_set_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call, const qx_char* name,
                           qx_memtype memtype, std::uint64_t value, qx_cp_handle handle, std::uint64_t size);
// Lists only the `user.` names of the member's list.
qx_result vpcore_enumerate_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                                 std::uint64_t* buffer, std::uint64_t* size, qx_cp_handle handle);
qx_result vpcore_remove_eattr(void* context, qx_cp_volume_handle volume, qx_cp_context call,
                              const qx_char* name, qx_cp_handle handle);
