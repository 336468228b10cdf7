// Module registry and start-up.
//
// A program schedules the modules it needs through their use functions
// (qx_log_use, qx_rpc_use, ...), calls qx_init once, and qx_cleanup once at
// exit. The registry places each module after its dependencies, starts them
// in that order and stops them in reverse. It is not locked: scheduling,
// qx_init and qx_cleanup run on the start-up thread only.
#pragma once

#include "qx/qx_result.h"
#include "qx/qx_types.h"

struct qx_init_descriptor;

// Returns a module's descriptor (one static record, filled on every call).
typedef qx_init_descriptor* (*qx_init_descriptor_getter)(void);

struct qx_init_descriptor {
    const qx_char* name;                           // shown when its init fails
    qx_result (*init)(void);                       // may be null
    qx_result (*uninit)(void);                     // may be null; result ignored
    const qx_init_descriptor_getter* dependencies; // null, or null-terminated
};

// Most modules the registry holds.
inline constexpr int QX_INIT_MAX_MODULES = 128;

// Schedules the always-present modules (spinlock, mutex, memory vector,
// log) when needed, then `descriptor` after its dependencies. Returns the
// slot given to it, or the number of slots in use when it was already
// scheduled or the table is full. The value reads as a success.
qx_result qx_init_schedule_module_initialization(qx_init_descriptor* descriptor);

// Starts every scheduled module in order. On a failure it stops again the
// modules this call started, forgets the remaining scheduled ones and
// returns the failure.
qx_result qx_init(void);

// Stops every started module, last first.
qx_result qx_cleanup(void);

// Descriptor getters and use functions of the runtime's modules; each is
// defined by its module. A use function returns what the scheduling returns.
qx_init_descriptor* qx_spinlock_get_init_descriptor(void);
qx_init_descriptor* qx_mutex_get_init_descriptor(void);
qx_init_descriptor* qx_memvec_get_init_descriptor(void);
qx_init_descriptor* qx_log_get_init_descriptor(void);
qx_init_descriptor* qx_time_get_init_descriptor(void);
qx_init_descriptor* qx_condvar_get_init_descriptor(void);
qx_init_descriptor* qx_thread_get_init_descriptor(void);
qx_init_descriptor* qx_socket_get_init_descriptor(void);
qx_init_descriptor* qx_timer_get_init_descriptor(void);
qx_init_descriptor* qx_messaging_get_init_descriptor(void);
qx_init_descriptor* qx_rpc_get_init_descriptor(void);

qx_result qx_spinlock_use(void);
qx_result qx_mutex_use(void);
qx_result qx_memvec_use(void);
// A non-null destination text becomes the log's default destination.
qx_result qx_log_use(const qx_char* destination);
qx_result qx_time_use(void);
qx_result qx_condvar_use(void);
qx_result qx_thread_use(void);
qx_result qx_socket_use(void);
qx_result qx_timer_use(void);
qx_result qx_messaging_use(void);
qx_result qx_rpc_use(void);
