// Replies as the client sees them: every proxy refuses a reply one byte
// short or long, the hand-built lists are checked before they are read, and
// the proxies of their own shape move their handles as they should.
#include <atomic>
#include <mutex>

#include "op_harness.h"

namespace rpc_harness {
namespace {

// A stub that answers as the real one, then cuts or pads its reply.
std::atomic<int> g_delta{0};
// One function per id, with the signature of a stub. A table of plain function pointers can't
// carry captures, so the change to make is read from the global g_delta.
template <std::uint32_t Id>
qx_result mangled(void* context, const qx_rpc_parameters* caller, void* in1, std::uint32_t n1, void* in2,
                  std::uint32_t n2, void** out1, std::uint32_t* o1, void** out2, std::uint32_t* o2,
                  qx_memtype* t2)
{
    qx_result r = Stub<Id>::run(context, caller, in1, n1, in2, n2, out1, o1, out2, o2, t2);
    // A failed stub has no reply to alter, so its result goes through untouched.
    if (qx_failed(r))
        return r;
    // Shortening only lowers the size and leaves the block as it is. The test for a size above 0
    // keeps the unsigned count from wrapping, so an empty reply goes out unchanged.
    if (g_delta < 0 && *o1 > 0) {
        *o1 -= 1;
    } else if (g_delta > 0) {
        // The old block has no room for one more byte, so the reply moves to a new one. It is
        // copied before the old block is freed, and the added byte is set to 0 to have a known
        // value.
        void* bigger = nullptr;
        if (qx_failed(qx_rpc_memory_allocate(&bigger, *o1 + 1u)))
            return qx_error(QX_CODE_OUT_OF_MEMORY);
        if (*o1 != 0)
            std::memcpy(bigger, *out1, *o1);
        static_cast<char*>(bigger)[*o1] = 0;
        qx_rpc_memory_deallocate(*out1);
        *out1 = bigger;
        *o1 += 1;
    }
    return r;
}

// Builds one row per operation and closes with a row of id 0 and a null function, as the
// hand-written stub table further down does.
std::vector<qx_rpc_stub_descriptor> mangled_table()
{
    std::vector<qx_rpc_stub_descriptor> rows;
    for_each_op([&](auto id) { rows.push_back({id, &mangled<decltype(id)::value>}); });
    rows.push_back({0, nullptr});
    return rows;
}

// Sends each operation through a real server twice, with its reply one byte short and one byte
// long. Besides the error code, it checks that the proxy left the caller's outputs as they were,
// since a partly read reply must not leak out.
TEST_F(ServiceRpcTest, EveryProxyRefusesAReplyOneByteShortOrLong)
{
    vp_service_bodies bodies = fake_bodies();
    // Hand-built lists answer with two members and one dependency.
    bodies.CheckPoolMembersOwners = [](void*, VP_POOL_HANDLE, VP_MEMBER_HANDLE_LIST* list) {
        // With two handles the whole reply is 4 + 4 + 2 * 8 = 24 bytes, for result, count and
        // handles; the client gets 23 or 25.
        list->assign({reinterpret_cast<VP_MEMBER_HANDLE>(16), reinterpret_cast<VP_MEMBER_HANDLE>(32)});
        return qx_success();
    };
    bodies.GetServiceDependencies = [](VP_SERVICE_DEPENDENCY* list) {
        void* node = nullptr;
        // An entry without a name takes 12 bytes, so this reply is 4 + 4 + 12 = 20 bytes before it
        // is altered.
        qx_memory_allocate(&node, sizeof(VP_SERVICE_DEPENDENCY));
        auto* n = static_cast<VP_SERVICE_DEPENDENCY*>(node);
        n->name = nullptr;
        n->dependent = 1;
        vp_AppendServiceDependency(list, n);
        return qx_success();
    };
    // Loopback is given bare pointers to bodies and to these rows. Both are declared before it, so
    // they are destroyed only after the server has been shut down.
    std::vector<qx_rpc_stub_descriptor> table = mangled_table();
    Loopback loop(&bodies, table.data());
    ASSERT_EQ(loop.result(), qx_success());
    for (int delta : {-1, +1}) {
        // Set before the calls of this round, since the stub reads it while it answers.
        g_delta = delta;
        for_each_op([&](auto id) {
            constexpr std::uint32_t Id = decltype(id)::value;
            SCOPED_TRACE(testing::Message() << Op<Id>::name << " " << delta);
            qx_result r = 0;
            // The two list operations, 89 and 94, have proxies of their own shape, so they are
            // called by name. They report QX_CODE_CLIENT_MARSHALING where the table's proxies
            // report QX_CODE_MARSHALING.
            if constexpr (Id == 89) {
                VP_SERVICE_DEPENDENCY list;
                // An empty list is a ring whose head points to itself, which is why next == &list
                // below means that no entry was added.
                vp_InitServiceDependenciesList(&list);
                r = vp_rpc_GetServiceDependencies(loop.context(), &list);
                EXPECT_EQ(list.next, &list) << "nothing added";
                vp_FreeServiceDependenciesList(&list);
                EXPECT_TRUE(is_code(r, QX_CODE_CLIENT_MARSHALING));
            } else if constexpr (Id == 94) {
                VP_MEMBER_HANDLE_LIST list;
                r = vp_rpc_CheckPoolMembersOwners(loop.context(), nullptr, &list);
                EXPECT_TRUE(list.empty());
                EXPECT_TRUE(is_code(r, QX_CODE_CLIENT_MARSHALING));
            } else if (Id == 106 && delta < 0) {
                // An empty reply has no byte to lose.
            } else {
                Fake<Id>::reset(Mode::Distinct, qx_success());
                // Called with empty Values objects only to deduce the request and reply types as
                // packs; their values come from the Fake.
                [&]<class... R, class... P>(Values<R...>, Values<P...>) {
                    // Value-initialised, so each slot starts as zero or null. The check after the
                    // call compares with that same start value.
                    std::tuple<Slot<P>...> outputs{};
                    r = [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>,
                                                                std::index_sequence<J...>)
                    {
                        // Turns a stored request value into a proxy argument: a GUID goes by
                        // address, the others by value. The address points into the static tuple,
                        // so it stays valid during the call.
                        [[maybe_unused]] auto arg = []<class C>(std::type_identity<C>, Wire<C>& v) -> In<C> {
                            if constexpr (std::is_same_v<C, G>)
                                return &v;
                            else
                                return v;
                        };
                        return Proxy<Id>::call(
                            loop.context(), arg(std::type_identity<R>{}, std::get<I>(Fake<Id>::expected))...,
                            &std::get<J>(outputs)...);
                    }
                    (std::index_sequence_for<R...>{}, std::index_sequence_for<P...>{});
                    EXPECT_TRUE(is_code(r, QX_CODE_MARSHALING));
                    // The fold starts from true, so an operation without outputs passes. A string
                    // that had been stored would differ from the null slot.
                    EXPECT_TRUE([&]<std::size_t... J>(std::index_sequence<J...>) {
                        return (true && ... && same<P>(std::get<J>(outputs), Slot<P>{}));
                    }(std::index_sequence_for<P...>{}))
                        << "nothing stored";
                }(typename Op<Id>::Req{}, typename Op<Id>::Rep{});
            }
        });
    }
}

// A server whose stub for an id answers the bytes a test sets.
std::mutex g_crafted_mutex;
// Written by the test and read by the stub, both under g_crafted_mutex, because the stub answers
// on behalf of the server and may run on another thread.
Bytes g_crafted;
// Ignores its request and answers a copy of g_crafted. Each call gets a new block, so the same
// bytes can be sent again, and the lock is held until the copy is done.
qx_result crafted(void*, const qx_rpc_parameters*, void*, std::uint32_t, void*, std::uint32_t, void** out1,
                  std::uint32_t* o1, void**, std::uint32_t*, qx_memtype*)
{
    std::lock_guard guard(g_crafted_mutex);
    *o1 = static_cast<std::uint32_t>(g_crafted.size());
    // An empty reply leaves *out1 as the caller set it and reports size 0.
    if (g_crafted.empty())
        return qx_success();
    qx_result r = qx_rpc_memory_allocate(out1, g_crafted.size());
    if (qx_succeeded(r))
        std::memcpy(*out1, g_crafted.data(), g_crafted.size());
    return r;
}

// Must be called before the proxy call that is to see these bytes; they stay in force until the
// next craft().
void craft(Bytes bytes)
{
    std::lock_guard guard(g_crafted_mutex);
    g_crafted = std::move(bytes);
}

// Writes the low byte first, whatever the host's byte order: 4000 is 0x0FA0 and becomes A0 0F 00
// 00.
Bytes le32(std::uint32_t v)
{
    return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                 static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
// Takes the left side by value, so a chain of + keeps extending temporaries and the bytes end up
// in the order they are written.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ServiceRpcTest, DependencyListRepliesAreCheckedBeforeAnyEntryIsRead)
{
    // Only the two list operations are served, and the stub ignores its context, so the server
    // needs no bodies.
    const qx_rpc_stub_descriptor table[] = {{89, crafted}, {94, crafted}, {0, nullptr}};
    Loopback loop(nullptr, table);
    ASSERT_EQ(loop.result(), qx_success());
    // A well-formed reply of 35 bytes: result, count 2, then the entries. An entry holds its own
    // size, the name length L, the name with its NUL, and the dependent flag, so its size is L +
    // 12. "ab" has L = 3 and size 15; L = 0 stands for a null name and gives 12.
    const Bytes ok = le32(qx_success()) + le32(2) + le32(15) + le32(3) + Bytes{'a', 'b', 0} + le32(1) +
                     le32(12) + le32(0) + le32(0);
    // Each refused case breaks one rule and keeps the rest plausible. "entry size not L + 12"
    // really carries the 16 bytes it claims, so only the comparison with 3 + 12 = 15 can reject
    // it. "count says three" reuses the good entries from offset 8, behind result and count, so
    // the data runs out after the second one.
    struct Case {
        const char* name;
        Bytes reply;
        bool accepted;
    } cases[] = {
        {"two entries, one without a name", ok, true},
        {"shorter than the head", Bytes{0, 0, 0}, false},
        {"count says three", le32(0) + le32(3) + Bytes(ok.begin() + 8, ok.end()), false},
        {"entry size past the reply", le32(0) + le32(1) + le32(4000) + le32(3) + Bytes{'a', 'b', 0} + le32(1),
         false},
        {"entry size not L + 12", le32(0) + le32(1) + le32(16) + le32(3) + Bytes{'a', 'b', 0, 0} + le32(1),
         false},
        {"name length past its entry",
         le32(0) + le32(1) + le32(15) + le32(0xFFFFFFF0u) + Bytes{'a', 'b', 0} + le32(1), false},
        {"name without its NUL", le32(0) + le32(1) + le32(15) + le32(3) + Bytes{'a', 'b', 'c'} + le32(1),
         false},
        {"entry size field cut", le32(0) + le32(1) + Bytes{15, 0}, false},
        {"bytes after the entries", ok + Bytes{0}, false},
        {"huge count, no entries", le32(0) + le32(0xFFFFFFFFu), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        craft(c.reply);
        VP_SERVICE_DEPENDENCY list;
        // A new list for each case, so entries left by one can't hide a fault in the next.
        vp_InitServiceDependenciesList(&list);
        qx_result r = vp_rpc_GetServiceDependencies(loop.context(), &list);
        if (c.accepted) {
            ASSERT_EQ(r, qx_success());
            // Fatal on an empty list, because the lines below would otherwise read the head as if
            // it were an entry.
            ASSERT_NE(list.next, &list);
            EXPECT_STREQ(list.next->name, "ab");
            EXPECT_EQ(list.next->dependent, 1);
            EXPECT_EQ(list.next->next->name, nullptr);
            // Back at the head after two steps, so the list has exactly two entries.
            EXPECT_EQ(list.next->next->next, &list);
        } else {
            EXPECT_TRUE(is_code(r, QX_CODE_CLIENT_MARSHALING));
            // Holds even where the first entries are well formed, as in "bytes after the entries":
            // a reply is taken whole or not at all.
            EXPECT_EQ(list.next, &list);
        }
        vp_FreeServiceDependenciesList(&list);
    }
    // A failure is passed on with nothing added.
    craft(le32(qx_error(QX_CODE_NOT_IMPLEMENTED)) + le32(0));
    VP_SERVICE_DEPENDENCY list;
    vp_InitServiceDependenciesList(&list);
    EXPECT_TRUE(is_code(vp_rpc_GetServiceDependencies(loop.context(), &list), QX_CODE_NOT_IMPLEMENTED));
    EXPECT_EQ(list.next, &list);

    // Members: a reply announcing 3 handles but carrying 2.
    craft(le32(0) + le32(3) + Bytes(16, 1));
    // Starts with one null entry, so the empty list at the end shows that the proxy cleared it.
    // The reply has 24 bytes, where three handles would need 4 + 4 + 24 = 32.
    VP_MEMBER_HANDLE_LIST members{nullptr};
    EXPECT_TRUE(
        is_code(vp_rpc_CheckPoolMembersOwners(loop.context(), nullptr, &members), QX_CODE_CLIENT_MARSHALING));
    EXPECT_TRUE(members.empty());
}

TEST_F(ServiceRpcTest, HandBuiltListsTravelWithTheirBodies)
{
    // Static, so that the captureless lambda below can use it, and atomic because the body writes
    // it while serving the call and the test reads it afterwards.
    static std::atomic<VP_POOL_HANDLE> seen{nullptr};
    vp_service_bodies bodies;
    bodies.GetServiceDependencies = [](VP_SERVICE_DEPENDENCY* list) {
        // A null name and "" have to arrive as different things, so both are sent along with an
        // ordinary name. The cast gives the braces one common element type.
        for (const char* name : {"first.service", static_cast<const char*>(nullptr), ""}) {
            void* node = nullptr;
            qx_memory_allocate(&node, sizeof(VP_SERVICE_DEPENDENCY));
            auto* n = static_cast<VP_SERVICE_DEPENDENCY*>(node);
            n->name = nullptr;
            if (name != nullptr) {
                void* copy = nullptr;
                qx_memory_allocate(&copy, std::strlen(name) + 1);
                std::memcpy(copy, name, std::strlen(name) + 1);
                n->name = static_cast<qx_char*>(copy);
            }
            // The value 7 shows that the field travels as a number and isn't reduced to 0 or 1.
            n->dependent = name == nullptr ? 0 : 7;
            vp_AppendServiceDependency(list, n);
        }
        return qx_success();
    };
    bodies.CheckPoolMembersOwners = [](void* context, VP_POOL_HANDLE pool, VP_MEMBER_HANDLE_LIST* list) {
        seen = pool;
        list->assign(
            {reinterpret_cast<VP_MEMBER_HANDLE>(0x1111), reinterpret_cast<VP_MEMBER_HANDLE>(0x2222)});
        // A context other than null would turn the call into a failure, so the success expected
        // below also proves that the body was handed null.
        return context == nullptr ? qx_success() : qx_error(QX_CODE_UNEXPECTED);
    };
    // The server keeps using this very table: when a body is replaced further down, calls through
    // loop reach the new one.
    Loopback loop(&bodies);
    ASSERT_EQ(loop.result(), qx_success());

    VP_SERVICE_DEPENDENCY list;
    vp_InitServiceDependenciesList(&list);
    ASSERT_EQ(vp_rpc_GetServiceDependencies(loop.context(), &list), qx_success());
    // The entries are walked in the order the body appended them, which must survive the trip.
    VP_SERVICE_DEPENDENCY* n = list.next;
    ASSERT_NE(n, &list);
    EXPECT_STREQ(n->name, "first.service");
    EXPECT_EQ(n->dependent, 7);
    n = n->next;
    EXPECT_EQ(n->name, nullptr);
    EXPECT_EQ(n->dependent, 0);
    n = n->next;
    EXPECT_STREQ(n->name, "");
    EXPECT_EQ(n->next, &list);
    vp_FreeServiceDependenciesList(&list);

    // The stub's own bytes: an unset body answers QX_CODE_NOT_IMPLEMENTED with an empty list.
    vp_service_bodies none;
    Bytes reply;
    // The stub succeeds although no body is set. What the caller should learn stands in the reply,
    // here result and count, 8 bytes.
    ASSERT_EQ(run_stub<89>(&none, {}, &reply), qx_success());
    EXPECT_EQ(reply, le32(qx_error(QX_CODE_NOT_IMPLEMENTED)) + le32(0));

    auto* pool = reinterpret_cast<VP_POOL_HANDLE>(std::uintptr_t{0xABCDEF});
    // Starts with a stale handle; the exact comparison below shows that the reply replaces the
    // contents and doesn't add to them.
    VP_MEMBER_HANDLE_LIST members{reinterpret_cast<VP_MEMBER_HANDLE>(1)};
    ASSERT_EQ(vp_rpc_CheckPoolMembersOwners(loop.context(), pool, &members), qx_success());
    EXPECT_EQ(seen.load(), pool);
    EXPECT_EQ(members, (VP_MEMBER_HANDLE_LIST{reinterpret_cast<VP_MEMBER_HANDLE>(0x1111),
                                              reinterpret_cast<VP_MEMBER_HANDLE>(0x2222)}));

    // A failing body: count and handles are zero-filled, the list stays empty.
    bodies.CheckPoolMembersOwners = [](void*, VP_POOL_HANDLE, VP_MEMBER_HANDLE_LIST* list) {
        // Puts a handle in the list and then fails, to show that the handle's value doesn't reach
        // the client.
        list->assign({reinterpret_cast<VP_MEMBER_HANDLE>(0x3333)});
        return qx_error(QX_CODE_BUSY);
    };
    reply.clear();
    // Eight zero bytes are a complete request here: one null pool handle.
    ASSERT_EQ(run_stub<94>(&bodies, Bytes(8, 0), &reply), qx_success());
    // The reply still has room for the one handle the body listed: 4 bytes of result, then 4 for
    // the count and 8 for the handle, the last 12 zeroed.
    EXPECT_EQ(reply, le32(qx_error(QX_CODE_BUSY)) + Bytes(12, 0));
    // members still holds the two handles of the earlier call, so this also shows that a failure
    // empties the list.
    EXPECT_TRUE(is_code(vp_rpc_CheckPoolMembersOwners(loop.context(), pool, &members), QX_CODE_BUSY));
    EXPECT_TRUE(members.empty());

    // A request of 16 bytes fails the stub; the caller gets 131.
    void* input = nullptr;
    ASSERT_EQ(qx_rpc_memory_allocate(&input, 16), qx_success());
    std::memset(input, 0, 16);
    void* out = nullptr;
    std::uint32_t out_size = 0;
    // Goes past the proxy, which would send only the 8 bytes of a handle, so that the wrong size
    // really gets to the server's stub.
    qx_result r = qx_rpc_call(loop.context(), VP_RPC_CheckPoolMembersOwners, nullptr, 2, input, 16, nullptr,
                              0, 0, &out, &out_size, nullptr, nullptr, 0);
    qx_rpc_memory_deallocate(input);
    qx_rpc_memory_deallocate(out);
    EXPECT_TRUE(is_code(r, QX_CODE_SERVER_MARSHALING));
}

// A store of three pools with two members each, for the iterating proxies.
VP_POOL_HANDLE pool_at(int k)
{
    // Gives 0x1000, 0x2000 and 0x3000 for k from 0 to 2. The + 1 keeps the first pool from being
    // null, which means the start or end of the iteration.
    return reinterpret_cast<VP_POOL_HANDLE>(static_cast<std::uintptr_t>(0x1000 * (k + 1)));
}
VP_MEMBER_HANDLE member_at(VP_POOL_HANDLE pool, int k)
{
    // Offsets start at 0x10, so a member differs from its pool: member 1 of pool 0x2000 is 0x2020.
    return reinterpret_cast<VP_MEMBER_HANDLE>(reinterpret_cast<std::uintptr_t>(pool) + 0x10 * (k + 1));
}

TEST_F(ServiceRpcTest, HandleProxiesIterateAndReplaceTheCallersHandle)
{
    vp_service_bodies bodies;
    bodies.GetPool = [](VP_POOL_HANDLE current, VP_POOL_HANDLE* next) {
        // Dividing a handle by 0x1000 gives the index of the one after it: null gives 0, 0x1000
        // gives 1, and 0x3000 gives 3, which is past the last pool and ends the iteration.
        int k = current == nullptr ? 0 : static_cast<int>(reinterpret_cast<std::uintptr_t>(current) / 0x1000);
        *next = k < 3 ? pool_at(k) : nullptr;
        return qx_error(QX_CODE_BUSY); // ignored: the reply is the handle alone
    };
    bodies.GetMemberFromPool = [](VP_POOL_HANDLE pool, VP_MEMBER_HANDLE current, VP_MEMBER_HANDLE* next) {
        std::uintptr_t base = reinterpret_cast<std::uintptr_t>(pool);
        // Works as in GetPool, but relative to the pool: from 0x2010 the offset 0x10 gives index
        // 1, so the next member is 0x2020, and from there index 2 ends it.
        int k = current == nullptr
                    ? 0
                    : static_cast<int>((reinterpret_cast<std::uintptr_t>(current) - base) / 0x10);
        *next = k < 2 ? member_at(pool, k) : nullptr;
        return qx_success();
    };
    bodies.RemovePool = [](void*, VP_POOL_HANDLE pool, VP_POOL_HANDLE* after) {
        *after = nullptr;
        // *after is null on failure too, so the check on pool_at(2) below shows that the proxy,
        // and not the body, protects the caller's handle.
        return pool == pool_at(1) ? qx_success() : qx_error(QX_CODE_INVALID_HANDLE);
    };
    // Returns the member unchanged unless clear arrives as 1, so a lost flag would show as a
    // handle that isn't null.
    bodies.RemoveMemberFromPool = [](void*, VP_MEMBER_HANDLE member, std::int32_t clear,
                                     VP_MEMBER_HANDLE* after) {
        *after = clear == 1 ? nullptr : member;
        return qx_success();
    };
    // The type comes before the path here, while the proxy takes the path first. The body gives a
    // handle only if both arrive in their own places.
    bodies.AddVolumeToPool = [](void*, VP_POOL_HANDLE pool, std::uint32_t type, const qx_char* path,
                                VP_MEMBER_HANDLE* member) {
        *member = type == 2 && std::strcmp(path, "/mnt/share") == 0 ? member_at(pool, 5) : nullptr;
        return qx_success();
    };
    Loopback loop(&bodies);
    ASSERT_EQ(loop.result(), qx_success());
    auto* ctx = loop.context();

    std::vector<VP_POOL_HANDLE> pools;
    std::vector<VP_MEMBER_HANDLE> members;
    VP_POOL_HANDLE pool = nullptr;
    // The same variable is input and output: each call replaces the handle with the next one. The
    // limits of 10 pools and 20 members end the loops should a handle stop advancing.
    do {
        ASSERT_EQ(vp_rpc_GetPool(ctx, &pool), qx_success());
        if (pool == nullptr)
            break;
        pools.push_back(pool);
        VP_MEMBER_HANDLE member = nullptr;
        do {
            ASSERT_EQ(vp_rpc_GetMemberFromPool(ctx, pool, &member), qx_success());
            if (member != nullptr)
                members.push_back(member);
        } while (member != nullptr && members.size() < 20);
    } while (pools.size() < 10);
    EXPECT_EQ(pools, (std::vector<VP_POOL_HANDLE>{pool_at(0), pool_at(1), pool_at(2)}));
    EXPECT_EQ(members.size(), 6u);
    // Pool 0 fills indexes 0 and 1, so index 3 is the second member of pool 1, 0x2020.
    EXPECT_EQ(members[3], member_at(pool_at(1), 1));

    pool = pool_at(1);
    EXPECT_EQ(vp_rpc_RemovePool(ctx, &pool), qx_success());
    EXPECT_EQ(pool, nullptr);
    pool = pool_at(2);
    EXPECT_TRUE(is_code(vp_rpc_RemovePool(ctx, &pool), QX_CODE_INVALID_HANDLE));
    EXPECT_EQ(pool, pool_at(2)) << "a failure leaves the caller's handle";

    VP_MEMBER_HANDLE member = member_at(pool_at(0), 0);
    EXPECT_EQ(vp_rpc_RemoveMemberFromPool(ctx, &member, 1), qx_success());
    EXPECT_EQ(member, nullptr);

    member = nullptr;
    EXPECT_EQ(vp_rpc_AddVolumeToPool(ctx, pool_at(2), "/mnt/share", 2, &member), qx_success());
    // The sixth member of pool 0x3000 is 0x3000 + 0x60 = 0x3060, a value the iteration above
    // doesn't produce.
    EXPECT_EQ(member, member_at(pool_at(2), 5)) << "the type travels before the path";
}

TEST_F(ServiceRpcTest, GetPoolByBSDNameRepliesWithTheHandleOnlyOnSuccess)
{
    vp_service_bodies bodies = fake_bodies();
    // The fake writes its handle although it fails, so a reply of only four bytes means that the
    // stub left it out.
    Fake<105>::reset(Mode::Distinct, qx_error(QX_CODE_NO_MORE_ENTRIES));
    Bytes reply;
    ASSERT_EQ(run_stub<105>(&bodies, request_bytes<105>(), &reply), qx_success());
    EXPECT_EQ(reply, le32(qx_error(QX_CODE_NO_MORE_ENTRIES)));
    Fake<105>::reset(Mode::Distinct, qx_success());
    ASSERT_EQ(run_stub<105>(&bodies, request_bytes<105>(), &reply), qx_success());
    // Four bytes of result and eight of handle. The old reply needs no clearing, as a successful
    // run with output replaces it.
    EXPECT_EQ(reply.size(), 12u);
}

} // namespace
} // namespace rpc_harness
