// mount.kova's command line with any arguments (NUL-separated): the parse
// either answers now (a fake mount, or the usage with status 22) or names
// both positional arguments, and every option it logs was on the line.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_runtime.h"
#include "tools/mount_kova_args.h"

using talvek::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args; // after the program's name
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    const talvek::tools::MountKovaArgs parsed = talvek::tools::parse_mount_kova_args(args);
    fuzz_check(parsed.exit_status < 0 || parsed.exit_status == 0 || parsed.exit_status == 22);
    fuzz_check(!parsed.usage || parsed.exit_status == 22);
    if (parsed.exit_status < 0) {
        bool device = false, point = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            device = device || args[i] == parsed.device;
            point = point || args[i] == parsed.mount_point;
        }
        fuzz_check(device && point);
    }
    std::string line;
    for (const std::string& a : args)
        line += a + '\n';
    for (const auto& [letter, value] : parsed.options)
        fuzz_check(line.find(letter) != std::string::npos);
    return 0;
}
