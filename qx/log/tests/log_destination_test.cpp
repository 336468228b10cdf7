// Destinations: files and folders under the root, reopen after rotation,
// the standard error stream, the silent destination and the collector hook.
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "log_fixture.h"
#include "platform/paths.h"

namespace {

using namespace talvek::qx::test::logging;
namespace fs = std::filesystem;

// Checks where lines end up for each kind of destination text: a file, a folder, the error stream,
// silence, a collector, and destinations lent by other code. Tests set a destination, log a few
// lines and read back the file, the captured stream or a recording fake. The hooks are
// process-wide pointers, so tests that install one remove it again. The file tests also delete,
// rename and replace the file between lines to show that the log follows the path and not the file
// it first opened.
class LogDestination : public LogTest {};

TEST_F(LogDestination, FolderGetsModuleAndStartTimeName)
{
    // The trailing slash is what marks a folder; the log then makes up the file name itself.
    ASSERT_FALSE(qx_failed(qx_log_set_destination("file:///var/log/")));
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "hello");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root_ + "/var/log"))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    // The two-digit year printed with four digits: 00yy.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(qxtest_00\d{6}_\d{6}\.log)")))
        << files[0];
    EXPECT_NE(slurp(files[0]).find("; hello; f()\n"), std::string::npos);
}

TEST_F(LogDestination, AppendsToAnExistingFile)
{
    {
        // The unnamed stream closes at the end of the statement, so the text is on disk before the
        // log opens the file.
        std::ofstream(root_ + "/var/log/test.log") << "before\n";
    }
    std::string path = use_file();
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "after\n");
    EXPECT_EQ(slurp(path), "before\nafter\n");
}

TEST_F(LogDestination, ReopensWhenTheFileIsDeletedOrReplaced)
{
    std::string path = use_file();
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "one\n");
    // An open file can still be written after its name is removed, so without a check of the path
    // the next line would vanish with the old file.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "two\n");
    EXPECT_EQ(slurp(path), "two\n");

    // Rotation: the old file keeps its lines, new ones go to the path.
    fs::rename(path, path + ".1");
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "three\n");
    EXPECT_EQ(slurp(path + ".1"), "two\n");
    EXPECT_EQ(slurp(path), "three\n");

    // Replaced by another file at the same path.
    {
        std::ofstream(path + ".new") << "fresh\n";
    }
    // The path exists the whole time here, so testing for a missing file would not be enough; the
    // log has to notice that it is a different file.
    fs::rename(path + ".new", path);
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "four\n");
    // Reopening appends, so what the new file already held is kept.
    EXPECT_EQ(slurp(path), "fresh\nfour\n");
}

TEST_F(LogDestination, LinesAreDroppedUntilTheFolderReturns)
{
    std::string path = use_file("sub/test.log");
    EXPECT_FALSE(fs::exists(path)) << "a file in a missing folder cannot be opened";
    testing::internal::CaptureStderr();
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "lost");
    // A file that cannot be opened when the destination is set gives silence without a complaint,
    // unlike one lost later on.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "an unopenable file silences the log";

    // A file that vanishes with its folder is reopened once the folder is back.
    fs::create_directories(root_ + "/var/log/sub");
    // Has to be set again: the first attempt ended in silence, and the folder's return alone would
    // not revive it.
    path = use_file("sub/test.log");
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "a\n");
    fs::remove_all(root_ + "/var/log/sub");
    testing::internal::CaptureStderr();
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "b\n");
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "c\n");
    std::string err = testing::internal::GetCapturedStderr();
    // Two lines were lost but one complaint is expected, so a missing folder cannot flood the
    // error stream.
    EXPECT_EQ(err, "cannot open " + path + "\n") << "said once, not per line";
    fs::create_directories(root_ + "/var/log/sub");
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "d\n");
    // Lines b and c are gone for good; nothing is held back for when the file returns.
    EXPECT_EQ(slurp(path), "d\n");
}

TEST_F(LogDestination, StdoutMeansTheErrorStream)
{
    // Empty and null are both turned into "stdout" by the setter. The cast gives the null the same
    // type as the other items, which the braced list needs.
    for (const char* text : {"stdout", "", static_cast<const char*>(nullptr)}) {
        ASSERT_FALSE(qx_failed(qx_log_set_destination(text)));
        testing::internal::CaptureStderr();
        qx_log(QX_LOG_CAT_OTHER, QX_LOG_WARNING, "vpcli", "main", "to stderr");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + "   vpcli:________:" + thread_hex() +
                                                     R"(; W\(01\); to stderr; main\(\)\n)")))
            << err;
    }
}

