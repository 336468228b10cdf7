// What the process holds for work that is over goes back (see
// vfs2cp_memory_back.h).
#include "vfs2cp_memory_back.h"

#include <malloc.h>

#include "qx/qx_memory.h"

namespace talvek::vfs2cp {

void give_memory_back()
{
    qx_memory_kept_release_idle();
    malloc_trim(0);
}

} // namespace talvek::vfs2cp
