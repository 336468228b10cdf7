// For fuzz programs: a private TALVEK_ROOT and the runtime started once for
// the program's life, both ended when it exits, so a run leaves nothing behind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "qx/qx_init.h"
#include "temp_root.h"

namespace talvek::testing {

class FuzzRuntime {
  public:
    // `use` schedules the modules the program needs beyond the log (which
    // writes nowhere: the fuzzer feeds it garbage by the million).
    FuzzRuntime(std::initializer_list<std::string_view> folders, void (*use)()) : root_(folders)
    {
        qx_log_use("none");
        if (use != nullptr)
            use();
        if (qx_failed(qx_init()))
            std::abort();
    }
    ~FuzzRuntime() { qx_cleanup(); }
    FuzzRuntime(const FuzzRuntime&) = delete;
    FuzzRuntime& operator=(const FuzzRuntime&) = delete;
    const TempRoot& root() const { return root_; }

  private:
    TempRoot root_;
};

// Starts the runtime at the first call (later arguments are not looked at);
// it stops at exit.
inline FuzzRuntime& fuzz_runtime(std::initializer_list<std::string_view> folders = {},
                                 void (*use)() = nullptr)
{
    static FuzzRuntime runtime(folders, use);
    return runtime;
}

// A property every input must keep; a broken one is a finding, reported with
// the line that states it.
inline void fuzz_check(bool holds, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz property broken at %s:%d\n", file, line);
    std::abort();
}

} // namespace talvek::testing
