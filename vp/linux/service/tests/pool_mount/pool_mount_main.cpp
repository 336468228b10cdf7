// The end-to-end mount suites' main: makes the private mount namespace
// before any thread starts.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "private_mounts.h"

namespace talvek::testing::pool_mount {

bool g_namespace_ready = false;

namespace {

// The namespace: mounts made here stay here; an overlay over /usr/sbin adds
// mount.kova (a script that runs the built helper, or answers the status the
// test wrote to helper-mode; "kill-kova" kills the kova of the root's pid
// file first, once: a crash in the middle of a mount), and mount(8)'s
// userspace table is private.
bool overlay_mount_kova(const std::string& scratch)
{
    for (const char* dir : {"/upper", "/work"})
        if (mkdir((scratch + dir).c_str(), 0755) != 0)
            return false;
    std::ofstream(scratch + "/upper/mount.kova")
        << "#!/bin/sh\n"
           "mode=$(cat \"$TALVEK_ROOT/helper-mode\" 2>/dev/null)\n"
           "if [ \"$mode\" = kill-kova ]; then\n"
           "  rm -f \"$TALVEK_ROOT/helper-mode\"\n"
           "  pid=$(cat \"$TALVEK_ROOT/run/talvek/kova.pid\")\n"
           "  kill -9 \"$pid\"\n"
           "  while [ -e \"/proc/$pid\" ] && ! grep -q '^State:.*Z' \"/proc/$pid/status\" 2>/dev/null; do\n"
           "    sleep 0.01\n"
           "  done\n"
           "  mode=\n"
           "fi\n"
           "[ -z \"$mode\" ] && exec '" MOUNT_KOVA_PROGRAM "' \"$@\"\n"
           "exit \"$mode\"\n";
    chmod((scratch + "/upper/mount.kova").c_str(), 0755);
    const std::string options =
        "lowerdir=/usr/sbin,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    return mount("overlay", "/usr/sbin", "overlay", 0, options.c_str()) == 0;
}

// The overlay's folders are on a tmpfs that only the overlay keeps once its
// mount point is detached and removed, right away: nothing stays in /tmp
// however the program ends (the killed mover runs this main too).
bool enter_private_namespace()
{
    if (geteuid() != 0 || !talvek::testing::enter_private_mount_namespace())
        return false;
    char scratch[] = "/tmp/talvek-pool-mount-XXXXXX";
    if (mkdtemp(scratch) == nullptr)
        return false;
    const bool overlaid = mount("tmpfs", scratch, "tmpfs", 0, "size=1m") == 0 && overlay_mount_kova(scratch);
    umount2(scratch, MNT_DETACH);
    rmdir(scratch);
    if (!overlaid)
        return false;
    return mount("tmpfs", "/run/mount", "tmpfs", 0, "size=1m") == 0 || errno == ENOENT;
}

} // namespace
} // namespace talvek::testing::pool_mount

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    talvek::testing::pool_mount::g_namespace_ready = talvek::testing::pool_mount::enter_private_namespace();
    return RUN_ALL_TESTS();
}
