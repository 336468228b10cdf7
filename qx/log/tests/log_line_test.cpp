// Line layouts, byte for byte: plain, call trace, user log, raw, profiling
// and the formatting-failure line.
#include <string>

#include "log_fixture.h"
#include "qx/qx_time.h"

namespace {

using namespace talvek::qx::test::logging;

// These tests send lines through the real log calls into a file under the fixture's temporary root
// and compare what is read back. Each test starts with use_file(), because that call directs the
// debug log to the file slurp() reads. The log stays open during the reading, so the checks also
// rely on a line having reached the file when its call returns. Parts that vary from run to run,
// such as the time and elapsed milliseconds, are stripped by unstamped() or matched by a pattern;
// the thread id is computed up front and compared literally.
class LogLine : public LogTest {};

TEST_F(LogLine, PlainLayout)
{
    std::string path = use_file();
    const std::string tid = thread_hex();
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "vpui", "qx_init", "socket %s failed %d", "rpc", -3);
    // Set after the first line on purpose: that line shows eight underscores for a missing tag,
    // the later ones show the tag cut to eight characters, "main thr".
    qx_log_add_thread_tag("main thread");
    // Module names are right-aligned in eight columns but not cut, so this ten-character name
    // pushes the rest of its line to the right.
    qx_log(QX_LOG_CAT_VFS2CP, QX_LOG_INFO, "mount_kova", "vnop_lookup", "x");
    qx_log(QX_LOG_CAT_MAIN, QX_LOG_ALWAYS, "vpcli", "main", "always");
    // Levels outside the letter table (exit or user bits, combinations) show '?'.
    qx_log(QX_LOG_CAT_MAIN, QX_LOG_ERROR | QX_LOG_EXIT, "vpcli", "f", "a");
    qx_log(QX_LOG_CAT_MAIN, 3, "vpcli", "f", "b");
    qx_log(QX_LOG_CAT_MAIN, 0x20, "vpcli", "f", "c");

    auto lines = lines_of(slurp(path));
    // The count is asserted, not just expected, because the indexing below would run past the
    // vector if a line were missing.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(unstamped(lines[0]), "    vpui:________:" + tid + "; E(01); socket rpc failed -3; qx_init()\n");
    EXPECT_EQ(unstamped(lines[1]), "mount_kova:main thr:" + tid + "; I(26); x; vnop_lookup()\n");
    EXPECT_EQ(unstamped(lines[2]), "   vpcli:main thr:" + tid + "; F(02); always; main()\n");
    EXPECT_EQ(unstamped(lines[3]), "   vpcli:main thr:" + tid + "; ?(02); a; f()\n");
    EXPECT_EQ(unstamped(lines[4]), "   vpcli:main thr:" + tid + "; ?(02); b; f()\n");
    EXPECT_EQ(unstamped(lines[5]), "   vpcli:main thr:" + tid + "; ?(02); c; f()\n");
}

TEST_F(LogLine, TimePrefixAndCounter)
{
    std::string path = use_file();
    // A tight loop makes it likely that several lines share a millisecond, which is what exercises
    // the counter.
    for (int i = 0; i < 50; ++i)
        qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "%d", i);
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 50u);

    // The time text is the local civil time of a recent second.
    qx_time now{};
    std::uint32_t seconds = 0;
    // Read after the lines were written, so it serves as the upper bound; the lower bound allows a
    // minute for a slow run.
    ASSERT_FALSE(qx_failed(qx_time_get_current(&now)));
    ASSERT_FALSE(qx_failed(qx_time_getUTC32(&now, &seconds)));
    char earlier[32];
    char later[32];
    ASSERT_FALSE(
        qx_failed(qx_time_format(seconds - 60, earlier, sizeof(earlier), "%02d%02d%02d %02d:%02d:%02d")));
    ASSERT_FALSE(qx_failed(qx_time_format(seconds, later, sizeof(later), "%02d%02d%02d %02d:%02d:%02d")));
    // The first 15 characters are "yymmdd hh:mm:ss". With every field zero-padded and the largest
    // unit first, comparing the text orders the times.
    std::string stamp0 = lines[0].substr(0, 15);
    EXPECT_GE(stamp0, std::string(earlier));
    EXPECT_LE(stamp0, std::string(later));

    // Lines stamped with the same time and milliseconds count up from 001;
    // a new stamp restarts the counter.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Characters 0 to 18 run through the milliseconds, 19 is a dot, and the counter starts at
        // 20. Three digits are enough here, as fifty lines cannot count past 050.
        std::string stamp = lines[i].substr(0, 19);
        int counter = std::stoi(lines[i].substr(20, 3));
        if (i == 0 || stamp != lines[i - 1].substr(0, 19))
            EXPECT_EQ(counter, 1) << lines[i];
        else
            EXPECT_EQ(counter, std::stoi(lines[i - 1].substr(20, 3)) + 1) << lines[i];
    }
}

