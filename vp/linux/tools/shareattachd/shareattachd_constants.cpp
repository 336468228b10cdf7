// The deliverable constants of shareattachd (it uses the runtime's settings).
#include "qx/qx_log.h"
#include "qx/qx_result.h"

extern "C" const qx_char g_log_module_name[] = "shareattachd";
extern "C" const std::uint32_t qx_result_source = 0x00440000u;
