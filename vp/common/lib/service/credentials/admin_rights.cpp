// The programs' administrator check, on the platform's one rule.
#include <unistd.h>

#include "platform/admin_check.h"
#include "vplib/vp_admin_rights.h"

bool vp_CurrentUserHasAdminRights()
{
    return geteuid() == 0 || talvek::uid_is_administrator(geteuid());
}
