// A listening Unix stream socket at a path in the run folder: bound and
// listening under a name of its own, then renamed into place, so a client
// that sees the node never meets a socket that refuses its connect.
#pragma once

#include <string>

namespace talvek {

// The listening descriptor (close-on-exec), or -1 with `*error` set to the
// errno. The node gets `mode` and, when `owner_root` is set, owner root. An
// existing file at `path` is replaced: the caller decides beforehand whether
// it may be (a live server's, a file that is no socket).
int listen_on_unix_node(const std::string& path, unsigned mode, int backlog, bool owner_root, int* error);

} // namespace talvek
