// For tests only: functions a rename calls at the points where a crash is
// worth trying, so a test can stop the pool's process exactly there (kill -9)
// and check what the next start makes of what it left. Nothing but tests
// includes this header.
#pragma once

namespace talvek::vpcore::testing {

using RenameProbeHook = void (*)();

// Called once a rename's probe object is made and before it is removed.
// Null (the default) turns the call off.
void set_rename_probe_hook(RenameProbeHook hook);
// Called once a member's part of a rename that spans several members is
// done (the first call comes before the second member's part). Null (the
// default) turns the call off.
void set_rename_member_hook(RenameProbeHook hook);

} // namespace talvek::vpcore::testing
