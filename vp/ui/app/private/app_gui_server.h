// The window application's own server for the other programs, on
// 127.0.0.1:port_of(8556), serving administrators only: show the main
// window, shut it down, refresh it, and a process id that is always 0.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <cstdint>

#include "qx/qx_rpc.h"

class wxWindow;

namespace VP_UI {

// What the server's requests ask of the application; called on the
// server's worker threads, so each may only queue work for the main thread.
// False when there was nothing to ask (no main window).
class GuiRequestTarget {
  public:
    virtual bool ShowUI() = 0;
    virtual bool ShutDownUI() = 0;
    virtual bool RefreshUI() = 0;

  protected:
    ~GuiRequestTarget() = default;
};

class AppGUIServer {
  public:
    explicit AppGUIServer(GuiRequestTarget& app);
    ~AppGUIServer();
    AppGUIServer(const AppGUIServer&) = delete;
    AppGUIServer& operator=(const AppGUIServer&) = delete;

    bool IsOk() const { return m_server != nullptr; }

  private:
    // ShowUI, ShutdownUI and RefreshUI: the application's request, its
    // outcome as the reply.
    template <bool (GuiRequestTarget::*Request)()>
    static qx_result RequestStub(void* context, const qx_rpc_parameters* params, void* input,
                                 std::uint32_t inputSize, void* input2, std::uint32_t input2Size,
                                 void** output, std::uint32_t* outputSize, void** output2,
                                 std::uint32_t* output2Size, qx_memtype* flags);
    static constexpr qx_rpc_stub s_ShowUIStub = &RequestStub<&GuiRequestTarget::ShowUI>;
    static constexpr qx_rpc_stub s_ShutdownUIStub = &RequestStub<&GuiRequestTarget::ShutDownUI>;
    static constexpr qx_rpc_stub s_RefreshUIStub = &RequestStub<&GuiRequestTarget::RefreshUI>;
    static qx_result s_GetPIDStub(void* context, const qx_rpc_parameters* params, void* input,
                                  std::uint32_t inputSize, void* input2, std::uint32_t input2Size,
                                  void** output, std::uint32_t* outputSize, void** output2,
                                  std::uint32_t* output2Size, qx_memtype* flags);
    static qx_result s_AllocateOutput(std::uint32_t result, void** output, std::uint32_t* outputSize);

    static const qx_rpc_stub_descriptor s_aStubs[];

    GuiRequestTarget& m_app;
    qx_rpc_server_handle m_server = nullptr;
};

// The requests as the main window takes them: each is queued to the main
// thread, which hands the window (id 6000) its event. The worker thread
// only reads whether a window is tracked, never the window list.
class MainWindowRequests final : public GuiRequestTarget {
  public:
    // From now until `frame` is destroyed, requests are answered as queued.
    void Track(wxWindow* frame);
    bool ShowUI() override;
    bool ShutDownUI() override;
    bool RefreshUI() override;

  private:
    bool Post(wxEventType type);
    std::atomic<bool> m_present{false};
};

} // namespace VP_UI
