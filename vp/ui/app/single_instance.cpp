// The single-instance name of the window application.
#include "private/single_instance.h"

#include <wx/defs.h>
#include <wx/snglinst.h>
#include <wx/utils.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/paths.h"
#include "qx/qx_log.h"
#include "vplib/vp_product.h"

namespace VP_UI {
namespace {

// Holds the instance name through one process-wide checker, made by the first check that succeeds
// in creating it and kept until ReleaseInstanceName, so later checks ask the same object.
std::unique_ptr<wxSingleInstanceChecker> g_checker;

} // namespace

bool GUIInstanceIsAlreadyRunning()
{
    if (g_checker == nullptr) {
        const std::string folder = talvek::path_of(talvek::PathKind::Run);
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        // Stays local until Create succeeds, so a failure leaves g_checker null and the next call
        // tries again.
        auto checker = std::make_unique<wxSingleInstanceChecker>();
        if (!checker->Create(VP::AppName + wxGetUserId() + "GUI", wxString::FromUTF8(folder))) {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                    "Unable to initialize the instance token, application will launch regardless");
            return false;
        }
        g_checker = std::move(checker);
    }
    return g_checker->IsAnotherRunning();
}

void ReleaseInstanceName()
{
    // Destroying the checker gives the name up; a later check would try to take it anew.
    g_checker.reset();
}

} // namespace VP_UI
