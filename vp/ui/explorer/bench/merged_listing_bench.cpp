// The explorer's merged listing of a large pool folder against a plain walk
// of the same member folders (readdir and one fstatat per entry), in the
// same run: 100,000 names (a tenth folders) on three tmpfs members, a third
// of them on two members. "FirstPage" adds what selecting the folder costs
// until the content list's first page is painted: the sort and, when a
// display is there (DISPLAY), the virtual list painting its visible rows.
// Needs root (tmpfs mounts). VPUI_BENCH_NAMES changes the number of names.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/listctrl.h>

#include "pool_rules/vp_pool_rules.h"
#include "private_mounts.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/explorer/explorer_items.h"

namespace {

using namespace VP_UI;

bool g_display = false;

long NameCount()
{
    const char* text = std::getenv("VPUI_BENCH_NAMES");
    return text != nullptr ? std::max(10L, std::atol(text)) : 100000L;
}

// Three tmpfs members holding one folder "big" between them.
struct Pool {
    Pool()
    {
        // The members live in a mount namespace of the bench's own, so a
        // run that is killed leaves no mount behind.
        ok = talvek::testing::enter_private_mount_namespace();
        char pattern[] = "/tmp/vpui-explorer-bench-XXXXXX";
        base = mkdtemp(pattern);
        for (int m = 0; m < 3; ++m) {
            const std::string root = base + "/m" + std::to_string(m);
            std::filesystem::create_directories(root);
            ok = ok && mount("tmpfs", root.c_str(), "tmpfs", 0, "size=256m,nr_inodes=0") == 0;
            std::filesystem::create_directories(root + "/big");
            roots.push_back(root);
            ExploredMember member;
            member.priority = static_cast<unsigned>(m);
            member.place = static_cast<std::size_t>(m);
            member.name = wxString::Format("m%d", m);
            member.mountPoint = VP::PathFromBytes(root);
            members.emplace(reinterpret_cast<void*>(std::uintptr_t(m + 1)), member);
            shown.insert(reinterpret_cast<void*>(std::uintptr_t(m + 1)));
        }
        const long names = NameCount();
        for (long k = 0; k < names && ok; ++k) {
            const std::string name = "item-" + std::to_string(k);
            const int first = static_cast<int>(k % 3);
            const int holders = k % 3 == 0 ? 2 : 1; // a third on two members
            for (int h = 0; h < holders; ++h) {
                const std::string path = roots[(first + h) % 3] + "/big/" + name;
                if (k % 10 == 0)
                    ok = ok && mkdir(path.c_str(), 0755) == 0;
                else
                    ok = ok && close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) == 0;
            }
        }
    }
    ~Pool()
    {
        for (const std::string& root : roots)
            umount2(root.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    bool ok = true;
    std::string base;
    std::vector<std::string> roots;
    ExploredMembers members;
    std::set<void*> shown;
};

Pool& ThePool()
{
    static Pool pool;
    return pool;
}

void PlainWalk(benchmark::State& state)
{
    Pool& pool = ThePool();
    if (!pool.ok)
        state.SkipWithError("tmpfs members could not be made (needs root)");
    for (auto _ : state) {
        long entries = 0;
        for (const std::string& root : pool.roots) {
            DIR* dir = opendir((root + "/big").c_str());
            while (const dirent* d = readdir(dir)) {
                struct stat st;
                if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    ++entries;
            }
            closedir(dir);
        }
        benchmark::DoNotOptimize(entries);
    }
}

void MergedListing(benchmark::State& state)
{
    Pool& pool = ThePool();
    const wxString mount = VP::PathFromBytes(pool.base + "/pool");
    for (auto _ : state) {
        std::list<ItemInfo> folders, others;
        ListMergedFolder(mount, pool.members, pool.shown, mount + wxS("/big"), false,
                         talvek::pool_rules::kShowLastModified, &folders, &others);
        if (folders.size() + others.size() != static_cast<std::size_t>(NameCount()))
            state.SkipWithError("the listing lost names");
        benchmark::DoNotOptimize(folders);
    }
}

// The content list as the explorer has it: virtual over the sorted items.
class PageList : public wxListCtrl {
  public:
    explicit PageList(wxWindow* parent)
        : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxSize(800, 600), wxLC_REPORT | wxLC_VIRTUAL)
    {
        for (int c = 0; c < kColumnCount; ++c)
            InsertColumn(c, wxString::Format("%d", c), wxLIST_FORMAT_LEFT, 150);
    }
    std::vector<ItemInfo> items;

  private:
    wxString OnGetItemText(long row, long column) const override
    {
        return ItemColumnText(items[static_cast<std::size_t>(row)], static_cast<int>(column));
    }
};

void FirstPage(benchmark::State& state)
{
    Pool& pool = ThePool();
    const wxString mount = VP::PathFromBytes(pool.base + "/pool");
    PageList* list = nullptr;
    if (g_display) {
        auto* frame = new wxFrame(nullptr, wxID_ANY, wxS("bench"), wxDefaultPosition, wxSize(820, 640));
        list = new PageList(frame);
        frame->Show();
    }
    for (auto _ : state) {
        std::list<ItemInfo> folders, others;
        ListMergedFolder(mount, pool.members, pool.shown, mount + wxS("/big"), false,
                         talvek::pool_rules::kShowLastModified, &folders, &others);
        std::vector<ItemInfo> rows =
            SortItemsByColumn(std::move(others), std::move(folders), kColumnName, false);
        if (list != nullptr) {
            list->items = std::move(rows);
            list->SetItemCount(static_cast<long>(list->items.size()));
            list->Refresh();
            list->Update(); // paints the visible page now
        } else {
            for (std::size_t row = 0; row < std::min<std::size_t>(40, rows.size()); ++row)
                for (int c = 0; c < kColumnCount; ++c)
                    benchmark::DoNotOptimize(ItemColumnText(rows[row], c));
        }
    }
    state.SetLabel(list != nullptr ? "painted" : "no display: page texts only");
}

BENCHMARK(PlainWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MergedListing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv); // takes its own arguments out
    // A display makes the first page really painted.
    if (std::getenv("DISPLAY") != nullptr) {
        wxApp::SetInstance(new wxApp);
        if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit())
            return 1;
        g_display = true;
    } else {
        wxInitialize();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
