// The server path and user name rules of the passwords dialog, and the
// wiping of a secret's characters.
#include <gtest/gtest.h>

#include "private/manage_passwords_dialog.h"
#include "vplib/vp_path_bytes.h"

namespace VP_UI {
namespace {

struct PathCase {
    const char* typed;
    bool valid;
    const char* normalised; // when valid
};

TEST(ShareLoginRules, ServerPaths)
{
    const PathCase cases[] = {
        {"server\\share", true, "\\\\server\\share"},
        {"\\server\\share", true, "\\\\server\\share"}, // one separator gains one
        {"\\\\server\\share", true, "\\\\server\\share"},
        {"s\\x", true, "\\s\\x"}, // second character a separator: one more
        {"ab", false, ""},
        {"10.0.0.256", false, ""},
        {"10.0.0.255", true, "\\\\10.0.0.255"},
        {"0.0.0.0255", true, "\\\\0.0.0.0255"},
        {"10.0.0", true, "\\\\10.0.0"}, // two full stops: a host name
        {"10..0.1", false, ""},
        {"10.0.0.1a", true, "\\\\10.0.0.1a"}, // a letter: a host name
        {"my server\\share", false, ""},
        {"host:1\\share", false, ""},
        {"nas-1.lan_x", true, "\\\\nas-1.lan_x"},
        {"nas\\sha?re", false, ""},
        {"nas\\my share\\sub dir", true, "\\\\nas\\my share\\sub dir"},
        {"nas\\a*b", false, ""},
        {"nas\\a\"b", false, ""},
        {"nas\\", true, "\\\\nas\\"},
    };
    for (const PathCase& c : cases) {
        wxString path = c.typed;
        EXPECT_EQ(ManagePasswordsDialog::PathIsANetworkShare(path), c.valid) << c.typed;
        if (c.valid) {
            EXPECT_EQ(path, c.normalised) << c.typed;
        }
    }
}

TEST(ShareLoginRules, UserNames)
{
    const std::pair<const char*, bool> cases[] = {
        {"jane.doe", true},     {"jane_doe", false},       {"jane_doe@corp.example", true},
        {"DOMAIN\\jane", true}, {"DOMAIN\\jane@x", false}, {"", true},
        {"jane doe-2", true},   {"jane!", false},          {"jane@corp/x", false},
        {"jane@corp:1", false}, {"a@b\\c", false},         {"j(ane)", false},
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(ManagePasswordsDialog::UsernameIsValid(name), valid) << name;
}

TEST(ShareLoginRules, WipingOverwritesTheCharacters)
{
    wxString secret = "s3cret-passw0rd";
    const wxStringCharType* buffer = secret.wx_str();
    const std::size_t length = secret.length();
    VP::WipeString(secret);
    EXPECT_TRUE(secret.empty());
    for (std::size_t i = 0; i < length; ++i)
        EXPECT_EQ(buffer[i], 0) << i; // the same storage: cleared, never freed
}

} // namespace
} // namespace VP_UI
