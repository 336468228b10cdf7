// The optimization thread: construction checks and the busy-list mark, the
// run, the receiver's events and answers, and the orderly end.
#include "vpopt/vpopt_optimization_thread.h"

#include <wx/log.h>

#include <algorithm>
#include <climits>
#include <exception>

#include "vplib/vp_busy_mark_heartbeat.h"
#include "vplib/vp_service_contract.h"
#include "vpopt/vpopt_optimization_server.h"
#include "vpopt/vpopt_summary.h"
#include "vpopt/vpopt_thread_services.h"
#include "vpopt_log.h"

namespace VP_OPT {

namespace {

constexpr std::uint32_t kUserError = QX_LOG_ERROR | QX_LOG_USER;
// How often a wait for the receiver looks at a stop request that came
// without a signal (wxThread::Delete signals nothing).
constexpr unsigned long kStopCheckMs = 200;
// Progress reaches the dialog at most once per period; the moving dots
// advance about once a second.
constexpr std::uint32_t kUpdatePeriodMs = 160;

const char* Utf8(const wxString& text, wxScopedCharBuffer& keep)
{
    keep = text.utf8_str();
    return keep.data();
}

} // namespace

OptimizationThread::OptimizationThread(wxThreadKind kind, VP_POOL_HANDLE pool, const wxString& rootPath,
                                       wxEvtHandler* dialog, int dialogId, OptimizationServer* server)
    : OptimizationThread(kind, pool, rootPath, dialog, dialogId, server,
                         std::make_shared<ClientThreadServices>())
{
}

OptimizationThread::OptimizationThread(wxThreadKind kind, VP_POOL_HANDLE pool, const wxString& rootPath,
                                       wxEvtHandler* dialog, int dialogId, OptimizationServer* server,
                                       std::shared_ptr<ThreadServices> services)
    : wxThread(kind), m_services(std::move(services)),
      m_stopRequest(std::make_shared<std::atomic<bool>>(false)), m_answerCondition(m_answerMutex),
      m_pool(pool), m_rootPath(rootPath), m_dialog(dialog), m_dialogId(dialogId), m_server(server)
{
    Construct();
}

wxString OptimizationThread::PoolNameForLog()
{
    wxString name;
    if (!m_services->GetPoolName(m_pool, name))
        name = "<Unknown Pool Name>";
    return name;
}

void OptimizationThread::Construct()
{
    wxScopedCharBuffer keep;
    const wxString name = PoolNameForLog();

    std::list<void*> taken;
    if (m_services->CheckPoolMembersOwners(m_pool, taken)) {
        if (!taken.empty()) {
            VPOPT_LOG(kUserError,
                      "The optimized pool %_s contains members that have been added to another pool. "
                      "Optimization will be cancelled. Please resolve this conflict.",
                      Utf8(name, keep));
            m_proceed = false;
            return;
        }
    } else {
        VPOPT_LOG(QX_LOG_WARNING, "Unable to check if the optimized pool still owns all of its members");
    }

    unsigned status = VP_POOL_NOT_BUSY;
    if (!m_services->BusyListQuery(m_pool, status)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to determine if pool %s is busy", Utf8(name, keep));
        m_beingOptimized = true;
        m_proceed = false;
        return;
    }
    if (status == VP_POOL_BUSY_OPTIMIZING) {
        m_beingOptimized = true;
        m_proceed = false;
        return;
    }
    if (status == VP_POOL_BUSY_RELEASING_MEMBER) {
        m_beingReleased = true;
        m_proceed = false;
        return;
    }

    if (!m_services->BusyListAdd(m_pool, VP_POOL_BUSY_OPTIMIZING)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to add pool %s to the optimizations list", Utf8(name, keep));
        m_proceed = false;
        return;
    }
    m_addedToBusyList = true;
    if (!InitializeOptimizationHeartbeat()) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to initialize optimizations heartbeat for pool %s", Utf8(name, keep));
        m_proceed = false;
        return;
    }
    if (!InitializeUpdateEventsDispatching()) {
        VPOPT_LOG(QX_LOG_ERROR,
                  "Unable to initialize update events dispatching for the optimization of pool %s",
                  Utf8(name, keep));
        m_proceed = false;
    }
}

