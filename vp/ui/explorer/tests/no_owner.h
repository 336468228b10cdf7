// An explorer's owner that does nothing: an explorer opened alone, with no
// main window behind it.
#pragma once

#include <wx/string.h>

#include "vpui/explorer/pool_explorer_frame.h"

namespace VP_UI::testing {

struct NoOwner : ExplorerOwner {
    void RefreshPoolList() override {}
    void RefreshAllExplorers() override {}
    void CloseOpenOptimizationDialogs(const wxString&) override {}
};

} // namespace VP_UI::testing
