// The rename's test hooks (vpcore_testing/rename_probe_hook.h sets them):
// one called once a probe object is made and before it is removed, one once
// a member's part of a rename spanning several members is done.
// Defined in vpcore_rename_probe_hook.cpp with the setters.
#pragma once

void vpcore_rename_probe_made();
void vpcore_rename_member_done();