TEST_F(LogLine, CallTraceLayoutIndentsByDepth)
{
    std::string path = use_file();
    const std::string tid = thread_hex();
    const std::string tail = "; qxtest:________:" + tid + "\n";
    // Enabling call lines for this one category switches the layout of the whole log: the error
    // line of the other category below is indented too, and module, tag and thread id move to the
    // end.
    ASSERT_FALSE(qx_failed(qx_log_set_level(QX_LOG_CAT_SYNC, 0x1F)));

    // An entry at nesting depth n is indented by 2 * (n - 1) dots: "outer" at depth 1 has none,
    // "inner" at depth 2 has two. Lines written inside a function and its return line share the
    // indent of its entry.
    QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_CALL, "outer", "Enter ()");
    QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_CALL, "inner", "Enter (%d)", 1);
    QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "inner", "step");
    QX_LOG_FN(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "inner", "other category");
    // With the exit bit a call line still shows the letter C here, whereas the plain layout shows
    // '?' for an error level carrying that bit.
    QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_CALL | QX_LOG_EXIT, "inner", "Return 0x%x", 0x2050000u);
    QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_CALL | QX_LOG_EXIT, "outer", "Return ");
    QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_DEBUG, "after", "no entry");

    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(unstamped(lines[0]), "C(06); outer(); Enter ()" + tail);
    EXPECT_EQ(unstamped(lines[1]), "C(06); ..inner(); Enter (1)" + tail);
    EXPECT_EQ(unstamped(lines[2]), "D(06); ..inner(); step" + tail);
    EXPECT_EQ(unstamped(lines[3]), "E(01); ..inner(); other category" + tail);
    EXPECT_EQ(unstamped(lines[4]), "C(06); ..inner(); Return 0x2050000" + tail);
    EXPECT_EQ(unstamped(lines[5]), "C(06); outer(); Return " + tail);
    EXPECT_EQ(unstamped(lines[6]), "D(06); after(); no entry" + tail);

    // Without any tracing category the plain layout returns.
    ASSERT_FALSE(qx_failed(qx_log_set_level(QX_LOG_CAT_SYNC, 1)));
    qx_log(QX_LOG_CAT_SYNC, QX_LOG_ERROR, "qxtest", "g", "plain");
    // The file still holds the seven trace lines, so only the last line is checked.
    lines = lines_of(slurp(path));
    EXPECT_EQ(unstamped(lines.back()), "  qxtest:________:" + tid + "; E(06); plain; g()\n");
}

