// The contract the file-system front end relies on: a pool of three members
// driven only through the pool sink, under each placement strategy. Files
// land whole on one member, folders merge, renames and removes follow the
// object to every member that holds it, member failures come back as the
// member's own answer, and a remount changes what the pool shows.
#include <algorithm>

#include "pool_sink_fixture.h"

namespace {

using namespace talvek::vpcore::test::pool_sink;

// Members of 1000 bytes with 100, 600 and 900 free (fills 90, 40, 10) and a
// soft limit of 80: member 1 is over its limit, member 3 has the most room,
// member 3 takes ".mov" files by affinity.
struct StrategyCase {
    const char* name;
    std::uint32_t strategy;
    std::uint32_t root_file;   // where a new file in the root lands
    std::uint32_t folder_file; // where a new file in "docs" (on members 1 and 3) lands
    std::uint32_t movie;       // where a new "clip.mov" in the root lands
};

// Test listings show the strategy's name, not the case's bytes.
void PrintTo(const StrategyCase& c, std::ostream* out)
{
    *out << c.name;
}

const StrategyCase kStrategies[] = {
    // harmonize: the root goes to the most free member; a folder's file stays
    // with the first usable member that holds the folder.
    {"harmonize", 1, 3, 3, 3},
    // fill-up: the first member under its limit, whatever holds the folder.
    {"fill_up", 2, 2, 2, 2},
    // affinity: ".mov" to its member; others as harmonize over the parent.
    {"affinity", 3, 2, 3, 3},
    // near-line places as fill-up.
    {"near_line", 4, 2, 2, 2},
};

class PoolSinkScenario : public PoolSinkTest, public ::testing::WithParamInterface<StrategyCase> {
  protected:
    void SetUp() override
    {
        PoolSinkTest::SetUp();
        PoolSetup setup;
        setup.settings.strategy = GetParam().strategy;
        setup.members = {{1, 80}, {2, 80}, {3, 80, ".mov .mp4"}};
        build(setup, {4});
        members.set_space(member_id(1), 1000, 100);
        members.set_space(member_id(2), 1000, 600);
        members.set_space(member_id(3), 1000, 900);
        members.set_space(member_id(4), 1000, 1000);
        // "docs" exists on members 1 and 3, with one file on each.
        members.put_file(member_id(1), "docs/old.txt", "old");
        members.put_file(member_id(3), "docs/three.txt", "three");
    }

