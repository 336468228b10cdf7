// Log destinations of the pool file-system process.
//
// "firelog": each line and a line break, unstamped (the log adds the time).
// "stdout":  each line as it is; the destination counts as stamping its own
//            time, so the log leaves the date and time out.
// Both write to the standard error stream.
#pragma once

#include <cstddef>

#include "qx/qx_types.h"

// Writes one formatted line; size includes the terminator.
typedef void (*qx_klog_write_fn)(void* context, const qx_char* text, std::size_t size);
typedef void (*qx_klog_close_fn)(void* context);

// Each returns 1 and fills the outputs when it accepts the destination text
// (exactly "firelog" / "stdout"), 0 otherwise.
int qx_firelog_log_init(const qx_char* destination, int* stamps_time, void** context, qx_klog_write_fn* write,
                        qx_klog_close_fn* close);
int qx_stdout_log_init(const qx_char* destination, int* stamps_time, void** context, qx_klog_write_fn* write,
                       qx_klog_close_fn* close);

// Where both destinations write (the standard error stream by default);
// tests point it at a pipe or a file. -1 restores the default.
void qx_klog_set_output_fd(int fd);
