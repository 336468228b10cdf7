// The framework's log lines: the window application's category main.
#pragma once

#include "qx/qx_log.h"

#define VPUI_LOG(level, ...) QX_LOG(QX_LOG_CAT_MAIN, (level), __VA_ARGS__)
