// Reading a body value by value with the exact-size test at the end.
#pragma once

#include <cstdint>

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

} // namespace vp_rpc
