// talvekcli with three more entries for the tests, reaching what no command
// word reaches: "--start <pool>" runs the background start of an
// optimization and prints its answer and result; "--run <pool>" runs an
// optimization in this process; "--command <type> <pool>" runs the
// dispatcher on a command of that type. Every other command line is
// talvekcli's own, so the host this program starts from /proc/self/exe is
// the real one.
#include <cstdio>
#include <cstring>

#include <cstdlib>

#include "cli_execute.h"
#include "cli_optimizations.h"
#include "cli_startup.h"

int main(int argc, char** argv)
{
    if (!VP_CLI::Initialize())
        return 2;
    int status = 1;
    if (argc == 3 && std::strcmp(argv[1], "--start") == 0) {
        std::uint32_t result = 0;
        const bool sent = VP_CLI::StartAsynchronousOptimization(wxString::FromUTF8(argv[2]), result);
        std::printf("%d %08x\n", sent ? 1 : 0, static_cast<unsigned>(result));
        std::fflush(stdout);
        status = sent ? 0 : 1;
    } else if (argc == 3 && std::strcmp(argv[1], "--run") == 0) {
        status = VP_CLI::ExecuteSynchronousOptimization(wxString::FromUTF8(argv[2])) ? 0 : 1;
    } else if (argc == 4 && std::strcmp(argv[1], "--command") == 0) {
        const VP_CLI::Command command(static_cast<VP_CLI::CommandType>(std::atoi(argv[2])),
                                      wxString::FromUTF8(argv[3]));
        status = VP_CLI::ExecuteCommand(command) ? 0 : 1;
    } else {
        status = VP_CLI::main(argc, argv);
    }
    VP_CLI::Uninitialize();
    return status;
}
