// Everything the pool file-system process adds to the runtime.
#pragma once

#include "qx/qx_kcondvar.h"
#include "qx/qx_klog.h"
#include "qx/qx_kthread.h"
#include "qx/qx_qsort.h"
#include "qx/qx_random.h"
#include "qx/qx_rwlock.h"
#include "qx/qx_spinlock.h"
#include "qx/qx_string_escape.h"
#include "qx/qx_uio.h"
