// Window-position files: the main window and four dialogs reopen where the
// user left them. 8 bytes, x and y, signed 32-bit little-endian. A window
// restored or centred is placed by the rule of window_place.h.
#include <errno.h>

#include <wx/display.h>
#include <wx/frame.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform/atomic_file.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vpui/shell/window_helpers.h"
#include "vpui/shell/window_place.h"

namespace VP_UI {
namespace {

// Keeps a window's top left corner in a small file and places windows from it. ReadWindowPosition
// is the one reader: RestoreWindowPosition moves the window straight to its result, while
// PlaceWindowOnScreen first drops a point that PlausibleFrame refuses and hands what is left to
// PlaceTopLevelWindow. SaveWindowPosition writes the layout the reader expects. A file that cannot
// be read is logged and counts as no position, so callers get no error code.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The position the file holds; nothing (logged) when it is missing,
// unreadable or not 8 bytes.
std::optional<wxPoint> ReadWindowPosition(const wxString& path)
{
    const std::string name = path.utf8_string();
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
    if (!file) {
        // A window whose position was never saved has no file, so ENOENT gets a debug message
        // while other errors are logged at a higher level.
        if (errno == ENOENT)
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_DEBUG, "Window's position file '%s' does not exist", name.c_str());
        else
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_INFO,
                   "Unable to open the file where the window's position is stored (%s), errno = %d",
                   name.c_str(), errno);
        return std::nullopt;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to seek to the end of position file '%s', errno = %d",
               name.c_str(), errno);
        return std::nullopt;
    }
    const long size = std::ftell(file.get());
    // ftell answers -1 when it fails, which differs from the expected size too, so that case also
    // ends here.
    if (size != kWindowPositionFileSize) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING,
               "Invalid file size of position file '%s': %ld bytes, expected %ld bytes", name.c_str(), size,
               kWindowPositionFileSize);
        return std::nullopt;
    }
    // The size check left the stream at its end; without going back the read below would get no
    // bytes.
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING,
               "Unable to seek back to the beginning of position file '%s', errno = %d", name.c_str(), errno);
        return std::nullopt;
    }
    std::uint8_t bytes[kWindowPositionFileSize];
    if (std::fread(bytes, 1, sizeof bytes, file.get()) != sizeof bytes) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING,
               "Unable to read the position from position file '%s', errno = %d", name.c_str(), errno);
        return std::nullopt;
    }
    // The cast to a signed type brings back negative coordinates: bytes F6 FF FF FF read as
    // 0xFFFFFFF6, which becomes -10.
    return wxPoint(static_cast<std::int32_t>(qx_get_le32(bytes)),
                   static_cast<std::int32_t>(qx_get_le32(bytes + 4)));
}

} // namespace

// False means that no position was read and the window was not moved.
bool RestoreWindowPosition(wxWindow* window, const wxString& path)
{
    const std::optional<wxPoint> at = ReadWindowPosition(path);
    if (!at)
        return false;
    // Applied as read: a position on a display no longer attached is kept.
    window->Move(*at);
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
    // commit runs only after write_all took all the bytes; when either reports an error the new
    // file is discarded.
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
    if (auto* top = dynamic_cast<wxTopLevelWindow*>(window)) {
        PlaceTopLevelWindow(top, {});
        return;
    }
    const wxSize screen = wxGetDisplaySize();
    const wxSize size = window->GetSize();
    // The margin is halved, and held at 0 when the window is larger than the screen: 800 wide on
    // 1920 gives x = 560, while 2000 wide would give -40 and is put at 0.
    window->Move(std::max(0, (screen.x - size.x) / 2), std::max(0, (screen.y - size.y) / 2));
}

void PlaceWindowOnScreen(wxTopLevelWindow* window, const wxString& path)
{
    std::optional<wxPoint> at = ReadWindowPosition(path);
    // A place no window can have (a file written wrong, a display since
    // detached) is no place to go back to.
    if (at && !PlausibleFrame({*at, window->GetSize()})) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING,
               "Ignoring the window position %d, %d of position file '%s': it lies off every screen", at->x,
               at->y, path.utf8_string().c_str());
        // From here on a refused position is treated like a missing file.
        at.reset();
    }
    PlaceTopLevelWindow(window, {at, nullptr});
}

} // namespace VP_UI
