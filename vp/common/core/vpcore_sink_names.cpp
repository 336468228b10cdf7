// The pool's own name rules: the search-index folder kept apart from the
// members' own ones, and the members' volume icons hidden at the root.
#include <cstring>
#include <string_view>

#include "cp/cp_path.h"
#include "cp/qx_cp_records.h"
#include "qx/qx_memory.h"
#include "vpcore/vpcore_sink.h"
#include "vpcore_log.h"
#include "vpcore_sink_names.h"

namespace {

constexpr std::string_view kShown = VPCORE_SHADOW_FOLDER_NAME;
constexpr std::string_view kStored = VPCORE_SHADOW_FOLDER_STORED_NAME;
constexpr std::string_view kIcon = VPCORE_VOLUME_ICON_NAME;
static_assert(kStored.size() == kShown.size() + 7);

// Offset of the first component equal to the shown folder name, or npos. In a
// cp path a component ends at a separator that no escape byte precedes; the
// name has neither byte, so the escaped and the raw form compare alike. Only
// a whole component matches: a file called "x.Spotlight-V100" keeps its name.
std::size_t find_shadow_component(std::string_view name, bool full_path)
{
    if (!full_path)
        return name == kShown ? 0 : std::string_view::npos;
    std::size_t found = std::string_view::npos;
    talvek::cp::walk_cp_components(name, false, [&](std::string_view component, std::size_t start) {
        if (component != kShown)
            return true;
        found = start;
        return false;
    });
    return found;
}

} // namespace

qx_result vpcore_map_shadow_folder(const qx_char* name, bool full_path, qx_char** mapped)
{
    *mapped = nullptr;
    if (name == nullptr)
        return qx_success();
    const std::string_view text(name);
    const std::size_t at = find_shadow_component(text, full_path);
    if (at == std::string_view::npos) {
        VPCORE_LOG_D("path doesn't contain spotlight dir.");
        return qx_success();
    }
    const std::size_t length = text.size() + (kStored.size() - kShown.size());
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, length + 1);
    if (qx_failed(r)) {
        VPCORE_LOG_D("qx_memory_allocate failed. Result is %_r (%_z)", &r, &r);
        return qx_error(QX_CODE_UNEXPECTED);
    }
    auto* out = static_cast<qx_char*>(memory);
    std::memcpy(out, text.data(), at);
    std::memcpy(out + at, kStored.data(), kStored.size());
    const std::size_t rest = at + kShown.size();
    std::memcpy(out + at + kStored.size(), text.data() + rest, text.size() - rest);
    out[length] = '\0';
    *mapped = out;
    return qx_success();
}

bool vpcore_is_volume_icon_path(const qx_char* path)
{
    if (path == nullptr)
        return false;
    while (*path == QX_CP_PATH_SEPARATOR)
        ++path;
    if (std::string_view(path) != kIcon)
        return false;
    VPCORE_LOG_D("path contains volume icon.");
    return true;
}

void vpcore_patch_shadow_folder_attr(qx_cp_attr* record)
{
    if (record == nullptr)
        return;
    // The record came from a member: check that its name lies inside it
    // before touching it.
    qx_cp_attr_info info{};
    std::uint64_t size = 0;
    if (qx_failed(qx_cp_attr_decode(record, record->record_size, &info, &size)) || info.name == nullptr)
        return;
    if (record->name_size != kStored.size() + 1 || std::string_view(info.name) != kStored)
        return;
    auto* name = reinterpret_cast<qx_char*>(record) + record->name_offset;
    std::memcpy(name, kShown.data(), kShown.size());
    std::memset(name + kShown.size(), 0, kStored.size() + 1 - kShown.size());
    const std::uint64_t shorter = kStored.size() - kShown.size();
    record->name_size -= shorter;
    record->record_size -= shorter;
}
