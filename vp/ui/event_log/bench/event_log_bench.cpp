// The event log's two reads of the whole user log, on a log of 50 MB (two
// years of entries, about 900 a day) in the same run as their baselines:
// - "PaneFill": the pane's newest four entries from the 50 MB log against
//   the same from a 4 KiB log (goal: within 1.2x);
// - "DialogOpen": opening the dialog on the 50 MB log ("Last day") against
//   reading that file and splitting its lines (goal: within 3x).
// With a display (DISPLAY) the real pane and dialog are built and shown;
// without one, the same reads and texts without windows (the dialog's: its
// snapshot of the log read for the last day). Each figure is the
// best of the iterations. VPUI_BENCH_LOG_MB changes the size of the large log.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "log_stamps.h"
#include "private/event_log_dialog.h"
#include "temp_root.h"
#include "vpui/event_log/event_log.h"
#include "vpui/event_log/log_reader.h"

namespace {

using namespace VP_UI;
using VP_UI::testing::Stamp;
using Clock = std::chrono::steady_clock;

bool g_display = false;

// A log of about `bytes` whose entries run evenly over two years up to now.
void WriteLog(const std::string& path, std::size_t bytes)
{
    const char* messages[] = {"Pool Media mounted successfully.",
                              "Pool Media dismounted successfully.",
                              "Member /Volumes/Disk 2 of pool Media has reached its soft limit.",
                              "Member /Volumes/Archive of pool Backup is full.",
                              "Optimization of pool Media started.",
                              "Optimization of pool Media finished."};
    std::string text;
    text.reserve(bytes + 200);
    std::size_t lines = std::max<std::size_t>(1, bytes / 70);
    const std::time_t now = std::time(nullptr);
    const std::time_t span = 2 * 365 * 86400L;
    for (std::size_t i = 0; i < lines && text.size() < bytes; ++i) {
        const std::time_t t = now - span + static_cast<std::time_t>(span * (i + 1) / lines) - 1;
        text += Stamp(t) + " " + messages[i % 6] + "\n";
    }
    std::ofstream(path, std::ios::binary) << text;
}

struct Logs {
    Logs()
    {
        const char* mb = std::getenv("VPUI_BENCH_LOG_MB");
        const std::size_t large = static_cast<std::size_t>(mb != nullptr ? std::max(1, std::atoi(mb)) : 50)
                                  << 20;
        for (const std::string name : {"small", "large"})
            std::filesystem::create_directories(root.join(name + "/var/log"));
        WriteLog(root.join("small/var/log/talvek.log"), 4096);
        WriteLog(root.join("large/var/log/talvek.log"), large);
    }
    // Makes the user log the small or the large one.
    void Use(const std::string& name) const { setenv("TALVEK_ROOT", root.join(name).c_str(), 1); }
    talvek::testing::TempRoot root;
};

const Logs& TheLogs()
{
    static const Logs logs;
    return logs;
}

double Milliseconds(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The best time of `baseline` and of `subject`, taken in turns, and their ratio.
void Compare(benchmark::State& state, const char* baselineName, const std::function<void()>& baseline,
             const char* subjectName, const std::function<void()>& subject)
{
    double base = 1e300, measured = 1e300;
    for (auto _ : state) {
        base = std::min(base, Milliseconds(baseline));
        measured = std::min(measured, Milliseconds(subject));
        if (wxTheApp != nullptr) {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle(); // destroyed windows go
        }
    }
    state.counters[baselineName] = base;
    state.counters[subjectName] = measured;
    state.counters["ratio"] = measured / base;
}

// A frame for the windows measured, when there is a display.
wxFrame* BenchFrame()
{
    if (!g_display)
        return nullptr;
    auto* frame = new wxFrame(nullptr, wxID_ANY, wxS("bench"), wxDefaultPosition, wxSize(700, 200));
    frame->Show();
    return frame;
}

// The baseline of the dialog: the file read and split into its lines.
std::size_t ReadAndSplit(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(64 * 1024);
    std::size_t lines = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        const char* at = buffer.data();
        const char* end = at + n;
        while (const void* newline = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
            ++lines;
            at = static_cast<const char*>(newline) + 1;
        }
    }
    ::close(fd);
    return lines;
}

void PaneFill(benchmark::State& state)
{
    const Logs& logs = TheLogs();
    wxFrame* frame = BenchFrame();
    MainWindowEventLog* pane = frame != nullptr ? new MainWindowEventLog(frame) : nullptr;
    const auto fill = [&](const char* log) {
        logs.Use(log);
        if (pane != nullptr) {
            pane->Clear();
            pane->ShowLastLogEntries();
        } else {
            LogMessages messages;
            ReadLastLogEntries(UserLogPath(), 4, messages);
            benchmark::DoNotOptimize(messages.DisplayText());
        }
    };
    Compare(
        state, "small_ms", [&] { fill("small"); }, "large_ms", [&] { fill("large"); });
    state.SetLabel(pane != nullptr ? "pane shown" : "no display: reads and texts only");
    if (frame != nullptr)
        frame->Destroy();
}

void DialogOpen(benchmark::State& state)
{
    TheLogs().Use("large");
    const std::string path = UserLogPath();
    wxFrame* frame = BenchFrame();
    const auto open = [&] {
        if (frame != nullptr) {
            auto* dialog = new EventLogDialog(frame);
            dialog->Show();
            dialog->Destroy();
        } else {
            LogSnapshot log;
            LogMessages messages;
            log.Open(path);
            log.Read(LogPeriodStart(LogPeriod::LastDay, wxDateTime::Now()), messages);
            benchmark::DoNotOptimize(messages.DisplayText());
        }
    };
    Compare(
        state, "read_split_ms", [&] { benchmark::DoNotOptimize(ReadAndSplit(path)); }, "dialog_ms", open);
    state.SetLabel(frame != nullptr ? "dialog built and shown" : "no display: read and text only");
    if (frame != nullptr)
        frame->Destroy();
}

BENCHMARK(PaneFill)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(DialogOpen)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (std::getenv("DISPLAY") != nullptr) {
        wxApp::SetInstance(new wxApp);
        if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit())
            return 1;
        g_display = true;
    } else {
        wxInitialize();
    }
    TheLogs(); // made before any figure is taken
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
