// Renaming pool objects: within and across folders, objects on several
// members, existing targets, the check before anything changes, renaming
// every same-named copy, and members that fail on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ops_fixture.h"
#include "vpcore_listing.h"
#include "vpcore_rename_record.h"

namespace {

using namespace talvek::vpcore::test::ops;

class OpsRename : public OpsPool {
  protected:
    // A member's GUID in 32 hex digits: the name its probe object had in
    // earlier versions, and one a user can give an item.
    static std::string guid_name(std::uint32_t member)
    {
        const QXGUID g = guid_of(member_id(member));
        qx_char text[QX_GUID_SIMPLE_SIZE];
        return qx_guid_to_string_simple(&g, text);
    }
    static inline const std::string probe = VPCORE_RENAME_PROBE_NAME;
    static inline const std::string record = VPCORE_RENAME_RECORD_NAME;

    qx_result rename_under(const std::string& from, vpcore_pool_file* parent, const std::string& name,
                           std::uint32_t flags = 0)
    {
        vpcore_pool_file* f = open(from);
        if (f == nullptr)
            return last;
        qx_rwlock_lock_read(pool->pool_lock);
        qx_result r = vpcore_rename_internal(core, pool, nullptr, f, parent, name.c_str(), flags);
        qx_rwlock_unlock_read(pool->pool_lock);
        close(f);
        return r;
    }

    // What a crash in a rename of "s" to `to` leaves on members 1..parts:
    // each holds its own file under `to` when its part was done, else under
    // "s", and the rename's record when recorded. The record's bytes.
    std::vector<std::uint8_t> leave_interrupted_rename(const std::string& to,
                                                       const std::vector<std::uint32_t>& done,
                                                       const std::vector<std::uint32_t>& recorded,
                                                       std::uint32_t parts = 3)
    {
        talvek::vpcore::ops::RenameRecord r;
        std::memset(r.rename.bytes, 0x5a, sizeof r.rename.bytes);
        r.parts = parts;
        r.flags = QX_CP_RENAME_REPLACE;
        r.from = "s";
        r.to = cp(to);
        r.to_parent = cp(std::filesystem::path(to).parent_path().string());
        const std::vector<std::uint8_t> bytes = talvek::vpcore::ops::encode_rename_record(r);
        for (std::uint32_t m = 1; m <= parts; ++m) {
            const bool was_done = std::find(done.begin(), done.end(), m) != done.end();
            members.put_file(member_id(m), (was_done ? to : "s") + "/" + numbered("m", m), "data");
            if (std::find(recorded.begin(), recorded.end(), m) != recorded.end())
                members.put_file(member_id(m), record, std::string(bytes.begin(), bytes.end()));
        }
        return bytes;
    }

    // The next mount's members, the pool disconnected: 1..present in the
    // table and `absent` more of the pool left out of it (offline).
    void mount_members(std::uint32_t present, std::uint32_t absent)
    {
        PoolLayout layout;
        layout.guid = pool_guid();
        layout.settings = pool->settings;
        layout.members = members_up_to(present);
        layout.left_out = absent;
        const QXGUID g = pool_guid();
        ASSERT_EQ(qx_vpcore_set_pool_content(pool_sink, &g, pool_descriptor(layout)), qx_success());
    }

