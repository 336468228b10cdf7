// One TalvekUI window per machine: its server's port is the machine's. The
// name is the application's, the login's and "GUI"; its lock lies in the
// run folder.
#pragma once

namespace VP_UI {

// Takes the name for this process unless another process holds it, and
// keeps it until ReleaseInstanceName; true when another process holds it.
// A name that cannot be made is logged and counts as free.
bool GUIInstanceIsAlreadyRunning();
void ReleaseInstanceName();

} // namespace VP_UI
