// Counted threads of the pool file system.
//
// Threads started here run detached; the module counts the live ones, and
// its stop waits until every one of them has returned from its procedure
// (so a module that starts threads tells them to end in its own stop,
// which runs earlier). Starts are refused before the module starts and
// after it began to stop.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"

struct qx_init_descriptor;

typedef void (*qx_kthread_proc)(void* context);

// Failure QX_CODE_NO when the module is not started (logged "Thread create
// attempt before initialization"); QX_CODE_OUT_OF_MEMORY without memory; otherwise a
// failure carrying the system's error.
qx_result qx_kthread_start(qx_kthread_proc procedure, void* context);
// options (a priority class elsewhere) are ignored.
qx_result qx_kthread_start_ex(qx_kthread_proc procedure, std::uint32_t options, void* context);
// Started threads that have not yet returned.
std::uint32_t qx_kthread_live_count();

// Module "kernel thread": start and stop as the registry calls them.
qx_result qx_kthread_init();
qx_result qx_kthread_uninit();
qx_init_descriptor* qx_kthread_get_init_descriptor();
qx_result qx_kthread_use();
