// The pool the explorer's GUI tests open: three tmpfs members with a folder
// tree on the first and one file on each, mounted by the real talvekd and
// kova with the first copy of a name shown.
#pragma once

#include <filesystem>

#include "vplib/vp_service_contract.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {

class ExploredPool : public RealPool {
  protected:
    using RealPool::RealPool;
    void SetUp() override
    {
        RealPool::SetUp();
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(on(0, "dir/sub"));
        Write(on(0, "a.txt"), "a");
        Write(on(1, "b.txt"), "b");
        Write(on(2, "c.txt"), "c");
        ASSERT_NO_FATAL_FAILURE(Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST));
    }
};

} // namespace VP_UI::testing
