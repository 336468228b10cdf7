// Reading a body value by value with the exact-size test at the end, and
// the copies a proxy hands to its caller.
#pragma once

#include <cstdint>
#include <cstring>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_rpc_marshal.h"

namespace vp_rpc {

class BodyReader {
  public:
    BodyReader(const void* body, std::uint32_t size)
        : begin_(body != nullptr ? static_cast<const char*>(body) : &empty_), at_(begin_), end_(begin_ + size)
    {
    }
    template <class V> void read(V& value)
    {
        if (!ok_)
            return;
        const char* next = VP::Unpack(at_, static_cast<std::uint64_t>(end_ - at_), value);
        if (next == nullptr)
            ok_ = false;
        else
            at_ = next;
    }
    // Every value was there.
    bool complete() const { return ok_; }
    // Nothing is left over.
    bool exact() const { return ok_ && at_ == end_; }
    std::uint32_t used() const { return static_cast<std::uint32_t>(at_ - begin_); }

  private:
    static constexpr char empty_ = 0;
    const char* begin_;
    const char* at_;
    const char* end_;
    bool ok_ = true;
};

// A copy of `text` for the caller (null for null).
inline bool duplicate_text(qx_char** out, const char* text)
{
    *out = nullptr;
    if (text == nullptr)
        return true;
    const std::size_t size = std::strlen(text) + 1;
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, size);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING,
               "Unable to allocate memory for the duplicate string Result is %_r (%_z)", &r, &r);
        return false;
    }
    std::memcpy(memory, text, size);
    *out = static_cast<qx_char*>(memory);
    return true;
}

} // namespace vp_rpc
