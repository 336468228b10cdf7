/*
 * Runs the vpd_ pool and member calls against real files: pool definitions in a 64 KiB tmpfs, and
 * identity files on tmpfs volumes. The fixture points the store at that small folder, so a test
 * can use up its space and watch a save fail. Pools are built through the same calls that are
 * under test, then walked by position, or cleared from memory and read back from their definition
 * files. Handles do not outlive such a reload: a pool is found again by GUID and its members by
 * position. Small helpers turn getter results into text, so values of different types are compared
 * in one way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "store_test_support.h"

namespace {

using namespace storetest;
using namespace vpstore;
namespace fs = std::filesystem;

// Takes over a string that a getter allocated: it is copied first and then given back through
// qx_memory_deallocate, so the caller must not use the pointer again. A null pointer becomes
// "<null>", which keeps an unset value apart from an empty one.
std::string text_of(qx_char* s)
{
    std::string t = s ? s : "<null>";
    qx_memory_deallocate(s);
    return t;
}

// A store whose definitions folder is a small tmpfs that can be filled up.
class Operations : public StoreTest {
  protected:
    // The assertion is fatal on purpose: if the store cannot be pointed at the small mount, gtest
    // skips the test body. Otherwise fill_definitions would fill a folder the store does not write
    // to.
    void SetUp() override
    {
        StoreTest::SetUp();
        defs_ = std::make_unique<TmpfsMount>(root_.join("defs"), "size=64k");
        ASSERT_TRUE(qx_succeeded(vpd_SetVPDDirectory(defs_->path().c_str())));
    }
    void TearDown() override
    {
        // The base class finishes while the definitions folder is still mounted; only then is the
        // mount released.
        StoreTest::TearDown();
        defs_.reset();
    }
    std::string volume(const std::string& name)
    {
        // The mount object is kept in mounts_, so the volume stays mounted after this returns and
        // until the fixture is destroyed. The caller gets just the path.
        mounts_.push_back(std::make_unique<TmpfsMount>(root_.join("vol/" + name)));
        return mounts_.back()->path();
    }
    // A loadable pool: name, strategy, resolution, members by GUID with
    // priorities and colours.
    VP_POOL_HANDLE make_pool(const char* name, std::initializer_list<std::uint8_t> members)
    {
        VP_POOL_HANDLE pool = nullptr;
        EXPECT_TRUE(qx_succeeded(vpd_CreatePool(&pool)));
        EXPECT_TRUE(qx_succeeded(vpd_SetPoolName(pool, name)));
        EXPECT_TRUE(qx_succeeded(vpd_SetPoolStrategy(pool, 1)));
        EXPECT_TRUE(qx_succeeded(vpd_SetPoolAmbiguityResolution(pool, 2)));
        // Priorities follow the order of the list: {0x31, 0x41} gives the first member 1 and the
        // second 2. An empty list leaves a pool without members.
        std::uint32_t priority = 1;
        for (std::uint8_t seed : members) {
            const QXGUID g = guid_of(seed);
            VP_MEMBER_HANDLE m = nullptr;
            // The member is added by GUID with a null path, so no volume stands behind it.
            // GettersAndCounters relies on this when it expects such members not to count as
            // online.
            EXPECT_TRUE(qx_succeeded(vpd_AddVolumeToPool(pool, nullptr, &g, 1, &m)));
            EXPECT_TRUE(qx_succeeded(vpd_SetMemberPriority(m, priority++)));
            EXPECT_TRUE(qx_succeeded(vpd_SetMemberColour(m, "9600FF")));
        }
        return pool;
    }
    // Starts from a null cursor and steps forward n + 1 times, so n = 0 makes one call and returns
    // the first member. The caller must keep n below the number of members, because the results of
    // the calls are not checked.
    VP_MEMBER_HANDLE nth(VP_POOL_HANDLE pool, int n)
    {
        VP_MEMBER_HANDLE m = nullptr;
        for (int i = 0; i <= n; ++i)
            vpd_GetMember(pool, &m);
        return m;
    }
    // Writes 1 KiB blocks until the tmpfs has no room left, so the next save of a definition fails
    // for lack of space. Each block is flushed at once; otherwise the stream's buffer would hide
    // the error. The file has no .vpd extension, so reload would pass over it.
    void fill_definitions()
    {
        std::ofstream filler(defs_->path() + "/filler", std::ios::binary);
        std::string block(1024, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    void unfill_definitions() { fs::remove(defs_->path() + "/filler"); }
    // Reloads every definition file; the pool with `guid` afterwards.
    VP_POOL_HANDLE reload(const QXGUID& guid)
    {
        // Clearing first means that what the getters return afterwards can only come from the
        // files. It also ends the life of the handles the caller held, so the pool must be taken
        // from the return value and its members fetched again.
        vpd_Clear();
        VP_POOL_HANDLE found = nullptr;
        for (const auto& e : fs::directory_iterator(defs_->path())) {
            if (e.path().extension() != ".vpd")
                continue;
            VP_POOL_HANDLE p = nullptr;
            EXPECT_TRUE(qx_succeeded(vpd_ReadVPD(e.path().c_str(), &p))) << e.path();
            QXGUID g;
            // Handles are new after the reading, so the GUID is what identifies the pool. If no
            // file carries it, found stays null and the caller has to check for that.
            if (p != nullptr && qx_succeeded(vpd_GetPoolGUID(p, &g)) && qx_guid_equal(&g, &guid))
                found = p;
        }
        return found;
    }

    std::unique_ptr<TmpfsMount> defs_;
    std::vector<std::unique_ptr<TmpfsMount>> mounts_;
    FakeEnvironment env_;
};

// One row of the table in SettersKeepMemoryAndFileTogether. Both functions get the handles as
// arguments instead of capturing them, because the handles change with each reload.
struct SetterCase {
    const char* what;
    // Variant 1 is the value that must be stored; variant 2 is tried only while the definitions
    // folder is full, so it must never show up in memory or in the file.
    std::function<qx_result(VP_POOL_HANDLE, VP_MEMBER_HANDLE, int)> set; // variant 1 or 2
    std::function<std::string(VP_POOL_HANDLE, VP_MEMBER_HANDLE)> get;
};

// Passes the getter in as a function pointer and returns its number as text. A failed call gives
// "<failed>", which no number can equal.
std::string u32(qx_result (*get)(VP_POOL_HANDLE, std::uint32_t*), VP_POOL_HANDLE p)
{
    std::uint32_t v = 0;
    return qx_succeeded(get(p, &v)) ? std::to_string(v) : "<failed>";
}

std::string mu32(qx_result (*get)(VP_MEMBER_HANDLE, std::uint32_t*), VP_MEMBER_HANDLE m)
{
    std::uint32_t v = 0;
    return qx_succeeded(get(m, &v)) ? std::to_string(v) : "<failed>";
}

// The pointer starts as null because string getters refuse an output that already holds something,
// as GettersAndCounters checks for vpd_GetPoolName. text_of frees the result.
std::string mstr(qx_result (*get)(VP_MEMBER_HANDLE, qx_char**), VP_MEMBER_HANDLE m)
{
    qx_char* s = nullptr;
    return qx_succeeded(get(m, &s)) ? text_of(s) : "<failed>";
}

std::string pstr(qx_result (*get)(VP_POOL_HANDLE, qx_char**), VP_POOL_HANDLE p)
{
    qx_char* s = nullptr;
    return qx_succeeded(get(p, &s)) ? text_of(s) : "<failed>";
}

TEST_F(Operations, SettersKeepMemoryAndFileTogether)
{
    // Several first variants contain &, < or > and the pool name also a two-byte UTF-8 character,
    // so they come back intact only if the file escapes and decodes them properly. The limits use
    // the ends of the range, 100 and 0. The priority row writes 1 in both variants, the value the
    // member already has, so a save is expected to be tried, and to fail, even when nothing
    // changes.
    const SetterCase cases[] = {
        {"name", [](auto p, auto, int v) { return vpd_SetPoolName(p, v == 1 ? "R&D <\xc3\xa9>" : "Other"); },
         [](auto p, auto) { return pstr(vpd_GetPoolName, p); }},
        {"strategy", [](auto p, auto, int v) { return vpd_SetPoolStrategy(p, v == 1 ? 4 : 2); },
         [](auto p, auto) { return u32(vpd_GetPoolStrategy, p); }},
        {"secondary", [](auto p, auto, int v) { return vpd_SetPoolSecondaryStrategy(p, v == 1 ? 2 : 1); },
         [](auto p, auto) { return u32(vpd_GetPoolSecondaryStrategy, p); }},
        {"resolution", [](auto p, auto, int v) { return vpd_SetPoolAmbiguityResolution(p, v == 1 ? 1 : 2); },
         [](auto p, auto) { return u32(vpd_GetPoolAmbiguityResolution, p); }},
        {"machine mount point",
         [](auto p, auto, int v) {
             return vpd_SetPoolMountPointForCurrentMachine(p, v == 1 ? "/Volumes/R&D" : "/x");
         },
         [](auto p, auto) { return pstr(vpd_GetPoolMountPointForCurrentMachine, p); }},
        {"automount",
         [](auto p, auto, int v) {
             return vpd_SetPoolAutomountPreferenceForCurrentMachine(p, v == 1 ? 0 : 1);
         },
         [](auto p, auto) {
             // Starts at 9, which neither variant writes, so a getter that leaves the output alone
             // would not pass for a stored 0 or 1.
             std::int32_t a = 9;
             vpd_GetPoolAutomountPreferenceForCurrentMachine(p, &a);
             return std::to_string(a);
         }},
        {"ambiguity check",
         [](auto p, auto, int v) {
             return vpd_SetPoolAmbiguityCheckStatusForCurrentMachine(p, v == 1 ? 2 : 3,
                                                                     v == 1 ? "/r<1>" : "/r2");
         },
         [](auto p, auto) {
             std::uint32_t s = 0;
             // This path is handed out as a const pointer and is not freed here, unlike the
             // strings that go through text_of. Status and path are joined into one text, for
             // example "2/r<1>", so a change in either one is noticed.
             const qx_char* path = nullptr;
             vpd_GetPoolAmbiguityCheckStatusForCurrentMachine(p, &s, &path);
             return std::to_string(s) + (path ? path : "<null>");
         }},
        {"priority", [](auto, auto m, int v) { return vpd_SetMemberPriority(m, v == 1 ? 1 : 1); },
         [](auto, auto m) { return mu32(vpd_GetMemberPriority, m); }},
        {"soft limit", [](auto, auto m, int v) { return vpd_SetMemberSoftLimit(m, v == 1 ? 100 : 50); },
         [](auto, auto m) { return mu32(vpd_GetMemberSoftLimit, m); }},
        {"optimization limit",
         [](auto, auto m, int v) { return vpd_SetMemberOptimizationLimit(m, v == 1 ? 0 : 70); },
         [](auto, auto m) { return mu32(vpd_GetMemberOptimizationLimit, m); }},
        {"colour", [](auto, auto m, int v) { return vpd_SetMemberColour(m, v == 1 ? "abCDef" : "000000"); },
         [](auto, auto m) { return mstr(vpd_GetMemberColour, m); }},
        {"affinity",
         [](auto, auto m, int v) { return vpd_SetMemberAffinity(m, v == 1 ? ".mp3 .wav" : ".x"); },
         [](auto, auto m) { return mstr(vpd_GetMemberAffinity, m); }},
        {"suggested path",
         [](auto, auto m, int v) { return vpd_SetMemberSuggestedPath(m, v == 1 ? "/media/u/A&B" : "/y"); },
         [](auto, auto m) { return mstr(vpd_GetMemberSuggestedPath, m); }},
        {"suggested name",
         [](auto, auto m, int v) { return vpd_SetMemberSuggestedName(m, v == 1 ? "A&B" : "y"); },
         [](auto, auto m) { return mstr(vpd_GetMemberSuggestedName, m); }},
        {"device name",
         [](auto, auto m, int v) { return vpd_SetMemberDeviceName(m, v == 1 ? "sdb1" : "sdc1"); },
         [](auto, auto m) { return mstr(vpd_GetMemberDeviceName, m); }},
        {"original mount point",
         [](auto, auto m, int v) {
             return vpd_SetMemberOriginalMountPointForCurrentMachine(m, v == 1 ? "/media/u/A" : "/z");
         },
         [](auto, auto m) { return mstr(vpd_GetMemberOriginalMountPointForCurrentMachine, m); }},
        {"persistence",
         [](auto, auto m, int v) { return vpd_SetMemberPersistenceForCurrentMachine(m, v == 1 ? 1 : 0); },
         [](auto, auto m) {
             // The answer is in the result code itself, not in an output parameter, so it has to
             // be compared with QX_CODE_YES; testing for success would not tell yes from no.
             return std::string(qx_is_code(vpd_GetMemberPersistenceForCurrentMachine(m), QX_CODE_YES) ? "1"
                                                                                                      : "0");
         }},
        {"near-line target",
         [](auto p, auto m, int v) {
             // Two steps from a null cursor reach the second member, so this row needs a pool with
             // at least two. Variant 2 passes null to clear the target.
             VP_MEMBER_HANDLE other = nullptr;
             vpd_GetMember(p, &other);
             vpd_GetMember(p, &other);
             return vpd_SetMemberNearLineTarget(m, v == 1 ? other : nullptr);
         },
         [](auto, auto m) {
             VP_MEMBER_HANDLE t = nullptr;
             vpd_GetMemberNearLineTarget(m, &t);
             QXGUID g{};
             if (t != nullptr)
                 vpd_GetMemberGUID(t, &g);
             // The target is compared by GUID because its handle is a different one after the
             // reload. For the pool built below the text is the GUID of seed 0x41.
             return t ? GuidText(g) : std::string("<none>");
         }},
    };
    VP_POOL_HANDLE pool = make_pool("Pool", {0x31, 0x41});
    QXGUID guid;
    ASSERT_TRUE(qx_succeeded(vpd_GetPoolGUID(pool, &guid)));
    std::string file_path;
    {
        // The lock covers the lookup of the path only and is gone before the setters run. The path
        // is taken once, before the first row renames the pool, so the loop counts on the file
        // keeping its name when the pool's name changes.
        StoreLock lock;
        file_path = path_of(pool);
    }
    for (const SetterCase& c : cases) {
        VP_MEMBER_HANDLE member = nth(pool, 0);
        ASSERT_TRUE(qx_succeeded(c.set(pool, member, 1))) << c.what;
        // The value is read back from memory before the reload and compared with the getter's
        // answer after it, not with the literal that was set. A setter that stores another
        // spelling passes as long as memory and file agree.
        const std::string value = c.get(pool, member);
        pool = reload(guid);
        ASSERT_NE(pool, nullptr) << c.what;
        member = nth(pool, 0);
        EXPECT_EQ(c.get(pool, member), value) << c.what << ": memory and file disagree";
        // A failed save changes neither.
        const std::string before = read_file(file_path);
        // The order matters: the file is read while it is known to be good, the folder is filled,
        // the setter has to fail, and the space is freed before the checks and the next row, whose
        // save needs room.
        fill_definitions();
        EXPECT_TRUE(qx_failed(c.set(pool, member, 2))) << c.what;
        unfill_definitions();
        EXPECT_EQ(read_file(file_path), before) << c.what;
        EXPECT_EQ(c.get(pool, member), value) << c.what;
        // Exactly one entry may remain, the pool's own definition. A temporary file left behind by
        // the failed save would raise the count to 2.
        EXPECT_EQ(std::distance(fs::directory_iterator(defs_->path()), fs::directory_iterator()), 1)
            << c.what;
    }
}

TEST_F(Operations, ValuesTheReaderRefusesAreRefusedHere)
{
    VP_POOL_HANDLE pool = make_pool("Pool", {0x31, 0x41});
    VP_POOL_HANDLE other = make_pool("Other", {0x51});
    VP_MEMBER_HANDLE m = nth(pool, 0);
    std::string file;
    {
        // The file is read after make_pool has finished its saves, so the comparison at the end
        // covers just the refused calls.
        StoreLock lock;
        file = read_file(path_of(pool));
    }
    // The calls sit in the initializer, so they all run, in the order written, before the first
    // result is checked. The expected code belongs to the setter as well as to the fault: text
    // that is not UTF-8 gives QX_CODE_OUT_OF_MEMORY for the pool name but QX_CODE_UNEXPECTED for
    // the suggested path. "#9600F" has the right length of six, so it is refused for its
    // character, while "9600F" is refused for its length.
    struct Case {
        const char* what;
        qx_result r;
        std::uint32_t code;
    } cases[] = {
        {"strategy 0", vpd_SetPoolStrategy(pool, 0), QX_CODE_INVALID_ARGUMENT},
        {"resolution 0", vpd_SetPoolAmbiguityResolution(pool, 0), QX_CODE_INVALID_ARGUMENT},
        {"priority 0", vpd_SetMemberPriority(m, 0), QX_CODE_INVALID_ARGUMENT},
        {"status 0", vpd_SetPoolAmbiguityCheckStatusForCurrentMachine(pool, 0, nullptr),
         QX_CODE_INVALID_ARGUMENT},
        {"status 5", vpd_SetPoolAmbiguityCheckStatusForCurrentMachine(pool, 5, nullptr),
         QX_CODE_INVALID_ARGUMENT},
        {"soft limit 101", vpd_SetMemberSoftLimit(m, 101), QX_CODE_INVALID_ARGUMENT},
        {"optimization limit 101", vpd_SetMemberOptimizationLimit(m, 101), QX_CODE_INVALID_ARGUMENT},
        {"colour with #", vpd_SetMemberColour(m, "#9600F"), QX_CODE_INVALID_ARGUMENT},
        {"colour of five", vpd_SetMemberColour(m, "9600F"), QX_CODE_INVALID_ARGUMENT},
        {"target of another pool", vpd_SetMemberNearLineTarget(m, nth(other, 0)), QX_CODE_INVALID_ARGUMENT},
        {"name with a control", vpd_SetPoolName(pool, "bell\x07"), QX_CODE_INVALID_ARGUMENT},
        {"name not UTF-8", vpd_SetPoolName(pool, "\xe9t\xe9"), QX_CODE_OUT_OF_MEMORY},
        {"affinity with a control", vpd_SetMemberAffinity(m, ".mp3\x01"), QX_CODE_OUT_OF_MEMORY},
        {"suggested path not UTF-8", vpd_SetMemberSuggestedPath(m, "/media/\xff"), QX_CODE_UNEXPECTED},
        {"suggested name", vpd_SetMemberSuggestedName(m, "\x1b"), QX_CODE_UNEXPECTED},
        {"device name", vpd_SetMemberDeviceName(m, "\x1b"), QX_CODE_UNEXPECTED},
        {"mount point", vpd_SetPoolMountPointForCurrentMachine(pool, "/\x02"), QX_CODE_UNEXPECTED},
        {"stale suggested path handle",
         vpd_SetMemberSuggestedPath(reinterpret_cast<VP_MEMBER_HANDLE>(3), "/x"), QX_CODE_INVALID_ARGUMENT},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(qx_failed(c.r) && qx_is_code(c.r, c.code)) << c.what << std::hex << " " << c.r;
    // Memory must still hold what make_pool set: the name, priority 1 for the first member and its
    // colour. The file must match byte for byte.
    EXPECT_EQ(pstr(vpd_GetPoolName, pool), "Pool");
    EXPECT_EQ(mu32(vpd_GetMemberPriority, m), "1");
    EXPECT_EQ(mstr(vpd_GetMemberColour, m), "9600FF");
    StoreLock lock;
    EXPECT_EQ(read_file(path_of(pool)), file);
}

TEST_F(Operations, MissingSuggestedElementIsReportedAndChangesNothing)
{
    VP_POOL_HANDLE pool = make_pool("Pool", {0x31});
    VP_MEMBER_HANDLE m = nth(pool, 0);
    StoreLock lock;
    std::string text = read_file(path_of(pool));
    // 17 is the length of "<SUGGESTED_NAME/>", the empty element written for a member without a
    // suggested name. If it were not in the file, find would return npos and replace would throw,
    // so the test cannot go on with an unchanged file.
    text.replace(text.find("<SUGGESTED_NAME/>"), 17, "");
    write_file(path_of(pool), text);
    // The store's memory still describes an intact pool; only the file was altered. The setter
    // therefore has to notice the gap in the file, report it, and leave both the name in memory
    // and the altered text as they were.
    EXPECT_TRUE(qx_is_code(vpd_SetMemberSuggestedName(m, "n"), QX_CODE_INVALID_DEFINITION));
    EXPECT_EQ(mstr(vpd_GetMemberSuggestedName, m), "<null>");
    EXPECT_EQ(read_file(path_of(pool)), text);
}

TEST_F(Operations, GettersAndCounters)
{
    VP_POOL_HANDLE pool = make_pool("Pool", {0x31, 0x41});
    const QXGUID share = guid_of(0x61);
    VP_MEMBER_HANDLE net = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_AddVolumeToPool(pool, nullptr, &share, VP_MEMBER_TYPE_NETWORK, &net)));
    // The mount path is what makes this member count as online. The two members added by GUID have
    // none, so the counts are 3 members, 1 online and 1 network.
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberMountPath(net, "/mnt/share")));
    std::uint32_t n = 0;
    ASSERT_TRUE(qx_succeeded(vpd_GetNumberOfMembers(pool, &n)));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(qx_succeeded(vpd_GetNumberOfOnlineMembers(pool, &n)));
    EXPECT_EQ(n, 1u);
    ASSERT_TRUE(qx_succeeded(vpd_GetNumberOfNetworkMembers(pool, &n)));
    EXPECT_EQ(n, 1u);
    ASSERT_TRUE(qx_succeeded(vpd_GetNumberOfQuellanMembers(pool, &n)));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(qx_is_code(vpd_GetNumberOfMembers(pool, nullptr), QX_CODE_INVALID_ARGUMENT));
    // An output that is not null on entry is refused and left untouched. If the getter freed or
    // replaced it, it would be acting on a string literal here.
    qx_char* not_null = const_cast<qx_char*>("x");
    EXPECT_TRUE(qx_is_code(vpd_GetPoolName(pool, &not_null), QX_CODE_INVALID_ARGUMENT));
    EXPECT_STREQ(not_null, "x");
    VP_POOL_HANDLE member_pool = nullptr;
    EXPECT_TRUE(qx_is_code(vpd_GetHandleToMemberPool(net, &member_pool), QX_CODE_NOT_A_POOL));
    std::int32_t flag = 0;
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberBeingReleased(net, 1)));
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberBeingReleased(net, &flag)));
    // Setting 1 reads back as 4, so a caller must test this flag for non-zero and not compare it
    // with 1. The Spotlight value below does come back as it was set.
    EXPECT_EQ(flag, 4);
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolRebuildSpotlightDatabase(pool, 2)));
    ASSERT_TRUE(qx_succeeded(vpd_GetPoolRebuildSpotlightDatabse(pool, &flag)));
    EXPECT_EQ(flag, 2);
    // A target that left the pool.
    VP_MEMBER_HANDLE first = nth(pool, 0), second = nth(pool, 1);
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberNearLineTarget(first, second)));
    ASSERT_TRUE(qx_succeeded(vpd_RemoveMemberFromPool(&second, 0)));
    // The output starts as a made-up non-null handle to show that the failing getter resets it to
    // null, so a caller is not left with a handle to a removed member.
    VP_MEMBER_HANDLE target = reinterpret_cast<VP_MEMBER_HANDLE>(1);
    EXPECT_TRUE(qx_is_code(vpd_GetMemberNearLineTarget(first, &target), QX_CODE_UNEXPECTED));
    EXPECT_EQ(target, nullptr);
}

TEST_F(Operations, CreateAndRemovePools)
{
    const std::string v = volume("m");
    // Both rounds use the same volume. The second can add it again only because removing the first
    // pool released it, whether or not the definition file is deleted.
    for (bool delete_file : {true, false}) {
        VP_POOL_HANDLE pool = make_pool(delete_file ? "Deleted" : "Kept", {});
        VP_MEMBER_HANDLE m = nullptr;
        ASSERT_TRUE(qx_succeeded(vpd_AddVolumeToPool(pool, v.c_str(), nullptr, 1, &m)));
        QXGUID member;
        ASSERT_TRUE(qx_succeeded(vpd_GetMemberGUID(m, &member)));
        QXGUID pool_guid;
        vpd_GetPoolGUID(pool, &pool_guid);
        const std::uint32_t address = env_.address;
        // While pooled, the volume's identity file carries the member's GUID, the pool's GUID and
        // name, and the environment's address. After the removal only the member's GUID remains,
        // so the volume keeps its identity without belonging to a pool.
        EXPECT_EQ(read_file(v + "/.VolumeGUID.vpg"),
                  identity_bytes(member, &pool_guid, delete_file ? "Deleted" : "Kept", &address));
        std::string path;
        {
            // The path has to be fetched before the removal, since vpd_RemovePool sets the handle
            // to null and nothing would be left to look it up with.
            StoreLock lock;
            path = path_of(pool);
        }
        ASSERT_TRUE(qx_succeeded(vpd_RemovePool(&pool, delete_file)));
        EXPECT_EQ(pool, nullptr);
        EXPECT_EQ(fs::exists(path), !delete_file);
        EXPECT_EQ(read_file(v + "/.VolumeGUID.vpg"), identity_bytes(member));
        StoreLock lock;
        EXPECT_FALSE(PoolMembersListContainsMemberWithGUID(member));
        // A kept definition is deleted by hand, because the test later expects the folder to be
        // completely empty.
        if (!delete_file)
            fs::remove(path);
    }
    // Deleting a file that is gone already: QX_CODE_UNEXPECTED and the pool stays.
    VP_POOL_HANDLE pool = make_pool("Gone", {});
    {
        StoreLock lock;
        fs::remove(path_of(pool));
    }
    EXPECT_TRUE(qx_is_code(vpd_RemovePool(&pool, true), QX_CODE_UNEXPECTED));
    EXPECT_NE(pool, nullptr);
    // Without the request to delete, the missing file does not matter and the same pool can be
    // removed.
    EXPECT_TRUE(qx_succeeded(vpd_RemovePool(&pool, false)));
    // A creation that cannot be saved leaves nothing.
    fill_definitions();
    // Starts non-null to prove that a failed creation resets the handle. After that neither a
    // partial file nor a pool in the list may be left.
    VP_POOL_HANDLE failed = reinterpret_cast<VP_POOL_HANDLE>(1);
    EXPECT_TRUE(qx_failed(vpd_CreatePool(&failed)));
    EXPECT_EQ(failed, nullptr);
    unfill_definitions();
    EXPECT_TRUE(fs::is_empty(defs_->path()));
    VP_POOL_HANDLE cursor = nullptr;
    vpd_GetPool(&cursor);
    EXPECT_EQ(cursor, nullptr);
}

TEST_F(Operations, AddingVolumesAndPools)
{
    VP_POOL_HANDLE a = make_pool("A", {});
    VP_POOL_HANDLE b = make_pool("B", {});
    const std::string v = volume("m");
    VP_MEMBER_HANDLE m = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_AddVolumeToPool(a, v.c_str(), nullptr, 1, &m)));
    QXGUID member, pool_a;
    vpd_GetMemberGUID(m, &member);
    vpd_GetPoolGUID(a, &pool_a);
    const std::uint32_t address = env_.address;
    EXPECT_EQ(read_file(v + "/.VolumeGUID.vpg"), identity_bytes(member, &pool_a, "A", &address));
    VP_MEMBER_HANDLE again = nullptr;
    // Adding a volume again to its own pool is reported but still yields the existing member. For
    // another pool the code is the same, yet the output is null, so a caller can tell the two
    // cases apart by the handle.
    EXPECT_TRUE(qx_is_code(vpd_AddVolumeToPool(a, v.c_str(), nullptr, 1, &again), QX_CODE_ALREADY_POOLED));
    EXPECT_EQ(again, m);
    EXPECT_TRUE(qx_is_code(vpd_AddVolumeToPool(b, nullptr, &member, 1, &again), QX_CODE_ALREADY_POOLED));
    EXPECT_EQ(again, nullptr);
    // A volume is named by path or by GUID, exactly one of them: both together and neither are
    // refused. So is member type 7.
    EXPECT_TRUE(qx_is_code(vpd_AddVolumeToPool(a, v.c_str(), &member, 1, &again), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(vpd_AddVolumeToPool(a, nullptr, nullptr, 1, &again), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(vpd_AddVolumeToPool(a, v.c_str(), nullptr, 7, &again), QX_CODE_INVALID_ARGUMENT));

    // Pools in pools: B in A; then A in B and A in A are refused.
    VP_MEMBER_HANDLE b_in_a = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_AddPoolToPool(a, b, &b_in_a)));
    qx_char* mount = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_GetMemberMountPath(b_in_a, &mount)));
    // A pool that is a member gets its mount path from its own name, here Volumes/B below the test
    // root.
    EXPECT_EQ(text_of(mount), root_.join("Volumes/B"));
    StoreLock lock;
    // The link is stored on the child's side too: B's definition file names A as its parent.
    EXPECT_NE(read_file(path_of(b)).find("<PARENT_POOL_NAME>A</PARENT_POOL_NAME>"), std::string::npos);
    VP_MEMBER_HANDLE refused = nullptr;
    EXPECT_TRUE(qx_is_code(vpd_AddPoolToPool(b, a, &refused), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(vpd_AddPoolToPool(a, a, &refused), QX_CODE_INVALID_ARGUMENT));
    VP_POOL_HANDLE c = make_pool("C", {});
    VP_MEMBER_HANDLE a_in_c = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_AddPoolToPool(c, a, &a_in_c)));
    // The check has to follow the whole chain. C is not a direct member of B, but C holds A and A
    // holds B, so adding C to B would close a loop. Adding B to C makes no loop and is refused
    // because B already belongs to A.
    EXPECT_TRUE(qx_is_code(vpd_AddPoolToPool(b, c, &refused), QX_CODE_INVALID_ARGUMENT)); // C > A > B
    EXPECT_TRUE(qx_is_code(vpd_AddPoolToPool(c, b, &refused), QX_CODE_ALREADY_POOLED));
    EXPECT_EQ(refused, nullptr);
}

TEST_F(Operations, RemovalKeepsTheOrderUnderAFailure)
{
    VP_POOL_HANDLE pool = make_pool("Pool", {0x31, 0x41, 0x51});
    // The middle member is the one removed because it reveals a wrong rollback: putting it back at
    // the end would give first, last, middle. Removing the last one would hide that.
    VP_MEMBER_HANDLE first = nth(pool, 0), middle = nth(pool, 1), last = nth(pool, 2);
    fill_definitions();
    VP_MEMBER_HANDLE victim = middle;
    EXPECT_TRUE(qx_failed(vpd_RemoveMemberFromPool(&victim, 1)));
    unfill_definitions();
    // A failed removal leaves the caller's handle valid, and it is used again for the second
    // attempt. Nothing may be queued either, or the volume would later lose its pool information
    // while still being a member.
    EXPECT_EQ(victim, middle);
    EXPECT_EQ(nth(pool, 0), first);
    EXPECT_EQ(nth(pool, 1), middle);
    EXPECT_EQ(nth(pool, 2), last);
    EXPECT_TRUE(qx_is_code(MemberIsPendingPoolInfoRemoval(guid_of(0x41), false), QX_CODE_NO));
    // Offline and cleared: queued.
    ASSERT_TRUE(qx_succeeded(vpd_RemoveMemberFromPool(&victim, 1)));
    EXPECT_TRUE(qx_is_code(MemberIsPendingPoolInfoRemoval(guid_of(0x41), false), QX_CODE_YES));
    EXPECT_EQ(nth(pool, 1), last);
}

TEST_F(Operations, AServiceLikeRun)
{
    VP_POOL_HANDLE pool = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_CreatePool(&pool)));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolName(pool, "Media")));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolStrategy(pool, 1)));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolAmbiguityResolution(pool, 2)));
    std::vector<std::string> volumes;
    const char* colours[] = {"9600FF", "FF7F00", "00A33D"};
    for (int i = 0; i < 3; ++i) {
        volumes.push_back(volume("v" + std::to_string(i)));
        VP_MEMBER_HANDLE m = nullptr;
        ASSERT_TRUE(qx_succeeded(vpd_AddVolumeToPool(pool, volumes.back().c_str(), nullptr, 1, &m)));
        // Priorities run against the order of adding: i = 0 gets 3 and i = 2 gets 1. The checks at
        // the end thus show that members come back as they were added, not sorted by rising
        // priority.
        ASSERT_TRUE(qx_succeeded(vpd_SetMemberPriority(m, static_cast<std::uint32_t>(3 - i))));
        ASSERT_TRUE(qx_succeeded(vpd_SetMemberColour(m, colours[i])));
        ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedPath(m, volumes.back().c_str())));
    }
    QXGUID guid;
    vpd_GetPoolGUID(pool, &guid);
    // The GUID is saved first because the old handle cannot be used to find the pool after the
    // reload.
    pool = reload(guid);
    ASSERT_NE(pool, nullptr);
    // The members are known from the file, but no volume has been reported since the reload, so
    // the pool is not consistent yet. Each vpd_VolumeAppear call below brings one member online;
    // after the third the pool turns consistent.
    EXPECT_EQ(vpd_IsPoolConsistent(pool), 0);
    for (const std::string& v : volumes)
        EXPECT_TRUE(qx_is_code(vpd_VolumeAppear(v.c_str(), 0, nullptr), QX_CODE_MEMBER_OF_UNMOUNTED_POOL));
    std::uint32_t online = 0;
    ASSERT_TRUE(qx_succeeded(vpd_GetNumberOfOnlineMembers(pool, &online)));
    EXPECT_EQ(online, 3u);
    EXPECT_EQ(vpd_IsPoolConsistent(pool), 1);
    EXPECT_EQ(mu32(vpd_GetMemberPriority, nth(pool, 0)), "3");
    EXPECT_EQ(mstr(vpd_GetMemberColour, nth(pool, 2)), "00A33D");
}

} // namespace
