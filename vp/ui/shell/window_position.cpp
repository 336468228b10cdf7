// Window-position files: the main window and four dialogs reopen where the
// user left them. 8 bytes, x and y, signed 32-bit little-endian. A window
// restored or centred is kept wholly on the screen.
#include <errno.h>

#include <wx/display.h>
#include <wx/frame.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/atomic_file.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

bool RestoreWindowPosition(wxWindow* window, const wxString& path)
{
    const std::string name = path.utf8_string();
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
    if (!file) {
        if (errno == ENOENT)
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_DEBUG, "Window's position file '%s' does not exist", name.c_str());
        else
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_INFO,
                   "Unable to open the file where the window's position is stored (%s), errno = %d",
                   name.c_str(), errno);
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to seek to the end of position file '%s', errno = %d",
               name.c_str(), errno);
        return false;
    }
    const long size = std::ftell(file.get());
    if (size != kWindowPositionFileSize) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING,
               "Invalid file size of position file '%s': %ld bytes, expected %ld bytes", name.c_str(), size,
               kWindowPositionFileSize);
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING,
               "Unable to seek back to the beginning of position file '%s', errno = %d", name.c_str(), errno);
        return false;
    }
    std::uint8_t bytes[kWindowPositionFileSize];
    if (std::fread(bytes, 1, sizeof bytes, file.get()) != sizeof bytes) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING,
               "Unable to read the position from position file '%s', errno = %d", name.c_str(), errno);
        return false;
    }
    // Applied as read: a position on a display no longer attached is kept.
    window->Move(static_cast<std::int32_t>(qx_get_le32(bytes)),
                 static_cast<std::int32_t>(qx_get_le32(bytes + 4)));
    return true;
}

bool SaveWindowPosition(const wxWindow* window, const wxString& path)
{
    const std::string name = path.utf8_string();
    const wxPoint at = window->GetPosition();
    std::uint8_t bytes[kWindowPositionFileSize];
    qx_put_le32(bytes, static_cast<std::uint32_t>(static_cast<std::int32_t>(at.x)));
    qx_put_le32(bytes + 4, static_cast<std::uint32_t>(static_cast<std::int32_t>(at.y)));
    talvek::AtomicFile file;
    if (const int error = file.open(name); error != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_INFO,
               "Unable to create the file where the window's position is stored (%s), errno = %d",
               name.c_str(), error);
        return false;
    }
    if (file.write_all(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)) != 0 ||
        file.commit() != 0) {
        file.discard();
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to write the window's position to file '%s'",
               name.c_str());
        return false;
    }
    return true;
}

void CenterWindowOnScreen(wxWindow* window)
{
    const wxSize screen = wxGetDisplaySize();
    const wxSize size = window->GetSize();
    window->Move(std::max(0, (screen.x - size.x) / 2), std::max(0, (screen.y - size.y) / 2));
}

namespace {

void ClampToScreen(wxWindow* window)
{
    const wxSize screen = wxGetDisplaySize();
    const wxRect now = window->GetRect();
    wxRect fit(now.GetPosition(), wxSize(std::min(now.width, screen.x), std::min(now.height, screen.y)));
    fit.x = std::clamp(fit.x, 0, screen.x - fit.width);
    fit.y = std::clamp(fit.y, 0, screen.y - fit.height);
    if (fit.GetSize() != now.GetSize())
        window->SetSize(fit);
    else if (fit.GetPosition() != now.GetPosition())
        window->Move(fit.GetPosition());
}

void HoldPlaceWhenShown(wxWindow* window, bool centred)
{
    // What the window manager may change of the size given before showing:
    // a frame's size is lost with its place (a resizable one gets it back, a
    // fixed one may show at its natural size for a moment: never smaller than
    // it was made); a dialog lays itself out again once shown, as it likes.
    enum class Size { Held, AtLeastHeld, AsShown };
    struct Hold {
        wxRect rect;
        Size size = Size::AsShown;
        bool centred = false;
        int tries = 3;
    };
    const bool frame = dynamic_cast<wxFrame*>(window) != nullptr;
    const Size rule = !frame                             ? Size::AsShown
                      : window->HasFlag(wxRESIZE_BORDER) ? Size::Held
                                                         : Size::AtLeastHeld;
    auto hold = std::make_shared<Hold>(Hold{window->GetRect(), rule, centred});
    // Held until the window is first activated: the window manager has placed
    // and mapped it by then.
    const auto check = [window, hold](bool activated) {
        if (hold->tries == 0 || !window->IsShown())
            return;
        const auto* top = dynamic_cast<const wxTopLevelWindow*>(window);
        // A maximized window is where the window manager puts it.
        if (top != nullptr && (top->IsMaximized() || top->IsFullScreen())) {
            hold->tries = 0;
            return;
        }
        const wxSize screen = wxGetDisplaySize();
        const wxSize now = window->GetSize();
        const wxSize& held = hold->rect.GetSize();
        const wxSize size = hold->size == Size::Held ? held
                            : hold->size == Size::AtLeastHeld
                                ? wxSize(std::max(now.x, held.x), std::max(now.y, held.y))
                                : now;
        const wxPoint at = hold->centred ? wxPoint((screen.x - size.x) / 2, (screen.y - size.y) / 2)
                                         : hold->rect.GetPosition();
        const wxRect wanted(std::clamp(at.x, 0, std::max(0, screen.x - size.x)),
                            std::clamp(at.y, 0, std::max(0, screen.y - size.y)), size.x, size.y);
        if (window->GetRect() != wanted) {
            --hold->tries;
            if (size == now)
                window->Move(wanted.GetPosition());
            else
                window->SetSize(wanted);
        }
        if (activated)
            hold->tries = 0;
    };
    window->Bind(wxEVT_MOVE, [check](wxMoveEvent& event) {
        event.Skip();
        check(false);
    });
    window->Bind(wxEVT_SIZE, [check](wxSizeEvent& event) {
        event.Skip();
        check(false);
    });
    window->Bind(wxEVT_ACTIVATE, [check](wxActivateEvent& event) {
        event.Skip();
        if (event.GetActive())
            check(true);
    });
}

} // namespace

void KeepWindowOnScreen(wxWindow* window, bool centred)
{
    if (centred)
        CenterWindowOnScreen(window);
    ClampToScreen(window);
    HoldPlaceWhenShown(window, centred);
}

void PlaceWindowOnScreen(wxWindow* window, const wxString& path)
{
    KeepWindowOnScreen(window, !RestoreWindowPosition(window, path));
}

} // namespace VP_UI
