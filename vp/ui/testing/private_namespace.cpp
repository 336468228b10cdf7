// The explorer's private mount namespace.
#include "vpui_testing/private_namespace.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "private_mounts.h"

namespace VP_UI::testing {
namespace {

// The opener's stand-in: it writes down what it was given, stays while
// "hold" exists and ends with the code in "exit".
void WriteOpener(const std::string& base)
{
    std::ofstream(base + "/xdg-open")
        << "#!/bin/sh\nprintf '%s' \"$1\" > '" << base << "/opened.tmp'\nmv '" << base << "/opened.tmp' '"
        << base << "/opened'\nwhile [ -e '" << base << "/hold' ]; do sleep 0.05; done\n[ -f '" << base
        << "/exit' ] && exit \"$(cat '" << base << "/exit')\"\nexit 0\n";
    chmod((base + "/xdg-open").c_str(), 0755);
}

// The overlay's folders, the scratch folder among them (a folder of the
// overlay, under /usr/sbin), are on a tmpfs that only the overlay keeps once
// its mount point in /tmp is detached and removed, right away: nothing stays
// in /tmp however the process ends (a test's child killed on purpose too).
bool OverlaySbin(const char* tmpfs, const std::string& name)
{
    const std::string top = tmpfs;
    if (mkdir((top + "/upper").c_str(), 0755) != 0 || mkdir((top + "/work").c_str(), 0755) != 0 ||
        mkdir((top + "/upper/" + name).c_str(), 0777) != 0)
        return false;
    chmod((top + "/upper/" + name).c_str(), 0777); // the opener writes here as the desktop user
    std::ofstream(top + "/upper/mount.kova") << "#!/bin/sh\nexec '" MOUNT_KOVA_PROGRAM "' \"$@\"\n";
    chmod((top + "/upper/mount.kova").c_str(), 0755);
    const std::string options = "lowerdir=/usr/sbin,upperdir=" + top + "/upper,workdir=" + top + "/work";
    return mount("overlay", "/usr/sbin", "overlay", 0, options.c_str()) == 0;
}

} // namespace

bool EnterPrivateNamespace(std::string& scratchFolder)
{
    if (geteuid() != 0 || !talvek::testing::enter_private_mount_namespace())
        return false;
    char tmpfs[] = "/tmp/talvek-explorer-XXXXXX";
    if (mkdtemp(tmpfs) == nullptr)
        return false;
    // Named after the folder: a second call overlays the first overlay.
    const std::string name = std::filesystem::path(tmpfs).filename().string();
    const bool overlaid = mount("tmpfs", tmpfs, "tmpfs", 0, "size=1m") == 0 && OverlaySbin(tmpfs, name);
    umount2(tmpfs, MNT_DETACH);
    rmdir(tmpfs);
    if (!overlaid)
        return false;
    const std::string base = "/usr/sbin/" + name;
    scratchFolder = base;
    WriteOpener(base);
    if (mount((base + "/xdg-open").c_str(), "/usr/bin/xdg-open", nullptr, MS_BIND, nullptr) != 0)
        return false;
    return mount("tmpfs", "/run/mount", "tmpfs", 0, "size=1m") == 0 || errno == ENOENT;
}

} // namespace VP_UI::testing