TEST_F(LogLine, CallTraceHelperWritesEnterReturnAndProfile)
{
    std::string path = use_file();
    const std::string tail = "; qxtest:________:" + thread_hex() + "\n";
    ASSERT_FALSE(qx_failed(qx_log_set_level(QX_LOG_CAT_SYNC, QX_LOG_CALL | QX_LOG_PROFILE)));
    {
        // The inner scopes matter: the profile line depends on the trace object being destroyed,
        // and so does the bare "Return " of a trace that never called leave(). leave() hands its
        // argument back, so it can wrap the value of a return statement.
        qx_log_call_trace trace(QX_LOG_CAT_SYNC, "with_result");
        EXPECT_EQ(trace.leave(0x8205000Cu), 0x8205000Cu);
    }
    {
        qx_log_call_trace trace(QX_LOG_CAT_SYNC, "without_result");
    }
    // The third trace must add nothing, which keeps the total at two traces of three lines each.
    ASSERT_FALSE(qx_failed(qx_log_set_level(QX_LOG_CAT_SYNC, 1)));
    {
        qx_log_call_trace trace(QX_LOG_CAT_SYNC, "disabled");
    }
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 6u);
    // A profile line has no time prefix, so the pattern covers it from its first character to the
    // newline.
    const std::regex profile(R"(\[\d{6}\] msec - (\w+)\(\); qxtest:________:[0-9A-F]{8}\n)");
    EXPECT_EQ(unstamped(lines[0]), "C(06); with_result(); Enter ()" + tail);
    EXPECT_EQ(unstamped(lines[1]), "C(06); with_result(); Return 0x8205000c" + tail);
    EXPECT_TRUE(std::regex_match(lines[2], profile)) << lines[2];
    EXPECT_EQ(unstamped(lines[3]), "C(06); without_result(); Enter ()" + tail);
    EXPECT_EQ(unstamped(lines[4]), "C(06); without_result(); Return " + tail);
    EXPECT_TRUE(std::regex_match(lines[5], profile)) << lines[5];
}

TEST_F(LogLine, DepthStopsAtTwenty)
{
    std::string path = use_file();
    ASSERT_FALSE(qx_failed(qx_log_set_level(QX_LOG_CAT_SYNC, 0x1F)));
    for (int i = 0; i < 25; ++i)
        QX_LOG_FN(QX_LOG_CAT_SYNC, QX_LOG_CALL, "f", "Enter ()");
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 25u);
    // Twenty levels of two dots give 40, although 25 entries were made without a return. The "; "
    // before and "f(); " after the dots pin the run to exactly that length.
    EXPECT_NE(lines.back().find("; " + std::string(40, '.') + "f(); "), std::string::npos) << lines.back();
}

TEST_F(LogLine, RawTextAndHexDump)
{
    std::string path = use_file();
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "raw %d|", 7);
    unsigned char bytes[17];
    for (int i = 0; i < 17; ++i)
        bytes[i] = static_cast<unsigned char>(i == 16 ? 0xAB : i);
    // Seventeen bytes are one more than a row holds, so the last one, 0xAB, starts a second row.
    // The dump follows "raw 7|" directly because raw text gets neither prefix nor newline.
    qx_log_buffer(bytes, sizeof(bytes));
    EXPECT_EQ(slurp(path), "raw 7|00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \nAB \n");
}

TEST_F(LogLine, UserLogGetsTimeAndMessageOnly)
{
    std::string path = use_file();
    // Dropped while no user log is open.
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_USER | QX_LOG_ERROR, "m", "f", "early");
    ASSERT_FALSE(qx_failed(qx_userlog_init("file:///var/log/talvek.log")));
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_USER | QX_LOG_INFO, "m", "f", "Pool %s mounted", "Media");
    auto user = lines_of(slurp(root_ + "/var/log/talvek.log"));
    ASSERT_EQ(user.size(), 1u);
    EXPECT_TRUE(std::regex_match(user[0], std::regex(R"(\d{6} \d{2}:\d{2}:\d{2} Pool Media mounted\n)")))
        << user[0];
    // Neither the dropped line nor the accepted one may spill into the debug log.
    EXPECT_EQ(slurp(path), "");

    EXPECT_FALSE(qx_failed(qx_userlog_uninit()));
    // Closing a user log that is not open is an error. TearDown() closes once more and ignores
    // that result.
    qx_result r = qx_userlog_uninit();
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_UNEXPECTED));
}

