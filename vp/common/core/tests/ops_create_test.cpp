// Creating pool objects: where each strategy puts a new file, the existence
// check, the missing parent folders on the chosen member, member failures at
// each step, and concurrent creates of one name.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "cp/cp_path.h"
#include "ops_fixture.h"

namespace {

using namespace talvek::vpcore::test::ops;

class OpsCreate : public OpsPool {
  protected:
    // Threads create names n000... in `folder` ("" or "d/") while member 1's
    // free space flips; each name ends on one member.
    void create_one_name_each_from_many_threads(const std::string& folder);
};

using MemberFill = std::function<void(MemoryMemberSink&)>;

struct PlaceCase {
    const char* what;
    std::uint32_t members;
    std::uint32_t strategy;
    std::function<void(PoolSetup&)> setup;
    MemberFill seed;
    std::string path;
    std::uint32_t expected_member;
};

// Test listings show the case's name, not its bytes.
void PrintTo(const PlaceCase& c, std::ostream* out)
{
    *out << c.what;
}

MemberFill fill(std::uint32_t member, std::uint64_t free_bytes)
{
    return [=](MemoryMemberSink& s) { s.set_space(member_id(member), 100, free_bytes); };
}

const PlaceCase kPlaceCases[] = {
    {"OneMemberTakesEverything", 1, 2, nullptr, nullptr, "a.txt", 1},
    {"FillUpSkipsAMemberOverItsSoftLimit", 3, 2, nullptr, fill(1, 5), "a.txt", 2},
    {"NearLinePlacesAsFillUp", 3, 4, nullptr, fill(1, 5), "a.txt", 2},
    {"FillUpSkipsAMemberTakingNoNewFiles", 2, 2,
     [](PoolSetup& p) {
         p.flags = {1, 0};
     },
     nullptr, "a.txt", 2},
    {"HarmonizeKeepsAFileWithItsFolder", 3, 1, nullptr,
     [](MemoryMemberSink& s) {
         s.put_folder(member_id(2), "d");
         s.put_folder(member_id(3), "d");
     },
     "d/a.txt", 2},
    {"HarmonizePutsARootFileOnTheMostFreeMember", 3, 1, nullptr,
     [](MemoryMemberSink& s) {
         s.set_space(member_id(1), 1000, 100);
         s.set_space(member_id(2), 1000, 300);
         s.set_space(member_id(3), 1000, 200);
     },
     "a.txt", 2},
    {"AffinitySendsAMatchingExtensionToItsMember", 3, 3,
     [](PoolSetup& p) {
         p.affinity = {"", "", ".mov .mp4"};
     },
     nullptr, "clip.MOV", 3},
    {"AffinityWithoutAMatchFallsBackToTheParentsMembers", 3, 3,
     [](PoolSetup& p) {
         p.affinity = {"", "", ".mov"};
     },
     [](MemoryMemberSink& s) { s.put_folder(member_id(2), "d"); }, "d/notes.txt", 2},
};

class OpsCreatePlaced : public OpsPool, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(OpsCreatePlaced, OnTheMemberItsStrategyChooses)
{
    const PlaceCase& c = GetParam();
    PoolSetup setup;
    setup.members = c.members;
    setup.settings.strategy = c.strategy;
    if (c.setup)
        c.setup(setup);
    build(setup);
    if (c.seed)
        c.seed(members);
    EXPECT_EQ(create(c.path), qx_success());
    EXPECT_EQ(holders(c.path), std::vector<std::uint32_t>{c.expected_member});
}

INSTANTIATE_TEST_SUITE_P(Strategies, OpsCreatePlaced, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.what); });

// Whichever member holds the name, a create does not reach any member.
TEST_F(OpsCreate, ExistingNameIsRefusedWithoutTouchingAMember)
{
    build(3);
    for (std::uint32_t on = 1; on <= 3; ++on) {
        const std::string path = "x" + std::to_string(on);
        members.put_file(member_id(on), path, "");
        members.clear_calls();
        EXPECT_TRUE(qx_is_code(create(path), QX_CODE_ALREADY_EXISTS));
        EXPECT_TRUE(qx_is_code(create(path, QX_CP_OBJECT_FOLDER), QX_CODE_ALREADY_EXISTS));
        EXPECT_TRUE(members.calls(SinkOp::create).empty());
        EXPECT_EQ(holders(path), std::vector<std::uint32_t>{on});
    }
}

