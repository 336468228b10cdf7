// The road chosen before a mount, where the kernel says it: a fuse module
// not loaded yet (its parameter missing) is loaded first; a parameter that
// is off is turned on; TALVEK_FUSE_CLASSIC keeps /dev/fuse alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_root.h"
#include "vfs2cp_io_ring.h"
#include "vfs2cp_ring_road.h"

namespace talvek::vfs2cp {
namespace {

struct Road {
    const char* name;
    const char* before;  // the parameter before (null: the module is not loaded)
    const char* on_load; // the parameter once the module is loaded (null: none)
    const char* classic; // TALVEK_FUSE_CLASSIC (null: unset)
    bool rings;          // the road chosen
    const char* after;   // the parameter after (null: missing)
};

void PrintTo(const Road& r, std::ostream* os)
{
    *os << r.name;
}

const char* g_on_load = nullptr;
int g_loads = 0;

void load(const RingRoadFiles& files)
{
    ++g_loads;
    if (g_on_load != nullptr)
        std::ofstream(files.parameter) << g_on_load << "\n";
}

std::string contents(const std::string& path)
{
    std::string value;
    std::ifstream in(path);
    if (!in)
        return "(missing)";
    std::getline(in, value);
    return value;
}

class RingRoadChoice : public ::testing::TestWithParam<Road> {};

TEST_P(RingRoadChoice, FollowsWhatTheKernelSays)
{
    IoRing probe;
    if (probe.open(2, 4) != 0)
        GTEST_SKIP() << "this process may make no io_uring";
    if (::geteuid() != 0)
        GTEST_SKIP() << "turning the parameter on needs root";
    const Road& road = GetParam();
    talvek::testing::TempRoot root({"fuse/parameters"});
    RingRoadFiles files;
    files.parameter = root.join("fuse/parameters/enable_uring");
    files.load_module = load;
    if (road.before != nullptr)
        std::ofstream(files.parameter) << road.before << "\n";
    g_on_load = road.on_load;
    g_loads = 0;
    if (road.classic != nullptr)
        setenv("TALVEK_FUSE_CLASSIC", road.classic, 1);
    else
        unsetenv("TALVEK_FUSE_CLASSIC");
    EXPECT_EQ(choose_ring_road(files), road.rings);
    unsetenv("TALVEK_FUSE_CLASSIC");
    EXPECT_EQ(g_loads, road.before == nullptr && road.classic == nullptr ? 1 : 0);
    EXPECT_EQ(contents(files.parameter), road.after != nullptr ? road.after : "(missing)");
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, RingRoadChoice,
    ::testing::Values(Road{"ModuleNotLoadedYet", nullptr, "Y", nullptr, true, "Y"},
                      Road{"ModuleNotLoadedYetWithRingsOff", nullptr, "N", nullptr, true, "Y"},
                      Road{"KernelWithoutRings", nullptr, nullptr, nullptr, false, nullptr},
                      Road{"RingsOn", "Y", nullptr, nullptr, true, "Y"},
                      Road{"RingsOff", "N", nullptr, nullptr, true, "Y"},
                      Road{"ClassicAsked", nullptr, "Y", "1", false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace talvek::vfs2cp