TEST_F(LogDestination, OtherTextsSilenceTheLog)
{
    // The match is exact, so "STDOUT" is unknown, and the two bare prefixes name no file or host.
    for (const char* text : {"none", "STDOUT", "file://", "msg://", "ftp://x"}) {
        ASSERT_FALSE(qx_failed(qx_log_set_destination(text)));
        testing::internal::CaptureStderr();
        qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "nothing");
        // Even a line at the always level must stay silent here.
        qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "nothing");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << text;
    }
    EXPECT_TRUE(fs::is_empty(root_ + "/var/log"));
}

TEST_F(LogDestination, BeforeStartOnlyLevelZeroReachesStderr)
{
    // Stops the log so that the calls below meet it in its state before a start.
    qx_log_uninit();
    testing::internal::CaptureStderr();
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "dropped");
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "m", "f", "kept %d", 1);
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, "m", "f", "%q");
    // Before the start, text goes out bare with just a newline added. The format that cannot be
    // printed is replaced by a message naming the function, and the error line is missing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kept 1\nqx_printf_format in f() failed.\n");
    // The user log depends on the main one having been started.
    qx_result r = qx_userlog_init("stdout");
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_UNEXPECTED));
    // A destination chosen before the start is the one the start opens.
    ASSERT_FALSE(qx_failed(qx_log_set_destination("file:///var/log/early.log")));
    ASSERT_FALSE(qx_failed(qx_log_init()));
    // Refused before anything is reset, so the running log keeps its file and the next line still
    // arrives there.
    r = qx_log_init();
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_UNEXPECTED))
        << "a second start finds the destination open";
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "early\n");
    EXPECT_EQ(slurp(root_ + "/var/log/early.log"), "early\n");
    qx_log_uninit();
    // The default destination survives a stop, so it is put back before the log is started again.
    ASSERT_FALSE(qx_failed(qx_log_set_destination("stdout")));
    ASSERT_FALSE(qx_failed(qx_log_init()));
}

// The collector hook: records what the transport would send.
struct Sent {
    std::uint32_t ipv4;
    std::uint16_t port;
    std::string text;
    std::size_t size;
};
// Guards the list against sends from several threads; the test reads it unlocked because it logs
// from its own thread only.
std::mutex g_sent_lock;
std::vector<Sent> g_sent;

// Knows a single name. The numeric host in the test would fail here, so its value has to come from
// parsing the text.
qx_result fake_resolve(const char* host, std::uint32_t* ipv4)
{
    if (std::string(host) != "collector.local")
        return qx_error(QX_CODE_DNS_HOSTNAME);
    *ipv4 = 0x0A000002;
    return qx_success();
}

qx_result fake_send(std::uint32_t ipv4, std::uint16_t port, const char* text, std::size_t size)
{
    std::lock_guard guard(g_sent_lock);
    // The text is built with its size, because stopping at the first zero byte would lose the
    // terminator the test looks for.
    g_sent.push_back({ipv4, port, std::string(text, size), size});
    return qx_success();
}

const qx_log_message_sink kFakeSink{fake_resolve, fake_send};

TEST_F(LogDestination, MessageDestinationSendsEachLine)
{
    g_sent.clear();
    // Installed before the destination is set, since a host name needs the sink's resolver.
    qx_log_set_message_sink(&kFakeSink);
    ASSERT_FALSE(qx_failed(qx_log_set_destination("msg://127.0.0.1")));
    qx_log(QX_LOG_CAT_RAW, QX_LOG_ALWAYS, "m", "f", "caf\xC3\xA9\n");
    ASSERT_FALSE(qx_failed(qx_log_set_destination("msg://collector.local")));
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "vpui", "f", "x");
    ASSERT_EQ(g_sent.size(), 2u);
    // The first octet sits in the highest byte: 127 becomes 0x7F.
    EXPECT_EQ(g_sent[0].ipv4, 0x7F000001u);
    EXPECT_EQ(g_sent[0].port, talvek::port_of(8106));
    // Seven bytes: three letters, two for the accented one, the newline and the terminator.
    // Without the length the expected string would end before the terminator.
    EXPECT_EQ(g_sent[0].text, std::string("caf\xC3\xA9\n\0", 7)) << "the line with its terminator";
    EXPECT_EQ(g_sent[1].ipv4, 0x0A000002u);
    EXPECT_TRUE(std::regex_match(g_sent[1].text, std::regex(kStamp + ".*; E\\(01\\); x; f\\(\\)\n\\0")))
        << g_sent[1].text;

    // An unknown host names no collector: silent. Without the transport, nothing is sent.
    ASSERT_FALSE(qx_failed(qx_log_set_destination("msg://nowhere.invalid")));
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "y");
    ASSERT_FALSE(qx_failed(qx_log_set_destination("msg://127.0.0.1")));
    // Removed while the destination is still in use: the line that follows must be dropped, not
    // sent through the old pointer.
    qx_log_set_message_sink(nullptr);
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "z");
    // Neither the unknown host nor the missing sink added to the two messages sent earlier.
    EXPECT_EQ(g_sent.size(), 2u);
}

} // namespace

