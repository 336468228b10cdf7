// The copy progress call-back of workers: the copy goes on until the worker
// is asked to stop.
#pragma once

#include <cstdint>

namespace VP_UI {

// `thread` is the copying worker's wxThread*; false (cancel the copy) once
// its TestDestroy reports a stop request.
bool ThreadCopyCallback(std::uint64_t totalBytes, std::uint64_t bytesCopied, void* thread);

} // namespace VP_UI