TEST_F(OpsCreate, MissingParentFoldersAreMadeOnTheChosenMember)
{
    build(3);
    members.put_folder(member_id(1), "a");
    members.put_folder(member_id(2), "a/b/c");
    const std::uint64_t generation = qx_vpcore_get_pool_generation_number(pool);

    ASSERT_EQ(create("a/b/c/file"), qx_success());
    EXPECT_EQ(holders("a/b/c/file"), std::vector<std::uint32_t>{1});
    EXPECT_EQ(members.kind(member_id(1), "a/b/c"), ObjectKind::folder);
    EXPECT_EQ(calls_of(SinkOp::create),
              (std::vector<std::string>{"m1:a", "m1:a/b", "m1:a/b/c", "m1:a/b/c/file"}));
    EXPECT_EQ(qx_vpcore_get_pool_generation_number(pool), generation + 1)
        << "new folders move the generation";

    // The member already has every folder: nothing but the file is made.
    members.clear_calls();
    ASSERT_EQ(create("a/b/c/second"), qx_success());
    EXPECT_EQ(members.calls(SinkOp::create).back().path, "a/b/c/second");
    EXPECT_EQ(qx_vpcore_get_pool_generation_number(pool), generation + 1);
}

// Folders made on a member to hold a new object look like the folder the
// pool shows (the first member holding it), so the pool's view is unchanged;
// a member sink without "posix" makes them with its own defaults.
TEST_F(OpsCreate, FoldersMadeForAnObjectTakeTheShownFoldersOwner)
{
    using talvek::vpcore::testing::PosixOwner;
    const PosixOwner outer{0750, 1234, 5678}, inner{0700, 42, 43}, plain{0755, 0, 0};
    struct Case {
        const char* what;
        bool posix;
        bool rename; // the object arrives by a rename of member 1's "x"
        PosixOwner a, b;
    };
    const Case cases[] = {
        {"create", true, false, outer, inner},
        {"rename", true, true, outer, inner},
        {"create without posix", false, false, plain, plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        members.offer_posix(c.posix);
        build(3);
        ASSERT_EQ(members.put_folder(member_id(2), "a/b"), qx_success());
        ASSERT_EQ(members.set_owner(member_id(2), "a", outer), qx_success());
        ASSERT_EQ(members.set_owner(member_id(2), "a/b", inner), qx_success());
        // A later member's copy of "a" is not the one the pool shows.
        ASSERT_EQ(members.put_folder(member_id(3), "a"), qx_success());
        ASSERT_EQ(members.set_owner(member_id(3), "a", {0777, 9, 9}), qx_success());
        if (c.rename) {
            ASSERT_EQ(members.put_file(member_id(1), "x"), qx_success());
            ASSERT_EQ(rename("x", "a/b/y"), qx_success());
            EXPECT_EQ(holders("a/b/y"), std::vector<std::uint32_t>{1});
        } else {
            ASSERT_EQ(create("a/b/file"), qx_success());
            EXPECT_EQ(holders("a/b/file"), std::vector<std::uint32_t>{1});
        }
        EXPECT_EQ(members.owner(member_id(1), "a"), c.a);
        EXPECT_EQ(members.owner(member_id(1), "a/b"), c.b);
        EXPECT_EQ(members.owner(member_id(2), "a"), outer);
        reset_pool();
    }
    members.offer_posix(false);
}

TEST_F(OpsCreate, UnderAParentPoolFile)
{
    PoolSetup setup;
    setup.settings.strategy = 1; // harmonize: stays with the parent folder
    build(setup);
    members.put_folder(member_id(3), "d");
    vpcore_pool_file* d = open("d");
    ASSERT_NE(d, nullptr);

    // A name holding the separator byte is one name, not two.
    const std::string odd = std::string("x") + QX_CP_PATH_SEPARATOR + "y";
    ASSERT_EQ(create_in(d, odd), qx_success());
    EXPECT_EQ(members.list(member_id(3), "d"), std::vector<std::string>{odd});
    EXPECT_TRUE(qx_is_code(create_in(d, odd), QX_CODE_ALREADY_EXISTS));

    ASSERT_EQ(create_in(d, "sub", QX_CP_OBJECT_FOLDER), qx_success());
    EXPECT_EQ(members.kind(member_id(3), "d/sub"), ObjectKind::folder);
}

// Under a parent the name is looked for only where the parent folder is, and
// the object is made in the parent's own folder on the chosen member; a
// member that lost that folder underneath gets it made again from its root.
TEST_F(OpsCreate, UnderAParentTheNameIsSoughtAndMadeWhereTheParentIs)
{
    build(3); // fill-up: member 1 first
    members.put_folder(member_id(1), "d");
    members.put_folder(member_id(3), "d");
    vpcore_pool_file* d = open("d");
    ASSERT_NE(d, nullptr);

    members.clear_calls();
    ASSERT_EQ(create_in(d, "new"), qx_success());
    EXPECT_EQ(calls_of(SinkOp::create), std::vector<std::string>{"m1:d/new"});
    for (const auto& call : calls_of(SinkOp::open))
        EXPECT_NE(call.substr(0, 3), "m2:") << call << ": member 2 has no d";
    members.put_file(member_id(3), "d/other", "");
    EXPECT_TRUE(qx_is_code(create_in(d, "other"), QX_CODE_ALREADY_EXISTS));

    ASSERT_EQ(members.erase(member_id(1), "d/new"), qx_success());
    ASSERT_EQ(members.erase(member_id(1), "d"), qx_success());
    members.clear_calls();
    ASSERT_EQ(create_in(d, "again"), qx_success());
    EXPECT_EQ(members.kind(member_id(1), "d/again"), ObjectKind::file);
    EXPECT_EQ(holders("d/again"), std::vector<std::uint32_t>{1});

    // Gone from every member: stale, and the folder is not made again.
    for (std::uint32_t on : {1u, 3u})
        ASSERT_EQ(members.erase(member_id(on), "d"), qx_success());
    EXPECT_TRUE(qx_is_code(create_in(d, "lost"), QX_CODE_STALE));
    EXPECT_TRUE(holders("d").empty());
}

TEST_F(OpsCreate, MemberFailuresAtEachStepKeepTheirMeaning)
{
    struct Case {
        const char* what;
        SinkOp op;
        std::optional<std::string> path;
        qx_result injected;
        bool reaches_create;
    };
    const Case cases[] = {
        {"existence check cannot read a member", SinkOp::open, "f", errno_of(EIO), false},
        {"placement cannot read a member's space", SinkOp::get_vol_attr, std::nullopt, errno_of(EIO), false},
        {"the member is full", SinkOp::create, "f", errno_of(ENOSPC), true},
        {"the member refuses", SinkOp::create, "f", errno_of(EACCES), true},
        {"the member is read-only", SinkOp::create, "f", errno_of(EROFS), true},
    };
    build(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        members.clear_calls();
        members.inject(member_id(2), c.op, c.path, c.injected, 1);
        members.inject(member_id(1), c.op, c.path, c.injected, 1);
        EXPECT_EQ(create("f"), c.injected);
        EXPECT_EQ(!members.calls(SinkOp::create).empty(), c.reaches_create);
        EXPECT_TRUE(holders("f").empty());
        members.clear_injections();
    }
}

TEST_F(OpsCreate, StreamGoesToTheFirstMemberThatTakesIt)
{
    build(3);
    pool->extension_flags |= QX_CP_EXTENSION_FLAG_STREAM;
    members.put_folder(member_id(2), "d");
    members.put_folder(member_id(3), "d");
    vpcore_pool_file* d = open("d");
    ASSERT_NE(d, nullptr);
    members.put_file(member_id(3), "d/f", "data");

    qx_cp_context call = nullptr;
    ASSERT_EQ(qx_cp_context_create(&call), qx_success());
    ASSERT_EQ(qx_cp_context_set_string(call, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME,
                                       QX_CP_RESOURCE_FORK_STREAM_NAME),
              qx_success());
    qx_rwlock_lock_read(pool->pool_lock);
    // Member 2 has no "f": it fails, member 3 takes the stream.
    EXPECT_EQ(vpcore_create_stream(core, pool, call, d, "f", QX_CP_OBJECT_FILE), qx_success());
    // Nowhere to put it: the last member's failure.
    EXPECT_TRUE(qx_failed(vpcore_create_stream(core, pool, call, d, "nothing", QX_CP_OBJECT_FILE)));
    qx_rwlock_unlock_read(pool->pool_lock);
    qx_cp_context_destroy(call);
    EXPECT_EQ(members.calls(SinkOp::create, member_id(3)).size(), 2u);
    EXPECT_EQ(members.resource_fork(member_id(3), "d/f"), "");
}

// Many threads create the same names while the first member keeps filling
// up and emptying, so two creates of one name would be placed on different
// members: each name is created once and lives on one member. By path (the
// pool's names write-locked) and in a folder both members hold (its create
// lock with the names read-locked), with a second folder's creates beside.
TEST_F(OpsCreate, ConcurrentCreatesOfOneNameLeaveOneCopy)
{
    build(2);
    for (const auto* folder : {"", "d/"}) {
        SCOPED_TRACE(*folder == '\0' ? "by path" : "in a folder");
        if (*folder != '\0') {
            members.put_folder(member_id(1), "d");
            members.put_folder(member_id(2), "d");
            members.put_folder(member_id(1), "e");
            members.put_folder(member_id(2), "e");
        }
        create_one_name_each_from_many_threads(folder);
    }
}

void OpsCreate::create_one_name_each_from_many_threads(const std::string& folder)
{
    vpcore_pool_file* d = folder.empty() ? nullptr : open(folder.substr(0, folder.size() - 1));
    vpcore_pool_file* e = folder.empty() ? nullptr : open("e");
    if (!folder.empty()) {
        ASSERT_NE(d, nullptr);
        ASSERT_NE(e, nullptr);
    }
    constexpr int kThreads = 4;
    constexpr int kNames = 100;
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        for (std::uint64_t i = 0; !stop.load(); ++i) {
            members.set_space(member_id(1), 100, i % 2 == 0 ? 50 : 1);
            // Placement reads the new figures at once, not after its period.
            qx_spinlock_guard hold(pool->native_volume_lock);
            for (auto& member : pool->native_volumes->entries)
                member.space_read_at = 0;
        }
    });
    std::atomic<int> created[kNames] = {};
    std::atomic<int> other{0};
    std::vector<std::thread> creators;
    for (int t = 0; t < kThreads; ++t) {
        creators.emplace_back([&] {
            for (int n = 0; n < kNames; ++n) {
                const qx_result r = d == nullptr ? create(numbered("n", n)) : create_in(d, numbered("n", n));
                if (e != nullptr)
                    (void)create_in(e, numbered("n", n));
                if (qx_succeeded(r))
                    ++created[n];
                else if (!qx_is_code(r, QX_CODE_ALREADY_EXISTS))
                    ++other;
            }
        });
    }
    for (auto& c : creators)
        c.join();
    stop = true;
    toggler.join();
    EXPECT_EQ(other.load(), 0);
    for (int n = 0; n < kNames; ++n) {
        SCOPED_TRACE(numbered("n", n));
        EXPECT_EQ(created[n].load(), 1);
        EXPECT_EQ(holders(folder + numbered("n", n)).size(), 1u);
        if (e != nullptr) {
            EXPECT_EQ(holders("e/" + numbered("n", n)).size(), 1u);
        }
    }
}

