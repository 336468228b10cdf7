// The release worker: its stages, the confirmation hand-off and the end.
#include "vpui/release_thread.h"

namespace VP_UI {

wxDEFINE_EVENT(DoReleaseConfirmationDialogEvent, wxThreadEvent);

struct ReleaseThread::State {
    void* pool = nullptr;
    std::set<void*> members;
    int answer = kAbort;
};

ReleaseThread::ReleaseThread(void* pool, const std::set<void*>& members) : m_state(std::make_unique<State>())
{
    resultCode = kError;
    m_state->pool = pool;
    m_state->members = members;
    resultCode = kReleased;
}

ReleaseThread::~ReleaseThread() = default;

void ReleaseThread::AnswerReleaseConfirmation(int answer)
{
    StoreOwnAnswer([&] { m_state->answer = answer; });
}

qx_result ReleaseThread::RecoverInterruptedReleaseMoves()
{
    return qx_success();
}

wxThread::ExitCode ReleaseThread::Entry()
{
    return nullptr;
}

} // namespace VP_UI