    // No probe object is left behind on any member.
    void expect_no_probes(const std::string& folder)
    {
        for (std::uint32_t m = 1; m <= pool->native_volumes->count(); ++m) {
            auto names = members.list(member_id(m), folder);
            if (!names)
                continue;
            for (const auto& n : *names)
                EXPECT_NE(n, probe) << "member " << m;
        }
    }
};

TEST_F(OpsRename, FileWithinItsFolderKeepsItsId)
{
    for (std::uint32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE("members " + std::to_string(n));
        build(n);
        members.put_file(member_id(n), "d/a", "data");
        const std::uint64_t id = id_of("d/a");
        ASSERT_EQ(rename("d/a", "d/b"), qx_success());
        EXPECT_EQ(holders("d/b"), std::vector<std::uint32_t>{n});
        EXPECT_TRUE(holders("d/a").empty());
        EXPECT_EQ(members.file_data(member_id(n), "d/b"), "data");
        EXPECT_EQ(id_of("d/b"), id);
        expect_no_probes("d");
        reset_pool();
    }
}

// A folder on members 1 and 3 moves into a folder that only member 1 has:
// member 3 is probed at the nearest folder it has (the root), gets the
// folder chain, and renames its own copy; nothing crosses members.
TEST_F(OpsRename, FolderOnSeveralMembersAcrossFolders)
{
    build(3);
    members.put_file(member_id(1), "src/one", "1");
    members.put_file(member_id(3), "src/three", "3");
    members.put_folder(member_id(1), "dst/inner");

    ASSERT_EQ(rename("src", "dst/inner/moved"), qx_success());
    EXPECT_EQ(holders("dst/inner/moved"), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(members.file_data(member_id(1), "dst/inner/moved/one"), "1");
    EXPECT_EQ(members.file_data(member_id(3), "dst/inner/moved/three"), "3");
    EXPECT_TRUE(holders("src").empty());
    EXPECT_FALSE(members.exists(member_id(2), "dst"));
    // Member 3's probe ran at its root, before its folders were made.
    const auto creates = calls_of(SinkOp::create);
    ASSERT_FALSE(creates.empty());
    EXPECT_NE(std::find(creates.begin(), creates.end(), "m3:" + probe), creates.end());
    expect_no_probes("");
    expect_no_probes("dst/inner");

    vpcore_pool_file* moved = open("dst/inner/moved");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(members_of(moved), (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(OpsRename, UnderATargetParentPoolFile)
{
    build(2);
    members.put_file(member_id(2), "a", "data");
    members.put_folder(member_id(2), "d");
    vpcore_pool_file* d = open("d");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(rename_under("a", d, "b"), qx_success());
    EXPECT_EQ(holders("d/b"), std::vector<std::uint32_t>{2});
    vpcore_pool_file* b = open("b", QX_CP_OPEN_READ, d);
    ASSERT_NE(b, nullptr) << last;
    EXPECT_EQ(b->object_id, id_of("d/b"));
}

TEST_F(OpsRename, ExistingTarget)
{
    struct Case {
        const char* what;
        std::vector<std::uint32_t> target_on;
        std::uint32_t flags;
        qx_result result;
        std::vector<std::uint32_t> t_holders; // afterwards
        std::vector<std::uint32_t> s_holders;
    };
    // The source "s" lives on member 2.
    const Case cases[] = {
        {"without replacing", {1}, 0, qx_error(QX_CODE_ALREADY_EXISTS), {1}, {2}},
        {"replacing a target shown on another member removes it there",
         {1},
         QX_CP_RENAME_REPLACE,
         qx_success(),
         {2},
         {}},
        {"replacing a target on the source's member", {2}, QX_CP_RENAME_REPLACE, qx_success(), {2}, {}},
        {"a hidden target copy on the source's member",
         {1, 2},
         QX_CP_RENAME_REPLACE,
         qx_error(QX_CODE_ACCESS_DENIED),
         {1, 2},
         {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        build(3);
        members.put_file(member_id(2), "s", "source");
        for (auto m : c.target_on)
            members.put_file(member_id(m), "t", "target");
        members.clear_calls();
        EXPECT_EQ(rename("s", "t", c.flags), c.result);
        EXPECT_EQ(holders("t"), c.t_holders);
        EXPECT_EQ(holders("s"), c.s_holders);
        if (qx_succeeded(c.result)) {
            EXPECT_EQ(members.file_data(member_id(2), "t"), "source");
        } else {
            EXPECT_TRUE(members.calls(SinkOp::rename).empty()) << "refused before any member changed";
        }
        reset_pool();
    }
}

// A member that cannot make the object at the destination refuses the
// rename before any member changed, and its reason reaches the caller.
TEST_F(OpsRename, RefusedProbeChangesNothing)
{
    struct Case {
        const char* what;
        std::string from;
        std::uint32_t refusing;
        qx_result refusal;
    };
    const Case cases[] = {
        {"a read-only member", "s", 2, errno_of(EROFS)},
        {"a member out of space", "s", 2, errno_of(ENOSPC)},
        {"the second member of a folder", "sd", 3, errno_of(EPERM)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        build(3);
        members.put_file(member_id(2), "s", "source");
        members.put_folder(member_id(2), "sd");
        members.put_folder(member_id(3), "sd");
        members.put_folder(member_id(1), "x");
        members.clear_calls();
        members.inject(member_id(c.refusing), SinkOp::create, std::nullopt, c.refusal, 1);
        EXPECT_EQ(rename(c.from, "x/" + c.from), c.refusal);
        EXPECT_TRUE(members.calls(SinkOp::rename).empty());
        EXPECT_TRUE(holders("x/" + c.from).empty());
        EXPECT_FALSE(holders(c.from).empty());
        EXPECT_FALSE(members.exists(member_id(c.refusing), "x"));
        expect_no_probes("");
        reset_pool();
    }
}

// What a probe left when its process died between making and removing it (an
// empty folder or file under the probe's name) is removed and the rename
// goes on; anything else under that name (put on the member by hand) is
// left, and the rename refused.
TEST_F(OpsRename, AProbesLeftoverIsRemovedAndNothingElse)
{
    struct Case {
        const char* what;
        void (*leave)(talvek::vpcore::testing::MemoryMemberSink& members, const std::string& at);
        qx_result answer;
    };
    const Case cases[] = {
        {"an empty folder", [](auto& m, const std::string& at) { m.put_folder(member_id(1), at); },
         qx_success()},
        {"an empty file", [](auto& m, const std::string& at) { m.put_file(member_id(1), at, ""); },
         qx_success()},
        {"a file with data", [](auto& m, const std::string& at) { m.put_file(member_id(1), at, "kept"); },
         qx_error(QX_CODE_ALREADY_EXISTS)},
        {"a folder that holds something",
         [](auto& m, const std::string& at) { m.put_file(member_id(1), at + "/kept", "kept"); },
         qx_error(QX_CODE_ALREADY_EXISTS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        build(2);
        members.put_folder(member_id(1), "d/s");
        members.put_folder(member_id(2), "d/s");
        c.leave(members, "d/" + probe);
        EXPECT_EQ(rename("d/s", "d/t"), c.answer);
        if (qx_succeeded(c.answer)) {
            EXPECT_EQ(holders("d/t"), (std::vector<std::uint32_t>{1, 2}));
            expect_no_probes("d");
        } else {
            EXPECT_EQ(holders("d/s"), (std::vector<std::uint32_t>{1, 2}));
            EXPECT_TRUE(members.exists(member_id(1), "d/" + probe));
        }
        reset_pool();
    }
}

// A user's item named like a member's GUID (the probe's name in earlier
// versions, so possibly an old probe's leftover too) is never taken for a
// probe's: it stays, whatever it is, and blocks no rename beside it.
TEST_F(OpsRename, AUsersItemNamedLikeAMemberIsNeitherRemovedNorInTheWay)
{
    struct Case {
        const char* what;
        void (*make)(talvek::vpcore::testing::MemoryMemberSink& members, const std::string& at);
        ObjectKind kind;
    };
    const Case cases[] = {
        {"an empty folder", [](auto& m, const std::string& at) { m.put_folder(member_id(1), at); },
         ObjectKind::folder},
        {"an empty file", [](auto& m, const std::string& at) { m.put_file(member_id(1), at, ""); },
         ObjectKind::file},
        {"a file with data", [](auto& m, const std::string& at) { m.put_file(member_id(1), at, "user"); },
         ObjectKind::file},
        {"a folder that holds something",
         [](auto& m, const std::string& at) { m.put_file(member_id(1), at + "/kept", "user"); },
         ObjectKind::folder},
    };
    for (const char* folder : {"", "d/"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in '" + folder + "'");
            build(2);
            const std::string in = folder;
            members.put_folder(member_id(1), in + "s/a");
            members.put_folder(member_id(2), in + "s/b");
            c.make(members, in + guid_name(1));
            EXPECT_EQ(rename(in + "s", in + "t"), qx_success());
            EXPECT_EQ(holders(in + "t"), (std::vector<std::uint32_t>{1, 2}));
            EXPECT_EQ(members.kind(member_id(1), in + guid_name(1)), c.kind);
            EXPECT_EQ(rename(in + "t", in + "u", QX_CP_RENAME_REPLACE), qx_success());
            EXPECT_EQ(members.kind(member_id(1), in + guid_name(1)), c.kind);
            reset_pool();
        }
    }
}

// The pool's own names (the probe's, the rename record's) are no user's:
// the pool neither finds, makes nor renames onto them, in any folder.
TEST_F(OpsRename, ThePoolsOwnNamesAreNoUsers)
{
    build(2);
    members.put_file(member_id(2), "s", "source");
    members.put_folder(member_id(1), "d");
    for (const std::string& own : {probe, record, std::string(".renameprobe.VPG")}) {
        for (const std::string in : {"", "d/"}) {
            SCOPED_TRACE(in + own);
            members.put_file(member_id(1), in + own, "");
            vpcore_pool_file* parent = open(in.empty() ? "" : "d");
            ASSERT_NE(parent, nullptr);
            EXPECT_EQ(open(own, QX_CP_OPEN_READ, parent), nullptr);
            EXPECT_EQ(last, qx_error(QX_CODE_DOES_NOT_EXIST));
            members.erase(member_id(1), in + own);
            EXPECT_EQ(create(in + own), qx_error(QX_CODE_ACCESS_DENIED));
            EXPECT_EQ(create(in + own, QX_CP_OBJECT_FOLDER), qx_error(QX_CODE_ACCESS_DENIED));
            EXPECT_EQ(rename("s", in + own), qx_error(QX_CODE_ACCESS_DENIED));
            EXPECT_EQ(rename_under("s", parent, own), qx_error(QX_CODE_ACCESS_DENIED));
            EXPECT_EQ(holders(in + own), std::vector<std::uint32_t>{});
            EXPECT_EQ(holders("s"), std::vector<std::uint32_t>{2});
        }
    }
}

// A rename that changes several members records itself on each of them
// before the first member changes and removes the records once done,
// whatever it answered; a rename on one member records nothing.
TEST_F(OpsRename, ARenameSpanningMembersIsRecordedWhileItRuns)
{
    build(3);
    members.put_folder(member_id(1), "s/a");
    members.put_folder(member_id(3), "s/c");
    members.put_file(member_id(2), "f", "x");
    members.clear_calls();
    ASSERT_EQ(rename("s", "t"), qx_success());
    std::vector<std::string> recorded;
    for (const auto& c : members.calls()) {
        if (c.op == SinkOp::rename)
            break;
        if (c.op == SinkOp::create && c.path == record)
            recorded.push_back(numbered("m", (*c.member)[0]));
    }
    EXPECT_EQ(recorded, (std::vector<std::string>{"m1", "m3"})) << "records before the first member rename";
    EXPECT_TRUE(holders(record).empty());

    members.inject(member_id(3), SinkOp::rename, "t", errno_of(EIO), 1);
    EXPECT_EQ(rename("t", "u"), errno_of(EIO));
    EXPECT_TRUE(holders(record).empty()) << "a rename that failed leaves no record either";

    members.clear_calls();
    ASSERT_EQ(rename("f", "g"), qx_success());
    for (const auto& c : members.calls(SinkOp::create))
        EXPECT_NE(c.path, record);
}

// What a crash between the members of a rename leaves is settled when the
// pool connects again, before it serves: finished when any member had done
// its part, left when none had; either way the records go, and the folder
// is whole under one name.
TEST_F(OpsRename, AnInterruptedRenameIsSettledAtConnect)
{
    struct Case {
        const char* what;
        std::string to;                  // the rename was of "s" to this
        std::vector<std::uint32_t> done; // members whose part was done
        std::vector<std::uint32_t> recorded;
        std::uint32_t torn = 0;     // a member whose record was cut short
        std::uint32_t refusing = 0; // a member whose part fails at the first connect
        bool finished;
    };
    const Case cases[] = {
        {"the first member renamed", "t", {1}, {1, 2, 3}, 0, 0, true},
        {"two members renamed", "t", {1, 2}, {1, 2, 3}, 0, 0, true},
        {"into folders the others lack", "x/y/t", {2}, {1, 2, 3}, 0, 0, true},
        {"no member renamed", "t", {}, {1, 2, 3}, 0, 0, false},
        {"a record cut short while written", "t", {}, {1}, 2, 0, false},
        {"records being removed after the last member", "t", {1, 2, 3}, {3}, 0, 0, true},
        {"a part that fails waits for the next connect", "t", {1}, {1, 2, 3}, 0, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        build(3);
        ASSERT_EQ(disconnect(), qx_success());
        const std::vector<std::uint8_t> bytes = leave_interrupted_rename(c.to, c.done, c.recorded);
        if (c.torn != 0)
            members.put_file(member_id(c.torn), record, std::string(bytes.begin(), bytes.begin() + 20));
        if (c.refusing != 0) {
            members.inject(member_id(c.refusing), SinkOp::rename, std::nullopt, errno_of(EIO), 1);
            ASSERT_EQ(connect(), qx_success()) << "the pool serves all the same";
            EXPECT_EQ(holders(record), c.recorded) << "kept for the next connect";
            ASSERT_EQ(disconnect(), qx_success());
        }
        ASSERT_EQ(connect(), qx_success());
        const std::string name = c.finished ? c.to : "s";
        EXPECT_EQ(holders(name), (std::vector<std::uint32_t>{1, 2, 3}));
        EXPECT_TRUE(holders(c.finished ? "s" : c.to).empty());
        for (std::uint32_t m = 1; m <= 3; ++m)
            EXPECT_EQ(members.file_data(member_id(m), name + "/" + numbered("m", m)), "data");
        EXPECT_TRUE(holders(record).empty());
        EXPECT_EQ(rename(name, "again"), qx_success());
        EXPECT_EQ(holders("again"), (std::vector<std::uint32_t>{1, 2, 3}));
        reset_pool();
    }
}

// A mount without a member that may hold one of the records cannot tell a
// rename cut short from one whose records were being removed: the records
// stay, nothing moves, and the first mount with every member finishes the
// rename whole. A rename whose records are all on present members is
// settled as ever.
TEST_F(OpsRename, AnInterruptedRenameWaitsForAnAbsentMember)
{
    struct Case {
        const char* what;
        std::vector<std::uint32_t> done;
        std::vector<std::uint32_t> recorded;
        std::uint32_t parts; // members 1..parts take part; member 3 is the absent one
    };
    const Case cases[] = {
        {"the absent member's part not done", {1}, {1, 2, 3}, 3},
        {"only the absent member's part done", {3}, {1, 2, 3}, 3},
        {"every record on a present member", {1}, {1, 2}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool waits = c.parts == 3;
        build(3);
        ASSERT_EQ(disconnect(), qx_success());
        leave_interrupted_rename("t", c.done, c.recorded, c.parts);
        auto place_of = [&](std::uint32_t m) {
            const bool done = std::find(c.done.begin(), c.done.end(), m) != c.done.end();
            return (done ? "t/" : "s/") + numbered("m", m);
        };

        mount_members(2, 1);
        ASSERT_EQ(connect(), qx_success());
        for (std::uint32_t m = 1; m <= c.parts; ++m) {
            const bool recorded = std::find(c.recorded.begin(), c.recorded.end(), m) != c.recorded.end();
            EXPECT_EQ(members.exists(member_id(m), record), waits && recorded) << "member " << m;
            const std::string at = waits ? place_of(m) : "t/" + numbered("m", m);
            EXPECT_EQ(members.file_data(member_id(m), at), "data") << "member " << m;
        }
        ASSERT_EQ(disconnect(), qx_success());

        mount_members(3, 0);
        ASSERT_EQ(connect(), qx_success());
        std::vector<std::uint32_t> all;
        for (std::uint32_t m = 1; m <= c.parts; ++m) {
            all.push_back(m);
            EXPECT_EQ(members.file_data(member_id(m), "t/" + numbered("m", m)), "data") << "member " << m;
        }
        EXPECT_EQ(holders("t"), all);
        EXPECT_TRUE(holders("s").empty());
        EXPECT_TRUE(holders(record).empty());
        reset_pool();
    }
}

// While a rename waits for an absent member, its records are what the
// mount with every member finishes it from: a rename across the present
// members that would write over them is refused (busy) and changes
// nothing; one on a single member, which records nothing, runs. A leftover
// that is no whole record is no rename's and goes as ever.
TEST_F(OpsRename, ARenameWaitingForAnAbsentMemberKeepsItsRecords)
{
    build(3);
    ASSERT_EQ(disconnect(), qx_success());
    const std::vector<std::uint8_t> bytes = leave_interrupted_rename("t", {1}, {1, 2, 3});
    const std::string waiting(bytes.begin(), bytes.end());
    members.put_file(member_id(1), "d/a", "1");
    members.put_file(member_id(2), "d/b", "2");
    members.put_file(member_id(2), "f", "x");

    mount_members(2, 1);
    ASSERT_EQ(connect(), qx_success());
    EXPECT_EQ(rename("d", "e"), qx_error(QX_CODE_BUSY));
    EXPECT_EQ(holders("d"), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(holders("e").empty());
    for (std::uint32_t m = 1; m <= 2; ++m)
        EXPECT_EQ(members.file_data(member_id(m), record), waiting) << "member " << m;
    EXPECT_EQ(rename("f", "g"), qx_success());
    ASSERT_EQ(disconnect(), qx_success());

    mount_members(3, 0);
    ASSERT_EQ(connect(), qx_success());
    EXPECT_EQ(holders("t"), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(holders("s").empty());
    EXPECT_TRUE(holders(record).empty());

    members.put_file(member_id(1), record, waiting.substr(0, 20));
    ASSERT_EQ(rename("d", "e"), qx_success());
    EXPECT_EQ(holders("e"), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(holders(record).empty());
}

TEST_F(OpsRename, MemberFailingMidwayIsReported)
{
    build(3);
    members.put_folder(member_id(1), "d");
    members.put_folder(member_id(3), "d");
    members.inject(member_id(3), SinkOp::rename, "d", errno_of(EIO), 1);
    EXPECT_EQ(rename("d", "e"), errno_of(EIO));
    // Not atomic: the first member's copy moved, the failing one stayed.
    EXPECT_EQ(holders("e"), std::vector<std::uint32_t>{1});
    EXPECT_EQ(holders("d"), std::vector<std::uint32_t>{3});
}

TEST_F(OpsRename, EverySameNamedCopyWhenThePoolAsks)
{
    struct Case {
        const char* what;
        std::uint32_t failing; // member whose copy cannot be renamed; 0 none
        std::vector<std::uint32_t> renamed;
        std::vector<std::uint32_t> kept;
    };
    const Case cases[] = {
        {"all copies move", 0, {1, 2, 3}, {}},
        {"a copy that fails is reported, the others move", 2, {1, 3}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PoolSetup setup;
        setup.settings.rename_all_ambiguous = 1;
        build(setup);
        for (std::uint32_t m = 1; m <= 3; ++m)
            members.put_file(member_id(m), "f", "copy" + std::to_string(m));
        if (c.failing != 0)
            members.inject(member_id(c.failing), SinkOp::rename, "f", errno_of(EIO), 1);
        EXPECT_EQ(rename("f", "g"), c.failing != 0 ? errno_of(EIO) : qx_success());
        EXPECT_EQ(holders("g"), c.renamed);
        EXPECT_EQ(holders("f"), c.kept);
        EXPECT_EQ(members.file_data(member_id(3), "g"), "copy3");
        reset_pool();
    }
}

TEST_F(OpsRename, ReplacedTargetThatCannotGoIsReported)
{
    build(2);
    members.put_file(member_id(2), "s", "source");
    members.put_file(member_id(1), "t", "target");
    members.inject(member_id(1), SinkOp::remove, "t", errno_of(EIO), 1);
    EXPECT_EQ(rename("s", "t", QX_CP_RENAME_REPLACE), errno_of(EIO));
    // The rename itself happened; the stale copy stays visible as the caller was told.
    EXPECT_EQ(holders("t"), (std::vector<std::uint32_t>{1, 2}));
}

// A rename and a create of the same new name run at once, many times over:
// the rename's source lives on member 2 and fill-up would place the create
// on member 1, so a create slipping in between the rename's check and its
// member rename would leave the name on two members.
TEST_F(OpsRename, ConcurrentRenameAndCreateOfOneNameLeaveOneCopy)
{
    build(2);
    constexpr int kRounds = 60;
    for (int i = 0; i < kRounds; ++i)
        members.put_file(member_id(2), numbered("a", i), "source");
    std::thread renamer([&] {
        for (int i = 0; i < kRounds; ++i)
            rename(numbered("a", i), numbered("b", i));
    });
    std::thread creator([&] {
        for (int i = 0; i < kRounds; ++i)
            create(numbered("b", i));
    });
    renamer.join();
    creator.join();
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(numbered("b", i));
        EXPECT_EQ(holders(numbered("b", i)).size(), 1u);
    }
}

} // namespace
