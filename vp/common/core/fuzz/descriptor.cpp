// The pool descriptor from another process: any bytes are read or refused
// within their own size; what is read has members that share no byte, so no
// more of them than the size allows, each GUID once; and the member table
// built from them holds every one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "fuzz_runtime.h"
#include "vpcore/vpcore_descriptor.h"
#include "vpcore_native_volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talvek::testing::fuzz_runtime();
    vpcore_pool_descriptor_view view;
    if (qx_failed(vpcore_descriptor_parse(std::span<const std::uint8_t>(data, size), &view)))
        return 0;
    using namespace talvek::vpcore::desc;
    talvek::testing::fuzz_check(view.members.size() <= (size - kTable) / kMemberFixed);
    std::set<std::string> guids;
    for (const auto& m : view.members)
        guids.emplace(reinterpret_cast<const char*>(m.guid.bytes), sizeof m.guid.bytes);
    talvek::testing::fuzz_check(guids.size() == view.members.size());

    std::unique_ptr<vpcore_native_volume_table> table;
    talvek::testing::fuzz_check(qx_succeeded(vpcore_build_native_volumes(view.members, &table)));
    talvek::testing::fuzz_check(table->entries.size() == view.members.size());
    return 0;
}
