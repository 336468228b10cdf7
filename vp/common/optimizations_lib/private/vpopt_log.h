// The engine's log lines: category vpoptlib.
#pragma once

#include "qx/qx_log.h"

#define VPOPT_LOG(level, ...) QX_LOG(QX_LOG_CAT_VPOPTLIB, (level), __VA_ARGS__)
