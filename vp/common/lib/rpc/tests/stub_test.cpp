// Stubs and proxies at the edges: the exact-size test at both ends, replies
// of failing bodies, the hand-built lists, the proxies of their own shape,
// and the pointers a proxy refuses.
#include <atomic>
#include <map>

#include "op_harness.h"

namespace rpc_harness {
namespace {

// Calls the stubs directly, without a server, so the size check is seen apart from the transport.
// Each operation gets its exact request less one byte, with one byte more, and then as it is.
TEST_F(ServiceRpcTest, EveryStubRefusesARequestOneByteShortOrLong)
{
    vp_service_bodies bodies = fake_bodies();
    for_each_op([&](auto id) {
        constexpr std::uint32_t Id = decltype(id)::value;
        SCOPED_TRACE(Op<Id>::name);
        // Also sets calls to 0, which the count below relies on.
        Fake<Id>::reset(Mode::Distinct, qx_success());
        Bytes request = request_bytes<Id>();
        // The hand-built operations answer a wrong size with QX_CODE_SERVER_MARSHALING.
        const std::uint32_t code =
            (Op<Id>::traits.flags & own) != 0 ? QX_CODE_SERVER_MARSHALING : QX_CODE_MARSHALING;
        // An operation without request values has nothing to cut, so only the longer request is
        // tried.
        if (!request.empty()) {
            Bytes shorter(request.begin(), request.end() - 1);
            EXPECT_TRUE(is_code(run_stub<Id>(&bodies, shorter), code)) << "one byte short";
        }
        Bytes longer = request;
        longer.push_back(0);
        EXPECT_TRUE(is_code(run_stub<Id>(&bodies, longer), code)) << "one byte long";
        EXPECT_EQ(Fake<Id>::calls, 0) << "no body runs for a refused request";
        // The unaltered request passes, so it was the size alone that made the others fail. This
        // has to follow the check on calls, because it may run the body.
        EXPECT_EQ(run_stub<Id>(&bodies, request), qx_success());
    });
}

// A body may fail without touching its outputs. The reply must then hold zeros in their place, not
// whatever happened to be in memory, and must still have the size the client expects.
TEST_F(ServiceRpcTest, AFailingBodysReplyCarriesEveryValueAndNoUninitialisedBytes)
{
    vp_service_bodies bodies = fake_bodies();
    for_each_op([&](auto id) {
        constexpr std::uint32_t Id = decltype(id)::value;
        constexpr std::uint32_t f = Op<Id>::traits.flags;
        // Leaves out operations that have no fake in the table and those whose reply isn't a
        // result followed by values.
        if constexpr ((f & (own | no_body | value | no_result)) == 0) {
            SCOPED_TRACE(Op<Id>::name);
            Fake<Id>::reset(Mode::Distinct, qx_error(QX_CODE_BUSY));
            // Has to come after reset(), which sets it back to false.
            Fake<Id>::silent = true;
            Bytes reply;
            ASSERT_EQ(run_stub<Id>(&bodies, request_bytes<Id>(), &reply), qx_success());
            // Fatal, because the lines below read four bytes and subtract 4 from the size.
            ASSERT_GE(reply.size(), 4u);
            EXPECT_EQ(qx_get_le32(reply.data()), qx_error(QX_CODE_BUSY));
            // Zero values: numbers 0, handles and GUIDs zero, strings and tables null.
            const std::size_t values = [&]<class... P>(Values<P...>) {
                // Adds up the width of each value as packed, with 8 for null strings and tables.
                // The sum starts at 0, so an empty list works. A GUID and a 32-bit number give 16
                // + 4 = 20, and with the result a reply of 24 bytes.
                return (std::size_t{0} + ... +
                        (std::is_same_v<P, G>                           ? 16u
                         : std::is_same_v<P, b>                         ? 1u
                         : std::is_same_v<P, i> || std::is_same_v<P, u> ? 4u
                                                                        : 8u));
            }(typename Op<Id>::Rep{});
            // A gated operation sends its values only on success, so a failure is the four bytes
            // of the result alone.
            const std::size_t expected = (f & gated) != 0 ? 4 : 4 + values;
            EXPECT_EQ(reply.size(), expected);
            EXPECT_EQ(Bytes(reply.begin() + 4, reply.end()), Bytes(reply.size() - 4, 0));
        }
    });
}

// Needs no server: with a null context the proxies have to return before they send anything.
TEST_F(ServiceRpcTest, NullContextIsRefusedWithoutACall)
{
    for_each_op([&](auto id) {
        constexpr std::uint32_t Id = decltype(id)::value;
        if constexpr ((Op<Id>::traits.flags & own) == 0) {
            SCOPED_TRACE(Op<Id>::name);
            [&]<class... R, class... P>(Values<R...>, Values<P...>) {
                // Real output slots are passed, so a missing output can't be the cause of the
                // refusal.
                std::tuple<Slot<P>...> outputs{};
                QXGUID guid{};
                // GUIDs and strings get usable pointers for the same reason; the other arguments
                // are zero or null.
                [[maybe_unused]] auto arg = [&]<class C>(std::type_identity<C>) -> In<C> {
                    if constexpr (std::is_same_v<C, G>)
                        return &guid;
                    else if constexpr (std::is_same_v<C, s>)
                        return "x";
                    else
                        return In<C>{};
                };
                qx_result r = std::apply(
                    [&](auto&... out) {
                        return Proxy<Id>::call(nullptr, arg(std::type_identity<R>{})..., &out...);
                    },
                    outputs);
                EXPECT_TRUE(is_code(r, QX_CODE_INVALID_ARGUMENT));
            }(typename Op<Id>::Req{}, typename Op<Id>::Rep{});
        }
    });
    // The operations flagged own are skipped by the loop above, so proxies are called by name
    // here.
    VP_POOL_HANDLE pool = nullptr;
    VP_MEMBER_HANDLE member = nullptr;
    // Holds one handle at the start, or the check for an empty list at the end would prove
    // nothing.
    VP_MEMBER_HANDLE_LIST members{reinterpret_cast<VP_MEMBER_HANDLE>(8)};
    VP_SERVICE_DEPENDENCY list;
    vp_InitServiceDependenciesList(&list);
    EXPECT_TRUE(is_code(vp_rpc_RemovePool(nullptr, &pool), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(is_code(vp_rpc_GetPool(nullptr, &pool), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(is_code(vp_rpc_AddVolumeToPool(nullptr, pool, "/v", 1, &member), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(is_code(vp_rpc_GetServiceDependencies(nullptr, &list), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(is_code(vp_rpc_CheckPoolMembersOwners(nullptr, pool, &members), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(members.empty()) << "the list is emptied first";
}

TEST_F(ServiceRpcTest, ProxiesRefuseNullPointersTheyNeedAndAcceptOptionalOnes)
{
    vp_service_bodies bodies = fake_bodies();
    Loopback loop(&bodies);
    ASSERT_EQ(loop.result(), qx_success());
    auto* ctx = loop.context();
    auto* pool = reinterpret_cast<VP_POOL_HANDLE>(std::uintptr_t{0x10});
    auto* member = reinterpret_cast<VP_MEMBER_HANDLE>(std::uintptr_t{0x20});
    QXGUID guid{};
    qx_char* text = nullptr;
    std::uint32_t number = 0;
    std::int32_t flag = 0;
    VP_POOL_HANDLE h1 = nullptr, h2 = nullptr;
    // The call counts are static and may be left over from earlier tests; they must start at 0 for
    // the sum checked below.
    Fake<6>::reset(Mode::Distinct, qx_success());
    Fake<11>::reset(Mode::Distinct, qx_success());
    Fake<29>::reset(Mode::Distinct, qx_success());
    Fake<60>::reset(Mode::Distinct, qx_success());
    // The proxies run while this array is being initialised, in the order listed. The loop
    // afterwards only looks at the stored results.
    struct Case {
        const char* name;
        qx_result result;
    } refused[] = {
        {"GetPoolGUID null pool", vp_rpc_GetPoolGUID(ctx, nullptr, &guid)},
        {"GetPoolName null output", vp_rpc_GetPoolName(ctx, pool, nullptr)},
        {"AddMissingVolumeToPool null GUID", vp_rpc_AddMissingVolumeToPool(ctx, pool, nullptr, 1, &member)},
        {"MountPoolInternal null device", vp_rpc_MountPoolInternal(ctx, pool, nullptr, "/mnt", 0)},
        {"MemberIsIdenticalToVolume null path",
         vp_rpc_MemberIsIdenticalToVolume(ctx, member, nullptr, &flag)},
        {"MemberIsIdenticalToPool null output", vp_rpc_MemberIsIdenticalToPool(ctx, member, pool, nullptr)},
        {"VolumeIsAlreadyPooled null flag",
         vp_rpc_VolumeIsAlreadyPooled(ctx, "/v", nullptr, nullptr, nullptr, nullptr, nullptr)},
        {"TestVPDForConflicts null handle output",
         vp_rpc_TestVPDForConflicts(ctx, "/p", &h1, nullptr, &text)},
        {"ApplyCredentialsChange null password",
         vp_rpc_ApplyCredentialsChange(ctx, "s", "u", nullptr, "u", "p")},
        {"ReadVPD null path", vp_rpc_ReadVPD(ctx, nullptr)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(is_code(c.result, QX_CODE_INVALID_ARGUMENT));
    }
    // The refusals happened in the client: none of these four bodies was reached.
    EXPECT_EQ(Fake<6>::calls + Fake<11>::calls + Fake<29>::calls + Fake<60>::calls, 0);

    // Optional outputs: the call is made and only the result comes back.
    Fake<9>::reset(Mode::Distinct, qx_success());
    // Three null outputs are accepted here, and the count of 1 below shows that the request did go
    // out.
    EXPECT_EQ(vp_rpc_GetPoolStats(ctx, pool, nullptr, nullptr, nullptr), qx_success());
    EXPECT_EQ(Fake<9>::calls, 1);
    Fake<69>::reset(Mode::Distinct, qx_success());
    // Passes the fake's own expected string, which is a valid pointer. Only the last output is
    // null, so both handles must still be stored.
    EXPECT_EQ(vp_rpc_TestVPDForConflicts(ctx, std::get<0>(Fake<69>::expected), &h1, &h2, nullptr),
              qx_success());
    EXPECT_EQ(h1, std::get<0>(Fake<69>::answer));
    Fake<64>::reset(Mode::Distinct, qx_success());
    EXPECT_EQ(vp_rpc_VolumeIsAlreadyPooled(ctx, std::get<0>(Fake<64>::expected), &flag, nullptr, nullptr,
                                           nullptr, &number),
              qx_success());
    EXPECT_EQ(flag, std::get<0>(Fake<64>::answer));
    // The three outputs between the flag and the number are null. The proxy must still step over
    // their values in the reply, or number would get the wrong one.
    EXPECT_EQ(number, std::get<4>(Fake<64>::answer));
}

TEST_F(ServiceRpcTest, MemberStatsKeepTheStatusWhenFreeSpaceCannotBeRead)
{
    vp_service_bodies bodies = fake_bodies();
    Loopback loop(&bodies);
    ASSERT_EQ(loop.result(), qx_success());
    // The fake fills in each output despite its failure, so the reply carries real numbers and it
    // is the proxy that chooses which of them to store.
    Fake<39>::reset(Mode::Distinct, qx_error(QX_CODE_FREE_SPACE_UNKNOWN));
    // Start values that are easy to recognise: an output that still has its own afterwards wasn't
    // written.
    std::uint64_t total = 1, used = 2;
    std::uint32_t status = 3;
    qx_result r =
        vp_rpc_GetMemberStats(loop.context(), std::get<0>(Fake<39>::expected), &total, &used, &status);
    // The bare number pins the code's value, so renumbering the constant would make this fail.
    EXPECT_TRUE(is_code(r, 178));
    // With this one failure the status is stored, while total and used keep their 1 and 2.
    EXPECT_EQ(status, std::get<2>(Fake<39>::answer));
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(used, 2u);
    // Another failure leaves the status alone too.
    Fake<39>::reset(Mode::Distinct, qx_error(QX_CODE_BUSY));
    // The call before stored a status, so the start value has to be put back for the last check to
    // mean anything.
    status = 3;
    EXPECT_TRUE(
        is_code(vp_rpc_GetMemberStats(loop.context(), nullptr, nullptr, nullptr, &status), QX_CODE_BUSY));
    EXPECT_EQ(status, 3u);
}

} // namespace
} // namespace rpc_harness
