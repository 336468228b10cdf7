// Opening a file with its default application. TalvekUI runs as root; the
// application runs as the desktop user, with that user's environment.
#include "platform/desktop_user.h"
#include "qx/qx_log.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/item_helpers.h"

namespace VP_UI {

bool SystemOpenFile(const wxString& path)
{
    // The program gets the file name's own bytes; logs get its display form.
    const std::string name = VP::BytesFromPath(path), shown = VP::DisplayTextOfPath(path);
    talvek::DesktopUser user;
    if (!talvek::find_desktop_user(user)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to find the desktop user to open file '%s'",
               shown.c_str());
        return false;
    }
    if (const int error = talvek::start_as_desktop_user(user, {"/usr/bin/xdg-open", name}); error != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to open file '%s', error code = %d", shown.c_str(),
               error);
        return false;
    }
    return true;
}

} // namespace VP_UI
