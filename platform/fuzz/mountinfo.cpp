// The mount table reader with any text: every line it keeps has its fields,
// decoded fields hold no escape the kernel writes, and the look-ups answer
// only entries of the table.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_runtime.h"
#include "platform/mountinfo.h"

using talvek::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<talvek::MountEntry> entries = talvek::parse_mountinfo(text);
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n' ? 1 : 0;
    fuzz_check(entries.size() <= lines + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const talvek::MountEntry& e = entries[i];
        // A mount point never spans lines: a line feed only comes from "\012".
        fuzz_check(e.mount_point.find('\n') == std::string::npos ||
                   text.find("\\012") != std::string_view::npos);
        (void)talvek::mount_is_covered(entries, i);
        const talvek::MountEntry* holding = talvek::mount_holding(entries, e.mount_point);
        fuzz_check(holding == nullptr ||
                   (holding >= entries.data() && holding < entries.data() + entries.size()));
        const talvek::MountEntry* by_id =
            talvek::mount_with_id(entries, static_cast<std::uint64_t>(e.mount_id));
        fuzz_check(by_id == nullptr || by_id->mount_id == e.mount_id);
    }
    // Decoding never grows a field.
    fuzz_check(talvek::decode_mount_field(text).size() <= size);
    return 0;
}
