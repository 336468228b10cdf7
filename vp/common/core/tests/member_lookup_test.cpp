// Which member holds a name (both ambiguity rules), gathering the same-named
// copies, creating an object with its parent folders on one member, and the
// disk-full record, against three in-memory members.
#include <gtest/gtest.h>

#include <functional>

#include "pool_fixture.h"
#include "qx/qx_memory.h"
#include "vpcore_member_lookup.h"

namespace {

using namespace talvek::vpcore::test;
using talvek::vpcore::testing::ObjectTimes;

// The seeding helper is public because the case table calls it through a MemberLookup reference.
// Each test body is a member of a class derived from this one, and C++ does not let it reach a
// protected member through a reference to the base.
class MemberLookup : public PoolOnMembers {
  protected:
    void SetUp() override
    {
        make_pool(3);
        connect();
    }

  public:
    void file_at(std::uint32_t member, const std::string& path, std::uint32_t change_time)
    {
        ASSERT_FALSE(qx_failed(members.put_file(member_id(member), path, "data")));
        ASSERT_FALSE(qx_failed(members.set_times(member_id(member), path,
                                                 {change_time, change_time, change_time, change_time})));
    }
};

// One row of the resolution table. Indexes count members from 0, so member 3 is index 2. The three
// index and flag values are compared only when the name is found, and the code only when it is
// not.
struct ResolveCase {
    const char* what;
    std::uint32_t ambiguity;
    std::function<void(MemberLookup&, MemoryMemberSink&)> seed;
    std::string name;
    bool found;
    // The first index is the first member holding the kind of object that won, not merely the
    // name: with a file on member 1 and a folder on member 3, both chosen and first are 2.
    std::uint32_t all_members, chosen, first;
    std::uint32_t code; // expected result code when not found
};

// Show first takes the earliest member that answers; show latest takes the newest copy, and the
// earlier one on a tie. A folder beats files under show latest even from a later member, and
// folders resolve to all members.
TEST_F(MemberLookup, ResolvesUnderBothRules)
{
    const std::uint32_t first = VPCORE_AMBIGUITY_SHOW_FIRST, latest = VPCORE_AMBIGUITY_SHOW_LATEST;
    auto m = [](std::uint32_t n) { return member_id(n); };
    // With show latest, times 1000 on member 1 and 2000 on member 3 give chosen 2 and first 0;
    // equal times give 0 and 0. When nothing is found, an I/O error outranks "does not exist"
    // whichever of the two came first, yet a failing member does not hide a copy that another
    // member holds.
    const std::vector<ResolveCase> cases = {
        {"show first takes the first member whatever the times", first,
         [](auto& t, auto&) {
             t.file_at(2, "f", 100);
             t.file_at(3, "f", 900);
         },
         "f", true, 0, 1, 1, 0},
        {"show last modified takes the later copy", latest,
         [](auto& t, auto&) {
             t.file_at(1, "f", 1000);
             t.file_at(3, "f", 2000);
         },
         "f", true, 0, 2, 0, 0},
        {"equal times keep the earlier copy", latest,
         [](auto& t, auto&) {
             t.file_at(1, "f", 1000);
             t.file_at(3, "f", 1000);
         },
         "f", true, 0, 0, 0, 0},
        {"a folder wins over files before it", latest,
         [m](auto& t, auto& s) {
             t.file_at(1, "f", 5000);
             s.put_folder(m(3), "f");
         },
         "f", true, 1, 2, 2, 0},
        {"show first folder: all members from the first", first,
         [m](auto&, auto& s) {
             s.put_folder(m(2), "d");
             s.put_folder(m(3), "d");
         },
         "d", true, 1, 1, 1, 0},
        {"a lone copy with change time 0 is found", latest, [](auto& t, auto&) { t.file_at(2, "f", 0); }, "f",
         true, 0, 1, 1, 0},
        {"copies all at time 0 resolve to the first", latest,
         [](auto& t, auto&) {
             t.file_at(1, "f", 0);
             t.file_at(2, "f", 0);
         },
         "f", true, 0, 0, 0, 0},
        {"a file in a folder by path", latest,
         [](auto& t, auto&) {
             t.file_at(2, "d/x", 10);
             t.file_at(3, "d/x", 20);
         },
         "d/x", true, 0, 2, 1, 0},
        {"names differ by case on case-sensitive members", first,
         [](auto& t, auto&) {
             t.file_at(1, "Readme", 1);
             t.file_at(2, "README", 1);
         },
         "README", true, 0, 1, 1, 0},
        {"missing everywhere: 123", latest, [](auto&, auto&) {}, "nope", false, 0, 0, 0,
         QX_CODE_DOES_NOT_EXIST},
        {"every member answers 168: 168", first,
         [](auto&, auto& s) { s.inject(std::nullopt, SinkOp::open, "nope", qx_error(QX_CODE_ON_NO_MEMBER)); },
         "nope", false, 0, 0, 0, 168},
        {"123 then an I/O error: the error", latest,
         [m](auto&, auto& s) { s.inject(m(2), SinkOp::open, "nope", qx_error(QX_CODE_IO_ERROR)); }, "nope",
         false, 0, 0, 0, 128},
        {"an I/O error then 123: the error stays", first,
         [m](auto&, auto& s) { s.inject(m(1), SinkOp::open, "nope", qx_error(QX_CODE_IO_ERROR)); }, "nope",
         false, 0, 0, 0, 128},
        {"a failing member is passed over", first,
         [m](auto& t, auto& s) {
             t.file_at(1, "f", 1);
             t.file_at(3, "f", 1);
             s.inject(m(1), SinkOp::open, "f", qx_error(QX_CODE_IO_ERROR));
         },
         "f", true, 0, 2, 2, 0},
        {"another ambiguity value: 12", 7, [](auto& t, auto&) { t.file_at(1, "f", 1); }, "f", false, 0, 0, 0,
         12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one pool and its members, so objects left by earlier rows have to go
        // first. Otherwise the "f" of one case would count as a copy in the next.
        for (std::uint32_t i = 1; i <= 3; ++i) {
            members.erase(member_id(i), "f");
            members.erase(member_id(i), "d");
            members.erase(member_id(i), "Readme");
            members.erase(member_id(i), "README");
        }
        // Old injections are dropped before seeding, because a case's seed may inject errors of
        // its own.
        members.clear_injections();
        c.seed(*this, members);
        pool->settings.ambiguity_resolution = c.ambiguity;
        // No right answer is 9 with three members, so a field the call forgot to write fails its
        // check. The found flag must be written on failure too: it is compared with 0 in that
        // case.
        vpcore_open_resolution where{9, 9, 9, 9};
        const std::string name = cp(c.name);
        const qx_result r = resolve_open_request(pool, &table, nullptr, nullptr, name.c_str(), &where);
        EXPECT_EQ(where.found, c.found ? 1u : 0u);
        if (c.found) {
            EXPECT_FALSE(qx_failed(r));
            EXPECT_EQ(where.all_members, c.all_members);
            EXPECT_EQ(where.chosen_index, c.chosen);
            EXPECT_EQ(where.first_index, c.first);
        } else {
            EXPECT_TRUE(qx_failed(r));
            EXPECT_TRUE(qx_is_code(r, c.code)) << std::hex << r;
        }
        // Resolution only decides: nothing stays open.
        EXPECT_EQ(members.open_handles(), 0u);
    }
}

// With a parent given, only the members where the parent is open are candidates, and the answer is
// a position among its native files. Member 3's newer copy (60 against 50) is therefore index 1,
// not 2.
TEST_F(MemberLookup, ResolvesUnderAParentFolderByItsNativeFiles)
{
    file_at(1, "d/x", 50);
    file_at(3, "d/x", 60);
    vpcore_pool_file* parent = open_file("d");
    ASSERT_NE(parent, nullptr);
    ASSERT_EQ(parent->native_files.size(), 2u); // members 1 and 3
    pool->settings.ambiguity_resolution = VPCORE_AMBIGUITY_SHOW_LATEST;
    vpcore_open_resolution where;
    ASSERT_FALSE(qx_failed(resolve_open_request(pool, &table, nullptr, parent, "x", &where)));
    // Indexes count in the parent's native files (members 1 and 3).
    EXPECT_EQ(where.chosen_index, 1u);
    EXPECT_EQ(where.first_index, 0u);

    // Under a named stream: where the stream's parent lives, no member asked.
    members.clear_calls();
    // The flag is set by hand on an ordinary folder. The rule is still show latest, which chose
    // index 1 above, so the 0 expected now shows that the copies' times are no longer consulted.
    parent->flags |= VPCORE_POOL_FILE_STREAM;
    where = {};
    EXPECT_FALSE(qx_failed(resolve_open_request(pool, &table, nullptr, parent, "x", &where)));
    EXPECT_EQ(where.found, 1u);
    EXPECT_EQ(where.chosen_index, 0u);
    EXPECT_TRUE(members.calls(SinkOp::open).empty());
}

// Collects the copies an open file has on members other than its own. Only copies of the same kind
// count, so the folder of that name on member 3 is left out.
TEST_F(MemberLookup, GathersFileAndLinkCopiesOnTheOtherMembers)
{
    file_at(1, "d/f", 1);
    file_at(2, "d/f", 1);
    members.put_folder(member_id(3), "d/f");
    vpcore_pool_file* file = open_file("d/f");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(member_of(file->native_files.front()), 1u);
    // Taken after the open, so the handles the file itself holds are not counted as belonging to
    // the gathered copies.
    const std::size_t baseline = members.open_handles();

    std::vector<vpcore_native_file> copies;
    ASSERT_FALSE(qx_failed(get_open_file_brothers_and_cousins(pool, &table, nullptr, file, &copies)));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(member_of(copies[0]), 2u);
    EXPECT_EQ(copies[0].type, QX_CP_OBJECT_FILE);
    // The folder on member 3 was opened, seen to be a folder and closed.
    EXPECT_EQ(members.open_handles(), baseline + 1);
    // The gathered copies are open handles that belong to the caller. This call closes them and
    // empties the vector, which lets the same vector be used for the link below.
    EXPECT_FALSE(qx_failed(cleanup_dirty_objects(pool, &table, nullptr, &copies)));
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(members.open_handles(), baseline);

    // Member 3's link is made first, yet the pool opens member 1's, so the copy gathered is the
    // one on member 3: member order decides, not the order of creation.
    ASSERT_FALSE(qx_failed(members.put_symlink(member_id(3), "l", "d/f")));
    ASSERT_FALSE(qx_failed(members.put_symlink(member_id(1), "l", "d/f")));
    vpcore_pool_file* link = open_file("l");
    ASSERT_NE(link, nullptr);
    ASSERT_FALSE(qx_failed(get_open_file_brothers_and_cousins(pool, &table, nullptr, link, &copies)));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(member_of(copies[0]), 3u);
    EXPECT_EQ(copies[0].type, QX_CP_OBJECT_SYMLINK);
    cleanup_dirty_objects(pool, &table, nullptr, &copies);
}

// Creates a path on one chosen member, making the parent folders that are missing there. The cases
// run in order without a reset: the second finds everything in place only because the first made
// it.
TEST_F(MemberLookup, CreatesMissingParentFoldersOnOneMember)
{
    qx_cp_volume_handle second = pool->native_volumes->entries[1].volume;
    members.put_folder(member_id(2), "a");
    struct Case {
        const char* what;
        std::string path;
        std::uint32_t kind;
        std::uint32_t code; // 0: success
        // The rise is per successful call, not per object: making both "n" and "n/m" raises the
        // generation by 1. A call that fails raises it by 0, even when it made a folder on the
        // way.
        std::uint64_t generation_rise;
        std::vector<std::string> made;
    };
    // Byte 0x01 separates names, and 0x03 before it makes it part of a name, so e, 0x01, x, 0x03,
    // 0x01, y is a file "x\x01y" in folder "e". Some literals are split because a hex escape takes
    // in every hex digit after it: "\x01b" in one piece would be the single byte 0x1b.
    const std::vector<Case> cases = {
        {"a exists, b is made, then the file",
         "a\x01"
         "b\x01"
         "c",
         QX_CP_OBJECT_FILE,
         0,
         1,
         {"a/b", "a/b/c"}},
        {"everything there: 122 and no rise",
         "a\x01"
         "b\x01"
         "c",
         QX_CP_OBJECT_FILE,
         QX_CODE_ALREADY_EXISTS,
         0,
         {}},
        {"a folder object",
         "n\x01"
         "m",
         QX_CP_OBJECT_FOLDER,
         0,
         1,
         {"n", "n/m"}},
        {"an escaped separator is part of a name",
         "e\x01x\x03\x01y",
         QX_CP_OBJECT_FILE,
         0,
         1,
         {"e", std::string("e/x\x01y")}},
        {"a bad escape stops at once, folders before it stay",
         "p\x01q\x03z\x01r",
         QX_CP_OBJECT_FILE,
         QX_CODE_INVALID_ARGUMENT,
         0,
         {"p"}},
        {"an escape at the very end", "s\x01t\x03", QX_CP_OBJECT_FILE, QX_CODE_INVALID_ARGUMENT, 0, {"s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases have raised the generation already, so each case checks the difference
        // over its own call.
        const std::uint64_t before = qx_vpcore_get_pool_generation_number(pool);
        const qx_result r = create_object_by_full_path(pool, &table, second, nullptr, c.path.c_str(), c.kind);
        if (c.code == 0) {
            EXPECT_FALSE(qx_failed(r)) << std::hex << r;
        } else {
            EXPECT_TRUE(qx_is_code(r, c.code)) << std::hex << r;
        }
        EXPECT_EQ(qx_vpcore_get_pool_generation_number(pool) - before, c.generation_rise);
        for (const auto& path : c.made)
            EXPECT_TRUE(members.exists(member_id(2), path)) << path;
        // Only the chosen member is touched.
        EXPECT_FALSE(members.exists(member_id(1), c.made.empty() ? "a" : c.made[0]));
        EXPECT_FALSE(members.exists(member_id(3), c.made.empty() ? "a" : c.made[0]));
    }
    EXPECT_EQ(members.kind(member_id(2), "n/m"), talvek::vpcore::testing::ObjectKind::folder);
    // The bad escape sits in the second name, after its "q". The name is refused as a whole, so
    // nothing is made from the part before the escape.
    EXPECT_FALSE(members.exists(member_id(2), "p/q"));
}

// The record holds the member's free bytes at the time it is made, and reading it clears it. A
// reader therefore sees each record once.
TEST_F(MemberLookup, DiskFullRecordIsKeptUntilReadThenCleared)
{
    const QXGUID g = pool_guid();
    const QXGUID second = guid_of(member_id(2));
    members.set_space(member_id(2), 1000, 42);
    register_disk_full_condition(&table, pool, pool->native_volumes->entries[1].volume);
    std::uint64_t free_bytes = 0;
    ASSERT_FALSE(qx_failed(vpcore_get_and_reset_volume_disk_full_status(core, &g, &second, &free_bytes)));
    EXPECT_EQ(free_bytes, 42u);
    // The second read still succeeds but gives the "no record" value. That value differs from 0,
    // because 0 is a genuine record, as the case below shows.
    ASSERT_FALSE(qx_failed(vpcore_get_and_reset_volume_disk_full_status(core, &g, &second, &free_bytes)));
    EXPECT_EQ(free_bytes, VPCORE_NO_DISK_FULL);

    // The member cannot tell its space: 0 free bytes are recorded.
    members.inject(member_id(2), SinkOp::get_vol_attr, std::nullopt, qx_error(QX_CODE_IO_ERROR));
    register_disk_full_condition(&table, pool, pool->native_volumes->entries[1].volume);
    ASSERT_FALSE(qx_failed(vpcore_get_and_reset_volume_disk_full_status(core, &g, &second, &free_bytes)));
    EXPECT_EQ(free_bytes, 0u);

    // A handle the pool does not know records nothing anywhere.
    int stranger = 0;
    // The address of a local variable can match no member's handle. The loop can expect every
    // entry to be clear only because the read just before it reset member 2's record.
    register_disk_full_condition(&table, pool, &stranger);
    for (const auto& e : pool->native_volumes->entries)
        EXPECT_EQ(e.disk_full, VPCORE_NO_DISK_FULL);
}

// Both lookups give the member's position counted from 0: member 3 is 2 by GUID, and the handle
// from entries[1] gives 1. An unknown GUID and a null handle both answer "volume not found".
TEST_F(MemberLookup, VolumeLookupsByGuidAndHandle)
{
    std::uint32_t index = 9;
    const QXGUID third = guid_of(member_id(3));
    EXPECT_FALSE(qx_failed(get_volume_index_by_guid(pool, &third, &index)));
    EXPECT_EQ(index, 2u);
    EXPECT_FALSE(
        qx_failed(get_volume_index_by_context(pool, pool->native_volumes->entries[1].volume, &index)));
    EXPECT_EQ(index, 1u);
    const QXGUID stranger = guid_of(member_id(9));
    EXPECT_TRUE(qx_is_code(get_volume_index_by_guid(pool, &stranger, &index), QX_CODE_VOLUME_NOT_FOUND));
    EXPECT_TRUE(qx_is_code(get_volume_index_by_context(pool, nullptr, &index), QX_CODE_VOLUME_NOT_FOUND));
}

} // namespace
