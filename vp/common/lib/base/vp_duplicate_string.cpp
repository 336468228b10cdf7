// A caller's own copy of a C string, in runtime memory.
#include "vplib/vp_duplicate_string.h"

#include <cstring>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"

namespace VP {

bool DuplicateString(char** out, const char* text)
{
    *out = nullptr;
    if (text == nullptr)
        return true;
    const std::size_t size = std::strlen(text) + 1;
    void* copy = nullptr;
    qx_result r = qx_memory_allocate(&copy, size);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to allocate memory for the duplicate string Result is %_r (%_z)", &r, &r);
        return false;
    }
    std::memcpy(copy, text, size);
    *out = static_cast<char*>(copy);
    return true;
}

} // namespace VP
