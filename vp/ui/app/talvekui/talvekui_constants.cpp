// The deliverable constants of TalvekUI.
#include "qx/qx_log.h"
#include "qx/qx_result.h"

extern "C" const qx_char g_log_module_name[] = "vpui";
extern "C" const std::uint32_t qx_result_source = 0x00050000u;
