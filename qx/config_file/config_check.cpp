// What a configuration file can hold: a name or value that the reader would
// cut, split or take for another line is refused before it is stored or
// written.
#include <string_view>

#include "qx/qx_config_file.h"

namespace {

// Line breaks would inject lines; '#' would start a comment on reading.
bool has_breaking_char(std::string_view text)
{
    return text.find_first_of("\n\r#") != std::string_view::npos;
}

} // namespace

qx_result qx_ConfigFileLib_CheckSectionName(const qx_char* name)
{
    if (name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::string_view n(name);
    if (n.empty() || n.size() > QX_CONFIG_MAX_NAME || has_breaking_char(n))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_success();
}

qx_result qx_ConfigFileLib_CheckParameter(const qx_char* name, const qx_char* value)
{
    if (name == nullptr || value == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::string_view n(name);
    const std::string_view v(value);
    // The reader splits at the first '=' and takes a line starting with '['
    // for a section.
    if (n.empty() || n.size() > QX_CONFIG_MAX_NAME || has_breaking_char(n) ||
        n.find('=') != std::string_view::npos || n.front() == '[')
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The reader cuts blanks and tabs at the end of a line.
    if (v.size() > QX_CONFIG_MAX_VALUE || has_breaking_char(v) ||
        (!v.empty() && (v.back() == ' ' || v.back() == '\t')))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_success();
}
