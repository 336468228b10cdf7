// The deliverable constants of the pool mount helper.
#include "qx/qx_log.h"
#include "qx/qx_result.h"

extern "C" const qx_char g_log_module_name[] = "mount_kova";
extern "C" const std::uint32_t qx_result_source = 0x00430000u;
