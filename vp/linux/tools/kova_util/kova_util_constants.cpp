// The deliverable constants of kova.util.
#include "qx/qx_log.h"
#include "qx/qx_result.h"

extern "C" const qx_char g_log_module_name[] = "vputil";
extern "C" const std::uint32_t qx_result_source = 0x00420000u;