TEST_F(LogLine, ProfilingLine)
{
    std::string path = use_file();
    const std::string tid = thread_hex();
    qx_time start{};
    ASSERT_FALSE(qx_failed(qx_time_get_uptime(&start)));
    // Moving the start back gives an elapsed time of at least 5000 ms without sleeping.
    start.count -= 5000000; // microseconds: five seconds ago
    qx_profile_log(QX_LOG_CAT_MAIN, "vpui", "slow_call", &start);

    // The threshold is in milliseconds, so the five seconds measured from the same start fall far
    // below it and the second call writes nothing.
    ASSERT_FALSE(qx_failed(qx_log_set_min_profile_msec(1000000)));
    qx_profile_log(QX_LOG_CAT_MAIN, "vpui", "below_threshold", &start);

    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        lines[0], m, std::regex(R"(\[(\d{6})\] msec - slow_call\(\); vpui:________:)" + tid + "\n")))
        << lines[0];
    EXPECT_GE(std::stoi(m[1]), 5000);
}

TEST_F(LogLine, FormattingFailureLine)
{
    std::string path = use_file();
    std::string long_text(5000, 'x');
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "too_long", "%s", long_text.c_str());
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "bad_format", "%.3d", 1);
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "raw_bad", "%*d", 1, 2);
    // The message fits, the decorated line does not.
    std::string near_limit(4090, 'y');
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "line_too_long", "%s", near_limit.c_str());
    // Comparing the whole file shows that the failure line replaces the entire entry: no time
    // prefix, no partial text, and the function name is what identifies the caller. The raw
    // category gets the same line.
    EXPECT_EQ(slurp(path), "qx_printf_format in too_long() failed.\n"
                           "qx_printf_format in bad_format() failed.\n"
                           "qx_printf_format in raw_bad() failed.\n"
                           "qx_printf_format in line_too_long() failed.\n");
}

TEST_F(LogLine, EngineTracingDoesNotRecurseIntoTheLine)
{
    std::string path = use_file();
    ASSERT_FALSE(qx_failed(qx_log_set_level(QX_LOG_CAT_PRINTF, 0x1F)));
    // The engine's own debug lines while formatting this line are dropped.
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "%05d", 7);
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("; 00007; m:"), std::string::npos) << lines[0];

    // Outside the log, its debug lines are written like any other.
    char buffer[16];
    // Called directly, not from within a log call, so the engine's debug lines are no longer
    // suppressed.
    ASSERT_FALSE(qx_failed(qx_string_format(buffer, sizeof(buffer), "%5d", 1)));
    std::string text = slurp(path);
    EXPECT_NE(text.find("Width set to 5"), std::string::npos) << text;
    // The number writers trace entry (with the room left, and the radix when
    // it is not ten) and exit.
    EXPECT_NE(text.find("qx_printf_number(); Enter (buffer_left = 16); "), std::string::npos) << text;
    ASSERT_FALSE(qx_failed(qx_string_format(buffer, sizeof(buffer), "%x", 255u)));
    text = slurp(path);
    // The two sixteens are unrelated: the first is the size of the buffer, the second the radix of
    // %x.
    EXPECT_NE(text.find("qx_printf_number(); Enter (buffer_left = 16, radix = 16); "), std::string::npos)
        << text;
    EXPECT_NE(text.find("qx_printf_number(); Return 0x0; "), std::string::npos) << text;
}

TEST_F(LogLine, DisabledLevelEvaluatesNoArgument)
{
    std::string path = use_file();
    int evaluated = 0;
    // Counts how often an argument is really evaluated; the macros have to test the level before
    // they touch their arguments.
    auto count = [&] { return ++evaluated; };
    QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "%d", count()); // socket defaults to 0
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_DEBUG, "%d", count());
    EXPECT_EQ(evaluated, 0);
    QX_LOGF(QX_LOG_CAT_SOCKET, QX_LOG_ERROR, "%d", count());
    EXPECT_EQ(evaluated, 0);
    QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "%d", count());
    // This level is written even though the category's own level is 0.
    QX_LOG(QX_LOG_CAT_SOCKET, QX_LOG_ALWAYS, "%d", count());
    QX_LOGF(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "%s=%d", std::string("checked"), count());
    EXPECT_EQ(evaluated, 3);
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 3u);
    // The value 3 shows that this was the third evaluation. TestBody is the method GoogleTest
    // generates for a test, so the macro supplies the name of the calling function.
    EXPECT_NE(lines[2].find("; E(01); checked=3; TestBody()\n"), std::string::npos) << lines[2];
}

} // namespace
