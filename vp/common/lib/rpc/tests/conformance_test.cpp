// The operations table against an independent transcription of the
// operations list, and a round trip of every operation: proxy, loopback
// server, stub, fake body, and back.
#include <set>

#include "op_harness.h"

namespace rpc_harness {
namespace {

// One row of the expected list. Each letter is one value, in call order: "hus" with reply "h"
// takes a handle, an unsigned and a string, and gives back a handle.
struct Listed {
    std::uint32_t id;
    const char* name;
    const char* request; // value codes, h for either handle
    const char* reply;   // after the result; "" also for hand-built lists
};

// Transcribed from the service's operations list, not from the declarations.
const Listed kListed[] = {
    {1, "ReloadAllPools", "", ""},
    {2, "Scan", "", ""},
    {3, "CreatePool", "", "h"},
    {4, "RemovePool", "h", "h"},
    {5, "GetPool", "h", "h"},
    {6, "GetPoolGUID", "h", "G"},
    {7, "GetNumberOfMembersInPool", "h", "u"},
    {8, "GetNumberOfOnlineMembersInPool", "h", "u"},
    {9, "GetPoolStats", "h", "qqu"},
    {10, "GetSuggestedMountPathForPool", "h", "s"},
    {11, "GetPoolName", "h", "s"},
    {12, "SetPoolName", "hs", ""},
    {13, "GetPoolMountPoint", "h", "s"},
    {14, "SetPoolMountPoint", "hs", ""},
    {15, "GetPoolStrategy", "h", "u"},
    {16, "SetPoolStrategy", "hu", ""},
    {17, "GetPoolSecondaryStrategy", "h", "u"},
    {18, "SetPoolSecondaryStrategy", "hu", ""},
    {19, "GetPoolAmbiguityResolution", "h", "u"},
    {20, "SetPoolAmbiguityResolution", "hu", ""},
    {21, "UpdatePoolPropertiesInDriver", "hi", ""},
    {22, "UpdatePropertiesOfAllMountedPoolsInDriver", "i", ""},
    {23, "IsPoolConsistent", "h", "i"},
    {24, "AddVolumeToPool", "hus", "h"},
    {25, "AddMissingVolumeToPool", "hGu", "h"},
    {26, "AddPoolToPool", "hh", "h"},
    {27, "RemoveMemberFromPool", "hi", "h"},
    {28, "MountPool", "hu", ""},
    {29, "MountPoolInternal", "hssu", ""},
    {30, "UmountPool", "hu", ""},
    {31, "GetMemberFromPool", "hh", "h"},
    {32, "GetMemberGUID", "h", "G"},
    {33, "GetMemberParentPool", "h", "h"},
    {34, "MemberIsOwnedByParentPool", "h", ""},
    {35, "GetMemberOwnerDetails", "h", "Gsu"},
    {36, "GetMemberName", "h", "s"},
    {37, "GetMemberMountPoint", "h", "s"},
    {38, "GetMemberType", "h", "u"},
    {39, "GetMemberStats", "h", "qqu"},
    {40, "GetMemberClusterSize", "h", "u"},
    {41, "GetMemberPriority", "h", "u"},
    {42, "SetMemberPriority", "hu", ""},
    {43, "GetMemberSoftLimit", "h", "u"},
    {44, "SetMemberSoftLimit", "hu", ""},
    {45, "GetMemberOptimizationLimit", "h", "u"},
    {46, "SetMemberOptimizationLimit", "hu", ""},
    {47, "GetMemberNearLineTarget", "h", "h"},
    {48, "SetMemberNearLineTarget", "hh", ""},
    {49, "GetMemberAffinity", "h", "s"},
    {50, "SetMemberAffinity", "hs", ""},
    {51, "GetMemberColour", "h", "s"},
    {52, "SetMemberColour", "hs", ""},
    {53, "GetMemberSuggestedPath", "h", "s"},
    {54, "SetMemberSuggestedPath", "hs", ""},
    {55, "GetMemberSuggestedName", "h", "s"},
    {56, "SetMemberSuggestedName", "hs", ""},
    {57, "GetMemberDeviceName", "h", "s"},
    {58, "SetMemberDeviceName", "hs", ""},
    {59, "GetPoolableVolumes", "", "T"},
    {60, "MemberIsIdenticalToVolume", "hs", "i"},
    {61, "MemberIsIdenticalToPool", "hh", "i"},
    {62, "HideVolume", "shu", ""},
    {63, "ShowVolume", "shus", ""},
    {64, "VolumeIsAlreadyPooled", "s", "iGGsu"},
    {65, "PoolIsAlreadyPooled", "h", "iGsu"},
    {66, "UpdatePoolInfoForMember", "h", ""},
    {67, "ReadVPD", "s", ""},
    {68, "ImportVPD", "s", ""},
    {69, "TestVPDForConflicts", "s", "hhs"},
    {71, "GetVPDStorePath", "", "s"},
    {72, "GetPoolMountPointForCurrentMachine", "h", "s"},
    {73, "SetPoolMountPointForCurrentMachine", "hs", ""},
    {74, "GetPoolAutomountPreferenceForCurrentMachine", "h", "i"},
    {75, "SetPoolAutomountPreferenceForCurrentMachine", "hi", ""},
    {77, "RemoveTalvekFiles", "", ""},
    {78, "SetDisplayOptimizationAnalysisSetting", "b", ""},
    {79, "SetHidePoolMembersOnMountSetting", "b", ""},
    {80, "SetPreserveMountStateSetting", "b", ""},
    {81, "SetAmbiguityResolutionSetting", "u", ""},
    {82, "SetDeleteAllAmbiguousFilesSetting", "b", ""},
    {83, "SetRenameAllAmbiguousFilesSetting", "b", ""},
    {84, "PoolBusyListAdd", "hu", ""},
    {85, "PoolBusyListHeartbeat", "h", ""},
    {86, "PoolBusyListQuery", "h", "u"},
    {87, "PoolBusyListRemove", "h", ""},
    {88, "PoolBusyListClear", "", ""},
    {89, "GetServiceDependencies", "", ""},
    {90, "UpdateDependenciesForService", "si", ""},
    {92, "ApplyCredentialsChange", "sssss", ""},
    {93, "CopyFile", "ssb", ""},
    {94, "CheckPoolMembersOwners", "h", ""},
    {95, "GetPoolAmbiguityCheckStatusForCurrentMachine", "h", "us"},
    {96, "SetPoolAmbiguityCheckStatusForCurrentMachine", "hus", ""},
    {97, "GetMemberBeingReleased", "h", "i"},
    {98, "SetMemberBeingReleased", "hi", ""},
    {101, "LockFileInDriver", "s", ""},
    {102, "UnlockFileInDriver", "s", ""},
    {103, "RevalidateFileInDriver", "sG", ""},
    {104, "GenerateFSEventForFile", "si", ""},
    {105, "GetPoolByBSDName", "s", "h"},
    {106, "Ping", "", ""},
};

// Pool and member handles share a letter, so this comparison cannot tell one from the other.
// Whatever has no branch of its own comes out as 'T'; a new value code needs a branch here.
template <class C> constexpr char code_of()
{
    if constexpr (std::is_same_v<C, P> || std::is_same_v<C, M>)
        return 'h';
    else if constexpr (std::is_same_v<C, b>)
        return 'b';
    else if constexpr (std::is_same_v<C, i>)
        return 'i';
    else if constexpr (std::is_same_v<C, u>)
        return 'u';
    else if constexpr (std::is_same_v<C, q>)
        return 'q';
    else if constexpr (std::is_same_v<C, G>)
        return 'G';
    else if constexpr (std::is_same_v<C, s>)
        return 's';
    else
        return 'T';
}
// Takes a Values object only to deduce its types, then lists one letter per type in order. An
// empty list gives an empty string.
template <class... V> std::string codes(Values<V...>)
{
    return std::string{code_of<V>()...};
}

// Walks the declarations and the transcription in step, by position and not by id, so both must be
// in the same ascending order.
TEST(ServiceOperations, DeclarationsMatchTheOperationsList)
{
    struct Declared {
        std::uint32_t id;
        std::string name, request, reply;
    };
    std::vector<Declared> declared;
    // id is a constant whose type carries the operation number: decltype picks the Op at compile
    // time, while the object itself converts to the number stored in the row.
    for_each_op([&](auto id) {
        using O = Op<decltype(id)::value>;
        declared.push_back({id, O::name, codes(typename O::Req{}), codes(typename O::Rep{})});
    });
    // Fatal on purpose: the loop below uses one index for both lists.
    ASSERT_EQ(declared.size(), std::size(kListed));
    // Numbers run to 106, and 70, 76, 91, 99 and 100 are not used, which leaves 101.
    ASSERT_EQ(declared.size(), 101u);
    for (std::size_t k = 0; k < declared.size(); ++k) {
        SCOPED_TRACE(kListed[k].name);
        EXPECT_EQ(declared[k].id, kListed[k].id);
        EXPECT_EQ(declared[k].name, kListed[k].name);
        EXPECT_EQ(declared[k].request, kListed[k].request);
        EXPECT_EQ(declared[k].reply, kListed[k].reply);
    }
    // The stub table: the same ids ascending, each with its stub, then the end row.
    for (std::size_t k = 0; k < std::size(kListed); ++k) {
        EXPECT_EQ(volpool_g_service_stubs[k].function_id, kListed[k].id);
        EXPECT_NE(volpool_g_service_stubs[k].stub, nullptr);
    }
    // The end row sits just past the last operation, at index 101, and is not included in the
    // count below.
    EXPECT_EQ(volpool_g_service_stubs[std::size(kListed)].stub, nullptr);
    EXPECT_EQ(volpool_g_service_stub_count, 101u);
}

// ---- Round trips ----
template <class C> Slot<C> sentinel()
{
    // Static, so that the pointers handed out stay valid and every call returns the same address.
    // The table's 1312 bytes are what a table of count 0 occupies.
    static char text[] = "sentinel";
    static std::uint8_t table[1312];
    if constexpr (std::is_same_v<C, s>)
        return text;
    else if constexpr (std::is_same_v<C, T>)
        return reinterpret_cast<QX_VP_VOLUMES_INFO_TABLE*>(table);
    else if constexpr (std::is_same_v<C, G>) {
        QXGUID g;
        // Fills the bytes directly, so the pattern does not depend on the fields of QXGUID or on
        // byte order.
        std::memset(&g, 0x5A, sizeof g);
        return g;
    } else if constexpr (std::is_same_v<C, P> || std::is_same_v<C, M>)
        return reinterpret_cast<Slot<C>>(std::uintptr_t{0x5A5A});
    else if constexpr (std::is_same_v<C, b>)
        return true;
    else
        return static_cast<Slot<C>>(0x5A5A5A5A);
}

// Compares by value, through the same function that checks answers. True means the output still
// looks as it did before the call.
template <class C> bool is_sentinel(const Slot<C>& v)
{
    return same<C>(v, sentinel<C>());
}

// A proxy's output against the value the body answered; frees copies.
template <class C> bool received(Slot<C>& got, const Wire<C>& answered, bool yes_no)
{
    bool ok = false;
    // With yes_no set the proxy is expected to reduce the answer to 0 or 1: a body's 7 must arrive
    // as 1. Without it the 7 must arrive unchanged.
    if constexpr (std::is_same_v<C, i>)
        ok = yes_no ? got == (answered != 0 ? 1 : 0) : got == answered;
    else
        ok = same<C>(got, answered);
    if constexpr (std::is_same_v<C, s> || std::is_same_v<C, T>) {
        if (got != nullptr && got == answered)
            ok = false; // a copy is owed to the caller, never the reply's own bytes
        // An output the proxy did not store still points at the static sentinel, which did not
        // come from qx_memory and must not be freed.
        if (!is_sentinel<C>(got))
            qx_memory_deallocate(got);
    }
    return ok;
}

// Codes that travel as plain values, such as numbers and GUIDs, cannot be null and answer false at
// compile time.
template <class C> bool is_null(const Wire<C>& v)
{
    if constexpr (std::is_pointer_v<Wire<C>>)
        return v == nullptr;
    else
        return false;
}

// A GUID goes to the proxy by address and the rest by value. The parameter is a reference so that
// this address is that of the caller's object and not of a local copy.
template <class C> In<C> as_request(Wire<C>& v)
{
    if constexpr (std::is_same_v<C, G>)
        return &v;
    else
        return v;
}

enum class Body { Succeeds, Fails };

// Runs one operation through proxy, server and fake body, and checks the result, the inputs and
// each output. The unnamed pointer is there only to deduce the request types R and reply types P;
// callers pass null and it is not read. Within this function P is the reply pack, hiding the value
// code of that name.
template <std::uint32_t Id, class... R, class... P>
void round_trip(Fake<Id, Values<R...>, Values<P...>>*, qx_rpc_parameters* context, Mode mode, Body body)
{
    using F = Fake<Id>;
    constexpr std::uint32_t f = Op<Id>::traits.flags;
    // Success carries the operation's number and not the plain success value, so the comparison at
    // the end also checks that the body's own code came back.
    const qx_result answer = body == Body::Fails ? qx_error(QX_CODE_BUSY) : qx_success(Id);
    F::reset(mode, answer);
    // Every output starts as a sentinel, which is how the checks below tell a stored reply from an
    // untouched one.
    std::tuple<Slot<P>...> outputs{sentinel<P>()...};
    // Two index lists unpack two tuples into one call: first the expected request values, then the
    // address of each output. For "hus" with reply "h" that is three inputs and one output.
    qx_result r = [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>,
                                                          std::index_sequence<J...>)
    {
        return Proxy<Id>::call(context, as_request<R>(std::get<I>(F::expected))..., &std::get<J>(outputs)...);
    }
    (std::index_sequence_for<R...>{}, std::index_sequence_for<P...>{});

    // These operations are checked only for plain success; the call counter and recorded inputs
    // below do not apply to them.
    if constexpr ((f & no_body) != 0) {
        EXPECT_EQ(r, qx_success());
        return;
    }
    // A null string where the operation needs one is refused before sending.
    const bool refused = [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        return (false || ... ||
                (std::is_same_v<R, s> && is_null<R>(std::get<I>(F::expected)) &&
                 ((Op<Id>::traits.required_in >> I) & 1u) != 0));
    }
    (std::index_sequence_for<R...>{});
    if (refused) {
        EXPECT_TRUE(is_code(r, QX_CODE_INVALID_ARGUMENT));
        // An untouched counter shows that the refusal came before the body was reached.
        EXPECT_EQ(F::calls, 0);
        [&]<std::size_t... J>(std::index_sequence<J...>)
        {
            // With no reply values this fold is true, so such operations pass here.
            EXPECT_TRUE((is_sentinel<P>(std::get<J>(outputs)) && ...)) << "outputs untouched";
        }
        (std::index_sequence_for<P...>{});
        return;
    }
    EXPECT_EQ(F::calls, 1);
    EXPECT_TRUE(F::inputs_matched) << "the body got the values the proxy was given";
    EXPECT_TRUE(F::context_null) << "the stub passes a null call context";
    // Without a result in the reply, a body's failure cannot reach the caller, so the outputs are
    // expected to be stored even then. Otherwise they are stored only on success.
    const bool stored = (f & no_result) != 0 || body == Body::Succeeds;
    if ((f & no_result) != 0)
        EXPECT_TRUE(qx_succeeded(r));
    else
        EXPECT_EQ(r, answer);
    [&]<std::size_t... J>(std::index_sequence<J...>)
    {
        unsigned k = 0;
        [[maybe_unused]] auto check = [&](bool ok) { EXPECT_TRUE(ok) << "reply value " << k++; };
        // The comma fold runs left to right, so k in the failure message is the position of the
        // reply value. The value flag becomes yes_no.
        if (stored)
            (check(received<P>(std::get<J>(outputs), std::get<J>(F::answer), (f & value) != 0)), ...);
        else
            (check(is_sentinel<P>(std::get<J>(outputs))), ...);
    }
    (std::index_sequence_for<P...>{});
}

// Gives each operation four trips over one shared connection: three request modes with a
// succeeding body, then one with a failing body. round_trip resets the fake each time, so no count
// carries over.
TEST_F(ServiceRpcTest, EveryOperationRoundTrips)
{
    vp_service_bodies bodies = fake_bodies();
    Loopback loop(&bodies);
    ASSERT_EQ(loop.result(), qx_success());
    for_each_op([&](auto id) {
        constexpr std::uint32_t Id = decltype(id)::value;
        // Operations flagged own are left out at compile time, so round_trip is not even
        // instantiated for them.
        if constexpr ((Op<Id>::traits.flags & own) == 0) {
            SCOPED_TRACE(Op<Id>::name);
            for (Mode mode : {Mode::Distinct, Mode::NullStrings, Mode::EmptyStrings}) {
                SCOPED_TRACE(static_cast<int>(mode));
                round_trip(static_cast<Fake<Id>*>(nullptr), loop.context(), mode, Body::Succeeds);
            }
            // Failure handling is checked with distinct values only.
            round_trip(static_cast<Fake<Id>*>(nullptr), loop.context(), Mode::Distinct, Body::Fails);
        }
    });
}

} // namespace
} // namespace rpc_harness
