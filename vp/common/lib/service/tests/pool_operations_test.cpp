#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstring>
#include <filesystem>

#include "service_test_support.h"
#include "vplib/vp_kova_calls.h"
#include "vplib/vp_pool_operations.h"
#include "vplib/vp_store.h"
#include "vplib/vp_volumes.h"

namespace {

using namespace talvek::service::test;
namespace fs = std::filesystem;

// TALVEK_ROOT must be set before the tests run, because a std::string cannot be built from the
// null getenv returns for an unset variable.
std::string root_path()
{
    return std::getenv("TALVEK_ROOT");
}

std::uint64_t capacity_of(const std::string& path)
{
    struct statvfs st {};
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
    // result. After a failure the zeroed struct gives a capacity of 0.
    EXPECT_EQ(statvfs(path.c_str(), &st), 0);
    // f_blocks counts units of f_frsize, not f_bsize. Widening the first factor keeps the product
    // in 64 bits.
    return std::uint64_t{st.f_frsize} * st.f_blocks;
}

// Members are destroyed in reverse order, so the mounts go before the store. TearDown runs before
// either.
class PoolOperations : public ::testing::Test {
  protected:
    void TearDown() override
    {
        talvek::service::set_pool_status_query(nullptr);
        talvek::service::set_statvfs_function(nullptr);
    }
    // Mounts a volume of the given size at vol/name below the root and returns its path. The size
    // is passed on as option text, so "4m" becomes "size=4m". The Mount object stays in mounts_
    // until the fixture is destroyed.
    std::string mount(const std::string& name, const char* size)
    {
        mounts_.push_back(std::make_unique<Mount>(root_path() + "/vol/" + name, std::string("size=") + size));
        return mounts_.back()->path();
    }
    // The call hands over an allocated string. It is copied and then released here, and a null
    // name reads as an empty string.
    static std::string name_of(VP_MEMBER_HANDLE m)
    {
        qx_char* name = nullptr;
        EXPECT_TRUE(qx_succeeded(vp_impl_GetMemberName(nullptr, m, &name)));
        std::string out = name != nullptr ? name : "";
        qx_memory_deallocate(name);
        return out;
    }
    // A null total is passed straight on, so callers that want only the status can leave it out.
    static std::uint32_t status_of(VP_MEMBER_HANDLE m, std::uint64_t* total = nullptr)
    {
        std::uint32_t status = 0;
        EXPECT_TRUE(qx_succeeded(vp_impl_GetMemberStats(nullptr, m, total, nullptr, &status)));
        return status;
    }
    StoreFixture store_;
    std::vector<std::unique_ptr<Mount>> mounts_;
};

TEST_F(PoolOperations, StatisticsAndNamesOfOnlineOfflineAndPoolMembers)
{
    const VP_POOL_HANDLE pool = store_.pool();
    const std::string small = mount("Small", "4m"), large = mount("Large", "8m");
    const VP_MEMBER_HANDLE a = store_.member(pool, small), b = store_.member(pool, large);
    // Members made from a number instead of a mounted path have no volume behind them and start
    // offline.
    const VP_MEMBER_HANDLE gone = store_.member(pool, 0x40), damaged = store_.member(pool, 0x50);
    // Where the offline members were last seen: nothing left, and a volume without identity file.
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedPath(gone, (root_path() + "/vol/none").c_str())));
    fs::create_directories(root_path() + "/vol/plain");
    ASSERT_TRUE(qx_succeeded(vpd_SetMemberSuggestedPath(damaged, (root_path() + "/vol/plain").c_str())));
    // One MiB of data gives the used figure a known floor. The upper bound of 2 MiB below leaves
    // room for what the file system itself takes.
    write_file(small + "/fill", std::string(1 << 20, 'x'));

    std::uint64_t total = 0, used = 0;
    ASSERT_TRUE(qx_succeeded(vp_impl_GetPoolStats(nullptr, pool, &total, &used, nullptr)));
    // Only the two online members count. The two offline ones add nothing and do not make the call
    // fail.
    EXPECT_EQ(total, capacity_of(small) + capacity_of(large));
    EXPECT_GE(used, 1u << 20);
    EXPECT_LT(used, 2u << 20);

    // Starts at 7 so that the 0 expected for the offline member proves the call wrote the output.
    std::uint64_t member_total = 7;
    EXPECT_EQ(status_of(a), VP_MEMBER_ONLINE);
    EXPECT_EQ(status_of(b), VP_MEMBER_ONLINE);
    EXPECT_EQ(status_of(gone, &member_total), VP_MEMBER_NOT_ONLINE);
    EXPECT_EQ(member_total, 0u);
    EXPECT_EQ(status_of(damaged), VP_MEMBER_IDENTITY_MISSING);

    EXPECT_EQ(name_of(a), "Small");
    EXPECT_EQ(name_of(gone), "Offline");

    // A member that is a pool not loaded here.
    const QXGUID other = guid_of(0x60);
    VP_MEMBER_HANDLE pool_member = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_AddVolumeToPool(pool, nullptr, &other, VP_MEMBER_TYPE_POOL, &pool_member)));
    EXPECT_EQ(name_of(pool_member), "N/A Pool");
    EXPECT_EQ(status_of(pool_member, &member_total), VP_MEMBER_NOT_ONLINE);
    EXPECT_EQ(member_total, 0u);

    qx_char* name = nullptr;
    // The two errors are kept apart: a valid member without an output pointer is an invalid
    // argument, a null member is an invalid handle.
    EXPECT_TRUE(qx_is_code(vp_impl_GetMemberName(nullptr, a, nullptr), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(vp_impl_GetMemberName(nullptr, nullptr, &name), QX_CODE_INVALID_HANDLE));
}

