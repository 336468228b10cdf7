// For tests only: a function the rename's probe calls once its object is made
// and before it is removed, so a test can stop the pool's process exactly
// there (kill -9) and check that what it left blocks no later rename.
// Nothing but tests includes this header.
#pragma once

namespace talvek::vpcore::testing {

using RenameProbeHook = void (*)();

// Null (the default) turns the call off.
void set_rename_probe_hook(RenameProbeHook hook);

} // namespace talvek::vpcore::testing
