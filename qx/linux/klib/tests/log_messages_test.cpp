// The lines that misuse and refusals leave in the log (other tools grep
// for them, so the texts are fixed).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "qx/qx_init.h"
#include "qx/qx_kcondvar.h"
#include "qx/qx_kthread.h"
#include "qx/qx_log.h"
#include "qx/qx_uio.h"
#include "temp_root.h"

namespace {

// Runs the library with its log in a temporary directory, provokes misuse and searches the written
// file for the fixed texts. SetUp creates the directory first, then names the log and initialises
// the library; TearDown goes the other way, so the library is shut down before the directory is
// removed.
class LogMessagesTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        temp_.emplace();
        path_ = temp_->join("kova.log");
        qx_log_use("file:///kova.log"); // inside the test's root
        ASSERT_FALSE(qx_failed(qx_init()));
        qx_log_set_level(QX_LOG_CAT_SYNC, QX_LOG_ERROR | QX_LOG_WARNING);
    }
    void TearDown() override
    {
        qx_cleanup();
        temp_.reset();
    }
    // Reads the file from the start on each call, so it returns everything logged so far.
    std::string log_text()
    {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Optional so that the directory's life follows SetUp and TearDown rather than the fixture
    // object's.
    std::optional<talvek::testing::TempRoot> temp_;
    std::string path_;
};

TEST_F(LogMessagesTest, MisuseAndRefusalsAreLogged)
{
    qx_kcondvar* cv = nullptr;
    ASSERT_FALSE(qx_failed(qx_kcondvar_init(&cv)));
    qx_kcondvar_lock(cv);
    qx_kcondvar_lock(cv);
    // The lock is still held by the main thread here, yet the expected text calls it unlocked: the
    // same line covers an unlock by a non-owner.
    std::thread([cv] { qx_kcondvar_unlock(cv); }).join();
    qx_kcondvar_unlock(cv);
    qx_kcondvar_uninit(cv);

    // The thread module has its own init, which this test does not call, so the start is refused.
    EXPECT_TRUE(qx_failed(qx_kthread_start([](void*) {}, nullptr)));
    char byte = 0;
    // The source type is given as a bare 202 to reach the unimplemented pair; the log prints the
    // kernel type as 201.
    EXPECT_TRUE(qx_failed(qx_kmemcpy_ex(QX_MEMTYPE_KERNEL, &byte, 202, "x", 1)));

    const std::string text = log_text();
    // Each text is searched for on its own, so neither their order nor other lines in the log
    // matter.
    for (const char* expected : {"tried to condvar_lock() recursively!; qx_kcondvar_lock()",
                                 "tried to condvar_unlock() unlocked condvar!; qx_kcondvar_unlock()",
                                 "Thread create attempt before initialization; qx_kthread_start_ex()",
                                 "Unimplemented memcpy(); memtypes : src : 202 dst: 201; qx_kmemcpy_ex()"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n--- log:\n" << text;
    }
}

} // namespace
