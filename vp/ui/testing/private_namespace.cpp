// The explorer's private mount namespace.
#include "vpui_testing/private_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace VP_UI::testing {
namespace {

// The scratch folder is made in the machine's /tmp before the namespace is
// entered, so that it outlives the namespace as an empty folder: the
// process takes it away as it ends (not a child that a fork made).
using ScratchName = char[sizeof "/tmp/talvek-explorer-XXXXXX"];
ScratchName g_made[4];
int g_madeCount = 0;
pid_t g_maker = 0;

void RemoveScratchFolders()
{
    if (getpid() != g_maker)
        return;
    for (int i = 0; i < g_madeCount; ++i) {
        umount2(g_made[i], MNT_DETACH);
        rmdir(g_made[i]);
    }
}

} // namespace

bool EnterPrivateNamespace(std::string& scratchFolder)
{
    char scratch[] = "/tmp/talvek-explorer-XXXXXX";
    if (geteuid() != 0 || mkdtemp(scratch) == nullptr)
        return false;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        rmdir(scratch);
        return false;
    }
    const std::string base = scratch;
    if (mount("tmpfs", scratch, "tmpfs", 0, "size=1m") != 0) {
        rmdir(scratch);
        return false;
    }
    if (g_maker == 0) {
        g_maker = getpid();
        std::atexit(RemoveScratchFolders);
    }
    if (g_madeCount < 4)
        std::memcpy(g_made[g_madeCount++], scratch, sizeof(ScratchName));
    scratchFolder = base;
    chmod(scratch, 0777); // the opener writes here as the desktop user
    // Files opened go to a stand-in that writes down what it was given.
    // It stays while "hold" exists, as a viewer may, and ends with the code in "exit".
    std::ofstream(base + "/xdg-open")
        << "#!/bin/sh\nprintf '%s' \"$1\" > '" << base << "/opened.tmp'\nmv '" << base << "/opened.tmp' '"
        << base << "/opened'\nwhile [ -e '" << base << "/hold' ]; do sleep 0.05; done\n[ -f '" << base
        << "/exit' ] && exit \"$(cat '" << base << "/exit')\"\nexit 0\n";
    chmod((base + "/xdg-open").c_str(), 0755);
    if (mount((base + "/xdg-open").c_str(), "/usr/bin/xdg-open", nullptr, MS_BIND, nullptr) != 0)
        return false;
    std::filesystem::create_directories(base + "/upper");
    std::filesystem::create_directories(base + "/work");
    std::ofstream(base + "/upper/mount.kova") << "#!/bin/sh\nexec '" MOUNT_KOVA_PROGRAM "' \"$@\"\n";
    chmod((base + "/upper/mount.kova").c_str(), 0755);
    const std::string options = "lowerdir=/usr/sbin,upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (mount("overlay", "/usr/sbin", "overlay", 0, options.c_str()) != 0)
        return false;
    return mount("tmpfs", "/run/mount", "tmpfs", 0, "size=1m") == 0 || errno == ENOENT;
}

} // namespace VP_UI::testing
