// The map of running analyses with its workers, in a console event loop
// standing in for the main window, over tmpfs members and a service held in
// memory: results and statuses, a stop, a restart while the old worker
// winds down, too few mounted members, and the resume at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>

#include "ambiguity_fixture.h"
#include "memory_ambiguity_service.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vpui/ambiguity/ambiguity_analyses.h"

// wx frees a mutex of its detached-thread bookkeeping after a hand-over
// ThreadSanitizer cannot see (wx is not instrumented).
extern "C" const char* __tsan_default_suppressions()
{
    // The race_top form matches only reports whose top frame is pthread_mutex_destroy, so races
    // found in other functions still show.
    return "race_top:pthread_mutex_destroy\n";
}

namespace {

using namespace VP_UI;
using VP_UI::testing::MemoryAmbiguityService;
using VP_UI::testing::PumpEventsUntil;

// The in-memory service uses the handle as a map key and does not look behind it. It must not be
// null, since NextPool takes null as the start and the end of its round.
void* const kPool = reinterpret_cast<void*>(0x10);

// Workers report through events_, so a completion reaches analyses_ only while a test pumps events
// on its own thread. The handler and the service are declared before analyses_ and therefore
// outlive it.
class Analyses : public VP_UI::testing::AmbiguityMembers {
  protected:
    void SetUp() override
    {
        AmbiguityMembers::SetUp();
        events_.Bind(AmbiguityAnalysisCompletedEvent, [this](wxThreadEvent& event) {
            // The map handles the event before the count rises, so a test that sees completions_
            // change also sees the result of OnCompleted.
            analyses_->OnCompleted(event);
            ++completions_;
        });
        analyses_ = std::make_unique<AmbiguityAnalyses>(events_, service_);
    }
    void TearDown() override
    {
        // A test that left early at a failed ASSERT may still hold its walk; the hold ends before
        // the analyses are destroyed.
        service_.Release();
        // The analyses go before the base class unmounts the members, because the walks read those
        // folders.
        analyses_.reset();
        AmbiguityMembers::TearDown();
    }
    // The pool "P/Q" over the first `mounted` of three members.
    void AddPool(unsigned mounted, unsigned status = 0, const wxString& report = wxString())
    {
        // The total stays at three whatever `mounted` is: AddPool(2) stores two roots, and
        // GetMountedMembers then reports skipped members because 3 > 2.
        MemoryAmbiguityService::Pool pool{"P/Q", {}, {}, 3, status, report};
        for (unsigned i = 0; i < mounted; ++i) {
            pool.names.push_back(Names()[i]);
            pool.roots.push_back(Roots()[i]);
        }
        service_.Add(kPool, pool);
    }
    bool WaitUntilEnded()
    {
        // An empty Running() is also what a test sees before any start, so a handled completion is
        // required too. The count is never set back, which makes this fit only the first
        // completion of a test.
        return PumpEventsUntil([this] { return analyses_->Running().empty() && completions_ > 0; });
    }
    std::string ReportsFolder() const { return root_.join("var/lib/talvek/Ambiguity Reports"); }