    static std::vector<std::string> sorted(std::vector<std::string> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_P(PoolSinkScenario, FileLivesOnOneMemberFromCreateToRemove)
{
    const auto& c = GetParam();
    ASSERT_EQ(create("r.txt"), qx_success());
    EXPECT_EQ(holders("r.txt"), std::vector<std::uint32_t>{c.root_file});
    ASSERT_EQ(create("docs/a.txt"), qx_success());
    EXPECT_EQ(holders("docs/a.txt"), std::vector<std::uint32_t>{c.folder_file});
    ASSERT_EQ(create("clip.mov"), qx_success());
    EXPECT_EQ(holders("clip.mov"), std::vector<std::uint32_t>{c.movie});
    // An existing name on any member is refused without touching another.
    EXPECT_TRUE(is_code(create("docs/old.txt"), QX_CODE_ALREADY_EXISTS));
    EXPECT_EQ(holders("docs/old.txt"), std::vector<std::uint32_t>{1});

    // Write and read through the pool; the bytes are on the member.
    qx_cp_handle a = must_open("docs/a.txt");
    ASSERT_EQ(write(a, "hello pool"), qx_success());
    ASSERT_EQ(write(a, "POOL", 6), qx_success());
    EXPECT_EQ(read(a), "hello POOL");
    EXPECT_EQ(members.file_data(member_id(c.folder_file), "docs/a.txt"), "hello POOL");
    qx_cp_attr_info info{};
    ASSERT_EQ(get_attr(a, &info), qx_success());
    EXPECT_EQ(info.data_size, 10u);
    EXPECT_EQ(info.object_type, QX_CP_OBJECT_FILE);

    // The folder is merged: every name once, from whichever member holds it.
    EXPECT_EQ(sorted(list("docs")), (std::vector<std::string>{"a.txt", "old.txt", "three.txt"}));
    const auto root = list("");
    EXPECT_EQ(std::count(root.begin(), root.end(), "docs"), 1);
    EXPECT_EQ(std::count(root.begin(), root.end(), "r.txt"), 1);

    // Rename by handle to a path from the root: the file stays on its member.
    ASSERT_EQ(qx_cp_rename(sink, volume, nullptr, cp("docs/b.txt").c_str(), 0, a, kNoObject), qx_success());
    close(a);
    EXPECT_TRUE(holders("docs/a.txt").empty());
    EXPECT_EQ(holders("docs/b.txt"), std::vector<std::uint32_t>{c.folder_file});
    qx_cp_handle b = must_open("docs/b.txt", QX_CP_OPEN_READ);
    EXPECT_EQ(read(b), "hello POOL");
    close(b);
    // Renaming onto an existing name needs the replace flag.
    qx_cp_handle r = must_open("r.txt");
    EXPECT_TRUE(is_code(qx_cp_rename(sink, volume, nullptr, cp("docs/b.txt").c_str(), 0, r, kNoObject),
                        QX_CODE_ALREADY_EXISTS));
    close(r);

    // Remove the files, then the folder: gone from every member that had it.
    for (const char* path : {"docs/b.txt", "docs/old.txt", "docs/three.txt", "r.txt", "clip.mov"})
        ASSERT_EQ(remove(path), qx_success()) << path;
    const auto had_docs = holders("docs");
    EXPECT_GE(had_docs.size(), 2u);
    ASSERT_EQ(remove("docs"), qx_success());
    EXPECT_TRUE(holders("docs").empty());
    qx_cp_handle gone;
    EXPECT_TRUE(qx_failed(open("docs", &gone)));
}

TEST_P(PoolSinkScenario, ChildrenOpenUnderTheirParentHandle)
{
    const auto& c = GetParam();
    qx_cp_handle docs = must_open("docs");
    ASSERT_EQ(qx_cp_create(sink, volume, nullptr, "n.txt", QX_CP_OBJECT_FILE, docs), qx_success());
    EXPECT_EQ(holders("docs/n.txt"), std::vector<std::uint32_t>{c.folder_file});
    qx_cp_handle n;
    ASSERT_EQ(open("n.txt", &n, QX_CP_OPEN_READ_WRITE, docs), qx_success());
    ASSERT_EQ(write(n, "under parent"), qx_success());
    // Rename into the root through a parent handle.
    qx_cp_handle root = must_open("");
    ASSERT_EQ(qx_cp_rename(sink, volume, nullptr, "top.txt", 0, n, root), qx_success());
    EXPECT_EQ(members.file_data(member_id(c.folder_file), "top.txt"), "under parent");
    qx_cp_handle three;
    ASSERT_EQ(open("three.txt", &three, QX_CP_OPEN_READ, docs), qx_success());
    EXPECT_EQ(read(three), "three");

    // A listing read to its end starts again after rewind.
    const auto first = list_open(docs);
    EXPECT_EQ(sorted(first), (std::vector<std::string>{"old.txt", "three.txt"}));
    EXPECT_TRUE(list_open(docs).empty());
    ASSERT_EQ(qx_cp_rewind(sink, volume, nullptr, docs), qx_success());
    EXPECT_EQ(list_open(docs), first);
}

TEST_P(PoolSinkScenario, AttributesReachEveryMemberOfAFolder)
{
    for (std::uint32_t id : {1u, 2u, 3u})
        members.put_folder(member_id(id), "shared");
    qx_cp_handle shared = must_open("shared");

    qx_cp_attr_info info{};
    info.modification_time = 424242;
    info.object_type = QX_CP_OBJECT_FOLDER;
    qx_cp_attr* record = nullptr;
    ASSERT_EQ(qx_cp_attr_allocate(&info, false, &record), qx_success());
    EXPECT_EQ(qx_cp_set_attr(sink, volume, nullptr, QX_CP_ATTR_SET_MODIFICATION_TIME, record, shared),
              qx_success());
    qx_memory_deallocate(record);
    for (std::uint32_t id : {1u, 2u, 3u})
        EXPECT_EQ(members.times(member_id(id), "shared")->modification, 424242u) << "member " << id;
    qx_cp_attr_info got{};
    ASSERT_EQ(get_attr(shared, &got), qx_success());
    EXPECT_EQ(got.modification_time, 424242u);
    EXPECT_EQ(got.object_type, QX_CP_OBJECT_FOLDER);

    // Extended attributes: written to all, read, listed and removed.
    void* table = nullptr;
    ASSERT_EQ(qx_cp_get_extension(sink, QX_CP_EXTENSION_EATTR, &table), qx_success());
    auto* eattr = static_cast<qx_cp_eattr_sink*>(table);
    const std::string blue = "blue";
    ASSERT_EQ(eattr->set_eattr(eattr->context, volume, nullptr, "user.tag", QX_CP_MEMTYPE_KERNEL,
                               reinterpret_cast<std::uint64_t>(blue.data()), shared, blue.size()),
              qx_success());
    for (std::uint32_t id : {1u, 2u, 3u})
        EXPECT_EQ(members.eattr(member_id(id), "shared", "user.tag"), "blue") << "member " << id;
    std::uint64_t value = 0, size = 0;
    ASSERT_EQ(eattr->get_eattr(eattr->context, volume, nullptr, "user.tag", QX_CP_MEMTYPE_KERNEL, &value,
                               shared, &size),
              qx_success());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), size), "blue");
    qx_memory_deallocate(reinterpret_cast<void*>(value));
    std::uint64_t names = 0;
    ASSERT_EQ(eattr->enumerate_eattr(eattr->context, volume, nullptr, &names, &size, shared), qx_success());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(names), size), std::string("user.tag\0", 9));
    qx_memory_deallocate(reinterpret_cast<void*>(names));
    ASSERT_EQ(eattr->remove_eattr(eattr->context, volume, nullptr, "user.tag", shared), qx_success());
    for (std::uint32_t id : {1u, 2u, 3u})
        EXPECT_FALSE(members.eattr(member_id(id), "shared", "user.tag").has_value()) << "member " << id;
    qx_memory_deallocate(table);
}

