// A stand-in for mount(8) in the share-mount tests: it records how it was
// run (arguments, user, credentials file, the mount point's owner, whether
// the password reached its environment, sockets it inherited) in <TALVEK_ROOT>/fake_mount.record,
// then behaves by the request: password "wrong" is a refused login, a source
// with "slow" hangs, "broken" fails, "liar" claims success without a mount;
// anything else mounts a tmpfs with the given source.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Needs the key at the start of an item and "=" right after it: in "credentials=/x,uid=5" the key
// "uid" gives "5" and "id" gives nothing. A value ends at the next comma.
std::string option_value(const std::string& options, const std::string& key)
{
    std::stringstream in(options);
    std::string item;
    while (std::getline(in, item, ','))
        if (item.rfind(key + "=", 0) == 0)
            return item.substr(key.size() + 1);
    return {};
}

// Keeps the credentials file's several lines on one line of the record, where a line is one entry.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const char* root = std::getenv("TALVEK_ROOT");
    // Ends before anything is recorded, so a call that is too short leaves no trace in the record
    // file.
    if (root == nullptr || argc < 6)
        return 2;
    std::string type, source, point, options;
    // The first word that belongs to no option is the source and the next one the mount point,
    // matching the order process_mount() uses.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-t" && i + 1 < argc)
            type = argv[++i];
        else if (arg == "-o" && i + 1 < argc)
            options = argv[++i];
        else if (source.empty())
            source = arg;
        else
            point = arg;
    }
    // Opened for appending, so several runs in one root follow each other; "pid=" begins a run and
    // "end" closes it.
    std::ofstream record(std::string(root) + "/fake_mount.record", std::ios::app);
    record << "pid=" << getpid() << "\n";
    for (int i = 1; i < argc; ++i)
        record << "arg=" << argv[i] << "\n";
    record << "uid=" << getuid() << " euid=" << geteuid() << "\n";
    std::string password;
    std::string credentials = option_value(options, "credentials");
    if (!credentials.empty()) {
        struct stat status {};
        stat(credentials.c_str(), &status);
        std::ifstream in(credentials);
        std::stringstream text;
        text << in.rdbuf();
        std::string content = text.str();
        std::size_t at = content.find("password=");
        if (at != std::string::npos)
            password = content.substr(at + 9, content.find('\n', at) - at - 9);
        char mode[8];
        // The mask leaves at most four octal digits, so a 0600 file is recorded as "0600".
        std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
        record << "credentials_mode=" << mode << " owner=" << status.st_uid << "\n";
        record << "credentials=" << escaped(content) << "\n";
    }
    bool leaked = false;
    // An empty password would be found in every variable, so the search is skipped for it.
    for (char** env = environ; *env && !password.empty(); ++env)
        leaked = leaked || std::strstr(*env, password.c_str()) != nullptr;
    record << "password_in_environment=" << leaked << "\n";
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        // The link of an open socket reads "socket:[number]". An entry that can no longer be read
        // gives an empty path and is not counted.
        sockets += std::filesystem::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) == 0;
    }
    record << "open_sockets=" << sockets << "\n";
    struct stat owner {};
    // Must come before the mount, after which the path would show the owner of the tmpfs instead
    // of the folder's.
    stat(point.c_str(), &owner);
    record << "point_owner=" << owner.st_uid << ":" << owner.st_gid << "\n";
    record << "end\n";
    // Closing flushes the record now, so it is complete even when a "slow" run is killed in its
    // sleep.
    record.close();

    // The text matters as much as the status: process_mount() looks for "mount error(13)" to tell
    // a refused login from other failures of a cifs mount.
    if (password == "wrong") {
        std::fputs("mount error(13): Permission denied\n"
                   "Refer to the mount.cifs(8) manual page (e.g. man mount.cifs)\n",
                   stderr);
        return 32;
    }
    if (source.find("slow") != std::string::npos) {
        sleep(60);
        return 0;
    }
    if (source.find("broken") != std::string::npos) {
        std::fputs("mount error(112): Host is down\n", stderr);
        return 32;
    }
    // Exercises the check behind mount_reference(), which must turn this success into EIO.
    if (source.find("liar") != std::string::npos)
        return 0;
    if (mount(source.c_str(), point.c_str(), "tmpfs", 0, "size=1m") != 0) {
        std::fprintf(stderr, "fake mount: %s\n", std::strerror(errno));
        return 32;
    }
    return 0;
}
