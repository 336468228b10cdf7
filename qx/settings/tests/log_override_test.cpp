// The log reads its override group "log" from the settings domain named after
// the log module ("qxtest" in the test programs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "qx/qx_log.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

class LogOverrideTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        temp_.emplace();
        root_ = temp_->path();
        fs::create_directories(root_ + "/etc/talvek");
        fs::create_directories(root_ + "/var/log");
    }
    void TearDown() override
    {
        // Back to the defaults for the tests that follow: without the file the
        // reset finds no override.
        fs::remove(settings_path());
        qx_log_reset();
        qx_log_uninit();
        temp_.reset();
    }
    std::string settings_path() const { return root_ + "/etc/talvek/" + g_log_module_name + ".conf"; }
    void put_settings(const std::string& text) const { std::ofstream(settings_path()) << text; }
    std::string slurp(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::uint32_t mask(std::uint32_t category) { return qx_g_log_levels[category].load(); }

    std::optional<talvek::testing::TempRoot> temp_;
    std::string root_;
};

TEST_F(LogOverrideTest, MasksAndDestinationComeFromGroupLog)
{
    const std::string log_file = root_ + "/var/log/override.log";
    put_settings("[log]\n"
                 "destination=file:///var/log/override.log\n" // below the root prefix
                 "SOCKET=31\n"                                // by name, regardless of case
                 "2=1\n"                                      // by number: main
                 "nonsense=5\n"                               // names no category: ignored
                 "rpc=70000\n"                                // not a 16-bit mask: ignored
                 "\n");
    const std::uint32_t rpc_default = mask(QX_LOG_CAT_RPC);
    ASSERT_FALSE(qx_failed(qx_log_init()));
    EXPECT_EQ(mask(QX_LOG_CAT_SOCKET), 31u);
    EXPECT_EQ(mask(QX_LOG_CAT_MAIN), 1u);
    EXPECT_EQ(mask(QX_LOG_CAT_RPC), rpc_default);

    QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_DEBUG, "a debug line that only the override lets through");
    const std::string written = slurp(log_file);
    // Lines after the switch reach the new destination.
    EXPECT_NE(written.find("Overriding category SOCKET level to 31"), std::string::npos) << written;
    EXPECT_NE(written.find("a debug line that only the override lets through"), std::string::npos) << written;
}

TEST_F(LogOverrideTest, NoGroupLogKeepsTheDefaults)
{
    put_settings("[other]\nsocket=31\n\n");
    qx_log_reset();
    const std::uint32_t socket_default = mask(QX_LOG_CAT_SOCKET);
    ASSERT_FALSE(qx_failed(qx_log_init()));
    EXPECT_EQ(mask(QX_LOG_CAT_SOCKET), socket_default);
    // Looking for the group must not have created it.
    EXPECT_EQ(slurp(settings_path()), "[other]\nsocket=31\n\n");
}

} // namespace
