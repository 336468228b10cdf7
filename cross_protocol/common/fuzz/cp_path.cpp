// Cross-protocol paths from any bytes: a cp path that converts leads to a
// native path with no ".." component, one byte for each byte or escape pair
// (nothing dropped, nothing invented); a native path that converts comes back
// the same, apart from the slashes at its ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cp/cp_path.h"
#include "fuzz_runtime.h"
#include "qx/qx_memory.h"

namespace {

bool has_dot_dot(std::string_view native)
{
    return talvek::cp::walk_components(native, '/', 0, false, [](std::string_view c, std::size_t) {
               return c != "..";
           }) == talvek::cp::WalkEnd::stopped;
}

// The native path a well-formed cp path stands for, byte by byte.
std::string unescaped(std::string_view cp)
{
    std::string out;
    for (std::size_t i = 0; i < cp.size(); ++i) {
        if (cp[i] == QX_CP_PATH_ESCAPE && i + 1 < cp.size())
            out.push_back(cp[++i]);
        else
            out.push_back(cp[i] == QX_CP_PATH_SEPARATOR ? '/' : cp[i]);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talvek::testing::fuzz_runtime();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string_view cp(text.c_str());

    qx_char* native = nullptr;
    if (qx_succeeded(qx_cp_cp_to_native_path(text.c_str(), &native))) {
        const std::string n(native);
        qx_memory_deallocate(native);
        talvek::testing::fuzz_check(!has_dot_dot(n));
        talvek::testing::fuzz_check(n == unescaped(cp));
    }

    qx_char* parent = nullptr;
    qx_char* name = nullptr;
    if (qx_succeeded(qx_cp_get_parent_path_and_name_from_cp_path(text.c_str(), &parent, &name))) {
        talvek::testing::fuzz_check(name == nullptr || std::string_view(name) != "..");
        qx_memory_deallocate(parent);
        qx_memory_deallocate(name);
    }

    qx_char* back = nullptr;
    if (qx_succeeded(qx_cp_native_to_cp_path_with_len(text.data(), text.size(), &back))) {
        qx_char* again = nullptr;
        talvek::testing::fuzz_check(qx_succeeded(qx_cp_cp_to_native_path(back, &again)));
        std::string_view trimmed(text.c_str());
        while (!trimmed.empty() && trimmed.front() == '/')
            trimmed.remove_prefix(1);
        while (!trimmed.empty() && trimmed.back() == '/')
            trimmed.remove_suffix(1);
        talvek::testing::fuzz_check(trimmed == again);
        qx_memory_deallocate(again);
        qx_memory_deallocate(back);
    }
    return 0;
}
