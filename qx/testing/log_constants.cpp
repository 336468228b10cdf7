// The log module name of the test programs (names their settings domain too).
#include "qx/qx_log.h"

extern "C" const qx_char g_log_module_name[] = "qxtest";
