// The fixture of GUI tests: a private TALVEK_ROOT, a modal-dialog script, and
// at the end every top-level window the test left is destroyed. The cases of
// a suite run in one process: a case starts with no top-level window.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "temp_root.h"
#include "vpui_testing/gui_run.h"
#include "vpui_testing/modal_script.h"

namespace VP_UI::testing {

class GuiTest : public ::testing::Test {
  protected:
    // With `shared`, the case works in a root its suite keeps (and empties)
    // for all its cases, in place of a root of its own.
    explicit GuiTest(const talvek::testing::TempRoot* shared = nullptr);
    void TearDown() override;

  private:
    std::optional<talvek::testing::TempRoot> own_root_;

  protected:
    const talvek::testing::TempRoot& root_;
    ModalScript script_;
};

// Destroys every top-level window and runs the loop until they are gone.
void DestroyTopLevelWindows();

} // namespace VP_UI::testing
