// The poolable-volume records and the pool helpers against fake bodies.
#include <cstring>

#include "client_fixture.h"
#include "vplib/vp_poolable_volumes.h"

namespace talvek::vplib::client::test {
namespace {

// Returns a copy in memory from qx_memory_allocate, terminator included, so the fakes can hand it
// out through their qx_char** results in place of a literal.
qx_char* copy(const char* s)
{
    void* m = nullptr;
    qx_memory_allocate(&m, std::strlen(s) + 1);
    std::memcpy(m, s, std::strlen(s) + 1);
    return static_cast<qx_char*>(m);
}
// Handles here are only compared, never dereferenced. Multiples of 16 keep them distinct, and any
// n above 0 keeps them apart from the null that starts and ends a walk.
VP_POOL_HANDLE pool_handle(std::uintptr_t n)
{
    return reinterpret_cast<VP_POOL_HANDLE>(n * 16);
}
// The offset keeps member handles apart from pool handles for the small n used here: member 1 is
// 0x1010 while pool 1 is 0x10.
VP_MEMBER_HANDLE member_handle(std::uintptr_t n)
{
    return reinterpret_cast<VP_MEMBER_HANDLE>(n * 16 + 0x1000);
}

// One loaded pool (handle 1, GUID of bytes 0x11) with members 1 and 2 (GUIDs
// of bytes 0x21, 0x22); volumes: /mnt/a unpooled, /mnt/b in a pool of
// another machine, /mnt/c in the loaded pool, /mnt/d whose state fails.
struct Service {
    // Static, so a value set by one test outlives it; SetUp puts it back to 4.
    static inline std::uint32_t volume_count = 4;
    // Fills entry k from its index alone: k = 1 gives /mnt/b, "Disk B", 2 GiB and may_be_pooled 1.
    static qx_result volumes(void*, QX_VP_VOLUMES_INFO_TABLE** out)
    {
        qx_vp_AllocateVolumeTable(out, volume_count);
        for (std::uint32_t k = 0; k < volume_count; ++k) {
            auto& e = (*out)->entries[k];
            std::snprintf(e.mount_path, sizeof e.mount_path, "/mnt/%c", 'a' + k);
            std::snprintf(e.displayed_name, sizeof e.displayed_name, "Disk %c", 'A' + k);
            e.unused = -3;
            // The ull makes the shift 64 bits wide; the fourth entry is 4 GiB, which 32 bits
            // cannot hold.
            e.total_bytes = (k + 1ull) << 30;
            e.volume_type = 2;
            e.may_be_pooled = k % 2;
        }
        return qx_success(0);
    }
    static qx_result pooled(void*, const qx_char* path, std::int32_t* is, QXGUID* volume, QXGUID* pool,
                            qx_char** name, std::uint32_t* owner)
    {
        // "/mnt/" takes indexes 0 to 4, so index 5 is the letter that selects the case.
        const char which = path[5];
        // Fails before any result is written, so the caller has only the error code to go by.
        if (which == 'd')
            return qx_error(QX_CODE_UNEXPECTED);
        std::memset(volume, 0x30, sizeof *volume);
        *is = which != 'a';
        // 0x11 is the GUID that pool_guid reports for the loaded pool, so /mnt/c can be matched to
        // its handle; 0x99 belongs to no loaded pool.
        std::memset(pool, which == 'c' ? 0x11 : 0x99, sizeof *pool);
        *name = which == 'a' ? nullptr : copy(which == 'c' ? "Media" : "Remote");
        *owner = which == 'b' ? 0x0A000007 : 0x7F000001;
        return qx_success(0);
    }
    // Null asks for the first pool. The end of the walk is a null handle with a success code, not
    // an error.
    static qx_result get_pool(VP_POOL_HANDLE previous, VP_POOL_HANDLE* next)
    {
        *next = previous == nullptr ? pool_handle(1) : nullptr;
        return qx_success(0);
    }
    static qx_result pool_guid(VP_POOL_HANDLE, QXGUID* g)
    {
        std::memset(g, 0x11, sizeof *g);
        return qx_success(0);
    }
    // The walk runs null, member 1, member 2, null. The pool argument is ignored, so even a null
    // pool would list both members.
    static qx_result get_member(VP_POOL_HANDLE, VP_MEMBER_HANDLE previous, VP_MEMBER_HANDLE* next)
    {
        *next = previous == nullptr            ? member_handle(1)
                : previous == member_handle(1) ? member_handle(2)
                                               : nullptr;
        return qx_success(0);
    }
    static qx_result member_guid(VP_MEMBER_HANDLE m, QXGUID* g)
    {
        std::memset(g, m == member_handle(1) ? 0x21 : 0x22, sizeof *g);
        return qx_success(0);
    }
    static qx_result name(VP_POOL_HANDLE, qx_char** out)
    {
        *out = copy("Media");
        return qx_success(0);
    }
    // Success with a null string stands for a pool that has no mount point.
    static qx_result no_mount(VP_POOL_HANDLE, qx_char** out)
    {
        *out = nullptr;
        return qx_success(0);
    }
};

class PoolableTest : public ClientTest {
  protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // Must be reset for each test, since the record test leaves it at 0.
        Service::volume_count = 4;
        bodies_.GetPoolableVolumes = &Service::volumes;
        bodies_.VolumeIsAlreadyPooled = &Service::pooled;
        bodies_.GetPool = &Service::get_pool;
        bodies_.GetPoolGUID = &Service::pool_guid;
        bodies_.GetMemberFromPool = &Service::get_member;
        bodies_.GetMemberGUID = &Service::member_guid;
        bodies_.GetPoolName = &Service::name;
        bodies_.GetPoolMountPoint = &Service::no_mount;
    }
    // Repeats one byte through the whole GUID, as the fakes do, so guid(0x22) equals the GUID of
    // member 2.
    static QXGUID guid(int byte)
    {
        QXGUID g;
        std::memset(&g, byte, sizeof g);
        return g;
    }
};

TEST_F(PoolableTest, RecordsOfFreeForeignAndLocalPoolVolumes)
{
    // Starts with one stale record, so a size of 3 afterwards shows that the vector is replaced,
    // not appended to.
    std::vector<VP::PoolableVolumeInfo> volumes(1);
    ASSERT_TRUE(VP::svc_GetPoolableVolumes(volumes));
    ASSERT_EQ(volumes.size(), 3u); // /mnt/d left out
    EXPECT_EQ(lines_with("Unable to determine if volume /mnt/d is already a member, it will not be shown"),
              1);

    const VP::PoolableVolumeInfo& a = volumes[0];
    EXPECT_EQ(a.systemName, "/mnt/a");
    EXPECT_EQ(a.displayedName, "Disk A");
    EXPECT_EQ(a.deviceName, "");
    EXPECT_EQ(a.signedByte, -3);
    EXPECT_EQ(a.totalBytes, wxULongLong(1ull << 30));
    EXPECT_EQ(a.volumeType, 2u);
    EXPECT_FALSE(a.mayBePooled);
    EXPECT_FALSE(a.alreadyPooled);
    // The fake fills in a pool GUID and an owner for /mnt/a too. The fields stay empty because the
    // volume is reported as not pooled.
    EXPECT_EQ(a.containingPool.pool, nullptr);
    EXPECT_EQ(a.containingPool.poolName, "");
    EXPECT_EQ(a.containingPool.ownerAddress, "");

    const VP::PoolableVolumeInfo& b = volumes[1];
    EXPECT_TRUE(b.mayBePooled);
    EXPECT_TRUE(b.alreadyPooled);
    EXPECT_EQ(b.containingPool.pool, nullptr);
    EXPECT_EQ(b.containingPool.poolName, "Remote");
    // The owner 0x0A000007 is printed from its highest byte down: 0x0A is 10 and the final 0x07 is
    // 7.
    EXPECT_EQ(b.containingPool.ownerAddress, "10.0.0.7");
    // Only /mnt/b gives this line: it is pooled, but its GUID matches no loaded pool.
    EXPECT_EQ(lines_with("Pool with guid"), 1);

    const VP::PoolableVolumeInfo& c = volumes[2];
    EXPECT_TRUE(c.alreadyPooled);
    EXPECT_EQ(c.containingPool.pool, pool_handle(1));
    EXPECT_EQ(c.containingPool.poolName, "Media");
    EXPECT_EQ(c.containingPool.ownerAddress, "127.0.0.1");

    // An empty table is a success and clears the three records of the previous call.
    Service::volume_count = 0;
    EXPECT_TRUE(VP::svc_GetPoolableVolumes(volumes));
    EXPECT_TRUE(volumes.empty());

    // A failed table leaves the caller's records.
    volumes.resize(2);
    bodies_.GetPoolableVolumes = [](void*, QX_VP_VOLUMES_INFO_TABLE**) {
        return qx_error(QX_CODE_UNEXPECTED);
    };
    EXPECT_FALSE(VP::svc_GetPoolableVolumes(volumes));
    EXPECT_EQ(volumes.size(), 2u);
    EXPECT_EQ(lines_with("Unable to get the poolable real volumes"), 1);
}

// The name comes from the name fake and the suffix from the null mount point, joined without a
// space.
TEST_F(PoolableTest, DisplayedNameOfAnUnmountedPool)
{
    wxString text;
    ASSERT_TRUE(VP::GetDisplayedNameForPool(pool_handle(1), text));
    EXPECT_EQ(text, "Media(not mounted)");
}

// The no_mount fake is still installed, so the path can only come from the suggested-path body.
TEST_F(PoolableTest, SuggestedMountPath)
{
    bodies_.GetSuggestedMountPathForPool = [](VP_POOL_HANDLE, qx_char** out) {
        *out = copy("/Volumes/Media");
        return qx_success(0);
    };
    wxString path;
    ASSERT_TRUE(VP::GetMountPointForPool(pool_handle(1), path));
    EXPECT_EQ(path, "/Volumes/Media");
}

TEST_F(PoolableTest, SearchesByMemberGuid)
{
    const QXGUID second = guid(0x22);
    const QXGUID none = guid(0x77);
    // The match is the second member, so the search has to go on past the first.
    EXPECT_TRUE(VP::PoolContainsMemberWithGUID(pool_handle(1), &second));
    EXPECT_FALSE(VP::PoolContainsMemberWithGUID(pool_handle(1), &none));
    // The member fake would answer for a null pool as well, so this false does not come from its
    // data.
    EXPECT_FALSE(VP::PoolContainsMemberWithGUID(nullptr, &second));
    EXPECT_EQ(VP::GetHandleOfPoolContainingMemberWithGUID(&second), pool_handle(1));
    EXPECT_TRUE(VP::LoadedPoolsContainMemberWithGUID(&second));
    EXPECT_EQ(VP::GetHandleOfPoolContainingMemberWithGUID(&none), nullptr);
    EXPECT_FALSE(VP::LoadedPoolsContainMemberWithGUID(&none));
    // Neither a GUID that is not found nor a null pool counts as an error worth logging.
    EXPECT_EQ(log(), "");

    // A member whose GUID cannot be read is skipped, not fatal.
    bodies_.GetMemberGUID = [](VP_MEMBER_HANDLE m, QXGUID* g) {
        // Member 1 gets the matching bytes but returns an error; member 2 gives the same bytes
        // with success and so supplies the match.
        std::memset(g, 0x22, sizeof *g);
        return m == member_handle(1) ? qx_error(QX_CODE_UNEXPECTED) : qx_success(0);
    };
    EXPECT_EQ(VP::GetHandleOfPoolContainingMemberWithGUID(&second), pool_handle(1));
    EXPECT_EQ(lines_with("Unable to get the guid of volume"), 2); // the API's line and the search's
}

} // namespace
} // namespace talvek::vplib::client::test
