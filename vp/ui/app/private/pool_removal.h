// What the options /deleteallpools, /uninstall, /clear_optimizations_list
// and /shutdown do, through the client API.
#pragma once

namespace VP_UI {

// Removes every pool of the service, dismounting a mounted one with force
// first. A pool the service keeps is passed over; the others are still
// removed, and the answer is then false.
bool DeleteAllPools();
// DeleteAllPools, then the product's files and every user's definitions.
bool UninstallTalvek();
bool PoolBusyListClear();
// Tells a running window to read its pools again, as talvekcli does after
// its changes.
void RefreshRunningWindow();
// Asks a running window to quit; true in every case.
bool ShutDownTalvek();

} // namespace VP_UI
