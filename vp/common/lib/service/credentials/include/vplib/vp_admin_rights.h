// Whether this program's user may administer the system (admin_rights.cpp):
// the programs' own check before they ask the service for anything.
#pragma once

// Root, or a member of sudo, admin or wheel; never asks anybody.
bool vp_CurrentUserHasAdminRights();
