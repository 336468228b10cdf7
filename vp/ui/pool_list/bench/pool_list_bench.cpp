// A refresh of the pool list's tree against the fake service: 50 pools of 20
// members (1,000 member rows). Measured in the same run against the same
// client calls made in a plain loop; counts the view notifications of an
// unchanged refresh, of one member's new status and of one status text,
// and the service calls of a refresh against the list's defined sequence.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../tests/counting_notifier.h"
#include "private/pool_list_reader.h"
#include "vplib/vp_client.h"
#include "vplib/vp_pool_members.h"
#include "vplib/vp_service_contract.h"
#include "vpui/pool_list/pool_list_model.h"
#include "vpui_testing/fake_service.h"

namespace {

using namespace VP_UI;
using Clock = std::chrono::steady_clock;

constexpr int kPools = 50;
constexpr int kMembers = 20;

VP_UI::testing::FakeService& Service()
{
    static VP_UI::testing::FakeService* service = [] {
        auto* fake = new VP_UI::testing::FakeService;
        for (int p = 0; p < kPools; ++p) {
            VP_UI::testing::FakePool pool{
                "pool " + std::to_string(p), "/Volumes/p", p % 2 == 0 ? 1u : 2u, {}};
            for (int m = 0; m < kMembers; ++m)
                pool.members.push_back(
                    VP_UI::testing::FakeMember{"/V/m", 1, static_cast<unsigned>(kMembers - m)});
            void* handle = fake->AddPool(pool);
            for (int m = 0; m < kMembers; ++m) {
                void* member = fake->Member(handle, static_cast<std::size_t>(m));
                fake->SetMemberNames(member, "member " + std::to_string(m), "");
                fake->SetMemberSize(member, 1000000000ull, 400000000ull + static_cast<unsigned>(m));
            }
        }
        return fake;
    }();
    return *service;
}

// The same client calls a refresh makes, with nothing kept.
void PlainLoop()
{
    void* pool = nullptr;
    while (VP::svc_GetPool(&pool) && pool != nullptr) {
        wxString name;
        wxString report;
        unsigned ambiguity = 0;
        unsigned long long total = 0;
        unsigned long long used = 0;
        unsigned status = 0;
        unsigned busy = 0;
        VP::svc_GetPoolName(pool, name);
        VP::svc_GetPoolAmbiguityCheckStatusForCurrentMachine(pool, ambiguity, report);
        VP::svc_GetPoolStats(pool, &total, &used, &status);
        if (status == VP_POOL_MOUNTED)
            VP::svc_PoolBusyListQuery(pool, busy);
        std::vector<void*> members;
        for (void* member : VP::PoolMembers(pool)) {
            unsigned priority = 0;
            VP::svc_GetVolumePriority(member, priority);
            members.push_back(member);
        }
        for (void* m : members) {
            unsigned memberStatus = 0;
            VP::svc_GetVolumeStats(m, &total, &used, &memberStatus);
            VP::svc_GetVolumeName(m, name);
            benchmark::DoNotOptimize(name);
        }
    }
}

void Refresh(PoolListModel& model)
{
    std::vector<PoolListRow> rows;
    ReadPoolRows(rows);
    model.Update(rows);
}

// Refreshes with nothing changed, each against a plain loop of the same
// calls in the same iteration.
void BM_RefreshUnchanged(benchmark::State& state)
{
    auto& fake = Service();
    wxObjectDataPtr<PoolListModel> model(new PoolListModel);
    VP_UI::testing::NotificationCounts counts;
    model->AddNotifier(new VP_UI::testing::CountingNotifier(counts));
    Refresh(*model);
    counts = {};
    Clock::duration plain{};
    Clock::duration refresh{};
    std::size_t plainCalls = 0;
    std::size_t refreshCalls = 0;
    for (auto _ : state) {
        std::size_t before = fake.Calls();
        auto start = Clock::now();
        PlainLoop();
        plain += Clock::now() - start;
        plainCalls = fake.Calls() - before;
        before = fake.Calls();
        start = Clock::now();
        Refresh(*model);
        refresh += Clock::now() - start;
        refreshCalls = fake.Calls() - before;
    }
    // The list's defined sequence reads each pool's name twice (to place
    // the row, then to fill it).
    const std::size_t defined = plainCalls + kPools;
    state.counters["ratio"] = std::chrono::duration<double>(refresh) / std::chrono::duration<double>(plain);
    state.counters["notifications"] = static_cast<double>(counts.Total());
    state.counters["calls"] = static_cast<double>(refreshCalls);
    state.counters["plain_calls"] = static_cast<double>(plainCalls);
    state.counters["defined_calls"] = static_cast<double>(defined);
    state.counters["rows"] = static_cast<double>(model->PoolCount() * (kMembers + 1));
}
BENCHMARK(BM_RefreshUnchanged)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// One member's new status, then one status text and one animation step.
void BM_OneChange(benchmark::State& state)
{
    auto& fake = Service();
    wxObjectDataPtr<PoolListModel> model(new PoolListModel);
    VP_UI::testing::NotificationCounts counts;
    model->AddNotifier(new VP_UI::testing::CountingNotifier(counts));
    Refresh(*model);
    void* pool = model->Handle(model->PoolAt(7));
    void* member = model->Handle(model->Members(model->PoolAt(7))[3]);
    long statusChange = 0;
    long oneText = 0;
    unsigned status = 2;
    for (auto _ : state) {
        fake.SetMemberStatus(member, status);
        status = status == 2 ? 1 : 2;
        counts = {};
        Refresh(*model);
        statusChange = std::max(statusChange, counts.Total());
        counts = {};
        model->SetText(model->FindPool(pool), 4, status == 2 ? "Mounting" : "Dismounting");
        oneText = std::max(oneText, counts.Total());
    }
    fake.SetMemberStatus(member, 0);
    state.counters["status_change_notifications"] = static_cast<double>(statusChange);
    state.counters["one_text_notifications"] = static_cast<double>(oneText);
}
BENCHMARK(BM_OneChange)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

} // namespace
