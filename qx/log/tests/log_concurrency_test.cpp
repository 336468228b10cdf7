// Many threads, one file: every line arrives whole, none is lost, and
// changing masks, tags and the destination meanwhile is safe.
#include <atomic>
#include <thread>

#include "log_fixture.h"

namespace {

using namespace talvek::qx::test::logging;

// Writes from many threads while other calls change the log's masks, tags or destination, then
// reads the files back and checks the shape of the lines. The first test counts messages to show
// that none was lost; the second checks that switching files never leaves part of a line behind.
// Both join their writers before reading, since a file still being written would give unstable
// results.
class LogConcurrency : public LogTest {};

TEST_F(LogConcurrency, LinesNeverInterleave)
{
    std::string path = use_file();
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::atomic<bool> stop{false};
    // A thread that keeps switching layouts and tags while the others write.
    std::thread churn([&] {
        while (!stop.load()) {
            // Raising this mask brings in the indented layout and lowering it brings back the
            // plain one, so lines of both kinds may end up in the file.
            qx_log_set_level(QX_LOG_CAT_SYNC, 0x1F);
            qx_log_add_thread_tag("churn");
            qx_log_set_level(QX_LOG_CAT_SYNC, 1);
            qx_log_remove_thread_tag();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            // Eight tag characters and the terminator.
            char tag[9];
            std::snprintf(tag, sizeof(tag), "w%d", t);
            qx_log_add_thread_tag(tag);
            for (int i = 0; i < kLines; ++i) {
                // How many of these trace lines get through depends on the mask at that moment, so
                // they are left out of the count below.
                QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_CALL, "work", "Enter (%d)", i);
                qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "work", "thread %d line %d %s", t, i,
                       "padding padding padding padding padding padding padding padding");
                QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_CALL | QX_LOG_EXIT, "work", "Return ");
            }
        });
    }
    for (auto& w : writers)
        w.join();
    // Set after the writers have finished, so the layout can change at any point while they write.
    stop = true;
    churn.join();

    // Both patterns cover the whole line including its newline, so two lines run together or a cut
    // line match neither.
    const std::regex plain(
        kStamp +
        R"(       m:w\d      :[0-9A-F]{8}; E\(01\); thread \d line \d+ padding( padding){7}; work\(\)\n)");
    const std::regex traced(
        kStamp +
        R"([CE]\(0[16]\); (\.\.)*work\(\); (Enter \(\d+\)|Return |thread \d line \d+ padding( padding){7}); (m|qxtest):w\d      :[0-9A-F]{8}\n)");
    int messages = 0;
    for (const auto& line : lines_of(slurp(path))) {
        EXPECT_TRUE(std::regex_match(line, plain) || std::regex_match(line, traced)) << line;
        // Only the error messages contain " line ", so the total must be 8 * 300 = 2400 whatever
        // the churn thread did.
        if (line.find(" line ") != std::string::npos)
            ++messages;
    }
    EXPECT_EQ(messages, kThreads * kLines);
}

TEST_F(LogConcurrency, DestinationSwitchesWhileWriting)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            while (!stop.load())
                qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "x\n");
        });
    // Odd rounds open a.log and even ones b.log, so each file is opened 25 times and must be
    // appended to, not cut.
    for (int i = 0; i < 50; ++i)
        qx_log_set_destination(i % 2 ? "file:///var/log/a.log" : "file:///var/log/b.log");
    // Switched away while the writers still run, so the last file is also closed under load.
    qx_log_set_destination("none");
    stop = true;
    for (auto& w : writers)
        w.join();
    for (const char* name : {"/var/log/a.log", "/var/log/b.log"}) {
        std::string text = slurp(root_ + name);
        // Raw lines carry no stamp or thread details, so the files hold nothing but the two
        // characters sent.
        EXPECT_EQ(text.find_first_not_of("x\n"), std::string::npos);
        // A line is two bytes, so a half-written one could make the size odd.
        EXPECT_EQ(text.size() % 2, 0u) << "whole lines only";
    }
}

} // namespace
