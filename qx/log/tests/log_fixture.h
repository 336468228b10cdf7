// A started log module inside a temporary root, with helpers to read back
// what reached a log file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qx/qx_log.h"
#include "temp_root.h"

namespace talvek::qx::test::logging {

// The time prefix of a stamped line: "yymmdd hh:mm:ss.mmm.nnn; ".
inline const std::string kStamp = R"(\d{6} \d{2}:\d{2}:\d{2}\.\d{3}\.\d{3,}; )"; // %03d grows past 999

inline std::string thread_hex()
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08X", static_cast<unsigned>(syscall(SYS_gettid)));
    return buf;
}

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, nl - at + 1));
        at = nl + 1;
    }
    return lines;
}

// Removes the time prefix of a stamped line (and checks that it is there).
inline std::string unstamped(const std::string& line)
{
    std::smatch m;
    static const std::regex prefix("^" + kStamp);
    if (!std::regex_search(line, m, prefix)) {
        ADD_FAILURE() << "no time prefix: " << line;
        return line;
    }
    return line.substr(static_cast<std::size_t>(m.length(0)));
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        temp_.emplace();
        root_ = temp_->path();
        std::filesystem::create_directories(root_ + "/var/log");
        ASSERT_FALSE(qx_failed(qx_log_init()));
    }

    void TearDown() override
    {
        qx_userlog_uninit();
        qx_log_uninit();
        qx_log_set_settings_source(nullptr);
        qx_log_set_message_sink(nullptr);
        temp_.reset();
    }

    // Sends the debug log to <root>/var/log/<name> and returns that path.
    std::string use_file(const std::string& name = "test.log")
    {
        std::string text = "file:///var/log/" + name;
        EXPECT_FALSE(qx_failed(qx_log_set_destination(text.c_str())));
        return root_ + "/var/log/" + name;
    }

    std::optional<talvek::testing::TempRoot> temp_;
    std::string root_;
};

} // namespace talvek::qx::test::logging