// Creates under one shared folder pool file revalidate that folder on every
// call when members are not local, or when the generation keeps moving: the
// check that skips revalidation runs beside the revalidation that refreshes
// the folder, and must neither race nor lose a create.
TEST_F(OpsCreate, ParallelCreatesUnderOneRevalidatingFolder)
{
    struct Case {
        const char* what;
        bool remote_members;
        bool moving_generation;
    };
    const Case cases[] = {
        {"members are not local", true, false},
        {"the generation keeps moving", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        build(3);
        for (std::uint32_t m = 1; m <= 3; ++m)
            members.put_folder(member_id(m), "d");
        vpcore_pool_file* d = open("d");
        ASSERT_NE(d, nullptr);
        if (c.remote_members)
            for (auto& e : pool->native_volumes->entries)
                e.type = 2;

        constexpr int kThreads = 4;
        constexpr int kNames = 25;
        std::atomic<int> failures{0};
        std::atomic<bool> stop{false};
        std::thread mover([&] {
            while (c.moving_generation && !stop)
                qx_vpcore_update_pool_generation_number(pool);
        });
        std::vector<std::thread> creators;
        for (int t = 0; t < kThreads; ++t) {
            creators.emplace_back([&, t] {
                for (int i = 0; i < kNames; ++i)
                    if (create_in(d, numbered("t", t, i)) != qx_success())
                        ++failures;
            });
        }
        for (auto& th : creators)
            th.join();
        stop = true;
        mover.join();

        EXPECT_EQ(failures.load(), 0);
        EXPECT_FALSE(d->native_files.empty()) << "the folder went stale";
        std::size_t made = 0;
        for (std::uint32_t m = 1; m <= 3; ++m)
            made += members.list(member_id(m), "d")->size();
        EXPECT_EQ(made, std::size_t(kThreads * kNames)) << "each name once, on one member";
        reset_pool();
    }
}

} // namespace
