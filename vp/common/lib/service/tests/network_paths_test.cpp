/*
 * Checks the helpers that turn mount sources, share URLs and UNC paths into URLs, servers and
 * addresses, and the check for administrator rights. Three tests walk a table of inputs and
 * expected answers, and in two of them a null expected string means that the call must refuse the
 * input. Strings handed out through an output pointer belong to the caller, who frees them with
 * qx_memory_deallocate. The suite has to run as root, because the last test compares root's answer
 * with that of a plain user.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "plain_user.h"
#include "qx/qx_memory.h"
#include "temp_root.h"
#include "vplib/vp_admin_rights.h"
#include "vplib/vp_network_paths.h"

namespace {

TEST(SharePaths, UrlTextOfAMountSource)
{
    struct Case {
        const char* type;
        const char* source;
        const char* url; // null: no share
    } cases[] = {
        {"cifs", "//srv/Media Files", "smb://srv/Media Files"},
        {"smb3", "//10.0.0.5/share/sub", "smb://10.0.0.5/share/sub"},
        {"nfs", "srv:/export/home", "nfs://srv/export/home"},
        {"nfs4", "srv:/", "nfs://srv/"},
        {"nfs4", "[fe80::1]:/x", "nfs://[fe80::1]/x"},
        {"nfs", "no-colon", nullptr},
        {"cifs", "srv/share", nullptr},
        {"ext4", "/dev/sda1", nullptr},
    };
    for (const Case& c : cases) {
        talvek::MountEntry m;
        m.fs_type = c.type;
        m.source = c.source;
        std::string url;
        EXPECT_EQ(talvek::service::url_of_mount(m, &url), c.url != nullptr) << c.source;
        if (c.url != nullptr) {
            EXPECT_EQ(url, c.url) << c.source;
        }
    }
}

TEST(SharePaths, UrlTest)
{
    struct Case {
        const char* text;
        std::uint32_t answer;
    } cases[] = {{"smb://srv/s", QX_CODE_YES},
                 {"afp://srv/s", QX_CODE_YES},
                 {"srv:share", QX_CODE_NO},
                 {"C:\\Users\\x", QX_CODE_NO},
                 {"/mnt/x", QX_CODE_NO},
                 {"a:/b://c", QX_CODE_NO},
                 {"", QX_CODE_NO}};
    for (const Case& c : cases) {
        const qx_result r = vplib_CheckIfUrl(c.text);
        // A no is also a success and only the code tells it from a yes, so both are checked.
        EXPECT_TRUE(qx_succeeded(r) && qx_is_code(r, c.answer)) << c.text;
    }
    EXPECT_TRUE(qx_is_code(vplib_CheckIfUrl(nullptr), QX_CODE_NO));
}

TEST(SharePaths, ServerOfUncPathsAndUrls)
{
    struct Case {
        const char* path;
        const char* server; // null: fails with `code`
        std::uint32_t code;
    } cases[] = {
        {"\\\\srv\\share\\dir", "srv", 0},
        {"\\\\srv", "srv", 0},
        {"smb://srv/share", "srv", 0},
        {"smb://user:pw@srv:445/share", "srv", 0},
        {"afp://192.168.1.20/Data", "192.168.1.20", 0},
        {"nfs://[fe80::1]/x", "fe80::1", 0},
        {"srv:share", nullptr, QX_CODE_GENERIC},
        {"relative/path", nullptr, QX_CODE_UNEXPECTED},
        {"", nullptr, QX_CODE_UNEXPECTED},
    };
    for (const Case& c : cases) {
        // Starts as null in each round, so the failure branch can tell that nothing was handed
        // out.
        qx_char* server = nullptr;
        const qx_result r = vp_ExtractServerFromNetworkPath(&server, c.path);
        if (c.server != nullptr) {
            ASSERT_TRUE(qx_succeeded(r)) << c.path;
            EXPECT_STREQ(server, c.server) << c.path;
        } else {
            EXPECT_TRUE(qx_failed(r) && qx_is_code(r, c.code)) << c.path;
            EXPECT_EQ(server, nullptr) << c.path;
        }
        qx_memory_deallocate(server);
    }
}

TEST(SharePaths, LocalVolumesAndUnmountedUrls)
{
    talvek::testing::TempRoot root;
    qx_char* out = nullptr;
    // A local volume has no host.
    EXPECT_TRUE(qx_is_code(vp_ExtractServerFromNetworkPath(&out, root.path().c_str()), QX_CODE_GENERIC));
    EXPECT_TRUE(
        qx_is_code(vp_ExtractNetworkLocationFromMountPath(&out, root.path().c_str()), QX_CODE_GENERIC));
    EXPECT_EQ(out, nullptr);
    std::int16_t ref = 7;
    EXPECT_TRUE(qx_is_code(vplib_GetFSVolumeRefNumForMountWithStringURL("smb://nowhere.invalid/s", &ref),
                           QX_CODE_NOT_FOUND));
    EXPECT_TRUE(qx_is_code(vplib_GetMountPathForURL("smb://nowhere.invalid/s", &out), QX_CODE_NOT_FOUND));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(vp_IsServerOS(), 0);
}

TEST(SharePaths, ServerAddresses)
{
    std::uint32_t address = 0;
    ASSERT_TRUE(qx_succeeded(vp_GetIPofServer("10.1.2.3", &address)));
    EXPECT_EQ(address, 0x0A010203u);
    ASSERT_TRUE(qx_succeeded(vp_GetIPofServer("localhost", &address)));
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_TRUE(qx_is_code(vp_GetIPofServer("999.1.1.1", &address), QX_CODE_GENERIC));
    EXPECT_TRUE(qx_is_code(vp_GetIPofServer("no-such-host.invalid", &address), QX_CODE_GENERIC));
}

TEST(AdminCheck, RootYesNobodyNo)
{
    ASSERT_EQ(geteuid(), 0u) << "the suite runs as root";
    EXPECT_TRUE(vp_CurrentUserHasAdminRights());
    // The lambda's 0 is a no from the plain user.
    EXPECT_EQ(talvek::testing::run_as_plain_user([] { return vp_CurrentUserHasAdminRights() ? 1 : 0; }), 0)
        << "nobody is no administrator";
}

} // namespace
