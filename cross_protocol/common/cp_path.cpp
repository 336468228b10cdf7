// Conversions between native "/" paths and cross-protocol paths, and the
// split of a cp path into parent part and last name.
#include "cp/cp_path.h"

#include <cstring>
#include <string>
#include <string_view>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"
#include "qx/qx_string_escape.h"

namespace {

constexpr char kSep = QX_CP_PATH_SEPARATOR;
constexpr char kEsc = QX_CP_PATH_ESCAPE;

qx_result invalid()
{
    return qx_error(QX_CODE_INVALID_ARGUMENT);
}

// True when some component is "..": such a path could climb out of the
// folder it is resolved beneath. With an escape byte, an escaped separator
// stays inside its component.
bool has_dot_dot(std::string_view path, char sep, char esc = 0)
{
    return talvek::cp::walk_components(path, sep, esc, false, [](std::string_view component, std::size_t) {
               return component != "..";
           }) == talvek::cp::WalkEnd::stopped;
}

// A cp path is valid when every escape byte is followed by the separator or
// the escape byte (a lone escape at the very end escapes nothing and is
// refused), no component is "..", and no byte is "/" (no name can hold one,
// so it would only smuggle in a native separator).
qx_result check_cp_path(std::string_view cp)
{
    for (std::size_t i = 0; i < cp.size(); ++i) {
        if (cp[i] == '/')
            return invalid();
        if (cp[i] != kEsc)
            continue;
        if (i + 1 == cp.size())
            return invalid();
        if (cp[i + 1] != kSep && cp[i + 1] != kEsc)
            return invalid();
        ++i;
    }
    return has_dot_dot(cp, kSep, kEsc) ? invalid() : qx_success();
}

qx_result allocate_copy(const char* bytes, std::size_t size, qx_char** out)
{
    qx_result r = qx_string_duplicate2(out, bytes, size);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR,
               "qx_memory_allocate() failed to allocate %d bytes Result is %_r (%_z)",
               static_cast<int>(size + 1), &r, &r);
    return r;
}

} // namespace

qx_result qx_cp_native_to_cp_path(const qx_char* native_path, qx_char** cp_path)
{
    if (!native_path)
        return invalid();
    return qx_cp_native_to_cp_path_with_len(native_path, std::strlen(native_path), cp_path);
}

qx_result qx_cp_native_to_cp_path_with_len(const qx_char* native_path, std::size_t length, qx_char** cp_path)
{
    if (!native_path || !cp_path)
        return invalid();
    std::string_view p(native_path, strnlen(native_path, length));
    while (!p.empty() && p.front() == '/')
        p.remove_prefix(1);
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    if (p.empty())
        return qx_error(QX_CODE_IS_ROOT);
    if (has_dot_dot(p, '/'))
        return invalid();
    return qx_string_replace_escape_with_len(p.data(), p.size(), '/', kSep, kEsc, cp_path);
}

qx_result qx_cp_cp_to_native_path_ex(const qx_char* cp_path, std::size_t room_before, std::size_t room_after,
                                     qx_char** allocation_start, qx_char** text_start, qx_char** text_end)
{
    if (!cp_path || room_after == 0 || !text_start || !text_end || (room_before > 0 && !allocation_start))
        return invalid();
    std::string_view cp(cp_path);
    qx_result r = check_cp_path(cp);
    if (qx_failed(r))
        return r;
    return qx_string_replace_unescape_ex(cp_path, kSep, '/', kEsc, room_before, room_after, allocation_start,
                                         text_start, text_end);
}

qx_result qx_cp_cp_to_native_path(const qx_char* cp_path, qx_char** native_path)
{
    if (!native_path)
        return invalid();
    qx_char* start = nullptr;
    qx_char* end = nullptr;
    qx_result r = qx_cp_cp_to_native_path_ex(cp_path, 0, 1, nullptr, &start, &end);
    if (qx_failed(r))
        return r;
    *end = '\0';
    *native_path = start;
    return qx_success();
}

qx_result qx_cp_get_parent_path_and_name_from_cp_path(const qx_char* cp_path, qx_char** parent_path,
                                                      qx_char** name)
{
    if (!cp_path || (!parent_path && !name))
        return invalid();
    std::string_view cp(cp_path);
    qx_result r = check_cp_path(cp);
    if (qx_failed(r))
        return r;

    // The last separator that is followed by more text (or the first byte
    // when it is a separator); a run of separators counts by its last byte.
    std::size_t last_sep = std::string_view::npos;
    if (!cp.empty() && cp[0] == kSep)
        last_sep = 0;
    talvek::cp::walk_cp_components(cp, false, [&](std::string_view component, std::size_t start) {
        if (!component.empty() && start > 0)
            last_sep = start - 1;
        return true;
    });

    qx_char* parent = nullptr;
    if (parent_path && last_sep != std::string_view::npos) {
        r = allocate_copy(cp.data(), last_sep + 1, &parent);
        if (qx_failed(r))
            return r;
    }
    if (name) {
        std::size_t start = last_sep == std::string_view::npos ? 0 : last_sep + 1;
        std::string raw;
        for (std::size_t i = start; i < cp.size() && cp[i] != kSep; ++i) {
            if (cp[i] == kEsc)
                ++i;
            raw.push_back(cp[i]);
        }
        *name = nullptr;
        if (!raw.empty()) {
            r = allocate_copy(raw.data(), raw.size(), name);
            if (qx_failed(r)) {
                qx_memory_deallocate(parent);
                return r;
            }
        }
    }
    if (parent_path)
        *parent_path = parent;
    return qx_success();
}
