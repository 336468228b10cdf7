// The descriptor limit of a serving process: every connection, open file
// and mount costs a descriptor, and a service manager's usual soft limit
// (1,024) is far below what the kernel lets the process have.
#pragma once

namespace talvek {

// Raises the soft RLIMIT_NOFILE to the hard limit; the programs that serve
// call it at start. Returns 0 or an errno (the limit is then unchanged).
int raise_open_file_limit();

} // namespace talvek
