// Linked into kova_rename_kill, a kova for tests: it dies (SIGKILL, nothing
// cleaned up) the first time a rename that spans members has done one
// member's part, before the next member's.
#include <signal.h>
#include <unistd.h>

#include "vpcore_testing/rename_probe_hook.h"

namespace {

void die()
{
    ::kill(::getpid(), SIGKILL);
}

const bool installed = (talvek::vpcore::testing::set_rename_member_hook(&die), true);

} // namespace
