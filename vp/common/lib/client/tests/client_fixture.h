// A loopback service server with fake bodies, the API's context pointing at
// it, and the log of category vplib captured in a file of the test's root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "op_harness.h"
#include "vplib/vp_client.h"

namespace talvek::vplib::client::test {

using namespace rpc_harness;

class ClientTest : public ServiceRpcTest {
  protected:
    void SetUp() override
    {
        ServiceRpcTest::SetUp();
        ASSERT_FALSE(qx_failed(server_.result()));
        VP::g_hServiceRpcContext = server_.context();
        VP::g_hServiceFastRpcContext = server_.context();
        std::filesystem::create_directories(root_.path() + "/var/log");
        qx_log_set_destination("file:///var/log/client.log");
        qx_log_set_level(QX_LOG_CAT_VPLIB, QX_LOG_ERROR | QX_LOG_WARNING | QX_LOG_INFO | QX_LOG_DEBUG);
    }
    void TearDown() override
    {
        qx_log_set_destination("none");
        VP::g_hServiceRpcContext = nullptr;
        VP::g_hServiceFastRpcContext = nullptr;
        ServiceRpcTest::TearDown();
    }
    // Everything logged so far.
    std::string log() const
    {
        std::ifstream in(root_.path() + "/var/log/client.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Lines of the log that hold `text`.
    int lines_with(const std::string& text) const
    {
        std::istringstream in(log());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    vp_service_bodies bodies_ = fake_bodies();
    Loopback server_{&bodies_};
};

} // namespace talvek::vplib::client::test
