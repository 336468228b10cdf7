// Opening a file with its default application. TalvekUI runs as root; the
// application runs as the desktop user, with that user's environment.
#include <unistd.h>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include <list>
#include <memory>

#include "platform/desktop_user.h"
#include "qx/qx_log.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/shell/item_helpers.h"

namespace VP_UI {
namespace {

// Waits on the event loop for the exit code of an opener still running:
// xdg-open may stay as long as the viewer it started, so no one blocks on it.
class OpenerWatch final : public wxEventLoopSourceHandler {
  public:
    OpenerWatch(int ended, std::string shown, std::function<void()> whenNotOpened)
        : m_ended(ended), m_shown(std::move(shown)), m_whenNotOpened(std::move(whenNotOpened))
    {
    }
    ~OpenerWatch() override
    {
        m_source.reset();
        ::close(m_ended);
    }
    bool Watch()
    {
        if (wxTheApp != nullptr)
            m_source.reset(wxEventLoopBase::AddSourceForFD(m_ended, this,
                                                           wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION));
        return m_source != nullptr;
    }

    void OnReadWaiting() override { Ended(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override { Ended(); }

  private:
    void Ended();

    int m_ended;
    std::string m_shown;
    std::function<void()> m_whenNotOpened;
    std::unique_ptr<wxEventLoopSource> m_source;
    bool m_done = false;
};

// The watches of openers still running; one goes once its opener ended.
std::list<std::unique_ptr<OpenerWatch>>& Watches()
{
    static std::list<std::unique_ptr<OpenerWatch>> watches;
    return watches;
}

void OpenerWatch::Ended()
{
    if (m_done)
        return;
    m_done = true;
    int code = 0;
    ssize_t got;
    while ((got = ::read(m_ended, &code, sizeof code)) < 0 && errno == EINTR) {
    }
    // The loop may still hold this handler for the rest of this wake-up:
    // only its source goes now, the handler after it.
    m_source.reset();
    wxTheApp->CallAfter([this] {
        Watches().remove_if([this](const std::unique_ptr<OpenerWatch>& w) { return w.get() == this; });
    });
    // No code at all: the watcher was killed and nothing is known.
    if (got == static_cast<ssize_t>(sizeof code) && code != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to open file '%s', error code = %d", m_shown.c_str(),
               code);
        if (m_whenNotOpened)
            wxTheApp->CallAfter(m_whenNotOpened);
    }
}

} // namespace

bool SystemOpenFile(const wxString& path, std::function<void()> whenNotOpened)
{
    // The program gets the file name's own bytes; logs get its display form.
    const std::string name = VP::BytesFromPath(path), shown = VP::DisplayTextOfPath(path);
    talvek::DesktopUser user;
    if (!talvek::find_desktop_user(user)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to find the desktop user to open file '%s'",
               shown.c_str());
        return false;
    }
    const std::vector<std::string> argv{"/usr/bin/xdg-open", name};
    int ended = -1;
    const int error = whenNotOpened ? talvek::start_watched_as_desktop_user(user, argv, ended)
                                    : talvek::start_as_desktop_user(user, argv);
    if (error != 0) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to open file '%s', error code = %d", shown.c_str(),
               error);
        return false;
    }
    if (ended >= 0) {
        auto watch = std::make_unique<OpenerWatch>(ended, shown, std::move(whenNotOpened));
        if (watch->Watch())
            Watches().push_back(std::move(watch));
    }
    return true;
}

} // namespace VP_UI
