// What both timer suites need: the timer module started for each test, and
// delays written in milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "qx/qx_init.h"
#include "qx/qx_time.h"
#include "qx/qx_timer.h"

inline qx_time ms(std::uint64_t count)
{
    qx_time t{};
    qx_time_setMilliseconds(&t, count);
    return t;
}

class TimerModuleTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qx_timer_use();
        ASSERT_FALSE(qx_failed(qx_init()));
    }
    void TearDown() override { qx_cleanup(); }
};
