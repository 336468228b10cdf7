// Who may administer the system: root, or a member of group "sudo", "admin"
// or "wheel" (by primary or supplementary membership). The service's caller
// check and the programs' administrator check both ask this.
#pragma once

#include <sys/types.h>

namespace talvek {

// Looks the user up in the system's user and group databases; a uid without
// a user entry is not an administrator (root excepted).
bool uid_is_administrator(uid_t uid);

} // namespace talvek
