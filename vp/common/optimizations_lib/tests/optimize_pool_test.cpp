// The optimization run on tmpfs members with the scripted service and
// thread: which policy plans, where the run ends early and with what, the
// user's answer, stops in each phase, the space budgets and the file-type
// chain.
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>

#include "platform/paths.h"
#include "policy_fixture.h"
#include "qx/qx_log.h"
#include "vplib/vp_paths.h"
#include "vpopt/vpopt_optimize_pool.h"

namespace {

using namespace vpopt_test;
namespace fs = std::filesystem;
using VP_OPT::OptimizeReturnCode;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kOld = 1'600'000'000;
constexpr int kSpeedBudgetMs = 30;

// Report files of one kind ("-Analysis-", "-Optimization-") under the
// current private root.
std::size_t Reports(const char* kind)
{
    std::string folder(VP::GetOptimizationReportsDirPathAsWxString().ToUTF8());
    std::size_t count = 0;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            count += entry.path().filename().string().find(kind) != std::string::npos;
    return count;
}

// The engine's log lines of one test, in a file under a root of its own
// (opened once, so later private roots do not move it).
class RunLog {
  public:
    RunLog() : root_({"var/log"})
    {
        qx_log_init();
        qx_log_set_destination("file:///var/log/vpopt.log");
        qx_log_set_level(QX_LOG_CAT_VPOPTLIB, QX_LOG_ERROR | QX_LOG_WARNING | QX_LOG_INFO);
    }
    ~RunLog() { qx_log_uninit(); }
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;
    // What was written since the last call.
    std::string Take()
    {
        std::ifstream in(root_.join("var/log/vpopt.log"), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string fresh = text.size() > taken_ ? text.substr(taken_) : std::string();
        taken_ = text.size();
        return fresh;
    }

  private:
    talvek::testing::TempRoot root_;
    std::size_t taken_ = 0;
};

// Records how many stop tests had been made when each stage began.
class StageThread : public ThreadDouble {
  public:
    void SendOperationUpdate(int stage, std::uint64_t files) override
    {
        ThreadDouble::SendOperationUpdate(stage, files);
        stop_tests_at_stage[stage] = stop_tests;
    }
    std::map<int, long> stop_tests_at_stage;
};

// One pool of two tmpfs members: m1 (priority 1, 1 % of 64 MiB = 671088
// bytes to optimize), m2 (priority 2, 100 %). u (4 KiB, newest) on m1;
// big.dat (600 KiB, oldest) and small.txt (300 KiB) on m2. Each policy
// leaves a different placement (see DispatchesThePolicyOfEachStrategy).
struct PoolOfTwo {
    explicit PoolOfTwo(std::uint32_t strategy, std::uint32_t secondary = 0)
    {
        members.Add(service, 2);
        service.strategy = strategy;
        service.secondary = secondary;
        service.members[0].optimization_limit = 1;
        service.members[1].priority = 2;
        WriteFile(On(0, "u"), 4 * KiB, kOld + 2 * kDay);
        WriteFile(On(1, "big.dat"), 600 * KiB, kOld);
        WriteFile(On(1, "small.txt"), 300 * KiB, kOld + kDay);
        fs::create_directories(fs::path(talvek::path_of(talvek::PathKind::Support)).parent_path());
    }
    std::string On(int index, const std::string& path) const
    {
        return service.members[static_cast<std::size_t>(index)].mount + "/" + path;
    }
    // The member each file is on (-1: not found on exactly one).
    std::map<std::string, int> Placement() const
    {
        std::map<std::string, int> placement;
        for (const char* name : {"u", "big.dat", "small.txt"}) {
            bool on0 = fs::exists(On(0, name));
            bool on1 = fs::exists(On(1, name));
            placement[name] = on0 == on1 ? -1 : (on0 ? 0 : 1);
        }
        return placement;
    }
    OptimizeReturnCode Run(VP_OPT::OptimizationThreadBase* thread)
    {
        return VP_OPT::OptimizePool(thread, service.pool, wxString::FromUTF8(service.pool_mount), service,
                                    kSpeedBudgetMs);
    }

