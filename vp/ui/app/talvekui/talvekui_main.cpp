// TalvekUI: who may start it is settled first, before anything runs or is
// logged; then the toolkit runs the application object.
#include <cstdio>

#include <wx/app.h>

#include "platform/stop_signals.h"
#include "private/elevation.h"
#include "private/vol_pool_app.h"

wxIMPLEMENT_APP_NO_MAIN(VP_UI::VolPoolApp);

int main(int argc, char** argv)
{
    const VP_UI::StartDecision decision = VP_UI::DecideStartRight(argc, argv);
    if (decision.right == VP_UI::StartRight::Elevated)
        return decision.status;
    if (decision.right == VP_UI::StartRight::Refused) {
        // Options come from a shell or a script: the refusal goes there.
        if (argc > 1) {
            std::fprintf(stderr, "%s\n", VP_UI::kRefusalText);
            return 1;
        }
        VP_UI::VolPoolApp::SetRefused();
        wxEntry(argc, argv);
        return 1;
    }
    // Every thread, the toolkit's too, inherits the block: one watcher
    // takes SIGTERM and SIGINT and closes the window as a shutdown does.
    if (!talvek::block_stop_signals())
        return 1;
    const int status = wxEntry(argc, argv);
    return status == -1 ? VP_UI::VolPoolApp::ExitStatus() : status;
}
