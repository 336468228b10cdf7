/*
 * Checks how share connections are made, listed and cancelled, with a fake daemon answering the
 * mount requests. Each test works in a temporary root whose seat file names the user at the
 * console, and that user's id travels in the request. The daemon's answer, or the lack of one,
 * decides the result code and whether the share stays in the connection list, which is
 * process-wide and therefore set up and released around every test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_share_daemon.h"
#include "platform/paths.h"
#include "service_test_support.h"
#include "tools/share_mount_protocol.h"
#include "vplib/vp_share_connections.h"

namespace {

using namespace talvek::service::test;
namespace tools = talvek::tools;

class ShareConnections : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The list type is spelled out because emplace cannot deduce a bare braced list. The seats
        // folder has to exist before console(), as write_file creates no directories.
        root_.emplace(std::initializer_list<std::string_view>{"run/talvek", "run/systemd/seats"});
        vp_InitNetworkShareConnectionsList();
    }
    void TearDown() override
    {
        vp_UninitNetworkShareConnectionsList();
        root_.reset();
    }
    // The uid goes into the seat file as given, so a test can also plant text that is no valid
    // user.
    void console(const std::string& uid)
    {
        write_file(root_->path() + "/run/systemd/seats/seat0",
                   "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=" + uid + "\n");
    }
    // Optional so that TearDown can remove the root at a fixed point, after the connection list is
    // released.
    std::optional<talvek::testing::TempRoot> root_;
};

TEST_F(ShareConnections, DaemonAnswersMapToResults)
{
    console("1000");
    struct Case {
        std::int32_t status;
        std::size_t reply_size;
        std::uint32_t code;
        bool succeeded;
    };
    // A full reply is judged by its status. With status 0 the length decides: no bytes is an end
    // of file, and 3 bytes is an unexpected reply, not a success.
    const Case cases[] = {
        {0, tools::kShareMountReplySize, 0, true},
        {tools::kShareMountAuthenticationFailed, tools::kShareMountReplySize, QX_CODE_WRONG_CREDENTIALS,
         false},
        {-36, tools::kShareMountReplySize, QX_CODE_GENERIC, false},
        {0, 0, QX_CODE_END_OF_FILE, false},
        {0, 3, QX_CODE_UNEXPECTED, false},
    };
    for (const Case& c : cases) {
        FakeDaemon daemon;
        daemon.serve(c.status, c.reply_size);
        const qx_result r = vp_MakeConnectionToNetworkShare("smb://srv/share", "ann", "secret", true);
        daemon.wait();
        EXPECT_EQ(qx_succeeded(r), c.succeeded) << c.status << "/" << c.reply_size;
        EXPECT_TRUE(qx_is_code(r, c.code)) << c.status << "/" << c.reply_size;
        EXPECT_EQ(daemon.last().share, "smb://srv/share");
        EXPECT_EQ(daemon.last().user, "ann");
        EXPECT_EQ(daemon.last().password, "secret");
        EXPECT_EQ(daemon.last().uid, 1000);
        EXPECT_EQ(daemon.last().hide, 1);
        // A failed connection leaves no node behind; a made one stays listed.
        EXPECT_EQ(talvek::service::connection_is_listed("smb://srv/share"), c.succeeded);
        // All cases use the same share, so the node of the first, successful case must go or the
        // later ones would find it listed.
        vp_UninitNetworkShareConnectionsList();
    }
}

TEST_F(ShareConnections, RequestsThatCannotBeSent)
{
    console("1000");
    // No daemon listening: the connect's errno comes back.
    EXPECT_TRUE(qx_failed(vp_MakeConnectionToNetworkShare("smb://srv/share", "ann", "pw", false)));
    EXPECT_FALSE(talvek::service::connection_is_listed("smb://srv/share"));

    // A password exactly as long as its field is already refused, not cut short. The URL below is
    // 10 characters longer than its field.
    const std::string long_password(tools::kPasswordFieldSize, 'p');
    EXPECT_TRUE(
        qx_is_code(vp_MakeConnectionToNetworkShare("smb://srv/share", "ann", long_password.c_str(), false),
                   QX_CODE_BUFFER_TOO_SMALL));
    const std::string long_url = "smb://srv/" + std::string(tools::kShareFieldSize, 's');
    EXPECT_TRUE(qx_is_code(vp_MakeConnectionToNetworkShare(long_url.c_str(), "ann", "pw", false),
                           QX_CODE_BUFFER_TOO_SMALL));
    EXPECT_TRUE(qx_is_code(vp_MakeConnectionToNetworkShare(nullptr, "ann", nullptr, false),
                           QX_CODE_INVALID_ARGUMENT));
}

TEST_F(ShareConnections, NobodyAtTheConsoleContactsNoDaemonAndMountsNothing)
{
    // The empty entry writes no seat file at all and must come first, since a file once written
    // stays for the later rounds.
    for (const char* seat : {"", "x", "-1"}) {
        if (*seat)
            console(seat);
        // No daemon exists: reaching it would fail.
        const qx_result r = vp_MakeConnectionToNetworkShare("smb://srv/share", "ann", "pw", false);
        // Nobody at the console is not an error: the result is a success that carries the
        // NOT_FOUND code, so both are checked.
        EXPECT_TRUE(qx_succeeded(r)) << seat;
        EXPECT_TRUE(qx_is_code(r, QX_CODE_NOT_FOUND)) << seat;
        // Hiding a share then fails before anything is unmounted.
        EXPECT_TRUE(qx_is_code(vplib_hide_show_network_share("/nowhere", 1), QX_CODE_NOT_FOUND)) << seat;
    }
    // As root the daemon is asked for user 0 whoever is at the console.
    FakeDaemon daemon;
    // The seat file still holds -1 from the last round, yet this request goes out, with uid 0.
    daemon.serve(0);
    std::int16_t ref = 0;
    EXPECT_TRUE(
        qx_succeeded(vp_DoMakeConnectionToNetworkShareHelper("smb://srv/share", "ann", "pw", 0, true, &ref)));
    daemon.wait();
    EXPECT_EQ(daemon.last().uid, 0);
    EXPECT_EQ(ref, 7);
}

TEST_F(ShareConnections, CancellingAShareThatIsNotMountedDropsItsNode)
{
    console("1000");
    FakeDaemon daemon;
    daemon.serve(0);
    ASSERT_TRUE(qx_succeeded(vp_MakeConnectionToNetworkShare("smb://srv/share", "ann", "pw", false)));
    daemon.wait();
    ASSERT_TRUE(talvek::service::connection_is_listed("smb://srv/share"));
    // Nothing is mounted for the share, so cancelling reports NOT_FOUND but must still remove the
    // node.
    EXPECT_TRUE(qx_is_code(vp_CancelConnectionToNetworkShare("smb://srv/share"), QX_CODE_NOT_FOUND));
    EXPECT_FALSE(talvek::service::connection_is_listed("smb://srv/share"));
    EXPECT_TRUE(qx_is_code(vp_CancelConnectionToNetworkShare(nullptr), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_succeeded(vp_CancelAllNetworkShareConnections()));
}

} // namespace
