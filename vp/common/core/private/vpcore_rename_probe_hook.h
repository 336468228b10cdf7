// The rename probe's test hook (vpcore_testing/rename_probe_hook.h sets it):
// called once a probe object is made and before it is removed.
// Defined in vpcore_rename_probe_hook.cpp with the setter.
#pragma once

void vpcore_rename_probe_made();
