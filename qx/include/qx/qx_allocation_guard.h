// A C++ allocation failure turned into a value of the caller's choosing, for
// code whose answer is not a qx_result (a bool, a pointer, a code of its own).
// With qx_guard_allocation (qx_memory.h) it is the only catch of bad_alloc.
#pragma once

#include <new>
#include <type_traits>

// Runs `body` and returns what it returns; a C++ allocation failure inside it
// returns `on_out_of_memory()` instead.
template <class F, class G> std::invoke_result_t<F&> qx_guard_allocation_as(F&& body, G&& on_out_of_memory)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return on_out_of_memory();
    }
}