// ---- Destinations lent by the file-system process ----

namespace kernel {

std::vector<std::string> g_written;
int g_closed = 0;

void write_line(void* context, const qx_char* text, std::size_t size)
{
    // The size includes the terminator, so one byte is taken off. The context supplies the prefix
    // that shows which destination wrote the line.
    g_written.push_back(std::string(static_cast<const char*>(context)) + "|" + std::string(text, size - 1));
}
void close_line(void*)
{
    ++g_closed;
}

// Returns 1 after filling in the outputs when it accepts the text, and 0 to leave it to others.
// With stamps at 0 the log puts its own time stamp on each line.
int open_firelog(const qx_char* text, int* stamps, void** context, qx_log_write_fn* write,
                 qx_log_close_fn* close)
{
    if (std::string(text) != "firelog")
        return 0;
    *stamps = 0;
    *context = const_cast<char*>("fire");
    *write = write_line;
    *close = close_line;
    return 1;
}

// Sets stamps to 1, and the log then leaves its time stamp off. There is nothing to release here,
// so close is null and the log must cope with that.
int open_stdout(const qx_char* text, int* stamps, void** context, qx_log_write_fn* write,
                qx_log_close_fn* close)
{
    if (std::string(text) != "stdout")
        return 0;
    *stamps = 1;
    *context = const_cast<char*>("out");
    *write = write_line;
    *close = nullptr;
    return 1;
}

} // namespace kernel

TEST_F(LogDestination, FileSystemProcessDestinationsReplaceFileAndStderr)
{
    // Both records are globals, so they are emptied first.
    kernel::g_written.clear();
    kernel::g_closed = 0;
    qx_log_set_kernel_destinations(kernel::open_firelog, kernel::open_stdout);
    const std::string tid = thread_hex();

    ASSERT_FALSE(qx_failed(qx_log_set_destination("firelog")));
    qx_log(QX_LOG_CAT_VFS2CP, QX_LOG_ERROR, "kova", "vnop_open", "a");
    ASSERT_FALSE(qx_failed(qx_log_set_destination(nullptr))); // means "stdout"
    // Switching away closes the old destination, and does so exactly once.
    EXPECT_EQ(kernel::g_closed, 1);
    qx_log(QX_LOG_CAT_VFS2CP, QX_LOG_ERROR, "kova", "vnop_open", "b");
    // No file destination in this order: the text silences the log.
    ASSERT_FALSE(qx_failed(qx_log_set_destination("file:///var/log/kova.log")));
    qx_log(QX_LOG_CAT_VFS2CP, QX_LOG_ERROR, "kova", "vnop_open", "c");
    // Put back for later tests. The destination in use is the silent one by now, so no lent
    // function is still needed.
    qx_log_set_kernel_destinations(nullptr, nullptr);

    // Lines a and b; c was lost because its destination could not be opened.
    ASSERT_EQ(kernel::g_written.size(), 2u);
    EXPECT_TRUE(std::regex_match(kernel::g_written[0], std::regex("fire\\|" + kStamp + "    kova:________:" +
                                                                  tid + "; E\\(26\\); a; vnop_open\\(\\)\n")))
        << kernel::g_written[0];
    // Compared as plain text, which works because a line without a time stamp is the same on each
    // run.
    EXPECT_EQ(kernel::g_written[1], "out|    kova:________:" + tid + "; E(26); b; vnop_open()\n");
    EXPECT_TRUE(fs::is_empty(root_ + "/var/log"));
}
