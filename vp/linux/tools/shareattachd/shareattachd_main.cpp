// Argument forms: none (listener), or one "-f <fd>" word (one connection).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shareattachd.h"

namespace {

// The listener executes this path for each connection, so the kernel's link to the running program
// is preferred over argv[0], which may be a bare or relative name. It falls back to argv[0] when
// the link cannot be read.
std::string own_path(const char* argv0)
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
        // readlink() writes no terminator; the byte held back from the buffer size leaves room for
        // it.
        buffer[n] = '\0';
        return buffer;
    }
    return argv0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 1)
        return shareattachd::run_listener(own_path(argv[0]));
    if (argc != 2) {
        std::fprintf(stderr, "Invalid number of arguments provided %d.\n", argc);
        return 1;
    }
    const char* arg = argv[1];
    int fd = -1; // a word that is no option serves nothing: its read fails
    if (arg[0] == '-') {
        if (arg[1] != 'f' || arg[2] == '\0') {
            std::fputs("Invalid args provided.\n", stderr);
            return 1;
        }
        const char* value = arg + 2;
        char* end = nullptr;
        errno = 0;
        long number = std::strtol(value, &end, 10);
        // The listener sends one word such as "-f 7": the value is then " 7", strtol() skips the
        // blank and yields 7. Zero is refused, and the int limits keep the cast below from
        // changing the number.
        if (end == value || errno != 0 || number == 0 || number < INT_MIN || number > INT_MAX) {
            std::fprintf(stderr, "Failed to get filedesc from '%s'.\n", value);
            return 1;
        }
        fd = static_cast<int>(number);
    }
    return shareattachd::run_connection(fd);
}
