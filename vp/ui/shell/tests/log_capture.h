// The runtime started for one test with the log of category main written to
// a file of the test's root, and a way to read it back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "child_program.h"
#include "qx/qx_log.h"
#include "rpc_runtime.h"

namespace VP_UI::testing {

class LogCapture {
  public:
    // `startRuntime` false: the test's runtime is already started (by
    // RealService) and stays its own to stop.
    explicit LogCapture(const std::string& root, bool startRuntime = true) : root_(root)
    {
        if (startRuntime)
            runtime_.emplace("VPUI_TEST_LOG");
        std::filesystem::create_directories(root + "/var/log");
        qx_log_set_destination("file:///var/log/ui.log");
        qx_log_set_level(QX_LOG_CAT_MAIN, QX_LOG_ERROR | QX_LOG_WARNING | QX_LOG_INFO | QX_LOG_DEBUG);
    }
    ~LogCapture() { qx_log_set_destination("none"); }
    std::string text() const { return talvek::testing::read_whole_file(root_ + "/var/log/ui.log"); }
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

  private:
    std::optional<talvek::testing::RpcRuntime> runtime_;
    std::string root_;
};

} // namespace VP_UI::testing
