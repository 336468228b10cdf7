// The explorer settings file: its 69 bytes, short and long files, its
// mode, and a write that cannot be made.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "private/explorer_settings.h"
#include "temp_root.h"

namespace VP_UI {
namespace {

ExplorerSettings Sample()
{
    ExplorerSettings s;
    s.maximized = true;
    s.x = -20;
    s.y = 30;
    s.width = 800;
    s.height = 600;
    s.splitterSash = 410;
    s.treeSash = 250;
    s.contentWidths = {40, 200, 80, 130, 160};
    s.memberWidths = {220, 70, 71, 72, 90, 66};
    return s;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExplorerSettingsFile, RecordLayout)
{
    const std::string bytes = Sample().Encode();
    ASSERT_EQ(bytes.size(), 69u);
    EXPECT_EQ(bytes[0], '\1');
    // x = -20 at offset 1, little-endian; the tree sash at 21; the last member width at 65.
    EXPECT_EQ(bytes.substr(1, 4), std::string("\xec\xff\xff\xff", 4));
    EXPECT_EQ(bytes.substr(21, 4), std::string("\xfa\x00\x00\x00", 4));
    EXPECT_EQ(bytes.substr(65, 4), std::string("\x42\x00\x00\x00", 4));
}

TEST(ExplorerSettingsFile, ShortFilesAreIgnoredAndLongOnesReadFromTheStart)
{
    const std::string bytes = Sample().Encode();
    EXPECT_FALSE(ExplorerSettings::Decode(bytes.substr(0, 68)));
    EXPECT_FALSE(ExplorerSettings::Decode(""));
    for (const std::string& file : {bytes, bytes + "x"}) {
        const auto read = ExplorerSettings::Decode(file);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->Encode(), bytes);
    }
}

TEST(ExplorerSettingsFile, WrittenWholeWithMode0644)
{
    talvek::testing::TempRoot root{std::initializer_list<std::string_view>{"s"}};
    const std::string path = root.join("s/explore_position.bin");
    const mode_t old = umask(077);
    EXPECT_TRUE(WriteExplorerSettings(path, Sample()));
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_TRUE(ReadExplorerSettings(path));
    EXPECT_EQ(ReadExplorerSettings(path)->Encode(), Sample().Encode());

    // A write that cannot be made reports it and leaves nothing half-written.
    ExplorerSettings other = Sample();
    other.x = 5;
    EXPECT_FALSE(WriteExplorerSettings(root.join("gone/explore_position.bin"), other));
    EXPECT_FALSE(std::filesystem::exists(root.join("gone")));
    EXPECT_EQ(ReadAll(path), Sample().Encode());
    EXPECT_FALSE(ReadExplorerSettings(root.join("missing.bin")));
}

} // namespace
} // namespace VP_UI