TEST_P(PoolSinkScenario, MemberFailuresComeBackAsTheMembersAnswer)
{
    const auto& c = GetParam();
    const MemberId chosen = member_id(c.root_file);

    // A refused create leaves no copy anywhere.
    members.inject(chosen, SinkOp::create, "denied.txt", qx_errno_to_result(EACCES), 1);
    EXPECT_EQ(create("denied.txt"), qx_errno_to_result(EACCES));
    EXPECT_TRUE(holders("denied.txt").empty());

    // A member out of space answers QX_CODE_NO_SPACE and is recorded as full.
    ASSERT_EQ(create("big.bin"), qx_success());
    qx_cp_handle big = must_open("big.bin");
    members.inject(chosen, SinkOp::write, "big.bin", qx_errno_to_result(ENOSPC), 1);
    EXPECT_TRUE(is_code(write(big, "data"), QX_CODE_NO_SPACE));
    const QXGUID pg = the_pool_guid();
    const QXGUID mg = guid_of(chosen);
    std::uint64_t free_bytes = VPCORE_NO_DISK_FULL;
    ASSERT_EQ(vpcore_get_and_reset_volume_disk_full_status(pool->core, &pg, &mg, &free_bytes), qx_success());
    EXPECT_NE(free_bytes, VPCORE_NO_DISK_FULL);
    // The next write goes through.
    EXPECT_EQ(write(big, "data"), qx_success());
    close(big);

    // Removing a folder stops at the member that refuses: the members before
    // it lost their copy, the ones after it keep theirs.
    for (std::uint32_t id : {1u, 2u, 3u})
        members.put_folder(member_id(id), "keep");
    members.inject(member_id(2), SinkOp::remove, "keep", qx_errno_to_result(EBUSY), 1);
    EXPECT_EQ(remove("keep"), qx_errno_to_result(EBUSY));
    EXPECT_EQ(holders("keep"), (std::vector<std::uint32_t>{2, 3}));

    // A member that goes away under an open file: reads answer stale.
    ASSERT_EQ(create("vanish.txt"), qx_success());
    qx_cp_handle vanish = must_open("vanish.txt");
    members.erase(member_id(c.root_file), "vanish.txt");
    qx_result r = qx_success();
    read(vanish, &r);
    EXPECT_TRUE(is_code(r, QX_CODE_STALE)) << std::hex << r;
}

TEST_P(PoolSinkScenario, RemountWithAnotherMemberSetChangesWhatThePoolShows)
{
    members.put_file(member_id(2), "on2.txt", "two");
    members.put_file(member_id(3), "on3.txt", "three");
    qx_cp_handle kept = must_open("on3.txt", QX_CP_OPEN_READ);

    // Member 2 leaves, member 4 joins.
    PoolSetup next;
    next.settings.strategy = GetParam().strategy;
    next.members = {{1, 80}, {3, 80, ".mov .mp4"}, {4, 80}};
    ASSERT_TRUE(qx_succeeded(remount(next)));
    EXPECT_EQ(members.connections(member_id(2)), 0u);
    EXPECT_EQ(members.connections(member_id(4)), 1u);
    const auto shown = list("");
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "on2.txt"), 0);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "on3.txt"), 1);
    // A file on a member that stayed is still readable through its old handle.
    EXPECT_EQ(read(kept), "three");
    // New files land on a member of the new set only.
    ASSERT_EQ(create("after.txt"), qx_success());
    EXPECT_TRUE(holders("after.txt", {2}).empty());
    EXPECT_EQ(holders("after.txt", {1, 3, 4}).size(), 1u);

    // Back to the first set: member 2's file is shown again.
    PoolSetup first;
    first.settings.strategy = GetParam().strategy;
    first.members = {{1, 80}, {2, 80}, {3, 80, ".mov .mp4"}};
    ASSERT_TRUE(qx_succeeded(remount(first)));
    EXPECT_EQ(members.connections(member_id(4)), 0u);
    qx_cp_handle two = must_open("on2.txt", QX_CP_OPEN_READ);
    EXPECT_EQ(read(two), "two");
}

INSTANTIATE_TEST_SUITE_P(Strategies, PoolSinkScenario, ::testing::ValuesIn(kStrategies),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
