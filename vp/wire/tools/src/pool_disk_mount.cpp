/*
 * Prepares and runs the mounting of a pool's disk through an external mount program. One part
 * picks a folder, turning the pool name into a usable file name and trying numbered variants until
 * one is free. The other builds the argument list and a small environment, hands them to
 * run_program and maps the outcome to a qx_result. The two parts meet only in the request's
 * mount_point, which the caller fills in.
 */
#include "tools/pool_disk_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace talvek::tools {
namespace {

constexpr std::size_t kNameMax = 255;
constexpr int kMostSuffixes = 99;
constexpr const char* kHelperPath = "/sbin/mount.kova";

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_at_character(std::string text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // text[end] is the first byte dropped. If it is a continuation byte, the cut is inside a
    // character, so it moves back to that character's start: with limit 255 and a two-byte
    // character at 254, 254 bytes remain.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

enum class Place { Missing, EmptyFolder, Taken, Failed };

// Failed leaves errno from statx for the caller to report. A symbolic link is not followed and so
// counts as Taken.
Place look_at(const std::string& path)
{
    struct statx status {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) != 0)
        return errno == ENOENT ? Place::Missing : Place::Failed;
    if (!S_ISDIR(status.stx_mode))
        return Place::Taken;
    // The mask says whether the attribute is reported at all. Without this test an empty mounted
    // volume would look like a free folder.
    if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return Place::Taken;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    // A folder that cannot be listed cannot be shown to be empty, so the caller moves on to the
    // next name.
    if (!dir)
        return Place::Taken;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            return Place::Taken;
    }
    return Place::EmptyFolder;
}

} // namespace

std::string pool_mount_folder_name(std::string_view pool_name)
{
    std::string name(pool_name);
    for (char& c : name)
        if (c == '/')
            c = ':';
    // Tested after the replacement; these names would point at the parent folder, the folder
    // itself or its own parent.
    if (name.empty() || name == "." || name == "..")
        return "Untitled";
    return cut_at_character(std::move(name), kNameMax);
}

qx_result make_pool_mount_point(const std::string& volumes, std::string_view pool_name, std::string* out)
{
    // Creates only the last path component; an existing entry is accepted.
    if (mkdir(volumes.c_str(), 0755) != 0 && errno != EEXIST)
        return qx_errno_failure(errno);
    const std::string base = pool_mount_folder_name(pool_name);
    for (int n = 0; n <= kMostSuffixes; ++n) {
        const std::string suffix = n == 0 ? std::string() : "-" + std::to_string(n);
        // The base is cut, never the suffix, so numbered names stay distinct: a 255-byte base with
        // "-1" is cut to 253 bytes or fewer.
        const std::string path = volumes + "/" + cut_at_character(base, kNameMax - suffix.size()) + suffix;
        switch (look_at(path)) {
        case Place::EmptyFolder:
            *out = path;
            return qx_success();
        case Place::Missing:
            if (mkdir(path.c_str(), 0755) == 0) {
                *out = path;
                return qx_success();
            }
            // EEXIST means the name appeared after look_at ran, so the next suffix is tried.
            if (errno != EEXIST)
                return qx_errno_failure(errno);
            break;
        case Place::Taken:
            break;
        case Place::Failed:
            return qx_errno_failure(errno);
        }
    }
    return qx_error(QX_CODE_ALREADY_EXISTS);
}

std::vector<std::string> pool_disk_mount_argv(const PoolDiskMount& request)
{
    std::vector<std::string> argv{request.mount_program, "-t", "kova"};
    if (request.force) {
        argv.emplace_back("-o");
        argv.emplace_back("force");
    }
    argv.push_back("/dev/" + request.bsd_name);
    argv.push_back(request.mount_point);
    return argv;
}

std::vector<std::string> pool_disk_mount_environment()
{
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // Only these two variables are passed on from the caller's environment, and only when set.
    for (const char* name : {"TALVEK_ROOT", "TALVEK_PORT_OFFSET"})
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return env;
}

qx_result pool_disk_mount_result(const RunOutcome& outcome)
{
    // Tested first because run_program leaves exit_status unset after a timeout.
    if (outcome.timed_out)
        return qx_error(QX_CODE_WAIT_TIMED_OUT);
    if (outcome.error != 0 || outcome.signal != 0)
        return qx_error(QX_CODE_UNEXPECTED);
    switch (outcome.exit_status) {
    case 0:
        return qx_success();
    // These exit statuses are read as errno numbers.
    case EPERM:
    case EBUSY:
    case EINVAL:
        return qx_errno_failure(outcome.exit_status);
    case 80:
        return qx_error(QX_CODE_WRONG_CREDENTIALS);
    default:
        return qx_error(QX_CODE_UNEXPECTED);
    }
}

qx_result run_pool_disk_mount(const PoolDiskMount& request, std::string* note)
{
    // envp points into these strings, so env must stay alive and unchanged until run_program
    // returns.
    std::vector<std::string> env = pool_disk_mount_environment();
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const RunOutcome outcome = run_program(pool_disk_mount_argv(request), envp.data(), request.limit);
    const qx_result result = pool_disk_mount_result(outcome);
    // The note is written for an unexpected result only; otherwise the caller's string stays as it
    // was.
    if (note != nullptr && qx_is_code(result, QX_CODE_UNEXPECTED))
        *note = access(kHelperPath, X_OK) == 0
                    ? std::string(kHelperPath) + " is installed"
                    : std::string(kHelperPath) + " is missing: mount(8) cannot mount type kova";
    return result;
}

} // namespace talvek::tools