    wxEvtHandler events_;
    MemoryAmbiguityService service_;
    std::unique_ptr<AmbiguityAnalyses> analyses_;
    int completions_ = 0;
};

TEST_F(Analyses, FindingsGiveAReportAndStatusFound)
{
    Write(0, "same");
    Write(1, "same");
    AddPool(3);
    // Held before the start, the walk cannot finish while the in-progress state is being checked.
    service_.Hold();
    ASSERT_TRUE(analyses_->Start(kPool));
    EXPECT_EQ(service_.Get(kPool).status, VP_AMBIGUITY_CHECK_IN_PROGRESS);
    EXPECT_TRUE(analyses_->IsInProgress(kPool));
    EXPECT_EQ(analyses_->Running(), std::vector<void*>{kPool});
    EXPECT_TRUE(analyses_->TakeStatusChanged());
    service_.Release();
    ASSERT_TRUE(WaitUntilEnded());
    const auto pool = service_.Get(kPool);
    EXPECT_EQ(pool.status, VP_AMBIGUITY_CHECK_FOUND);
    // The pool's "/" does not lead out of the reports folder.
    EXPECT_EQ(std::filesystem::path(VP::BytesFromPath(pool.report)).parent_path(), ReportsFolder());
    EXPECT_TRUE(std::filesystem::exists(VP::BytesFromPath(pool.report)));
    EXPECT_NE(Read(VP::BytesFromPath(pool.report)).find("Ambiguity Report for P/Q : "), std::string::npos);
    // The end of the run raises the flag again after the earlier call took it. Taking it clears
    // it, so the second call answers false.
    EXPECT_TRUE(analyses_->TakeStatusChanged());
    EXPECT_FALSE(analyses_->TakeStatusChanged());
}

TEST_F(Analyses, NothingFoundWritesNoReportAndClearsThePath)
{
    Write(0, "one");
    Write(1, "two");
    AddPool(3, VP_AMBIGUITY_CHECK_FOUND, "/old/report.txt");
    ASSERT_TRUE(analyses_->Start(kPool));
    ASSERT_TRUE(WaitUntilEnded());
    EXPECT_EQ(service_.Get(kPool).status, VP_AMBIGUITY_CHECK_NONE_FOUND);
    EXPECT_EQ(service_.Get(kPool).report, wxString());
    // The folder may be missing or empty. The existence check comes first because is_empty throws
    // on a missing path.
    EXPECT_FALSE(std::filesystem::exists(ReportsFolder()) && !std::filesystem::is_empty(ReportsFolder()));
}

TEST_F(Analyses, CancelKeepsTheOldReport)
{
    Write(0, "same");
    Write(1, "same");
    // Both rounds store the status FOUND and differ only in the path, which shows that a stop
    // derives the status from the path: "/old/report.txt" gives FOUND, an empty one NONE_FOUND.
    for (const wxString& old : {wxString("/old/report.txt"), wxString()}) {
        AddPool(2, VP_AMBIGUITY_CHECK_FOUND, old);
        service_.Hold();
        ASSERT_TRUE(analyses_->Start(kPool));
        // Makes sure the stop meets a worker already inside its walk, not one that has yet to
        // begin.
        ASSERT_TRUE(service_.WaitUntilWaiting(1));
        ASSERT_TRUE(analyses_->Stop(kPool));
        // At once, from the stored path.
        EXPECT_EQ(service_.Get(kPool).status,
                  old.empty() ? VP_AMBIGUITY_CHECK_NONE_FOUND : VP_AMBIGUITY_CHECK_FOUND);
        analyses_->WaitForAll();
        // Delivers whatever the stopped worker might have queued; without this, a count of 0 would
        // prove nothing.
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        EXPECT_EQ(completions_, 0);
        EXPECT_EQ(service_.Get(kPool).report, old);
        EXPECT_FALSE(std::filesystem::exists(ReportsFolder()));
    }
}

TEST_F(Analyses, RestartKeepsTheNewWorkerWhileTheOldOneEnds)
{
    Write(0, "same");
    Write(1, "same");
    AddPool(2);
    // The baseline is taken before the first start, so it counts neither worker.
    const std::size_t threads = talvek::testing::ThreadCount();
    service_.Hold();
    ASSERT_TRUE(analyses_->Start(kPool));
    ASSERT_TRUE(service_.WaitUntilWaiting(1));
    ASSERT_TRUE(analyses_->Start(kPool));
    // The first worker saw its stop and is gone; the second still waits.
    ASSERT_TRUE(service_.WaitUntilWalked(1));
    // A worker past the wait still has the real walk and its own ending ahead, so the threads are
    // counted as well: the baseline plus one for the second worker.
    ASSERT_TRUE(talvek::testing::WaitUntilThreadsAtMost(threads + 1));
    EXPECT_TRUE(analyses_->IsInProgress(kPool));
    service_.Release();
    ASSERT_TRUE(WaitUntilEnded());
    // Two starts, one completion: the replaced worker must not report an end that would be taken
    // for the new one's.
    EXPECT_EQ(completions_, 1);
    EXPECT_EQ(service_.Get(kPool).status, VP_AMBIGUITY_CHECK_FOUND);
}

TEST_F(Analyses, WaitingForAllIncludesAReplacedWorkerStillEnding)
{
    Write(0, "same");
    Write(1, "same");
    AddPool(2);
    // Only the first walk is held, and it ignores its stop, so the second can run to its end while
    // the first is still busy.
    service_.HoldFirstThroughStop();
    ASSERT_TRUE(analyses_->Start(kPool));
    ASSERT_TRUE(service_.WaitUntilWaiting(1));
    ASSERT_TRUE(analyses_->Start(kPool));
    ASSERT_TRUE(PumpEventsUntil([&] { return completions_ == 1 && analyses_->Running().empty(); },
                                std::chrono::seconds(30)));
    // The replaced worker is still in its listing: the owner must not go first.
    auto waited = std::async(std::launch::async, [&] { analyses_->WaitForAll(); });
    // The timeout shows WaitForAll blocking although Running() is already empty. It runs on a
    // thread of its own so that this one can release the first walk.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    service_.ReleaseFirst();
    waited.get();
    analyses_.reset();
    EXPECT_EQ(completions_, 1);
}

TEST_F(Analyses, FewerThanTwoMountedMembersRunNoWorker)
{
    // One mounted member of three, with a status left in progress: Start must refuse and also
    // settle the status, or the pool would seem to be running for good.
    AddPool(1, VP_AMBIGUITY_CHECK_IN_PROGRESS);
    EXPECT_FALSE(analyses_->Start(kPool));
    EXPECT_FALSE(analyses_->IsInProgress(kPool));
    EXPECT_TRUE(analyses_->Running().empty());
    EXPECT_EQ(service_.Get(kPool).status, VP_AMBIGUITY_CHECK_NONE_FOUND);
}

TEST_F(Analyses, StatusesAndUpdates)
{
    AddPool(2, VP_AMBIGUITY_CHECK_FOUND, "/r.txt");
    for (int refused : {0, 5})
        EXPECT_FALSE(analyses_->SetAmbiguityCheckStatus(kPool, refused));
    // Setting a status on its own leaves the stored report path as it was.
    ASSERT_TRUE(analyses_->SetAmbiguityCheckStatus(kPool, VP_AMBIGUITY_CHECK_FAILED));
    EXPECT_EQ(service_.Get(kPool).status, VP_AMBIGUITY_CHECK_FAILED);
    EXPECT_EQ(service_.Get(kPool).report, wxString("/r.txt"));
    // Not running, enough members: nothing changes.
    ASSERT_TRUE(analyses_->UpdateIfNeeded(kPool));
    EXPECT_EQ(service_.Get(kPool).status, VP_AMBIGUITY_CHECK_FAILED);
    // One member left.
    service_.Add(kPool, {"P/Q", {}, {}, 1, VP_AMBIGUITY_CHECK_FOUND, "/r.txt"});
    // The total is now 1, below the two a comparison needs, so FOUND is withdrawn although no
    // analysis is running.
    ASSERT_TRUE(analyses_->UpdateIfNeeded(kPool));
    EXPECT_EQ(service_.Get(kPool).status, VP_AMBIGUITY_CHECK_NONE_FOUND);
}

TEST_F(Analyses, InterruptedAnalysesResumeAndCancelEndsThem)
{
    AddPool(3, VP_AMBIGUITY_CHECK_IN_PROGRESS);
    // The higher key puts this pool second in NextPool's round: 0x10, 0x20, then null. Its status
    // is not in progress, so the resume must pass it over.
    void* const other = reinterpret_cast<void*>(0x20);
    service_.Add(other, {"O", Names(), Roots(), 3, VP_AMBIGUITY_CHECK_NONE_FOUND, {}});
    service_.Hold();
    analyses_->ResumeInterrupted();
    EXPECT_EQ(analyses_->Running(), std::vector<void*>{kPool});
    ASSERT_TRUE(service_.WaitUntilWaiting(1));
    // The hold is still on; the waiting walk ends because it polls its stop request.
    analyses_->CancelAll();
    analyses_->WaitForAll();
    EXPECT_TRUE(analyses_->Running().empty());
}

} // namespace
