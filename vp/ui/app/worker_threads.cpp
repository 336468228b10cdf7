// Counting the unnamed threads of the process from /proc.
#include "private/worker_threads.h"

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>

namespace VP_UI {
namespace {

// A file that can't be opened or read leaves the name empty, so a thread that ends between the
// directory listing and this read simply doesn't match.
std::string NameIn(const std::string& commFile)
{
    std::ifstream in(commFile);
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

std::size_t CountUnnamedThreads()
{
    // On Linux a new thread starts with its creator's name, so a thread still carrying the
    // process's name counts as unnamed. The main thread matches too and is part of the count.
    const std::string inherited = NameIn("/proc/self/comm");
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.' &&
                NameIn(std::string("/proc/self/task/") + entry->d_name + "/comm") == inherited)
                ++count;
        closedir(tasks);
    }
    return count;
}

// Polls every 2 ms. The count is taken before the clock is checked, so even a limit of 0 gets one
// real test.
bool WaitForUnnamedThreadsAtMost(std::size_t count, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (CountUnnamedThreads() <= count)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace VP_UI
