// The deliverable constants of talvekd.
#include "qx/qx_log.h"
#include "qx/qx_result.h"

extern "C" const qx_char g_log_module_name[] = "talvekd";
extern "C" const std::uint32_t qx_result_source = 0x00020000u;
