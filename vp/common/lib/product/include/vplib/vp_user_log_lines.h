// Lines of the user log that the service and a client both write, each for
// the outcome it is the one to know.
#pragma once

#include <cstdint>

#include "qx/qx_result.h"

// "Pool %_s failed to dismount successfully. Error code 0x%X.": the pool
// stays mounted. The service writes it for a refusal it answers as final;
// the window application for one whose forcing its user declined. On the
// debug log the line names `function`.
void vp_LogPoolDismountFailure(std::uint32_t category, const char* function, const char* pool_name,
                               qx_result result);
