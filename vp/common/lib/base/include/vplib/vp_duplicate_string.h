// A caller's own copy of a C string, in runtime memory: the store's text
// forms and the service RPC's proxies hand strings out this way.
#pragma once

namespace VP {

// A copy of a C string the caller frees with qx_memory_deallocate; a null
// text gives a null output and true. False (and a null output) when the
// copy could not be allocated.
bool DuplicateString(char** out, const char* text);

} // namespace VP
