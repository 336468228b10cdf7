// The API's functions with logic of their own, against bodies that play a
// small service: a few pools, answers that are verdicts, refused inputs.
#include <cstring>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "vplib/vp_service_dependency.h"

namespace talvek::vplib::client::test {
namespace {

// Handles are plain numbers in pointer form: handle(1) is 0x10, handle(2) is 0x20, and handle(0)
// is null, the value that starts and ends a walk. The bodies below do arithmetic on them and do
// not dereference them.
VP_POOL_HANDLE handle(std::uintptr_t n)
{
    return reinterpret_cast<VP_POOL_HANDLE>(n * 16);
}
qx_char* copy(const char* s)
{
    void* m = nullptr;
    qx_memory_allocate(&m, std::strlen(s) + 1);
    std::memcpy(m, s, std::strlen(s) + 1);
    return static_cast<qx_char*>(m);
}

// Loaded pools: handles 1..n with these names and GUIDs of one repeated byte.
struct Pools {
    static inline std::vector<std::string> names;
    // One step of the walk. The number behind the previous handle is also the zero-based index of
    // the next pool: with two names, null gives handle(1), handle(1) gives handle(2), and
    // handle(2) gives null. The end of the list is a success with a null handle, not an error.
    static qx_result get(VP_POOL_HANDLE previous, VP_POOL_HANDLE* next)
    {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(previous) / 16;
        *next = at < names.size() ? handle(at + 1) : nullptr;
        return qx_success(0);
    }
    // Turns handle(1) into 0. It needs a handle from the list: null would wrap round to the
    // largest size_t, and names.at() would then throw.
    static std::size_t index(VP_POOL_HANDLE h) { return reinterpret_cast<std::uintptr_t>(h) / 16 - 1; }
    static qx_result name(VP_POOL_HANDLE h, qx_char** out)
    {
        *out = copy(names.at(index(h)).c_str());
        return qx_success(0);
    }
    static qx_result guid(VP_POOL_HANDLE h, QXGUID* out)
    {
        // handle(1) gets a GUID of A1 bytes and handle(2) one of A2 bytes, from which the tests
        // below tell the pools apart and predict a file name.
        std::memset(out, static_cast<int>(index(h) + 0xA1), sizeof *out);
        return qx_success(0);
    }
};

class OwnLogicTest : public ClientTest {
  protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // The names are static and outlive a test, and PoolByGuid empties them, so they are filled
        // again before every test.
        Pools::names = {"Media", "Backup"};
        bodies_.GetPool = &Pools::get;
        bodies_.GetPoolName = &Pools::name;
        bodies_.GetPoolGUID = &Pools::guid;
    }
};

TEST_F(OwnLogicTest, PoolByNameIsExactAndCaseSensitive)
{
    // Preset to a non-null value, so that the null expected after a miss must have been written by
    // a call. A miss still answers true: "backup" and "Back" leave one log line each, and the hit
    // on "Backup" adds none.
    void* pool = reinterpret_cast<void*>(1);
    ASSERT_TRUE(VP::svc_GetPoolByName("Backup", pool));
    EXPECT_EQ(pool, handle(2));
    EXPECT_TRUE(VP::svc_GetPoolByName("backup", pool));
    EXPECT_EQ(pool, nullptr);
    EXPECT_TRUE(VP::svc_GetPoolByName("Back", pool));
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(lines_with("Pool with name"), 2);
}

TEST_F(OwnLogicTest, PoolByGuid)
{
    QXGUID g;
    std::memset(&g, 0xA2, sizeof g);
    void* pool = nullptr;
    ASSERT_TRUE(VP::svc_GetPoolByGUID(g, pool));
    EXPECT_EQ(pool, handle(2));

    // With no names the first step of the walk already answers null. That is a completed search
    // without a match: the call answers true, writes null over the preset 1 and logs one line.
    Pools::names.clear();
    pool = reinterpret_cast<void*>(1);
    EXPECT_TRUE(VP::svc_GetPoolByGUID(g, pool));
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(lines_with("not found"), 1);

    // A failed step of the walk (here: no service) is an error, not "not found".
    VP::g_hServiceRpcContext = nullptr;
    EXPECT_FALSE(VP::svc_GetPoolByGUID(g, pool));
    EXPECT_EQ(lines_with("Unable to get the pool after"), 1);
}

TEST_F(OwnLogicTest, DefinitionPathUsesTheStoresExtension)
{
    bodies_.GetVPDStorePath = [] { return static_cast<const qx_char*>("/var/lib/talvek/vpd"); };
    wxString path;
    ASSERT_TRUE(VP::svc_GetVPDPathForPool(handle(1), path));
    // The file name is the pool's GUID in hex, here the A1 bytes of handle(1), without braces or
    // dashes.
    EXPECT_EQ(path, "/var/lib/talvek/vpd/A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1.vpd");
}

TEST_F(OwnLogicTest, VolumeStatsWithOnlyTheStatusSurviveAnUnknownFreeSpace)
{
    // This body fills all three outputs and still answers an error. A caller that asks for the
    // status alone gets true and 7, with nothing logged. One that asks for the total as well gets
    // false, and its total stays 99 although the body wrote 1.
    bodies_.GetMemberStats = [](void*, VP_MEMBER_HANDLE, std::uint64_t* t, std::uint64_t* u,
                                std::uint32_t* s) {
        *t = 1;
        *u = 2;
        *s = 7;
        return qx_error(QX_CODE_FREE_SPACE_UNKNOWN);
    };
    unsigned status = 0;
    EXPECT_TRUE(VP::svc_GetVolumeStats(handle(1), nullptr, nullptr, &status));
    EXPECT_EQ(status, 7u);
    EXPECT_EQ(lines_with("Unable to get stats for volume"), 0);

    unsigned long long total = 99;
    EXPECT_FALSE(VP::svc_GetVolumeStats(handle(1), &total, nullptr, &status));
    EXPECT_EQ(total, 99u);
    EXPECT_EQ(lines_with("Unable to get stats for volume"), 1);
}

TEST_F(OwnLogicTest, OwnershipAnswerNoMeansNotOwned)
{
    struct Row {
        qx_result answer;
        bool ok;
        bool owned;
    };
    for (const Row& row : {Row{qx_success(QX_CODE_NO), true, false}, Row{qx_success(QX_CODE_YES), true, true},
                           Row{qx_success(0), true, true}, Row{qx_error(QX_CODE_NO), false, true}}) {
        // The body has no capture and reads this static instead. The value is assigned on a line
        // of its own because the initializer of a static runs just once, which would leave the
        // first row's answer in place for all four.
        static qx_result answer;
        answer = row.answer;
        bodies_.MemberIsOwnedByParentPool = [](void*, VP_MEMBER_HANDLE) { return answer; };
        // Preset to true, which the first row must change to false. In the last row the same code
        // comes as an error: the call answers false and the preset stays as it was.
        bool owned = true;
        EXPECT_EQ(VP::svc_VolumeIsOwnedByParentPool(handle(1), owned), row.ok);
        EXPECT_EQ(owned, row.owned);
    }
}

TEST_F(OwnLogicTest, OwnerDetailsGiveTheDottedAddress)
{
    bodies_.GetMemberOwnerDetails = [](void*, VP_MEMBER_HANDLE, QXGUID* g, qx_char** name,
                                       std::uint32_t* ip) {
        std::memset(g, 0x5A, sizeof *g);
        *name = copy("Studio");
        *ip = 0xC0A80A02; // 192.168.10.2
        return qx_success(0);
    };
    QXGUID g{};
    wxString name;
    wxString address;
    ASSERT_TRUE(VP::svc_GetVolumeOwnerDetails(handle(1), &g, &name, &address));
    EXPECT_EQ(g.bytes[15], 0x5A);
    EXPECT_EQ(name, "Studio");
    // The number is read from its highest byte down: 0xC0 is 192, 0xA8 is 168, 0x0A is 10 and 0x02
    // is 2.
    EXPECT_EQ(address, "192.168.10.2");
    EXPECT_TRUE(VP::svc_GetVolumeOwnerDetails(handle(1), nullptr, nullptr, nullptr));
}

TEST_F(OwnLogicTest, MountByDevicePath)
{
    static std::string bsd;
    static std::string mount;
    static int lookups = 0;
    lookups = 0;
    bodies_.GetPoolByBSDName = [](const qx_char* name, VP_POOL_HANDLE* pool) {
        ++lookups;
        bsd = name;
        *pool = handle(2);
        return qx_success(0);
    };
    bodies_.MountPoolInternal = [](VP_POOL_HANDLE pool, const qx_char* device, const qx_char* point,
                                   std::uint32_t flags) {
        // Joins what arrived into one text for a single comparison. The next line accepts
        // handle(2) alone, which ties the two steps together: the mount must be asked for the pool
        // that the lookup by device name returned.
        mount = std::string(device) + "|" + point + "|" + std::to_string(flags);
        return pool == handle(2) ? qx_success(0) : qx_error(QX_CODE_UNEXPECTED);
    };
    unsigned result = 1;
    // A non-ASCII mount point arrives as the same UTF-8 bytes.
    EXPECT_TRUE(
        VP::svc_MountPoolInternal("/dev/kova3", wxString::FromUTF8("/Volumes/M\xC3\xBCsik"), 4, &result));
    EXPECT_EQ(result, qx_success(0));
    EXPECT_EQ(bsd, "kova3");
    EXPECT_EQ(mount, "/dev/kova3|/Volumes/M\xC3\xBCsik|4");

    EXPECT_FALSE(VP::svc_MountPoolInternal("kova3", "/Volumes/Music", 0, &result));
    // Both checks are needed, since a success can carry a code too, as qx_success(QX_CODE_NO) does
    // above. The count of lookups stays at 1 from the first mount, so a path without "/dev/" is
    // refused before the service is asked.
    EXPECT_TRUE(qx_failed(result) && qx_is_code(result, QX_CODE_INVALID_ARGUMENT));
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(lines_with("Invalid device path 'kova3'"), 1);

    bodies_.GetPoolByBSDName = [](const qx_char*, VP_POOL_HANDLE*) { return qx_error(QX_CODE_NOT_FOUND); };
    EXPECT_FALSE(VP::svc_MountPoolInternal("/dev/kova9", "/Volumes/Music", 0, &result));
    EXPECT_TRUE(qx_is_code(result, QX_CODE_NOT_FOUND));
    EXPECT_EQ(lines_with("vp_rpc_GetPoolByBSDName() failed."), 1);
}

TEST_F(OwnLogicTest, DefinitionVerdicts)
{
    static qx_result answer;
    // Writes both handles and the text whatever the answer is. The loop below can therefore show
    // that the four definition errors are handed over as a verdict, with the call answering true,
    // while the caller's handles and text keep their presets. After a success the same three
    // values must come through.
    bodies_.TestVPDForConflicts = [](const qx_char*, VP_POOL_HANDLE* a, VP_POOL_HANDLE* b, qx_char** s) {
        *a = handle(1);
        *b = handle(2);
        *s = copy("/tmp/suggested.vpd");
        return answer;
    };
    unsigned verdict = 0;
    void* same_name = reinterpret_cast<void*>(0x1);
    void* same_guid = reinterpret_cast<void*>(0x2);
    wxString suggested = "unchanged";

    for (std::uint32_t code : {QX_CODE_INVALID_DEFINITION, QX_CODE_ALREADY_POOLED, QX_CODE_POOL_NAME_EXISTS,
                               QX_CODE_POOL_GUID_EXISTS}) {
        answer = qx_error(code);
        EXPECT_TRUE(VP::svc_TestVPDForConflicts("/tmp/a.vpd", verdict, &same_name, &same_guid, suggested));
        EXPECT_EQ(verdict, answer);
        EXPECT_EQ(same_name, reinterpret_cast<void*>(0x1));
        EXPECT_EQ(same_guid, reinterpret_cast<void*>(0x2));
        EXPECT_EQ(suggested, "unchanged");
    }
    answer = qx_success(0);
    EXPECT_TRUE(VP::svc_TestVPDForConflicts("/tmp/a.vpd", verdict, &same_name, &same_guid, suggested));
    EXPECT_EQ(verdict, qx_success(0));
    EXPECT_EQ(same_name, handle(1));
    EXPECT_EQ(same_guid, handle(2));
    EXPECT_EQ(suggested, "/tmp/suggested.vpd");

    // An error outside those four is no verdict on the definition: the call itself answers false
    // and logs the path.
    answer = qx_error(QX_CODE_UNEXPECTED);
    EXPECT_FALSE(VP::svc_TestVPDForConflicts("/tmp/a.vpd", verdict, &same_name, &same_guid, suggested));
    EXPECT_EQ(lines_with("Unable to test VPD /tmp/a.vpd"), 1);
}

TEST_F(OwnLogicTest, ServiceDependenciesUnsupportedGiveAnEmptyMap)
{
    // No body: the service answers "not implemented", as it does here.
    std::map<wxString, bool> deps{{"stale", true}};
    EXPECT_FALSE(VP::svc_GetServiceDependencies(deps));
    EXPECT_TRUE(deps.empty());
    EXPECT_EQ(lines_with("Unable to get service dependencies list"), 1);

    // Builds a list of four nodes: "a" with 1, one without a name, "b" with 0, and "a" again with
    // 0. The expected map has two entries, so the nameless node is dropped and the 0 of the second
    // "a" prevails over the 1 of the first.
    bodies_.GetServiceDependencies = [](VP_SERVICE_DEPENDENCY* list) {
        for (auto [name, flag] : {std::pair<const char*, int>{"a", 1}, {nullptr, 1}, {"b", 0}, {"a", 0}}) {
            void* m = nullptr;
            qx_memory_allocate(&m, sizeof(VP_SERVICE_DEPENDENCY));
            auto* node = static_cast<VP_SERVICE_DEPENDENCY*>(m);
            node->name = name != nullptr ? copy(name) : nullptr;
            node->dependent = flag;
            vp_AppendServiceDependency(list, node);
        }
        return qx_success(0);
    };
    ASSERT_TRUE(VP::svc_GetServiceDependencies(deps));
    EXPECT_EQ(deps, (std::map<wxString, bool>{{"a", false}, {"b", false}}));
}

} // namespace
} // namespace talvek::vplib::client::test
