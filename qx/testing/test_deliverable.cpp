// The constants every deliverable defines, for the test programs.
#include "qx/qx_result.h"

extern "C" const std::uint32_t qx_result_source = 0x00050000u;
