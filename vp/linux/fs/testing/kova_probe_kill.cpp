// Linked into kova_probe_kill, a kova for tests: it dies (SIGKILL, nothing
// cleaned up) the first time a rename's probe object is made, before the
// probe removes it.
#include <signal.h>
#include <unistd.h>

#include "vpcore_testing/rename_probe_hook.h"

namespace {

void die()
{
    ::kill(::getpid(), SIGKILL);
}

const bool installed = (talvek::vpcore::testing::set_rename_probe_hook(&die), true);

} // namespace
