/*
 * Checks the settings getters and setters against a configuration file below a temporary root.
 * Every test makes its TempRoot first, because the state of etc/talvek there, present, missing or
 * blocked, is what the test is about. expect_defaults holds the one list of default values,
 * conf_text reads the file back to see what was really stored, and store_raw writes values that
 * the typed setters might not produce.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qx/qx_settings.h"
#include "temp_root.h"
#include "vplib/vp_settings.h"

namespace {

using talvek::testing::TempRoot;

// A file that cannot be opened gives an empty string, so the searches in it fail and the test
// reports that.
std::string conf_text(const TempRoot& root)
{
    std::ifstream in(root.join("etc/talvek/talvek.conf"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Goes through the settings handles, past the typed setters. It returns void because the ASSERT
// macros need that; a failed one leaves this helper, not the calling test.
void store_raw(const char* name, const char* text)
{
    qx_settings_domain_handle d = nullptr;
    qx_settings_group_handle g = nullptr;
    ASSERT_TRUE(qx_succeeded(VP::GetDomainAndGroupHandlesForSettings(&d, &g)));
    EXPECT_TRUE(qx_succeeded(qx_settings_set_string(g, name, text)));
    // The group belongs to the domain, so it is closed first.
    qx_settings_group_close(g);
    qx_settings_domain_close(d);
}

void expect_defaults()
{
    EXPECT_FALSE(VP::GetVerboseDrivePollingSetting());
    EXPECT_EQ(VP::GetServiceLoggingSettings(), 0u);
    EXPECT_EQ(VP::GetUILoggingSettings(), 0u);
    EXPECT_EQ(VP::GetLastAccessTimeGranularitySetting(), 180u);
    // The threshold is reported in bytes: 500 MB times 1000000.
    EXPECT_EQ(VP::GetWarningThresholdMB(), 500000000u);
    EXPECT_EQ(VP::GetWarningThresholdPercent(), 15);
    EXPECT_FALSE(VP::GetHarmonizeRootCreationPolicySetting());
    EXPECT_TRUE(VP::GetRenameAllAmbiguousFilesSetting());
    EXPECT_TRUE(VP::GetDeleteAllAmbiguousFilesSetting());
    EXPECT_EQ(VP::GetAmbiguityResolutionSetting(), 2u);
    EXPECT_TRUE(VP::GetPreserveMountStateSetting());
    EXPECT_TRUE(VP::GetHidePoolMembersOnMountSetting());
    EXPECT_TRUE(VP::GetDisplayOptimizationAnalysisSetting());
}

TEST(ProductSettings, NoFileGivesDefaultsAndCreatesHideMembers)
{
    TempRoot root({"etc/talvek"});
    // Must run before the file is examined: reading the settings is what writes the hide-members
    // entry.
    expect_defaults();
    EXPECT_NE(conf_text(root).find("Hide mounted members=1"), std::string::npos) << conf_text(root);
}

// Nothing stored yet, not even the folder: the defaults, and the first
// setting written makes the folder.
TEST(ProductSettings, NoSettingsFolderGivesDefaultsAndTheFirstSetterMakesIt)
{
    TempRoot root;
    expect_defaults();
    // False is the opposite of the default, so reading it back shows that the value was stored.
    EXPECT_TRUE(VP::SetDeleteAllAmbiguousFilesSetting(false));
    EXPECT_FALSE(VP::GetDeleteAllAmbiguousFilesSetting());
    EXPECT_NE(conf_text(root).find("Delete all ambiguous files=0"), std::string::npos) << conf_text(root);
}

TEST(ProductSettings, UnopenableSettingsGiveDefaultsAndSettersFail)
{
    TempRoot root({"etc"});
    // A regular file blocks the path, so the folder can neither be opened nor created.
    std::ofstream(root.join("etc/talvek")) << "a file where the folder belongs";
    expect_defaults();
    EXPECT_FALSE(VP::SetPreserveMountStateSetting(false));
    // The failed setter must not leave its value behind in memory either; the getter still gives
    // the default.
    EXPECT_TRUE(VP::GetPreserveMountStateSetting());
    qx_settings_domain_handle d = nullptr;
    EXPECT_TRUE(qx_failed(VP::GetDomainAndGroupHandlesForSettings(&d, nullptr)));
}

// Every value written here differs from its default, so a getter that ignored the file would be
// caught. The getters are called in the same process right after the setters, which also rules out
// a stale cached value.
TEST(ProductSettings, SettersRoundTripAndAreSeenByTheNextCall)
{
    TempRoot root({"etc/talvek"});
    EXPECT_TRUE(VP::SetRenameAllAmbiguousFilesSetting(false));
    EXPECT_TRUE(VP::SetDeleteAllAmbiguousFilesSetting(false));
    EXPECT_TRUE(VP::SetAmbiguityResolutionSetting(1));
    EXPECT_TRUE(VP::SetPreserveMountStateSetting(false));
    EXPECT_TRUE(VP::SetHidePoolMembersOnMountSetting(false));
    EXPECT_TRUE(VP::SetDisplayOptimizationAnalysisSetting(false));
    EXPECT_FALSE(VP::GetRenameAllAmbiguousFilesSetting());
    EXPECT_FALSE(VP::GetDeleteAllAmbiguousFilesSetting());
    EXPECT_EQ(VP::GetAmbiguityResolutionSetting(), 1u);
    EXPECT_FALSE(VP::GetPreserveMountStateSetting());
    EXPECT_FALSE(VP::GetHidePoolMembersOnMountSetting());
    EXPECT_FALSE(VP::GetDisplayOptimizationAnalysisSetting());
    // Overwrites an entry that already exists, this time back to the default.
    EXPECT_TRUE(VP::SetHidePoolMembersOnMountSetting(true));
    EXPECT_TRUE(VP::GetHidePoolMembersOnMountSetting());
    // Stored as 0 or 1.
    EXPECT_NE(conf_text(root).find("Preserve mount state=0"), std::string::npos);
}

// Both ends of each range are tried along with their outer neighbours. Megabytes are accepted from
// 10 to 10000 and percentages from 5 to 25; anything else, text included, falls back to the
// default and is not clamped to the nearest bound.
TEST(ProductSettings, BoundsOfTheWarningThresholds)
{
    TempRoot root({"etc/talvek"});
    struct Case {
        const char* stored;
        std::uint64_t bytes;
    } mb[] = {{"10", 10000000ull},
              {"10000", 10000000000ull},
              {"9", 500000000ull},
              {"10001", 500000000ull},
              {"0", 500000000ull},
              {"junk", 500000000ull},
              // times 1000000 this wraps around to 10 MB: still refused
              {"18446744073719", 500000000ull}};
    for (const Case& c : mb) {
        // Each turn replaces the entry in the same file, so the getter has to read it again.
        store_raw("WarningThresholdMB", c.stored);
        EXPECT_EQ(VP::GetWarningThresholdMB(), c.bytes) << c.stored;
    }
    struct PCase {
        const char* stored;
        std::int32_t percent;
    } pc[] = {{"4", 15}, {"5", 5}, {"25", 25}, {"26", 15}, {"-5", 15}};
    for (const PCase& c : pc) {
        store_raw("WarningThresholdPercent", c.stored);
        EXPECT_EQ(VP::GetWarningThresholdPercent(), c.percent) << c.stored;
    }
    // Zero is a valid stored value here and must not be taken for a missing entry, which would
    // give 180.
    store_raw("LAGranularity", "0");
    EXPECT_EQ(VP::GetLastAccessTimeGranularitySetting(), 0u);
    store_raw("Ambiguity resolution", "7"); // any stored value is returned
    EXPECT_EQ(VP::GetAmbiguityResolutionSetting(), 7u);
}

} // namespace
