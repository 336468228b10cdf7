// Allocation of the library's objects behind C handles: no exception leaves
// the library (a failed allocation is a null result), and ownership returns
// to a unique_ptr on release.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "qx/qx_memory.h"

namespace talvek::klib {

template <class T, class... Args> T* make_handle(Args&&... args) noexcept
{
    T* made = nullptr;
    qx_guard_allocation([&] { made = std::make_unique<T>(std::forward<Args>(args)...).release(); });
    return made;
}

template <class T> void free_handle(T* handle) noexcept
{
    std::unique_ptr<T> owner(handle);
}

} // namespace talvek::klib
