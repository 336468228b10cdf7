// What the process holds for work that is over goes back to the system.
#pragma once

namespace talvek::vfs2cp {

// The pages of the kept blocks no one uses and the free pages of every C
// library heap go back: once no pool is mounted, nothing would take them
// soon.
void give_memory_back();

} // namespace talvek::vfs2cp
