/*
 * Checks the product's folders and files against a temporary root, and the fixed limits and file
 * type presets. Each path test builds a TempRoot first, and the paths are then expected beneath
 * it, so the folders it is given decide which case is tested. The wxString getters are compared
 * directly, while the qx_char ones return memory that take copies and releases. GetVPDefDir is the
 * getter here that is expected to create its folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "qx/qx_memory.h"
#include "temp_root.h"
#include "vplib/vp_paths.h"
#include "vplib/vp_product.h"

namespace {

using talvek::testing::TempRoot;

// Takes ownership of text. Null becomes "<null>", so a getter that fails shows up as a mismatch
// instead of crashing the comparison.
std::string take(qx_char* text)
{
    std::string s = text ? text : "<null>";
    qx_memory_deallocate(text);
    return s;
}

TEST(ProductPaths, EveryFolderAndFileLivesUnderTheRoot)
{
    // The system folder var/lib must exist for the getters to give a path; the product's own
    // folder below it is left out on purpose for the last check.
    TempRoot root({"var/lib"});
    const std::string support = root.join("var/lib/talvek");
    EXPECT_EQ(VP::OSXGetTalvekSupportDir().utf8_string(), support);
    EXPECT_EQ(VP::GetVendorConfigDir().utf8_string(), support);
    EXPECT_EQ(VP::GetProductConfigDir().utf8_string(), support);

    // Function pointers let one loop run all the getters that share a signature and report the
    // expected name on a mismatch.
    struct Case {
        wxString (*wx)();
        const char* name;
    } wx_cases[] = {
        {VP::GetOptimizationReportsDirPathAsWxString, "Optimization Reports"},
        {VP::GetAmbiguityReportsDirPathAsWxString, "Ambiguity Reports"},
        {VP::GetPathOfPendingPoolInfoRemovalMembersFileAsWxString, "PendingRemoval.bin"},
        {VP::GetMainWindowPositionFilePathAsWxString, "ui_position.bin"},
        {VP::GetEditPoolDialogPositionFilePathAsWxString, "edit_position.bin"},
        {VP::GetSettingsDialogPositionFilePathAsWxString, "settings_position.bin"},
        {VP::GetAmbiguitySettingsDialogPositionFilePathAsWxString, "settings_ambiguity_position.bin"},
        {VP::GetManagePasswordsDialogPositionFilePathAsWxString, "settings_passwords_position.bin"},
        {VP::GetExplorerPositionFilePathAsWxString, "explore_position.bin"},
    };
    for (const Case& c : wx_cases)
        EXPECT_EQ(c.wx().utf8_string(), support + "/" + c.name);
    struct QCase {
        qx_char* (*q)();
        const char* name;
    } q_cases[] = {{VP::GetOptimizationReportsDirPath, "Optimization Reports"},
                   {VP::GetAmbiguityReportsDirPath, "Ambiguity Reports"},
                   {VP::GetPathOfPendingPoolInfoRemovalMembersFile, "PendingRemoval.bin"},
                   {VP::GetStoredCredentialsFilePath, "sc.bin"},
                   {VP::GetExplorerPositionFilePath, "explore_position.bin"}};
    for (const QCase& c : q_cases)
        EXPECT_EQ(take(c.q()), support + "/" + c.name);
    // Nothing above creates a folder.
    EXPECT_FALSE(std::filesystem::exists(support));
}

TEST(ProductPaths, DefinitionFolderIsCreatedWithParentsAndFoundAgain)
{
    // No folders at all, so var, lib, talvek and the definition folder all have to be made by the
    // call.
    TempRoot root;
    const std::string expected = root.join("var/lib/talvek/Pool Definitions");
    EXPECT_EQ(take(VP::GetVPDefDir()), expected);
    struct stat st;
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The second call finds the folder in place, which must not count as an error.
    EXPECT_EQ(take(VP::GetVPDefDir()), expected);
}

TEST(ProductPaths, MissingSystemFolderEmptiesSupportPaths)
{
    TempRoot root; // no <root>/var/lib
    EXPECT_TRUE(VP::OSXGetTalvekSupportDir().empty());
    EXPECT_TRUE(VP::GetPathOfPendingPoolInfoRemovalMembersFileAsWxString().empty());
    EXPECT_TRUE(VP::GetExplorerPositionFilePathAsWxString().empty());
    // The qx_char getters report the missing folder as null, where the wxString ones return an
    // empty string.
    EXPECT_EQ(VP::GetStoredCredentialsFilePath(), nullptr);
    EXPECT_EQ(VP::GetAmbiguityReportsDirPath(), nullptr);
}

TEST(ProductPaths, ExeDirIsThisProgramsFolder)
{
    const std::string dir = take(VP::GetExeDir());
    // On Linux this link leads to the running executable; canonical resolves it to the real path.
    EXPECT_EQ(dir, std::filesystem::canonical("/proc/self/exe").parent_path().string());
}

// Pins values that depend on the strategy number: 4 allows optimization limits of 5 to 90, while 1
// allows 10 to 95.
TEST(ProductFacts, LimitsAndPresets)
{
    std::uint32_t lo = 0, hi = 0;
    VP::GetOptimizationLimitBoundsForStrategy(4, &lo, &hi);
    EXPECT_EQ(lo, 5u);
    EXPECT_EQ(hi, 90u);
    VP::GetOptimizationLimitBoundsForStrategy(1, &lo, &hi);
    EXPECT_EQ(lo, 10u);
    EXPECT_EQ(hi, 95u);
    VP::GetSoftLimitBoundsForStrategy(4, &lo, &hi);
    EXPECT_EQ(lo, 10u);
    EXPECT_EQ(hi, 90u);
    EXPECT_EQ(VP::GetDefaultSoftLimitForStrategy(3), 90u);
    EXPECT_EQ(VP::GetDefaultOptimizationLimitForStrategy(4), 90u);
    // Exact counts, so adding or removing a preset entry means changing the number here as well.
    EXPECT_EQ(VP::VideoFiletypesPreset.size(), 19u);
    EXPECT_EQ(VP::AudioFiletypesPreset.size(), 14u);
    EXPECT_EQ(VP::ImagesFiletypesPreset.size(), 37u);
    EXPECT_EQ(VP::DocumentsFiletypesPreset.size(), 19u);
    EXPECT_EQ(VP::WebFiletypesPreset.size(), 12u);
    EXPECT_EQ(VP::VideoFiletypesPreset.begin()->utf8_string(), ".3gp");
    // Each entry must already be in the form CreateAffinityStringFromAffinities produces: one
    // leading dot, then no metacharacter, dot or blank. A blank inside an entry would split it in
    // the space-separated text.
    for (const auto* preset :
         {&VP::VideoFiletypesPreset, &VP::AudioFiletypesPreset, &VP::ImagesFiletypesPreset,
          &VP::DocumentsFiletypesPreset, &VP::WebFiletypesPreset})
        for (const wxString& e : *preset)
            EXPECT_TRUE(e.StartsWith(".") && e.find_first_of("*?. ", 1) == wxString::npos) << e.utf8_string();
}

} // namespace
