// The watcher thread on a tmpfs log folder, with a console event loop
// standing in for the main window: notices, truncation, rotation, a line
// written in two writes, the file's mode and the end of the thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "failing_close_fs.h"
#include "private_mounts.h"
#include "temp_root.h"
#include "vpui/event_log/log_thread.h"
#include "vpui_testing/console_loop.h"

namespace {

using namespace VP_UI;

// wx frees a mutex of its detached-thread bookkeeping after a hand-over
// ThreadSanitizer cannot see (wx is not instrumented).
extern "C" const char* __tsan_default_suppressions()
{
    return "race_top:pthread_mutex_destroy\n";
}

// The log folders are tmpfs mounts in this program's own mount namespace,
// so a killed run leaves none behind.
class Environment : public VP_UI::testing::WxConsoleEnvironment {
  public:
    void SetUp() override
    {
        m_private = ::geteuid() == 0 && talvek::testing::enter_private_mount_namespace();
        WxConsoleEnvironment::SetUp();
    }
    static bool Private() { return m_private; }

  private:
    static inline bool m_private = false;
};
const auto* const g_wx = ::testing::AddGlobalTestEnvironment(new Environment);
using VP_UI::testing::PumpEventsUntil;

// The main window's stand-in: every notice, and the entries each one read.
class Watcher : public wxEvtHandler, public LogWatchReceiver {
  public:
    explicit Watcher(std::string path) : LogWatchReceiver(static_cast<wxEvtHandler&>(*this), std::move(path))
    {
        Bind(LogUpdatedEvent, [this](wxThreadEvent& notice) {
            counts.push_back(notice.GetExtraLong());
            LogMessages read;
            ReadNotifiedEntries(notice, read);
            for (std::size_t i = 0; i < read.Count(); ++i)
                messages.emplace_back(read.Message(read.At(i)));
        });
    }
    ~Watcher() override { StopLogNotificationThread(); }

    std::vector<long> counts;
    std::vector<std::string> messages;
};

class LogWatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(Environment::Private()) << "needs root for a mount namespace of its own";
        folder_ = root_.join("var/log");
        std::filesystem::create_directories(folder_);
        ASSERT_EQ(::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=4m"), 0);
        mounted_ = true;
        path_ = folder_ + "/talvek.log";
    }
    void TearDown() override
    {
        watcher_.reset();
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }

    // One write(2) of `bytes` at the end of `path`.
    static void Append(const std::string& path, const std::string& bytes)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // Starts watching a log that already holds one line (which is not
    // notified) and waits until the watch is in place.
    void StartOnAnOldLine()
    {
        Append(path_, kOld);
        watcher_ = std::make_unique<Watcher>(path_);
        ASSERT_TRUE(watcher_->StartLogMonitoring());
        ASSERT_TRUE(PumpEventsUntil([&] { return watcher_->Follower().Position() == Size(); }));
    }
    std::int64_t Size() const { return static_cast<std::int64_t>(std::filesystem::file_size(path_)); }

    static constexpr const char* kOld = "130501 14:05:09 old\n";
    talvek::testing::TempRoot root_;
    std::string folder_;
    std::string path_;
    bool mounted_ = false;
    std::unique_ptr<Watcher> watcher_;
};

TEST_F(LogWatch, AnAppendGivesOneNoticeOfItsBytes)
{
    StartOnAnOldLine();
    const std::string first = "130501 14:05:10 first\n";
    Append(path_, first);
    ASSERT_TRUE(PumpEventsUntil([&] { return watcher_->messages.size() == 1; }));
    const std::string second = "130501 14:05:11 second\n";
    Append(path_, second);
    ASSERT_TRUE(PumpEventsUntil([&] { return watcher_->messages.size() == 2; }));
    EXPECT_EQ(watcher_->counts, (std::vector<long>{long(first.size()), long(second.size())}));
    EXPECT_EQ(watcher_->messages, (std::vector<std::string>{"first", "second"}));
}

TEST_F(LogWatch, ALogCutShorterMovesToItsEndWithoutANotice)
{
    StartOnAnOldLine();
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    ASSERT_TRUE(PumpEventsUntil([&] { return watcher_->Follower().Position() == 0; }));
    const std::string line = "130501 14:05:10 after the cut\n";
    Append(path_, line);
    ASSERT_TRUE(PumpEventsUntil([&] { return !watcher_->messages.empty(); }));
    EXPECT_EQ(watcher_->counts, (std::vector<long>{long(line.size())}));
    EXPECT_EQ(watcher_->messages, (std::vector<std::string>{"after the cut"}));
}

