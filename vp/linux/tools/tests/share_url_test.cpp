// Share URLs into mount(8) arguments, and the request and reply layouts.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "qx/qx_le.h"
#include "tools/share_mount_protocol.h"
#include "tools/share_url.h"

namespace {

using namespace talvek::tools;

struct UrlCase {
    std::string url;
    ShareUrlVerdict verdict;
    std::string type, source, port, name;
};

TEST(ShareUrl, ReadsSmbAndNfsAndRefusesWhatCouldMisleadMount)
{
    const UrlCase cases[] = {
        {"smb://srv/share", ShareUrlVerdict::Ok, "cifs", "//srv/share", "", "share"},
        {"SMB://srv.example.org:4455/Team%20Docs/sub/", ShareUrlVerdict::Ok, "cifs",
         "//srv.example.org/Team Docs/sub", "4455", "Team Docs"},
        {"smb://alice:secret@10.0.0.2/media", ShareUrlVerdict::Ok, "cifs", "//10.0.0.2/media", "", "media"},
        {"nfs://nas/export/data", ShareUrlVerdict::Ok, "nfs", "nas:/export/data", "", "data"},
        {"nfs://[fe80::1]/", ShareUrlVerdict::Ok, "nfs", "[fe80::1]:/", "", "[fe80::1]"},
        {"smb://srv/.hidden", ShareUrlVerdict::Ok, "cifs", "//srv/.hidden", "", "_hidden"},
        {"afp://srv/share", ShareUrlVerdict::Unsupported, "", "", "", ""},
        {"ftp://srv/share", ShareUrlVerdict::Unsupported, "", "", "", ""},
        // A host that reads as an option, a server without a share, broken
        // escapes, escaped NUL or separators, ".." and queries are refused.
        {"nfs://-oexec/x", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv/", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv/a%2", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv/a%00b", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv/a%2Fb", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv/a%0Ab", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv/share/../etc", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv:0/share", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv:99999/share", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://sr v/share", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv/share?x=1", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"srv/share", ShareUrlVerdict::Invalid, "", "", "", ""},
        {"smb://srv/\xC3\x28", ShareUrlVerdict::Invalid, "", "", "", ""},
    };
    for (const UrlCase& c : cases) {
        ShareTarget target;
        target.type = "untouched";
        ShareUrlVerdict verdict = parse_share_url(c.url, &target);
        EXPECT_EQ(verdict, c.verdict) << c.url;
        if (c.verdict != ShareUrlVerdict::Ok) {
            EXPECT_EQ(target.type, "untouched") << c.url;
            continue;
        }
        EXPECT_EQ(target.type, c.type) << c.url;
        EXPECT_EQ(target.source, c.source) << c.url;
        EXPECT_EQ(target.port, c.port) << c.url;
        EXPECT_EQ(target.name, c.name) << c.url;
    }
}

TEST(ShareUrl, FolderNamesAreSafeAndLogTextHidesPasswords)
{
    EXPECT_EQ(safe_folder_name(""), "share");
    EXPECT_EQ(safe_folder_name(".."), "_.");
    EXPECT_EQ(safe_folder_name("a/b\tc\x7f"), "a_b_c_");
    EXPECT_EQ(safe_folder_name("M\xC3\xBCsik"), "M\xC3\xBCsik");
    EXPECT_EQ(safe_folder_name("bad\xFFutf"), "bad_utf");
    // Long names are cut at a character boundary.
    std::string long_name(199, 'x');
    EXPECT_EQ(safe_folder_name(long_name + "\xC3\xBC"), long_name);

    EXPECT_EQ(share_url_for_log("smb://alice:s3cret@srv/share"), "smb://alice:***@srv/share");
    EXPECT_EQ(share_url_for_log("smb://alice@srv/share"), "smb://alice@srv/share");
    EXPECT_EQ(share_url_for_log("smb://srv/share"), "smb://srv/share");
}

TEST(ShareMountProtocol, RequestFieldsSitAtTheirOffsetsAndUnterminatedFieldsAreNamed)
{
    std::array<std::uint8_t, kShareMountRequestSize> bytes{};
    ASSERT_TRUE(encode_share_mount_request({"smb://srv/share", "alice", "pw", 1000, 100, 1}, bytes));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 1024)), "alice");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 1279)), "pw");
    EXPECT_EQ(qx_get_le32(bytes.data() + 1534), 1000u);
    EXPECT_EQ(qx_get_le32(bytes.data() + 1538), 100u);
    EXPECT_EQ(qx_get_le32(bytes.data() + 1542), 1u);
    ShareMountRequest back;
    ASSERT_EQ(decode_share_mount_request(bytes, &back), ShareMountField::None);
    EXPECT_EQ(back.share, "smb://srv/share");
    EXPECT_EQ(back.uid, 1000);

    // A text that fills its field leaves no room for the NUL.
    EXPECT_FALSE(encode_share_mount_request({"s", std::string(255, 'u'), "p", 0, 0, 0}, bytes));
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));

    struct FieldCase {
        std::size_t offset, size;
        ShareMountField expected;
    };
    for (FieldCase c :
         {FieldCase{0, 1024, ShareMountField::Share}, FieldCase{1024, 255, ShareMountField::User},
          FieldCase{1279, 255, ShareMountField::Password}}) {
        ASSERT_TRUE(encode_share_mount_request({"smb://srv/share", "alice", "pw", 0, 0, 0}, bytes));
        std::fill(bytes.begin() + c.offset, bytes.begin() + c.offset + c.size, 'x');
        EXPECT_EQ(decode_share_mount_request(bytes, &back), c.expected);
    }

    std::array<std::uint8_t, kShareMountReplySize> reply{};
    encode_share_mount_reply({kShareMountAuthenticationFailed, 0}, reply);
    EXPECT_EQ(reply, (std::array<std::uint8_t, 6>{0x61, 0xEC, 0xFF, 0xFF, 0, 0}));
    ShareMountReply read = decode_share_mount_reply(reply);
    EXPECT_EQ(read.status, -5023);
    encode_share_mount_reply({0, -2}, reply);
    EXPECT_EQ(decode_share_mount_reply(reply).reference, -2);
}

} // namespace