bool OptimizationThread::InitializeOptimizationHeartbeat()
{
    // Beats until the destructor stops it: the mark must outlive a stopped
    // run's last step, or the pool would read as idle while a move finishes.
    auto heartbeat = std::make_unique<VP::BusyMarkHeartbeat>(
        m_pool, VP::BusyMarkHeartbeat::kPeriodMs, [services = m_services](void* pool) {
            (void)services->BusyListHeartbeat(static_cast<VP_POOL_HANDLE>(pool));
        });
    if (const int error = heartbeat->Start(); error != 0) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create the optimization heartbeat thread, error code = %d", error);
        return false;
    }
    m_heartbeat = std::move(heartbeat);
    return true;
}

bool OptimizationThread::InitializeUpdateEventsDispatching()
{
    {
        std::lock_guard lock(m_itemMutex);
        m_processedCount = 0;
    }
    if (m_dialog == nullptr)
        return true;
    using talvek::qx::threads::UpdateDispatcher;
    auto dispatcher = std::make_unique<UpdateDispatcher>(
        kUpdatePeriodMs, UpdateDispatcher::DivisorForPeriod(kUpdatePeriodMs),
        UpdateDispatcher::Steps{[this] {
                                    wxString item;
                                    int count = 0;
                                    GetProcessedItemsInfo(item, count);
                                    if (count > 0)
                                        SendUpdateObjectEventToDialog(item, count);
                                },
                                [this] { SendUpdateEventToDialogForProcessingItem(); },
                                [stop = m_stopRequest] { return stop->load(std::memory_order_relaxed); }});
    if (const int error = dispatcher->Start(); error != 0) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create the update events dispatch thread, error code = %d", error);
        return false;
    }
    m_dispatcher.Set(std::move(dispatcher));
    return true;
}

void OptimizationThread::DeinitializeUpdateEventsDispatching()
{
    m_dispatcher.Stop();
}

void OptimizationThread::DeinitializeOptimizationHeartbeat()
{
    if (m_heartbeat) {
        m_heartbeat->Stop();
        m_heartbeat.reset();
    }
}

OptimizationThread::~OptimizationThread()
{
    DeinitializeUpdateEventsDispatching();
    DeinitializeOptimizationHeartbeat();
    if (m_addedToBusyList && !m_services->BusyListRemove(m_pool))
        VPOPT_LOG(QX_LOG_ERROR,
                  "Unable to remove the pool from the optimizations list, subsequent optimizations "
                  "to this pool will not be possible until the service is restarted.");
    if (m_dialog != nullptr) {
        // The holder drops its pointer under its own lock, so any call it was
        // making into this thread has finished before anything here is freed.
        if (auto* holder = dynamic_cast<OptimizationThreadHolder*>(m_dialog))
            holder->ForgetOptimizationThread(this);
        Queue(OptimizationDoneEvent, 0, 0, wxString(), nullptr);
    }
    if (m_server != nullptr) {
        m_services->RefreshUI();
        // Tell the server that this thread ended.
        m_server->RemoveThreadFromOptimizationList(this);
    }
}

wxThread::ExitCode OptimizationThread::Entry()
{
    wxLogNull quiet; // this thread's wx messages stay out of the way; the run logs its own
    wxScopedCharBuffer keep;
    const wxString name = PoolNameForLog();
    if (!m_proceed) {
        VPOPT_LOG(QX_LOG_ERROR, "An error has occurred, cancelling optimization of pool %s",
                  Utf8(name, keep));
        return reinterpret_cast<ExitCode>(1);
    }
    VPOPT_LOG(QX_LOG_INFO | QX_LOG_USER, "Optimization of pool %s started.", Utf8(name, keep));

    OptimizeReturnCode code = OPT_GENERAL_ERROR;
    try {
        code = m_services->Optimize(this, m_pool, m_rootPath);
    } catch (...) {
        VPOPT_LOG(QX_LOG_ERROR, "Caught an unhandled exception");
        code = OPT_GENERAL_ERROR;
    }
    if (code != OPT_SUCCESS && code != OPT_NOTHING_TO_MOVE)
        VPOPT_LOG(kUserError, "Optimization of pool %s aborted.", Utf8(name, keep));
    if (code > OPT_NOTHING_TO_MOVE) {
        Queue(OptimizationErrorEvent, code, 0, wxString(), nullptr);
        return reinterpret_cast<ExitCode>(1);
    }
    return nullptr;
}

bool OptimizationThread::StopRequested() const
{
    return m_stopRequest->load(std::memory_order_relaxed);
}

bool OptimizationThread::TestDestroy()
{
    // wx answers its own flag only on the thread itself.
    return StopRequested() || (wxThread::This() == this && wxThread::TestDestroy());
}

