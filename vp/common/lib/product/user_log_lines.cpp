// Lines of the user log that more than one program writes.
#include "vplib/vp_user_log_lines.h"

#include "qx/qx_log.h"

void vp_LogPoolDismountFailure(std::uint32_t category, const char* function, const char* pool_name,
                               qx_result result)
{
    QX_LOG_FN(category, QX_LOG_ERROR | QX_LOG_USER, function,
              "Pool %_s failed to dismount successfully. Error code 0x%X.", pool_name,
              static_cast<unsigned>(result));
}
