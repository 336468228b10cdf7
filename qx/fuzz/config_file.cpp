// Configuration files: the parser on any file; a collection it reads writes
// back to a file it reads again as the same collection; and a name and value
// the check accepts are written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_runtime.h"
#include "qx/qx_config_file.h"

namespace {

std::string dump(const qx_ConfigFileLib_Collection& c)
{
    std::string out;
    for (const auto& s : c.sections) {
        out += "[" + s.name + "]\n";
        for (const auto& p : s.parameters)
            out += p.name + "\x01" + p.value + "\n";
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& runtime = talvek::testing::fuzz_runtime();
    const std::string path = runtime.root().join("fuzz.conf");
    const std::string again = runtime.root().join("again.conf");
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), size);
    }
    qx_ConfigFileLib_Collection read;
    if (qx_succeeded(qx_ConfigFileLib_ParseFile_Collect(path.c_str(), &read))) {
        if (qx_succeeded(qx_ConfigFileLib_Write_Collected(again.c_str(), &read))) {
            qx_ConfigFileLib_Collection back;
            talvek::testing::fuzz_check(
                qx_succeeded(qx_ConfigFileLib_ParseFile_Collect(again.c_str(), &back)));
            talvek::testing::fuzz_check(dump(read) == dump(back));
            qx_ConfigFileLib_ParseFile_FreeCollected(&back);
        }
    }
    qx_ConfigFileLib_ParseFile_FreeCollected(&read);

    // The input up to its first NUL as a name, the text after it (to the next NUL) as its value.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto cut = text.find('\0');
    const auto name = text.substr(0, std::min(cut, text.size()));
    const auto rest = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    const auto value = rest.substr(0, rest.find('\0'));
    if (qx_succeeded(qx_ConfigFileLib_CheckParameter(name.c_str(), value.c_str()))) {
        qx_ConfigFileLib_WriteFile* file = nullptr;
        talvek::testing::fuzz_check(qx_succeeded(qx_ConfigFileLib_Write_Begin(again.c_str(), &file)));
        talvek::testing::fuzz_check(qx_succeeded(qx_ConfigFileLib_Write_BeginSection(file, "s")));
        talvek::testing::fuzz_check(
            qx_succeeded(qx_ConfigFileLib_Write_Parameter(file, name.c_str(), value.c_str())));
        talvek::testing::fuzz_check(qx_succeeded(qx_ConfigFileLib_Write_End(file)));
        qx_ConfigFileLib_Collection back;
        talvek::testing::fuzz_check(qx_succeeded(qx_ConfigFileLib_ParseFile_Collect(again.c_str(), &back)));
        talvek::testing::fuzz_check(back.sections.size() == 1 &&
                                    back.sections.front().parameters.size() == 1);
        talvek::testing::fuzz_check(back.sections.front().parameters.front().name == name);
        talvek::testing::fuzz_check(back.sections.front().parameters.front().value == value);
        qx_ConfigFileLib_ParseFile_FreeCollected(&back);
    }
    return 0;
}
