// The fixture of GUI tests: a private TALVEK_ROOT, a modal-dialog script, and
// at the end every top-level window the test left is destroyed. The cases of
// a suite run in one process: a case starts with no top-level window.
#pragma once

#include <gtest/gtest.h>

#include "temp_root.h"
#include "vpui_testing/gui_run.h"
#include "vpui_testing/modal_script.h"

namespace VP_UI::testing {

class GuiTest : public ::testing::Test {
  protected:
    GuiTest();
    void TearDown() override;

    talvek::testing::TempRoot root_{std::initializer_list<std::string_view>{"var/lib/talvek", "var/log"}};
    ModalScript script_;
};

// Destroys every top-level window and runs the loop until they are gone.
void DestroyTopLevelWindows();

} // namespace VP_UI::testing