void OptimizationThread::RequestStop()
{
    m_stopRequest->store(true);
    {
        wxMutexLocker lock(m_answerMutex);
        m_answerCondition.Broadcast();
    }
    // The heartbeat keeps beating until the destructor stops it.
    m_dispatcher.Wake();
}

void OptimizationThread::ContinueWithOptimization(bool proceed)
{
    wxMutexLocker lock(m_answerMutex);
    m_answer = proceed;
    m_answered = true;
    m_answerCondition.Broadcast();
}

void OptimizationThread::ReleaseOptimizationReport()
{
    wxMutexLocker lock(m_answerMutex);
    m_released = true;
    m_answerCondition.Broadcast();
}

int OptimizationThread::SignalAnswerCondition()
{
    wxMutexLocker lock(m_answerMutex);
    m_answerCondition.Broadcast();
    return m_answerWaits;
}

int OptimizationThread::AnswerWaitCount()
{
    wxMutexLocker lock(m_answerMutex);
    return m_answerWaits;
}

void OptimizationThread::WaitForReceiver(const bool& done)
{
    // Only a real answer or a stop ends the wait: a wake-up without either
    // must not read as the receiver's decision.
    while (!done && !TestDestroy()) {
        ++m_answerWaits;
        (void)m_answerCondition.WaitTimeout(kStopCheckMs);
    }
}

bool OptimizationThread::AskUserToContinueAfterAnalysis(SummaryInfo& summary)
{
    if (m_dialog == nullptr)
        return true;
    if (TestDestroy())
        return false;
    {
        wxMutexLocker lock(m_answerMutex);
        m_answered = false;
    }
    // Queued without the answer mutex, so this thread never holds it while
    // wx takes the receiver's queue lock; an answer that comes before the
    // wait is kept by its flag.
    Queue(AnalysisReportEvent, 0, 0, wxString(), &summary);
    wxMutexLocker lock(m_answerMutex);
    WaitForReceiver(m_answered);
    return m_answered && m_answer && !TestDestroy();
}

void OptimizationThread::ShowOptimizationReportToUser(SummaryInfo& summary)
{
    if (m_dialog == nullptr || TestDestroy())
        return;
    {
        wxMutexLocker lock(m_answerMutex);
        m_released = false;
    }
    Queue(OptimizationReportEvent, 0, 0, wxString(), &summary);
    wxMutexLocker lock(m_answerMutex);
    WaitForReceiver(m_released);
}

void OptimizationThread::SendOperationUpdate(int stage, std::uint64_t files)
{
    // The receiver reads the count as a signed 32-bit value.
    NotifyDialogAboutOperation(static_cast<OptimizationStage>(stage),
                               static_cast<long>(std::min<std::uint64_t>(files, INT_MAX)));
}

void OptimizationThread::NotifyDialogAboutOperation(OptimizationStage stage, long files)
{
    Queue(OperationUpdateEvent, stage, files, wxString(), nullptr);
}

void OptimizationThread::NotifyDialogAboutCurrentObject(const wxString& item)
{
    if (m_dialog != nullptr)
        AddProcessedItem(item);
}

void OptimizationThread::AddProcessedItem(const wxString& item)
{
    std::lock_guard lock(m_itemMutex);
    m_currentItem = item;
    ++m_processedCount;
}

void OptimizationThread::GetProcessedItemsInfo(wxString& item, int& count)
{
    std::lock_guard lock(m_itemMutex);
    item = m_currentItem;
    count = m_processedCount;
    m_processedCount = 0;
}

void OptimizationThread::SendUpdateObjectEventToDialog(const wxString& item, int count)
{
    Queue(ProgressBarUpdateEvent, count, 0, item, nullptr);
}

void OptimizationThread::SendUpdateEventToDialogForProcessingItem()
{
    Queue(ProcessingItemUpdateEvent, 0, 0, wxString(), nullptr);
}

void OptimizationThread::Queue(const wxEventType& type, int value, long extra, const wxString& text,
                               SummaryInfo* summary)
{
    if (m_dialog == nullptr)
        return;
    auto event = std::make_unique<wxThreadEvent>(type, 0);
    event->SetInt(value);
    event->SetExtraLong(extra);
    event->SetString(text); // wxThreadEvent keeps its own copy for the receiver's thread
    if (summary != nullptr)
        event->SetPayload(summary);
    wxQueueEvent(m_dialog, event.release()); // the receiver owns it now
}

} // namespace VP_OPT
