// The built TalvekUI on the harness's display with the real service: its
// options, the hand-over to the running window, the end through ShutdownUI,
// the refusal of users who are not administrators and the elevation of one
// who is, and its log.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/frame.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_program.h"
#include "private/elevation.h"
#include "vplib/vp_client.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_service_contract.h"
#include "vpui_testing/real_pool.h"

extern char** environ;

namespace VP_UI::testing {
namespace {

constexpr const char* kStartLine = "===== Talvek version 1.6.1.24 started =====";

std::string LastLine(const std::string& text)
{
    const std::size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return {};
    const std::size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// TalvekUI started in the background; killed when the object goes.
class Program {
  public:
    // `uid` other than 0: the child first takes that user (and, when
    // `userFiles` is given, that folder's passwd and group in a mount
    // namespace of its own).
    explicit Program(std::vector<std::string> args, const std::string& folder, uid_t uid = 0,
                     const std::string& userFiles = {})
    {
        args.insert(args.begin(), TALVEKUI_PROGRAM);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = folder + "/ui.out", err = folder + "/ui.err";
        const std::string passwd = userFiles + "/passwd", group = userFiles + "/group";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 2);
            if (!userFiles.empty() &&
                (::unshare(CLONE_NEWNS) != 0 ||
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
                 ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0))
                ::_exit(120);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(121);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(122);
        }
        err_ = err;
    }
    ~Program()
    {
        if (pid_ > 0 && status_ == -1000) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1000 when it has not ended within `limit`.
    int Wait(std::chrono::seconds limit = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (status_ == -1000 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                PumpFor(20ms);
        }
        return status_;
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    std::string Err() const { return talvek::testing::read_whole_file(err_); }

  private:
    pid_t pid_ = -1;
    int status_ = -1000;
    std::string err_;
};

// The first visible window titled exactly `title`, waited for; empty when none came.
std::string FindWindow(const std::string& title)
{
    std::string id;
    PumpUntil(
        [&] {
            const std::string out = "/tmp/vpui_app_window." + std::to_string(::getpid());
            const std::string command =
                "xdotool search --onlyvisible --name '^" + title + "$' >" + out + " 2>/dev/null";
            const bool found = std::system(command.c_str()) == 0;
            id = talvek::testing::read_whole_file(out);
            std::filesystem::remove(out);
            if (const auto end = id.find('\n'); end != std::string::npos)
                id.resize(end);
            return found && !id.empty();
        },
        60s);
    return id;
}

// The X server's top-level windows, topmost first.
std::string StackingOrder()
{
    const std::string out = "/tmp/vpui_app_stack." + std::to_string(::getpid());
    (void)!std::system(("xwininfo -root -children >" + out + " 2>/dev/null").c_str());
    std::string text = talvek::testing::read_whole_file(out);
    std::filesystem::remove(out);
    return text;
}

class ProgramTest : public RealPool {
  protected:
    ProgramTest() : RealPool(Sharing::PerSuite) {}
    std::string Log() const { return talvek::testing::read_whole_file(root_.join("var/log/vpui.log")); }
    // The runs' log lines from `from` on, as one text.
    std::string LogSince(std::size_t from) const { return Log().substr(from); }
    int RunOptions(std::vector<std::string> args)
    {
        Program program(std::move(args), root_.path());
        return program.Wait();
    }
    bool PoolExists(void* pool)
    {
        void* at = nullptr;
        while (VP::svc_GetPool(&at) && at != nullptr)
            if (at == pool)
                return true;
        return false;
    }
};

TEST_F(ProgramTest, OptionsAreWholeWordsAndRunInTheirOrder)
{
    std::size_t from = Log().size();
    EXPECT_EQ(RunOptions({"/SHUTDOWN"}), 0) << "no window runs: nothing to do";
    EXPECT_EQ(LogSince(from).find("Unrecognized"), std::string::npos);
    for (const char* wrong : {"/shutdown2", "-shutdown"}) {
        from = Log().size();
        EXPECT_EQ(RunOptions({wrong}), 1);
        EXPECT_NE(LogSince(from).find(std::string("Unrecognized option ") + wrong), std::string::npos)
            << Log();
    }

    void* second = nullptr;
    unsigned result = 0;
    ASSERT_TRUE(VP::svc_CreatePool(&second, &result));
    ASSERT_TRUE(VP::svc_SetPoolName(second, "Second", &result));
    Mount(1);
    from = Log().size();
    EXPECT_EQ(RunOptions({"/deleteallpools", "/uninstall"}), 1);
    EXPECT_NE(LogSince(from).find("Cannot use deleteallpools command together with uninstall command"),
              std::string::npos);
    EXPECT_TRUE(PoolExists(pool_) && PoolExists(second)) << "nothing ran";

    Program window({}, root_.path());
    ASSERT_FALSE(FindWindow("Talvek").empty()) << window.Err();
    EXPECT_EQ(RunOptions({"/shutdown", "/deleteallpools"}), 0);
    EXPECT_FALSE(PoolExists(pool_)) << "the mounted pool was dismounted with force and removed";
    EXPECT_FALSE(PoolExists(second));
    mounted_ = false;
    EXPECT_EQ(window.Wait(), 0) << "the running window was asked to quit";
    const std::string log = LogSince(from);
    EXPECT_LT(log.find("Cannot use"), log.rfind(kStartLine));
    EXPECT_NE(LastLine(log).find("======  UI stopped  ======"), std::string::npos) << log;
}

// A second start hands over to the first, whose window comes up over the
// others; ShutdownUI ends the first with status 0.
TEST_F(ProgramTest, SecondStartRaisesTheFirstAndShutdownEndsIt)
{
    const std::size_t from = Log().size();
    Program first({}, root_.path());
    const std::string id = FindWindow("Talvek");
    ASSERT_FALSE(id.empty()) << first.Err();
    auto* cover = new wxFrame(nullptr, wxID_ANY, "Cover", wxPoint(0, 0), wxSize(1280, 1024));
    cover->Show();
    ASSERT_FALSE(FindWindow("Cover").empty());
    cover->Raise();
    const auto talvekOverCover = [] {
        const std::string order = StackingOrder();
        return order.find("\"Talvek\"") < order.find("\"Cover\"");
    };
    ASSERT_TRUE(PumpUntil([&] { return !talvekOverCover(); })) << StackingOrder();

    EXPECT_EQ(RunOptions({}), 0);
    EXPECT_TRUE(PumpUntil(talvekOverCover, 30s)) << StackingOrder();

    ASSERT_TRUE(qx_succeeded(VP::InitializeGUIConnection(10000)));
    EXPECT_EQ(VP::SendShutdownUICommand(), static_cast<qx_result>(0x02050000));
    VP::UninitializeGUIConnection();
    EXPECT_EQ(first.Wait(), 0);
    const std::string log = LogSince(from);
    // Each start's last start line is the version line; the window's run
    // ends with the runtime's last line.
    std::size_t starts = 0;
    for (std::size_t at = log.find(kStartLine); at != std::string::npos; at = log.find(kStartLine, at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << log;
    EXPECT_NE(LastLine(log).find("======  UI stopped  ======"), std::string::npos) << log;
}

// GTK tells of no end of session: SIGTERM and SIGINT close the window as a
// shutdown request does, and the process ends normally.
TEST_F(ProgramTest, StopSignalsCloseTheWindow)
{
    for (int signal : {SIGTERM, SIGINT}) {
        Program window({}, root_.path());
        ASSERT_FALSE(FindWindow("Talvek").empty()) << window.Err();
        const std::size_t from = Log().size();
        window.Signal(signal);
        EXPECT_EQ(window.Wait(), 0) << window.Err();
        EXPECT_NE(LastLine(LogSince(from)).find("======  UI stopped  ======"), std::string::npos) << Log();
    }
}

using RefusedStart = GuiTest;

TEST_F(RefusedStart, NobodyGetsTheBoxOrTheLineAndNothingIsLogged)
{
    ::chmod(root_.path().c_str(), 0755);
    {
        Program program({}, root_.path(), 65534);
        EXPECT_FALSE(FindWindow(kRefusalTitle).empty()) << program.Err();
        program.Signal(SIGTERM);
        program.Wait();
    }
    Program withOptions({"/deleteallpools"}, root_.path(), 65534);
    EXPECT_EQ(withOptions.Wait(), 1);
    EXPECT_EQ(withOptions.Err(), std::string(kRefusalText) + "\n");
    EXPECT_FALSE(std::filesystem::exists(root_.join("var/log/vpui.log")));
}

// A member of sudo who is not root: the program runs again through pkexec
// (here a stand-in that records its arguments), with its own path and
// arguments; a refusal by pkexec is a refused start.
TEST_F(RefusedStart, AnAdministratorIsElevatedThroughPkexec)
{
    const std::string users = root_.join("users");
    std::filesystem::create_directories(users);
    std::ofstream(users + "/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                        "operator:x:4321:4321::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(users + "/group") << "root:x:0:\nsudo:x:27:operator\noperator:x:4321:\n";
    const std::string record = root_.join("record");
    std::filesystem::create_directories(record);
    std::filesystem::create_directories(root_.join("usr/bin"));
    const std::string pkexec = root_.join("usr/bin/pkexec");
    std::ofstream(pkexec) << "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$DISPLAY\" > " << record
                          << "/args\nexit $(cat " << record << "/status)\n";
    ::chmod(pkexec.c_str(), 0755);
    ::chmod(record.c_str(), 0777);
    ::chmod(root_.path().c_str(), 0755);
    const struct {
        int pkexecStatus, expected;
    } cases[] = {{0, 0}, {126, 1}, {127, 1}};
    for (const auto& c : cases) {
        std::ofstream(record + "/status") << c.pkexecStatus << "\n";
        Program program({"/SHUTDOWN", "two words"}, root_.path(), 4321, users);
        EXPECT_EQ(program.Wait(), c.expected) << program.Err();
        EXPECT_EQ(talvek::testing::read_whole_file(record + "/args"),
                  std::string(TALVEKUI_PROGRAM) + "\n/SHUTDOWN\ntwo words\n" + DisplayName() + "\n");
        EXPECT_EQ(program.Err(), c.expected == 0 ? "" : std::string(kRefusalText) + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(root_.join("var/log/vpui.log")));
}

} // namespace
} // namespace VP_UI::testing
