// Each forwarder against fake bodies: the request values reach the body, the
// reply values reach the caller, and a failure answers false with its line.
#include <functional>

#include "client_fixture.h"

namespace talvek::vplib::client::test {
namespace {

// Returns a copy of one expected request value of Fake<Id>, read at the moment of the call. A test
// that changes Fake<Id>::expected first, as the UpdatePoolPropertiesInDriver row does, gets the
// changed value from then on. A K past the last value does not compile.
template <std::uint32_t Id, std::size_t K> auto in()
{
    return std::get<K>(Fake<Id>::expected);
}
template <std::uint32_t Id, std::size_t K> auto out()
{
    return std::get<K>(Fake<Id>::answer);
}
wxString wx(const char* s)
{
    return wxString::FromUTF8(s);
}
bool same_guid(const QXGUID& a, const QXGUID& b)
{
    // The parameters are references, so sizeof a is the size of the whole QXGUID and not of a
    // pointer, and every byte takes part in the comparison.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Type-erased form of one table row. Fake<Id> is a different type for each Id; the std::function
// members hide the Id, so that the rows can sit in one vector. The test uses a row in a fixed
// order: reset, call, then inputs_matched, which reports on the call just made.
struct Case {
    const char* name;
    std::function<void(Mode, qx_result)> reset;
    std::function<bool()> inputs_matched;
    std::function<bool()> call; // the call; true when it answered true and its outputs are the answer
    const char* failure;        // the failure line's start; null: only a transport failure can fail it
};
// The two small lambdas need no capture, because Id is fixed at compile time. The check of calls
// >= 1 keeps a row from passing when its forwarder did not reach the body at all; it cannot be ==
// 1, because the GetPoolStats row calls its forwarder twice.
template <std::uint32_t Id> Case row(const char* name, std::function<bool()> call, const char* failure)
{
    return Case{name, [](Mode m, qx_result r) { Fake<Id>::reset(m, r); },
                [] { return Fake<Id>::calls >= 1 && Fake<Id>::inputs_matched; }, std::move(call), failure};
}

// Shape shared by the rows with outputs: the outputs are preset, the forwarder is called, and &&
// compares them after it has answered true. In the failure run the first operand is false, so the
// comparisons are skipped and the whole row answers false.
std::vector<Case> cases()
{
    return {
        row<1>(
            "ReloadAllPools", [] { return VP::svc_ReloadAllPools(); },
            "Unable to reload all pools Result is"),
        row<3>(
            "CreatePool",
            [] {
                void* p = nullptr;
                unsigned r = 1;
                return VP::svc_CreatePool(&p, &r) && p == out<3, 0>() && r == qx_success(0);
            },
            "Unable to create pool Result is"),
        row<6>(
            "GetPoolGUID",
            [] {
                QXGUID g{};
                return VP::svc_GetPoolGUID(in<6, 0>(), &g) && same_guid(g, out<6, 0>());
            },
            "Unable to get the guid of pool 0x"),
        row<7>(
            "GetNumberOfMembersInPool",
            [] {
                unsigned c = 0;
                return VP::svc_GetNumberOfMembersInPool(in<7, 0>(), c) && c == out<7, 0>();
            },
            "Unable to determine the number of members in pool"),
        row<9>(
            "GetPoolStats",
            [] {
                unsigned long long t = 0, u = 0;
                unsigned s = 0;
                // The second call passes null for all three outputs and must still answer true, so
                // a caller may leave them out. It stands last in the && chain: in the failure run
                // the first call already answers false, the second is not made, and a single
                // failure line is logged, as the test demands.
                return VP::svc_GetPoolStats(in<9, 0>(), &t, &u, &s) && t == out<9, 0>() && u == out<9, 1>() &&
                       s == out<9, 2>() && VP::svc_GetPoolStats(in<9, 0>(), nullptr, nullptr, nullptr);
            },
            "Unable to get the stats for pool"),
        row<11>(
            "GetPoolName",
            [] {
                wxString n;
                return VP::svc_GetPoolName(in<11, 0>(), n) && n == wx(out<11, 0>());
            },
            "Unable to get the name of pool"),
        row<12>(
            "SetPoolName",
            [] {
                unsigned r = 1;
                return VP::svc_SetPoolName(in<12, 0>(), wx(in<12, 1>()), &r) && r == qx_success(0);
            },
            "Unable to set new name for pool"),
        row<15>(
            "GetPoolStrategy",
            [] {
                unsigned v = 0;
                return VP::svc_GetPoolStrategy(in<15, 0>(), v) && v == out<15, 0>();
            },
            "Unable to get the strategy for pool"),
        row<21>(
            "UpdatePoolPropertiesInDriver",
            [] {
                // The assignment is part of the call, so it takes place after the reset and before
                // the forwarder, in the success run and in the failure run alike. The forwarder is
                // given true and the body must see 1.
                std::get<1>(Fake<21>::expected) = 1; // the flag travels as 0 or 1
                unsigned r = 1;
                return VP::svc_UpdatePoolPropertiesInDriver(in<21, 0>(), true, r) && r == qx_success(0);
            },
            "Unable to update driver settings for pool"),
        row<23>(
            "IsPoolConsistent",
            [] {
                bool c = false;
                return VP::svc_IsPoolConsistent(in<23, 0>(), c) && c == (out<23, 0>() != 0);
            },
            nullptr),
        row<28>(
            "MountPool",
            [] {
                unsigned r = 1;
                return VP::svc_MountPool(in<28, 0>(), in<28, 1>(), &r) && r == qx_success(0);
            },
            "Unable to mount pool"),
        row<24>(
            "AddVolumeToPool",
            [] {
                void* m = nullptr;
                unsigned r = 1;
                // The caller's order differs from the request's: the text is the second argument
                // but sits at position 2 of the request, while the value at position 1 is passed
                // third. The forwarder has to swap the two.
                return VP::svc_AddVolumeToPool(in<24, 0>(), wx(in<24, 2>()), in<24, 1>(), &m, &r) &&
                       m == out<24, 0>() && r == qx_success(0);
            },
            "Unable to add a volume to pool"),
        row<25>(
            "AddMissingVolumeToPool",
            [] {
                void* m = nullptr;
                const QXGUID g = in<25, 1>();
                return VP::svc_AddMissingVolumeToPool(in<25, 0>(), g, in<25, 2>(), &m) && m == out<25, 0>();
            },
            "Unable to add missing volume to pool"),
        row<26>(
            "AddPoolToPool",
            [] {
                void* m = nullptr;
                return VP::svc_AddPoolToPool(in<26, 0>(), in<26, 1>(), &m) && m == out<26, 0>();
            },
            "Unable to add pool"),
        row<37>(
            "GetVolumeMountPoint",
            [] {
                wxString p;
                return VP::svc_GetVolumeMountPoint(in<37, 0>(), p) && p == wx(out<37, 0>());
            },
            "Unable to get mount point for volume"),
        row<40>(
            "GetVolumeClusterSize",
            [] {
                int v = 0;
                return VP::svc_GetVolumeClusterSize(in<40, 0>(), v) && v == static_cast<int>(out<40, 0>());
            },
            "Unable to get cluster size for member"),
        row<47>(
            "GetVolumeNearLineTarget",
            [] {
                void* t = nullptr;
                return VP::svc_GetVolumeNearLineTarget(in<47, 0>(), t) && t == out<47, 0>();
            },
            "Unable to get the near-line target for volume"),
        row<48>(
            "SetVolumeNearLineTarget",
            [] { return VP::svc_SetVolumeNearLineTarget(in<48, 0>(), in<48, 1>()); },
            "Unable to set a new near-line target to volume"),
        row<52>(
            "SetVolumeColour", [] { return VP::svc_SetVolumeColour(in<52, 0>(), wx(in<52, 1>())); },
            "Unable to set a colour for volume"),
        row<60>(
            "MemberIsIdenticalToVolume",
            [] {
                bool v = false;
                return VP::svc_MemberIsIdenticalToVolume(in<60, 0>(), wx(in<60, 1>()), v) &&
                       v == (out<60, 0>() != 0);
            },
            nullptr),
        row<62>(
            "HideVolume", [] { return VP::svc_HideVolume(wx(in<62, 0>()), in<62, 1>(), in<62, 2>()); },
            "Remove call failed Result is"),
        row<63>(
            "ShowVolume",
            [] { return VP::svc_ShowVolume(wx(in<63, 0>()), in<63, 1>(), in<63, 2>(), wx(in<63, 3>())); },
            "Remote call failed"),
        row<68>(
            "ImportVPD", [] { return VP::svc_ImportVPD(wx(in<68, 0>())); },
            "Unable to import pool definition text"),
        row<71>(
            "GetVPDStorePath",
            [] {
                wxString p;
                return VP::svc_GetVPDStorePath(p) && p == wx(out<71, 0>());
            },
            nullptr),
        row<81>(
            "SetAmbiguityResolutionSetting",
            [] { return VP::svc_SetAmbiguityResolutionSetting(in<81, 0>()); }, nullptr),
        row<86>(
            "PoolBusyListQuery",
            [] {
                unsigned s = 0;
                return VP::svc_PoolBusyListQuery(in<86, 0>(), s) && s == out<86, 0>();
            },
            nullptr),
        row<92>(
            "NotifyForCredentialsChange",
            [] {
                // All five arguments are texts, so a forwarder that mixed up two of them would
                // still compile. The comparison of the inputs in the body is what can show it, as
                // far as the expected texts differ.
                return VP::svc_NotifyForCredentialsChange(wx(in<92, 0>()), wx(in<92, 1>()), wx(in<92, 2>()),
                                                          wx(in<92, 3>()), wx(in<92, 4>()));
            },
            "Unable to store the credentials for share text"),
        row<95>(
            "GetPoolAmbiguityCheckStatusForCurrentMachine",
            [] {
                unsigned s = 0;
                wxString p;
                return VP::svc_GetPoolAmbiguityCheckStatusForCurrentMachine(in<95, 0>(), s, p) &&
                       s == out<95, 0>() && p == wx(out<95, 1>());
            },
            "Unable to get the ambiguity check status of pool"),
        row<96>(
            "SetPoolAmbiguityCheckStatusForCurrentMachine",
            [] {
                return VP::svc_SetPoolAmbiguityCheckStatusForCurrentMachine(in<96, 0>(), in<96, 1>(),
                                                                            wx(in<96, 2>()));
            },
            "Unable to set ambiguity check status for pool"),
        row<101>(
            "LockFileInDriver", [] { return VP::svc_LockFileInDriver(wx(in<101, 0>())); },
            "Unable to lock file 'text 6464"),
    };
}

TEST_F(ClientTest, ForwardersCarryValuesBothWaysAndLogTheirFailure)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        c.reset(Mode::Distinct, qx_success(0));
        EXPECT_TRUE(c.call());
        EXPECT_TRUE(c.inputs_matched());
        if (c.failure == nullptr)
            continue;
        // The log grows over the whole table, so the lines are counted before the failing call and
        // compared as a difference. From 0 lines there must be 1 afterwards; a forwarder that logs
        // nothing leaves 0, one that logs twice gives 2, and both fail the row.
        const int before = lines_with(c.failure);
        c.reset(Mode::Distinct, qx_error(QX_CODE_UNEXPECTED));
        EXPECT_FALSE(c.call());
        EXPECT_EQ(lines_with(c.failure), before + 1);
    }
}

TEST_F(ClientTest, ResultOutputsCarryTheRawFailure)
{
    const qx_result failure = qx_error(QX_CODE_UNEXPECTED);
    Fake<28>::reset(Mode::Distinct, failure);
    // The output starts at 0 and must end equal to the whole failure value, not just to its code:
    // the forwarder answers false and still fills the result.
    unsigned r = 0;
    EXPECT_FALSE(VP::svc_MountPool(in<28, 0>(), in<28, 1>(), &r));
    EXPECT_EQ(r, failure);

    Fake<4>::reset(Mode::Distinct, failure);
    unsigned removed = 0;
    void* pool = reinterpret_cast<void*>(0x10);
    EXPECT_FALSE(VP::svc_RemovePool(&pool, &removed));
    EXPECT_EQ(removed, failure);
}

TEST_F(ClientTest, NullOutputsAndEmptyTargetAreHandledBeforeTheCall)
{
    Fake<6>::reset(Mode::Distinct, qx_success(0));
    EXPECT_FALSE(VP::svc_GetPoolGUID(in<6, 0>(), nullptr));
    // A count of 0 shows that the null pointer is refused on the caller's side, before a request
    // reaches the body.
    EXPECT_EQ(Fake<6>::calls, 0);
    EXPECT_EQ(lines_with("Null pointer passed for pool guid output"), 1);

    // An empty target travels as a null text.
    Fake<63>::reset(Mode::Distinct, qx_success(0));
    // The fourth expected value is replaced after the reset, and the call below passes an empty
    // wxString in its place. The expected values are static, and so shared with the ShowVolume row
    // of the table.
    std::get<3>(Fake<63>::expected) = nullptr;
    EXPECT_TRUE(VP::svc_ShowVolume(wx(in<63, 0>()), in<63, 1>(), in<63, 2>(), wxString()));
    EXPECT_TRUE(Fake<63>::inputs_matched);
}

TEST_F(ClientTest, PingUsesTheFastContext)
{
    // Just the fast context is cleared here. A ping that went through the ordinary context would
    // still reach the service and answer true, which would fail the next check. Once the server's
    // context is put in place, the same call has to succeed.
    VP::g_hServiceFastRpcContext = nullptr;
    EXPECT_FALSE(VP::svc_fast_Ping());
    EXPECT_EQ(lines_with("Unable to ping service Result is"), 1);
    VP::g_hServiceFastRpcContext = server_.context();
    EXPECT_TRUE(VP::svc_fast_Ping());
}

} // namespace
} // namespace talvek::vplib::client::test
