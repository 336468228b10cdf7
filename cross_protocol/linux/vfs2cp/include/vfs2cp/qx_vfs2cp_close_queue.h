// The close queue of a mount: a FIFO of sink handles and one worker thread
// that closes them through the sink in the order they were added, so a
// request thread that drops a node never blocks on a member volume.
//
// Every handle given to the queue is closed exactly once: by the worker, by
// a failed add (which closes it on the caller's thread and answers QX_CODE_UNEXPECTED),
// or by a forced destroy (which closes what the worker left behind).
#pragma once

#include "cp/qx_cp_sink.h"
#include "qx/qx_result.h"

struct qx_vfs2cp_close_queue;

// The sink table and volume handle stay valid until the queue is destroyed.
qx_result qx_vfs2cp_close_queue_create(const qx_cp_sink* sink, qx_cp_volume_handle volume,
                                       qx_vfs2cp_close_queue** queue);
// QX_CODE_UNEXPECTED when the queue is not running; the handle is then closed here.
qx_result qx_vfs2cp_close_queue_add_handle(qx_vfs2cp_close_queue* queue, qx_cp_handle handle);
// Closes a handle that holds no open file of a member (a file's or a link's
// lookup-only handle) on the caller's thread: nothing there can block, and
// the worker is not woken for it.
void qx_vfs2cp_close_queue_close_now(qx_vfs2cp_close_queue* queue, qx_cp_handle handle);
// Without force: every handle queued before the call is closed by the worker
// before it returns. With force: the worker stops at its next look at the
// state and the handles it left are closed here.
qx_result qx_vfs2cp_close_queue_destroy(qx_vfs2cp_close_queue* queue, bool force);
