// One pool's analysis worker.
#include <wx/log.h>

#include "private/ambiguity_report.h"
#include "qx/qx_log.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vpui/ambiguity/ambiguity_analyses.h"

namespace VP_UI {

// Runs one pool's analysis on its own thread and reports the outcome to the owner's event handler.
// Init must succeed first, as it fills the pool, names and roots that Entry reads. Entry walks the
// members, writes a report if there are findings and queues one completion event; a stopped run
// queues none. Being detached, the object deletes itself after its run, and its destructor then
// tells the owner.
AmbiguitiesAnalysisThread::AmbiguitiesAnalysisThread(AmbiguityAnalyses& owner)
    : wxThread(wxTHREAD_DETACHED), m_owner(owner)
{
}

AmbiguitiesAnalysisThread::~AmbiguitiesAnalysisThread()
{
    m_owner.ThreadEnded(m_pool, this);
}

bool AmbiguitiesAnalysisThread::Init(void* pool)
{
    // Stored before anything can fail, because the destructor passes it to ThreadEnded even when
    // Init answered false.
    m_pool = pool;
    AmbiguityService& service = m_owner.m_service;
    if (!service.GetPoolName(pool, m_poolName)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of pool %p", pool);
        return false;
    }
    bool skipped = false;
    if (!service.GetMountedMembers(pool, m_memberNames, m_memberRoots, skipped))
        return false;
    const std::string name = VP::DisplayTextOfPath(m_poolName);
    // Counts mounted members only: with two of three not mounted, one root remains and the status
    // becomes "none found" without the warning below.
    if (m_memberRoots.size() < 2) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_DEBUG,
               "Pool %s has less than two pool members - skipping ambiguity check", name.c_str());
        if (!m_owner.SetAmbiguityCheckStatus(pool, VP_AMBIGUITY_CHECK_NONE_FOUND))
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to set the ambiguity check status for pool %s",
                   name.c_str());
        return false;
    }
    if (skipped)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING | QX_LOG_USER,
               "The results of the ambiguity check for pool \"%s\" may be incomplete due to missing pool "
               "members.",
               name.c_str());
    return true;
}

wxThread::ExitCode AmbiguitiesAnalysisThread::Entry()
{
    // Folders that cannot be opened raise no toolkit messages.
    wxLog::EnableLogging(false);
    const wxDateTime started = wxDateTime::Now();
    bool ok = m_owner.m_service.FindAmbiguities(m_memberNames, m_memberRoots, m_findings, this);
    if (TestDestroy())
        return nullptr; // the stop stored the status
    const std::string name = VP::DisplayTextOfPath(m_poolName);
    const bool found = !m_findings.Empty();
    wxString report;
    if (ok && found && !LogAmbiguities(m_findings, m_poolName, m_poolName, report, started)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to log ambiguities for pool %s", name.c_str());
        ok = false;
    }
    auto* done = new wxThreadEvent(AmbiguityAnalysisCompletedEvent);
    done->SetPayload(m_pool);
    // Failure outranks findings: a report that could not be written gives FAILED although `found`
    // is true.
    done->SetInt(!ok     ? VP_AMBIGUITY_CHECK_FAILED
                 : found ? VP_AMBIGUITY_CHECK_FOUND
                         : VP_AMBIGUITY_CHECK_NONE_FOUND);
    // LogAmbiguities can set `report` and still fail, so the path goes along only with FOUND.
    done->SetString(ok && found ? report : wxString());
    // The queue takes ownership of the event, so `done` must not be touched after this.
    wxQueueEvent(&m_owner.m_events, done);
    if (ok && found)
        QX_LOG(
            QX_LOG_CAT_MAIN, QX_LOG_WARNING | QX_LOG_USER,
            "Ambiguities were found on pool %s. Please check report \"%s\". It is recommended to resolve "
            "ambiguities as soon as possible. To resolve ambiguities, you need to dismount the pool and take "
            "the appropriate actions.",
            name.c_str(), VP::DisplayTextOfPath(report).c_str());
    return nullptr;
}

} // namespace VP_UI