TEST_F(LogWatch, ALogReplacedAtItsPathIsFollowedFromItsStart)
{
    StartOnAnOldLine();
    Append(path_, "130501 14:05:10 before\n");
    ASSERT_TRUE(PumpEventsUntil([&] { return watcher_->messages.size() == 1; }));
    // A line the main thread has not read yet when the log is moved away.
    Append(path_, "130501 14:05:11 last of the old file\n");
    ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    Append(path_, "130501 14:05:12 first of the new file\n");
    ASSERT_TRUE(PumpEventsUntil([&] { return watcher_->messages.size() == 3; }));
    Append(path_, "130501 14:05:13 second of the new file\n");
    ASSERT_TRUE(PumpEventsUntil([&] { return watcher_->messages.size() == 4; }));
    EXPECT_EQ(watcher_->messages,
              (std::vector<std::string>{"before", "last of the old file", "first of the new file",
                                        "second of the new file"}));
}

TEST_F(LogWatch, ALineWrittenInTwoWritesAppearsOnceAndWhole)
{
    StartOnAnOldLine();
    const std::string head = "130501 14:05:10 written in";
    Append(path_, head);
    ASSERT_TRUE(PumpEventsUntil([&] { return watcher_->counts.size() == 1; }));
    EXPECT_EQ(watcher_->counts[0], long(head.size()));
    EXPECT_TRUE(watcher_->messages.empty());
    Append(path_, " two writes\n");
    ASSERT_TRUE(PumpEventsUntil([&] { return !watcher_->messages.empty(); }));
    EXPECT_EQ(watcher_->messages, (std::vector<std::string>{"written in two writes"}));
    EXPECT_EQ(watcher_->Follower().Position(), Size());
}

TEST_F(LogWatch, AMissingLogIsCreatedReadableByAllWritableByItsOwner)
{
    const mode_t old = ::umask(0);
    watcher_ = std::make_unique<Watcher>(path_);
    const bool started = watcher_->StartLogMonitoring();
    const bool created = PumpEventsUntil([&] { return std::filesystem::exists(path_); });
    ::umask(old);
    ASSERT_TRUE(started && created);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The stop wakes the thread's wait and returns once it has ended.
TEST_F(LogWatch, TheStopEndsTheThread)
{
    StartOnAnOldLine();
    watcher_->StopLogNotificationThread();
    EXPECT_EQ(watcher_->GetLogThread(), nullptr);
    // Once ended, a stale notice reads nothing.
    Append(path_, "130501 14:05:10 late\n");
    wxThreadEvent stale(LogUpdatedEvent, 0);
    stale.SetExtraLong(100);
    LogMessages none;
    EXPECT_TRUE(watcher_->ReadNotifiedEntries(stale, none));
    EXPECT_TRUE(none.IsEmpty());
}

TEST_F(LogWatch, AWatcherThatCannotOpenTheLogEndsByItself)
{
    watcher_ = std::make_unique<Watcher>(folder_ + "/missing/talvek.log");
    ASSERT_TRUE(watcher_->StartLogMonitoring());
    ASSERT_TRUE(PumpEventsUntil([&] { return watcher_->GetLogThread() == nullptr; }));
    EXPECT_TRUE(watcher_->counts.empty());
}

// Reads what the program writes to its standard output while `run` runs.
std::string StandardOutputOf(const std::function<void()>& run, const std::string& file)
{
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, STDOUT_FILENO);
    run();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(out);
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LogWatch, AFailedCloseOfTheLogIsReportedOnTheStandardOutput)
{
    const std::string folder = root_.join("fuse");
    std::filesystem::create_directories(folder);
    VP_UI::testing::FailingCloseFs fs(folder, kOld);
    ASSERT_TRUE(fs.Mounted());
    watcher_ = std::make_unique<Watcher>(folder + "/talvek.log");
    ASSERT_TRUE(watcher_->StartLogMonitoring());
    ASSERT_TRUE(
        PumpEventsUntil([&] { return watcher_->Follower().Position() == std::int64_t(std::strlen(kOld)); }));
    const std::string printed =
        StandardOutputOf([&] { watcher_->StopLogNotificationThread(); }, root_.join("stdout.txt"));
    EXPECT_EQ(printed, "WARNING: error closing log file(errno = " + std::to_string(EIO) + ")\n");
    EXPECT_EQ(watcher_->GetLogThread(), nullptr);
    watcher_.reset();
}

} // namespace