// Every call that reads a member's mount path answers "not online" for a
// member that has none, never a statvfs of no path.
TEST_F(PoolOperations, MountPathReadersAnswerNotOnlineForAnOfflineMember)
{
    const VP_POOL_HANDLE pool = store_.pool();
    const std::string small = mount("Small", "4m");
    const VP_MEMBER_HANDLE online = store_.member(pool, small), offline = store_.member(pool, 0x40);
    std::uint32_t cluster = 0;
    ASSERT_TRUE(qx_succeeded(vp_GetMemberClusterSize(online, &cluster)));
    struct statvfs st {};
    ASSERT_EQ(statvfs(small.c_str(), &st), 0);
    EXPECT_EQ(cluster, st.f_frsize);

    // The calls run while the array is built; the loop only checks the stored results. In the
    // second case the output pointer is null as well, and "not online" must still be the answer.
    const struct {
        const char* what;
        qx_result r;
    } cases[] = {
        {"cluster size", vp_GetMemberClusterSize(offline, &cluster)},
        {"cluster size without output", vp_GetMemberClusterSize(offline, nullptr)},
        {"pool information", vpd_UpdatePoolInfoForMember(offline)},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(qx_failed(c.r) && qx_is_code(c.r, QX_CODE_NOT_ONLINE))
            << c.what << std::hex << " " << c.r;
    // Ownership has three answers; "not online" is one of them.
    EXPECT_TRUE(qx_is_code(vpd_MemberIsOwnedByParentPool(offline), QX_CODE_NOT_ONLINE));
}

// Calls the real statvfs and then falsifies the result for paths containing "Odd". A volume of 100
// blocks would report 110 available, so total minus available, taken unsigned, would wrap to a
// huge number.
int more_free_than_total(const char* path, struct statvfs* out)
{
    const int r = ::statvfs(path, out);
    if (r == 0 && std::strstr(path, "Odd") != nullptr)
        out->f_bavail = out->f_blocks + 10;
    return r;
}

TEST_F(PoolOperations, PoolStatusAndAnInconsistentReport)
{
    const VP_POOL_HANDLE pool = store_.pool();
    // The volume's name puts "Odd" in its path, which is what more_free_than_total looks for.
    store_.member(pool, mount("Odd", "1m"));
    std::uint32_t status = 0;
    // Without the pool file system's client the pool counts as not mounted.
    EXPECT_TRUE(
        qx_is_code(vp_impl_GetPoolStats(nullptr, pool, nullptr, nullptr, &status), QX_CODE_NOT_IMPLEMENTED));
    // The status is filled in even though the call returns an error code.
    EXPECT_EQ(status, VP_POOL_NOT_MOUNTED);
    talvek::service::set_pool_status_query([](const QXGUID&, std::uint32_t* s) {
        *s = VP_POOL_MOUNTED;
        return qx_success();
    });
    ASSERT_TRUE(qx_succeeded(vp_impl_GetPoolStats(nullptr, pool, nullptr, nullptr, &status)));
    EXPECT_EQ(status, VP_POOL_MOUNTED);

    talvek::service::set_statvfs_function(more_free_than_total);
    std::uint64_t total = 0;
    EXPECT_TRUE(
        qx_is_code(vp_impl_GetPoolStats(nullptr, pool, &total, nullptr, nullptr), QX_CODE_UNEXPECTED));
}

// Pools the status query reports mounted, and the updates the driver got.
std::vector<QXGUID> g_mounted;
std::vector<std::pair<VP_POOL_HANDLE, std::uint32_t>> g_updates;
// The pool whose update record_update answers with busy; null refuses none of the loaded pools.
VP_POOL_HANDLE g_refusing = nullptr;

qx_result mounted_if_listed(const QXGUID& pool, std::uint32_t* status)
{
    *status = VP_POOL_NOT_MOUNTED;
    for (const QXGUID& g : g_mounted)
        if (std::memcmp(g.bytes, pool.bytes, 16) == 0)
            *status = VP_POOL_MOUNTED;
    return qx_success();
}

// Records the call before choosing the answer, so a refused update also shows up in g_updates.
qx_result record_update(VP_POOL_HANDLE pool, std::uint32_t force_close)
{
    g_updates.emplace_back(pool, force_close);
    return pool == g_refusing ? qx_error(QX_CODE_BUSY) : qx_success();
}

TEST_F(PoolOperations, DriverUpdatesReachOnlyMountedPools)
{
    g_mounted.clear();
    g_updates.clear();
    EXPECT_TRUE(qx_succeeded(vp_impl_UpdatePropertiesOfAllMountedPoolsInDriver(1))) << "no pool loaded";
    // idle is left out of g_mounted, so the status query reports it as not mounted.
    const VP_POOL_HANDLE idle = store_.pool(), first = store_.pool(), second = store_.pool();
    for (VP_POOL_HANDLE p : {first, second}) {
        QXGUID g{};
        ASSERT_TRUE(qx_succeeded(vpd_GetPoolGUID(p, &g)));
        g_mounted.push_back(g);
    }
    talvek::service::set_pool_status_query(mounted_if_listed);

    // Without the pool mount code a mounted pool cannot be updated.
    EXPECT_TRUE(qx_succeeded(vp_impl_UpdatePoolPropertiesInDriver(idle, 0)));
    EXPECT_TRUE(qx_is_code(vp_impl_UpdatePoolPropertiesInDriver(first, 0), QX_CODE_NOT_IMPLEMENTED));

    talvek::service::set_pool_properties_update(record_update);
    EXPECT_TRUE(qx_succeeded(vp_impl_UpdatePoolPropertiesInDriver(first, 1)));
    ASSERT_EQ(g_updates.size(), 1u);
    EXPECT_EQ(g_updates[0], std::make_pair(first, 1u));

    // Every loaded pool in store order; the last pool's result comes back.
    g_updates.clear();
    // The first pool's refusal must neither stop the loop nor show in the result: second is still
    // updated, and its success is returned. With second refusing instead, busy comes back.
    g_refusing = first;
    EXPECT_TRUE(qx_succeeded(vp_impl_UpdatePropertiesOfAllMountedPoolsInDriver(0)));
    EXPECT_EQ(g_updates, (std::vector<std::pair<VP_POOL_HANDLE, std::uint32_t>>{{first, 0u}, {second, 0u}}));
    g_refusing = second;
    EXPECT_TRUE(qx_is_code(vp_impl_UpdatePropertiesOfAllMountedPoolsInDriver(0), QX_CODE_BUSY));

    // A status that cannot be read stops the update.
    talvek::service::set_pool_status_query(
        [](const QXGUID&, std::uint32_t*) { return qx_errno_failure(ECONNREFUSED); });
    g_updates.clear();
    EXPECT_EQ(qx_result_code(vp_impl_UpdatePoolPropertiesInDriver(first, 1)), ECONNREFUSED);
    EXPECT_TRUE(g_updates.empty());
    // TearDown resets only the status query and statvfs, so this hook is put back here.
    talvek::service::set_pool_properties_update(nullptr);
    g_refusing = nullptr;
}

TEST_F(PoolOperations, PoolNamesStayUnique)
{
    const VP_POOL_HANDLE a = store_.pool(), b = store_.pool();
    ASSERT_TRUE(qx_succeeded(vp_impl_SetPoolName(a, "Media")));
    EXPECT_TRUE(qx_is_code(vp_impl_SetPoolName(b, "Media"), QX_CODE_POOL_NAME_EXISTS));
    EXPECT_TRUE(qx_succeeded(vp_impl_SetPoolName(a, "Media"))) << "its own name again";
    EXPECT_TRUE(qx_succeeded(vp_impl_SetPoolName(b, "media"))) << "names compare exactly";
    EXPECT_TRUE(qx_succeeded(vpd_SetPoolStrategy(a, 3)));
    std::uint32_t strategy = 0;
    ASSERT_TRUE(qx_succeeded(vpd_GetPoolStrategy(a, &strategy)));
    EXPECT_EQ(strategy, 3u);
}

TEST_F(PoolOperations, SuggestedPathOfALocalVolumeIsKeptAsGiven)
{
    const VP_POOL_HANDLE pool = store_.pool();
    const std::string local = mount("Local", "1m");
    const VP_MEMBER_HANDLE m = store_.member(pool, 0x70);
    EXPECT_TRUE(qx_is_code(vp_PathIsANetworkVolumeWx(wxString::FromUTF8(local.c_str())), QX_CODE_NO));
    // The second path names a network share, and it too must come back unchanged, character for
    // character.
    for (const char* path : {local.c_str(), "smb://srv/share"}) {
        ASSERT_TRUE(qx_succeeded(vp_impl_SetMemberSuggestedPath(m, path)));
        qx_char* stored = nullptr;
        ASSERT_TRUE(qx_succeeded(vpd_GetMemberSuggestedPath(m, &stored)));
        EXPECT_STREQ(stored, path);
        qx_memory_deallocate(stored);
    }
}

TEST_F(PoolOperations, CopyFileOnlyIntoTheDefinitionsFolder)
{
    const std::string folder = vpd_GetVPDDirectory();
    const std::string source = root_path() + "/import.vpd";
    write_file(source, "<pool/>");
    fs::create_directories(root_path() + "/elsewhere");
    fs::create_directory_symlink(folder, root_path() + "/link-to-folder");
    fs::create_symlink(source, root_path() + "/source-link.vpd");
    // The link's target does not exist. A copy that followed the link would create it, which the
    // check for "victim" further down would notice.
    fs::create_symlink(root_path() + "/victim", folder + "/trap.vpd");

    struct Case {
        const char* name;
        std::string source, destination;
    } refused[] = {
        {"outside the folder", source, root_path() + "/elsewhere/x.vpd"},
        {"not a definition", source, folder + "/x.conf"},
        {"bare suffix", source, folder + "/.vpd"},
        {"below the folder", source, folder + "/sub/x.vpd"},
        {"through a linked folder", source, root_path() + "/link-to-folder/x.vpd"},
        {"linked source", root_path() + "/source-link.vpd", folder + "/x.vpd"},
        {"folder as source", root_path() + "/elsewhere", folder + "/x.vpd"},
        {"relative destination", source, "x.vpd"},
    };
    // Overwriting is allowed in each call, so a refusal cannot come from an existing destination.
    for (const Case& c : refused)
        EXPECT_TRUE(qx_is_code(vp_impl_CopyFile(c.source.c_str(), c.destination.c_str(), 1),
                               QX_CODE_INVALID_ARGUMENT))
            << c.name;
    // Several refused cases would have ended up at this path, the one through the linked folder
    // among them.
    EXPECT_FALSE(fs::exists(folder + "/x.vpd"));

    ASSERT_TRUE(qx_succeeded(vp_impl_CopyFile(source.c_str(), (folder + "/x.vpd").c_str(), 0)));
    EXPECT_EQ(read_file(folder + "/x.vpd"), "<pool/>");
    // New content shows which copy is in place: the refused copy must leave the old text, the
    // overwriting one must bring the new.
    write_file(source, "<pool name='2'/>");
    EXPECT_TRUE(
        qx_is_code(vp_impl_CopyFile(source.c_str(), (folder + "/x.vpd").c_str(), 0), QX_CODE_GENERIC));
    EXPECT_EQ(read_file(folder + "/x.vpd"), "<pool/>");
    ASSERT_TRUE(qx_succeeded(vp_impl_CopyFile(source.c_str(), (folder + "/x.vpd").c_str(), 1)));
    EXPECT_EQ(read_file(folder + "/x.vpd"), "<pool name='2'/>");
    // A link at the destination is replaced, never written through.
    ASSERT_TRUE(qx_succeeded(vp_impl_CopyFile(source.c_str(), (folder + "/trap.vpd").c_str(), 1)));
    EXPECT_FALSE(fs::exists(root_path() + "/victim"));
    EXPECT_FALSE(fs::is_symlink(folder + "/trap.vpd"));
    // A leading dot is taken as the mark of a temporary file. Checking at the end covers the
    // refused and the successful copies alike.
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_NE(e.path().filename().string().front(), '.') << "no temporary left: " << e.path();
}

} // namespace