    Members members;
    FakeService service;
};

TEST(OptimizePool, DispatchesThePolicyOfEachStrategy)
{
    struct Case {
        const char* name;
        std::uint32_t strategy, secondary;
        const char* affinity_of_m1;
        std::map<std::string, int> placement;
        std::uint64_t moves;
    } cases[] = {
        // Everything fits where it is.
        {"harmonize", 1, 0, "", {{"u", 0}, {"big.dat", 1}, {"small.txt", 1}}, 0},
        // m1 pulls the largest file that fits.
        {"fill-up", 2, 0, "", {{"u", 0}, {"big.dat", 0}, {"small.txt", 1}}, 1},
        // big.dat is m1's type; for the untyped files m2 comes first (it has
        // no affinity) and pulls u.
        {"file type, then fill-up", 3, 2, "dat", {{"u", 1}, {"big.dat", 0}, {"small.txt", 1}}, 2},
        // Newest first onto the top of the chain.
        {"last modified", 4, 0, "", {{"u", 0}, {"big.dat", 1}, {"small.txt", 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolOfTwo pool(c.strategy, c.secondary);
        pool.service.members[0].affinity = c.affinity_of_m1;
        StageThread thread;
        ASSERT_EQ(pool.Run(&thread), VP_OPT::OPT_SUCCESS);
        EXPECT_EQ(pool.Placement(), c.placement);
        EXPECT_EQ(pool.service.moved.size(), c.moves);
        EXPECT_EQ(Reports("-Optimization-"), 1u);
        // Analysis, moves (with their number), done (the run's and the report's).
        EXPECT_EQ(thread.stages, (std::vector<int>{1, 2, 3, 3}));
        EXPECT_EQ(thread.stage_files, (std::vector<std::uint64_t>{0, c.moves, 0, 0}));
    }
}

TEST(OptimizePool, EndsBeforeIndexingWhenThePoolCannotBeOptimized)
{
    struct Case {
        const char* name;
        std::uint32_t strategy;
        const char* failing;
        bool consistent;
        OptimizeReturnCode expected;
        const char* logged;
    } cases[] = {
        {"strategy unreadable", 2, "GetPoolStrategy", true, VP_OPT::OPT_GENERAL_ERROR,
         "Unable to determine pool strategy"},
        {"strategy 0", 0, "", true, VP_OPT::OPT_GENERAL_ERROR, "Unexpected pool strategy: 0"},
        {"strategy 5", 5, "", true, VP_OPT::OPT_GENERAL_ERROR, "Unexpected pool strategy: 5"},
        {"consistency unknown", 2, "IsPoolConsistent", true, VP_OPT::OPT_GENERAL_ERROR,
         "Unable to determine if the optimized pool is consistent"},
        {"inconsistent", 2, "", false, VP_OPT::OPT_MEMBERS_MISSING,
         "Optimization cannot be performed on an inconsistent pool"},
    };
    RunLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolOfTwo pool(c.strategy);
        pool.service.failing = {c.failing};
        pool.service.consistent = c.consistent;
        StageThread thread;
        EXPECT_EQ(pool.Run(&thread), c.expected);
        EXPECT_TRUE(thread.stages.empty());
        EXPECT_EQ(thread.stop_tests, 0);
        EXPECT_EQ(thread.items, 0);
        std::string logged = log.Take();
        EXPECT_NE(logged.find(std::string("OptimizePool")), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    PoolOfTwo pool(2);
    EXPECT_EQ(pool.Run(nullptr), VP_OPT::OPT_INVALID_ARGUMENT);
    EXPECT_EQ(VP_OPT::OptimizePool(nullptr, pool.service.pool, "/"), VP_OPT::OPT_INVALID_ARGUMENT);
}

TEST(OptimizePool, EndsBeforeAnyMoveWhenThePlanCannotBeMade)
{
    struct Case {
        const char* name;
        std::uint32_t strategy, secondary, limit_percent;
        OptimizeReturnCode expected;
    } cases[] = {
        // Members with nothing to optimize cannot hold the 904 KiB.
        {"files over the limits", 2, 0, 0, VP_OPT::OPT_NOT_ENOUGH_SPACE},
        {"file type without secondary", 3, 0, 100, VP_OPT::OPT_POOL_SETTINGS},
        {"file type after file type", 3, 3, 100, VP_OPT::OPT_POOL_SETTINGS},
        {"file type after last modified", 3, 4, 100, VP_OPT::OPT_POOL_SETTINGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolOfTwo pool(c.strategy, c.secondary);
        pool.service.members[0].affinity = "dat";
        for (FakeMember& member : pool.service.members)
            member.optimization_limit = c.limit_percent;
        StageThread thread;
        thread.from_ui = true;
        EXPECT_EQ(pool.Run(&thread), c.expected);
        EXPECT_TRUE(pool.service.moved.empty());
        EXPECT_TRUE(thread.asked.empty());
        EXPECT_EQ(thread.stages, std::vector<int>{1});
    }
}

TEST(OptimizePool, AStopInEachPhaseEndsTheRunWithOneAndNoReport)
{
    // Stop tests made by the indexing alone, then by a whole run.
    long indexing = 0;
    long at_moves = 0;
    {
        PoolOfTwo probe(2);
        ThreadDouble thread;
        VP_OPT::PoolImage image(probe.service.pool, probe.service.pool_mount, &thread, probe.service);
        indexing = thread.stop_tests;
    }
    {
        PoolOfTwo probe(2);
        StageThread thread;
        ASSERT_EQ(probe.Run(&thread), VP_OPT::OPT_SUCCESS);
        at_moves = thread.stop_tests_at_stage.at(2);
    }
    ASSERT_GT(indexing, 0);
    ASSERT_GT(at_moves, indexing);
    struct Case {
        const char* name;
        long stop_after;
    } cases[] = {{"indexing", 0}, {"planning", indexing}, {"moving", at_moves}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolOfTwo pool(2);
        StageThread thread;
        thread.stop_after = c.stop_after;
        EXPECT_EQ(pool.Run(&thread), VP_OPT::OPT_USER_ABORT);
        EXPECT_EQ(pool.Placement(), (std::map<std::string, int>{{"u", 0}, {"big.dat", 1}, {"small.txt", 1}}));
        EXPECT_EQ(Reports("-Optimization-"), 0u);
    }
}

TEST(OptimizePool, TheUsersAnswerAfterTheAnalysisDecides)
{
    {
        // Declined: nothing moves, no optimization report.
        PoolOfTwo pool(2);
        StageThread thread;
        thread.from_ui = true;
        thread.answer_continue = false;
        EXPECT_EQ(pool.Run(&thread), VP_OPT::OPT_USER_ABORT);
        ASSERT_EQ(thread.asked.size(), 1u);
        EXPECT_EQ(thread.asked[0].Files, 1u);
        EXPECT_TRUE(pool.service.moved.empty());
        EXPECT_EQ(Reports("-Analysis-"), 1u);
        EXPECT_EQ(Reports("-Optimization-"), 0u);
        EXPECT_TRUE(thread.shown.empty());
    }
    {
        // Confirmed with nothing to move (harmonize keeps everything): the
        // empty folder copies are still tidied, and no report is written.
        PoolOfTwo pool(1);
        fs::create_directories(pool.On(0, "empty"));
        fs::create_directories(pool.On(1, "empty"));
        StageThread thread;
        thread.from_ui = true;
        EXPECT_EQ(pool.Run(&thread), VP_OPT::OPT_SUCCESS);
        ASSERT_EQ(thread.asked.size(), 1u);
        EXPECT_EQ(thread.asked[0].Files, 0u);
        EXPECT_TRUE(pool.service.moved.empty());
        EXPECT_NE(fs::exists(pool.On(0, "empty")), fs::exists(pool.On(1, "empty")));
        EXPECT_EQ(Reports("-Optimization-"), 0u);
        EXPECT_TRUE(thread.shown.empty());
    }
    {
        // Confirmed: the moves, then the final summary with the members' rows.
        PoolOfTwo pool(2);
        StageThread thread;
        thread.from_ui = true;
        EXPECT_EQ(pool.Run(&thread), VP_OPT::OPT_SUCCESS);
        EXPECT_EQ(pool.service.moved.size(), 1u);
        ASSERT_EQ(thread.shown.size(), 1u);
        const auto& rows = thread.shown[0].Members;
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].MemberName, "m1");
        EXPECT_GT(rows[0].FreeBefore, 0u);
        EXPECT_GT(rows[0].FreeAfter, 0u);
        EXPECT_EQ(Reports("-Optimization-"), 1u);
    }
}

// Takes a member offline when the moves begin.
class UnmountingThread : public StageThread {
  public:
    void SendOperationUpdate(int stage, std::uint64_t files) override
    {
        StageThread::SendOperationUpdate(stage, files);
        if (stage == 2)
            unmounted = ::umount2(offline.c_str(), MNT_DETACH) == 0;
    }
    std::string offline;
    bool unmounted = false;
};

TEST(OptimizePool, AFailedMoveExecutionStillWritesTheReportAndGivesItsCode)
{
    // big.dat is planned for m1, which goes offline: it stays where it is.
    PoolOfTwo pool(2);
    UnmountingThread thread;
    thread.offline = pool.service.members[0].mount;
    EXPECT_EQ(pool.Run(&thread), VP_OPT::OPT_MOVES_INCOMPLETE);
    ASSERT_TRUE(thread.unmounted);
    EXPECT_TRUE(fs::exists(pool.On(1, "big.dat")));
    EXPECT_EQ(Reports("-Optimization-"), 1u);
    // No "done" from the run itself; the report step announces it.
    EXPECT_EQ(thread.stages, (std::vector<int>{1, 2, 3}));
}

// Fails the run's own service call with an exception.
class ThrowingService : public FakeService {
  public:
    std::function<void()> raise;
    bool IsPoolConsistent(VP_POOL_HANDLE, bool&) override
    {
        raise();
        return false;
    }
};

TEST(OptimizePool, AnEscapingExceptionBecomesTheRunsCode)
{
    using VP_OPT::ConstructionError;
    auto construction = [](OptimizeReturnCode code) {
        return std::function<void()>([code] { throw ConstructionError(code); });
    };
    const char* image = "Unable to construct virtual pool image";
    struct Case {
        const char* name;
        std::function<void()> raise;
        OptimizeReturnCode expected;
        std::vector<const char*> logged;
    } cases[] = {
        {"user abort",
         construction(VP_OPT::OPT_USER_ABORT),
         VP_OPT::OPT_USER_ABORT,
         {"Caught UserAbort", "User aborted the optimization while constructing the virtual pool image"}},
        {"database",
         construction(VP_OPT::OPT_DATABASE_ERROR),
         VP_OPT::OPT_GENERAL_ERROR,
         {"Caught DatabaseError", image}},
        {"index memory",
         construction(VP_OPT::OPT_OUT_OF_MEMORY),
         VP_OPT::OPT_GENERAL_ERROR,
         {"Caught OutOfMemory", image}},
        {"listing",
         construction(VP_OPT::OPT_LIST_CONTENTS_ERROR),
         VP_OPT::OPT_GENERAL_ERROR,
         {"Caught ListPoolContentsError", image}},
        {"root",
         construction(VP_OPT::OPT_INEXISTANT_ROOT),
         VP_OPT::OPT_GENERAL_ERROR,
         {"Caught InexistantRootPathError", image}},
        {"unexpected",
         construction(VP_OPT::OPT_UNEXPECTED_ERROR),
         VP_OPT::OPT_GENERAL_ERROR,
         {"Caught UnexpectedError", image}},
        {"other code",
         construction(VP_OPT::OPT_POOL_SETTINGS),
         VP_OPT::OPT_GENERAL_ERROR,
         {"Incorrect construction error type: 8", image}},
        {"bad_alloc",
         [] { throw std::bad_alloc(); },
         VP_OPT::OPT_OUT_OF_MEMORY,
         {"Insufficient memory: caught bad_alloc error"}},
        {"standard",
         [] { throw std::runtime_error("boom"); },
         VP_OPT::OPT_GENERAL_ERROR,
         {"Caught standard exception: boom"}},
        {"anything", [] { throw 42; }, VP_OPT::OPT_GENERAL_ERROR, {"Caught unexpected exception"}},
    };
    RunLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThrowingService service;
        service.raise = c.raise;
        ThreadDouble thread;
        EXPECT_EQ(VP_OPT::OptimizePool(&thread, service.pool, "/", service, kSpeedBudgetMs), c.expected);
        std::string logged = log.Take();
        for (const char* line : c.logged)
            EXPECT_NE(logged.find(line), std::string::npos) << line << " in " << logged;
    }
    // A real construction failure: a root no member holds.
    PoolOfTwo pool(2);
    ThreadDouble thread;
    EXPECT_EQ(VP_OPT::OptimizePool(&thread, pool.service.pool,
                                   wxString::FromUTF8(pool.service.pool_mount + "/none"), pool.service,
                                   kSpeedBudgetMs),
              VP_OPT::OPT_GENERAL_ERROR);
}

class SpaceBudgetTest : public PolicyTest {
  protected:
    // Three members; totals, free bytes, limits and priorities by hand, in
    // the order the service lists them. No files are indexed.
    void SetUp() override { Build(3, {}); }
    void Reset(VP_OPT::PolicyType policy, std::array<std::uint32_t, 3> priorities)
    {
        image->PrimaryPolicy = policy;
        std::sort(image->Members.begin(), image->Members.end(),
                  [](const VP_OPT::PoolMember& a, const VP_OPT::PoolMember& b) {
                      return a.MemberHandle < b.MemberHandle;
                  });
        for (int i = 0; i < 3; ++i) {
            VP_OPT::PoolMember& m = Member(i);
            m.TotalBytes = 1000;
            m.FreeBytes = 1000;
            m.Limit = 500;
            m.SoftLimit = 90;
            m.Priority = priorities[static_cast<std::size_t>(i)];
        }
    }
    std::vector<std::uint64_t> Limits() { return {Member(0).Limit, Member(1).Limit, Member(2).Limit}; }
};

TEST_F(SpaceBudgetTest, LimitsLoseTheSpaceTheIndexedFilesDoNotExplain)
{
    Reset(VP_OPT::POLICY_FILL_UP, {1, 2, 3});
    // m1: 300 used, 100 of them indexed: 200 foreign. m2: 700 used, none
    // indexed: foreign over the limit leaves 0. m3: free + files >= total.
    Member(0).FreeBytes = 700;
    Member(1).FreeBytes = 300;
    Member(2).FreeBytes = 900;
    VP_OPT::FilesSizeTable files{{H(0), 100}, {H(2), 200}};
    EXPECT_EQ(VP_OPT::AdjustMembersTotalOptimizationSize(*image, files), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(Limits(), (std::vector<std::uint64_t>{300, 0, 500}));

    // The files fit up to the last byte of the summed limits.
    files = {{H(0), 300}, {H(2), 500}};
    EXPECT_EQ(VP_OPT::CheckIfOptimizedMembersHaveEnoughSpace(*image, files), VP_OPT::OPT_SUCCESS);
    files[H(1)] = 1;
    EXPECT_EQ(VP_OPT::CheckIfOptimizedMembersHaveEnoughSpace(*image, files), VP_OPT::OPT_NOT_ENOUGH_SPACE);
    // Sums saturate instead of wrapping round to a small number.
    files = {{H(0), UINT64_MAX}, {H(1), 2}};
    EXPECT_EQ(VP_OPT::CheckIfOptimizedMembersHaveEnoughSpace(*image, files), VP_OPT::OPT_NOT_ENOUGH_SPACE);
}

TEST_F(SpaceBudgetTest, LastModifiedRaisesTheLowestPrioritiesToTheirSoftLimitsUntilTheFilesFit)
{
    struct Case {
        const char* name;
        std::uint64_t files;
        std::vector<std::uint64_t> limits; // priority 1 first
        bool fits;
    } cases[] = {
        {"fits already", 1500, {500, 500, 500}, true},
        {"the last raised", 1800, {500, 500, 900}, true},
        {"two raised", 2000, {500, 900, 900}, true},
        {"all raised, still too much", 2800, {900, 900, 900}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Listed in reverse priority order; m1's files are its own, not foreign.
        Reset(VP_OPT::POLICY_LAST_MODIFIED, {3, 2, 1});
        Member(0).FreeBytes = c.files > 1000 ? 0 : 1000 - c.files;
        VP_OPT::FilesSizeTable files{{H(0), c.files}};
        ASSERT_EQ(VP_OPT::AdjustMembersTotalOptimizationSize(*image, files), VP_OPT::OPT_SUCCESS);
        std::vector<std::uint32_t> priorities;
        std::vector<std::uint64_t> limits;
        for (const VP_OPT::PoolMember& m : image->Members) {
            priorities.push_back(m.Priority);
            limits.push_back(m.Limit);
        }
        EXPECT_EQ(priorities, (std::vector<std::uint32_t>{1, 2, 3}));
        EXPECT_EQ(limits, c.limits);
        EXPECT_EQ(VP_OPT::CheckIfOptimizedMembersHaveEnoughSpace(*image, files) == VP_OPT::OPT_SUCCESS,
                  c.fits);
    }
    // Other policies neither sort nor raise.
    Reset(VP_OPT::POLICY_FILL_UP, {3, 2, 1});
    VP_OPT::FilesSizeTable files{{H(1), 5000}};
    ASSERT_EQ(VP_OPT::AdjustMembersTotalOptimizationSize(*image, files), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(image->Members[0].MemberHandle, H(0));
    EXPECT_EQ(Limits(), (std::vector<std::uint64_t>{500, 500, 500}));
    image->Members.clear();
    EXPECT_EQ(VP_OPT::CheckIfOptimizedMembersHaveEnoughSpace(*image, files), VP_OPT::OPT_SUCCESS);
}

class DispatchTest : public PolicyTest {};

TEST_F(DispatchTest, APolicyOutsideOneToFourIsRefused)
{
    Build(1, {{0, "f", 1 * KiB}});
    const long indexing = thread.stop_tests;
    for (int policy : {0, 5, -1})
        EXPECT_EQ(VP_OPT::ExecuteOptimizationOnPoolImage(&thread, *image, policy),
                  VP_OPT::OPT_INVALID_ARGUMENT)
            << policy;
    EXPECT_EQ(thread.stop_tests, indexing);
}

TEST_F(DispatchTest, TheFileTypeChainPlansUntypedFilesInTheRoomLeftAndRestoresTheBudgets)
{
    // m1 (priority 1, "mov") holds a typed and an untyped file; m2 and m3
    // have no affinity, so for the untyped files they come first and m2
    // pulls "loose".
    service.secondary = 2;
    Build(3, {{0, "a.mov", 4 * KiB}, {0, "loose", 2 * KiB}}, {"mov", "", ""});
    ASSERT_EQ(image->SecondaryPolicy, VP_OPT::POLICY_FILL_UP);
    Budget(0, 100 * KiB, 6 * KiB, 1);
    Budget(1, 100 * KiB, 0, 2);
    Budget(2, 100 * KiB, 0, 3);
    ASSERT_EQ(VP_OPT::ExecuteFileTypeOptimizationOnPoolImage(&thread, *image), VP_OPT::OPT_SUCCESS);
    auto plan = Plan();
    EXPECT_EQ(plan["a.mov"].current, H(0));
    EXPECT_EQ(plan["loose"].current, H(1));
    EXPECT_EQ(plan["loose"].policy, VP_OPT::POLICY_FILL_UP);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Member(i).Priority, static_cast<std::uint32_t>(i + 1));
        EXPECT_EQ(Member(i).Limit, 100 * KiB);
    }
}

} // namespace
