// The window application's server: each stub checks that no data came, asks
// the application to queue its request and answers one result.
#include "private/app_gui_server.h"

#include <wx/app.h>
#include <wx/window.h>

#include "platform/paths.h"
#include "qx/qx_le.h"
#include "qx/qx_log.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_rpc_server.h"
#include "vpui/shell/app_events.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {
namespace {

// Every stub takes no data: a request carrying some is refused, which also
// drops its connection.
qx_result CheckNoInput(std::uint32_t inputSize)
{
    if (inputSize == 0)
        return qx_success();
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect size of input buffer: %u bytes, expected %u bytes",
            inputSize, 0u);
    return qx_error(QX_CODE_SERVER_MARSHALING);
}

} // namespace

// The handler keeps `this`, so this object must outlive the frame it tracks.
void MainWindowRequests::Track(wxWindow* frame)
{
    m_present = true;
    frame->Bind(wxEVT_DESTROY, [this, frame](wxWindowDestroyEvent& event) {
        // Destroy events of child windows travel up to the frame as well. Without this check,
        // closing any child would mark the main window as gone.
        if (event.GetEventObject() == frame)
            m_present = false;
        // Lets the frame's other destroy handlers run too.
        event.Skip();
    });
}

bool MainWindowRequests::ShowUI()
{
    return Post(ShowUIEvent);
}

bool MainWindowRequests::ShutDownUI()
{
    return Post(ShutDownUIEvent);
}

bool MainWindowRequests::RefreshUI()
{
    return Post(RefreshUIEvent);
}

// True means only that the request was queued: the event is sent later, from the main thread, and
// is dropped without notice if the frame has gone by then.
bool MainWindowRequests::Post(wxEventType type)
{
    if (!m_present) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get a pointer to the UI's main frame");
        return false;
    }
    // Found again on the main thread: the window may be gone by then.
    wxTheApp->CallAfter([type] {
        // AddPendingEvent queues a clone, so a temporary event is enough here.
        if (wxWindow* frame = GetMainWindowFrame())
            frame->GetEventHandler()->AddPendingEvent(wxCommandEvent(type, 0));
    });
    return true;
}

// The null entry closes the table; new stubs go before it.
const qx_rpc_stub_descriptor AppGUIServer::s_aStubs[] = {
    {VP_GUI_RPC_SHOW_UI, AppGUIServer::s_ShowUIStub},
    {VP_GUI_RPC_SHUTDOWN_UI, AppGUIServer::s_ShutdownUIStub},
    {VP_GUI_RPC_REFRESH_UI, AppGUIServer::s_RefreshUIStub},
    {VP_GUI_RPC_GET_PID, &AppGUIServer::s_GetPIDStub},
    {0, nullptr},
};

// A failed start is logged but not passed on: the object still exists, just without a server.
AppGUIServer::AppGUIServer(GuiRequestTarget& app) : m_app(app)
{
    // `this` becomes the context that RequestStub casts back to AppGUIServer, so the object must
    // stay in place until the server is shut down.
    qx_result r = InitRPCServer(talvek::port_of(talvek::kGuiPort), this, s_aStubs, 0, &m_server);
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to initialize UI server Result is %_r (%_z)", &r, &r);
        // Null is what tells the destructor that there is nothing to shut down.
        m_server = nullptr;
    }
}

AppGUIServer::~AppGUIServer()
{
    if (m_server != nullptr)
        UninitRPCServer(m_server);
}

// The request is a template argument, so each instance is a plain function that fits the stub
// table. Two results are kept apart: the return value tells whether the call itself worked, while
// the four-byte reply carries the application's answer. A request answering false thus puts
// QX_CODE_GENERIC in the reply, and the stub still returns success.
template <bool (GuiRequestTarget::*Request)()>
qx_result AppGUIServer::RequestStub(void* context, const qx_rpc_parameters*, void*, std::uint32_t inputSize,
                                    void*, std::uint32_t, void** output, std::uint32_t* outputSize, void**,
                                    std::uint32_t*, qx_memtype*)
{
    if (qx_result r = CheckNoInput(inputSize); qx_failed(r))
        return r;
    GuiRequestTarget& app = static_cast<AppGUIServer*>(context)->m_app;
    const qx_result result = (app.*Request)() ? qx_success() : qx_error(QX_CODE_GENERIC);
    qx_result r = s_AllocateOutput(static_cast<std::uint32_t>(result), output, outputSize);
    if (qx_failed(r))
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to allocate the output buffer Result is %_r (%_z)", &r,
                &r);
    return r;
}

qx_result AppGUIServer::s_GetPIDStub(void*, const qx_rpc_parameters*, void*, std::uint32_t inputSize, void*,
                                     std::uint32_t, void** output, std::uint32_t* outputSize, void**,
                                     std::uint32_t*, qx_memtype*)
{
    if (qx_result r = CheckNoInput(inputSize); qx_failed(r))
        return r;
    void* reply = nullptr;
    // Eight bytes: the result at offset 0 and the process id field at offset 4, both
    // little-endian.
    qx_result r = qx_rpc_memory_allocate(&reply, 8);
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to allocate output Result is %_r (%_z)", &r, &r);
        return r;
    }
    auto* bytes = static_cast<std::uint8_t*>(reply);
    qx_put_le32(bytes, static_cast<std::uint32_t>(qx_success()));
    // The process id is never told.
    qx_put_le32(bytes + 4, 0);
    *output = reply;
    *outputSize = 8;
    return qx_success();
}

// On success the buffer is handed to the caller through `output`. On failure neither `output` nor
// `outputSize` is written, so callers must check the result first.
qx_result AppGUIServer::s_AllocateOutput(std::uint32_t result, void** output, std::uint32_t* outputSize)
{
    void* reply = nullptr;
    qx_result r = qx_rpc_memory_allocate(&reply, 4);
    if (qx_failed(r)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR,
                "Unable to allocate memory for the output buffer Result is %_r (%_z)", &r, &r);
        return r;
    }
    qx_put_le32(static_cast<std::uint8_t*>(reply), result);
    *output = reply;
    *outputSize = 4;
    return qx_success();
}

} // namespace VP_UI
