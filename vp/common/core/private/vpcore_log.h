// Log lines of the pool core: category "other" (1). "%_r (%_z)" take the
// address of a qx_result, "%_g" the address of 16 GUID bytes.
#pragma once

#include "qx/qx_log.h"

#define VPCORE_LOG_E(...) QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, __VA_ARGS__)
#define VPCORE_LOG_W(...) QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_WARNING, __VA_ARGS__)
#define VPCORE_LOG_D(...) QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, __VA_ARGS__)
