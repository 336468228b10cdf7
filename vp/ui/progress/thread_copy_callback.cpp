// The copy progress call-back of workers.
#include "vpui/progress/thread_copy_callback.h"

#include <wx/thread.h>

namespace VP_UI {

bool ThreadCopyCallback(std::uint64_t /*totalBytes*/, std::uint64_t /*bytesCopied*/, void* thread)
{
    auto* worker = static_cast<wxThread*>(thread);
    return worker == nullptr || !worker->TestDestroy();
}

} // namespace VP_UI
