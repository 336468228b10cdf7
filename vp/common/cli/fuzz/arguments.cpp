// talvekcli's command line with any arguments (NUL-separated): a command
// the parser takes has no word argument that is not UTF-8 text, and no
// argument that was given with bytes becomes the empty text.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_parse.h"
#include "fuzz_runtime.h"

using talvek::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> texts{"talvekcli"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    texts.push_back(current);
    std::vector<char*> argv;
    for (std::string& t : texts)
        argv.push_back(t.data());
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    wxArrayString args;
    VP_CLI::ConvertArguments(argc, argv.data(), args);
    VP_CLI::Command command;
    if (!VP_CLI::CommandWordIsText(argc, argv.data()) || !VP_CLI::ParseCommand(args, command) ||
        !VP_CLI::WordArgumentsAreText(argc, argv.data(), command))
        return 0;
    // The arguments after the command word, as the command receives them.
    const std::size_t first = command.type == VP_CLI::CommandType::Help ? 1 : 0;
    for (std::size_t i = first; i < command.arguments.size(); ++i) {
        const std::string& given = texts[2 + i - first];
        if (VP_CLI::IsPathArgument(command.type, i - first))
            continue;
        fuzz_check(given.empty() || !command.arguments[i].empty());
        fuzz_check(command.arguments[i].utf8_string() == given);
    }
    return 0;
}
