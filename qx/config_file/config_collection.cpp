// Looking up, setting and removing parameters of a collection. Names are
// compared without regard to ASCII case; the first match wins.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "qx/qx_config_file.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"

namespace {

using Sections = std::list<qx_ConfigFileLib_Section>;
using Parameters = std::list<qx_ConfigFileLib_Parameter>;

// The limit counts characters without the terminating zero, and a name of exactly
// QX_CONFIG_MAX_NAME passes. The callers rule out null first, since strlen needs a real string.
bool name_too_long(const qx_char* name)
{
    return std::strlen(name) > QX_CONFIG_MAX_NAME;
}

Sections::iterator find_section(qx_ConfigFileLib_Collection* collection, const qx_char* name)
{
    for (auto it = collection->sections.begin(); it != collection->sections.end(); ++it)
        if (qx_string_equal_i(it->name.c_str(), name))
            return it;
    return collection->sections.end();
}

// Duplicates can exist, because the parser appends parameters without looking for an earlier one.
// The search runs from the front, so a later duplicate stays hidden until the first is removed.
Parameters::iterator find_parameter(qx_ConfigFileLib_Section& section, const qx_char* name)
{
    for (auto it = section.parameters.begin(); it != section.parameters.end(); ++it)
        if (qx_string_equal_i(it->name.c_str(), name))
            return it;
    return section.parameters.end();
}

} // namespace

// Finds a parameter, and with create set appends a missing section or parameter. The pointer
// handed out leads into the collection's own list: adding other entries leaves it valid, but
// removing this parameter or clearing the collection ends its life.
qx_result qx_ConfigFileLib_Collected_FindParameter(qx_ConfigFileLib_Collection* collection,
                                                   const qx_char* section_name, const qx_char* name,
                                                   qx_bool create, qx_ConfigFileLib_Parameter** parameter)
{
    if (collection == nullptr || section_name == nullptr || name == nullptr || parameter == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto section = find_section(collection, section_name);
    bool created_section = false;
    const qx_result r = qx_guard_allocation([&]() -> qx_result {
        if (section == collection->sections.end()) {
            if (!create)
                return qx_error(QX_CODE_NOT_FOUND);
            collection->sections.emplace_back();
            section = std::prev(collection->sections.end());
            section->name = section_name;
            created_section = true;
        }
        auto found = find_parameter(*section, name);
        if (found == section->parameters.end()) {
            if (!create)
                return qx_error(QX_CODE_NOT_FOUND);
            // A new parameter goes to the end with an empty value, which keeps the order in which
            // the parameters will be written.
            section->parameters.push_back({name, {}});
            found = std::prev(section->parameters.end());
        }
        *parameter = &*found;
        return qx_success();
    });
    // Only an allocation fails once the section is made.
    if (qx_failed(r) && created_section)
        collection->sections.erase(section);
    return r;
}

// An existing parameter keeps its stored spelling and gets only a new value. With "Key=one" in
// [Global], setting "global", "KEY" to "changed" leaves "Key=changed".
qx_result qx_ConfigFileLib_Collected_SetParameter(qx_ConfigFileLib_Collection* collection,
                                                  const qx_char* section_name, const qx_char* name,
                                                  const qx_char* value)
{
    if (collection == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Refuse what could not be written back, before anything is stored.
    if (qx_failed(qx_ConfigFileLib_CheckSectionName(section_name)) ||
        qx_failed(qx_ConfigFileLib_CheckParameter(name, value)))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_ConfigFileLib_Parameter* parameter = nullptr;
    qx_result r = qx_ConfigFileLib_Collected_FindParameter(collection, section_name, name, 1, &parameter);
    if (qx_failed(r))
        return r;
    return qx_guard_allocation([&] { parameter->value = value; });
}

// Copies the value out, so the caller's text does not depend on the collection afterwards. The
// buffer's size is not passed: it must hold QX_CONFIG_MAX_VALUE characters and a terminating zero.
// On failure the buffer is not touched.
qx_result qx_ConfigFileLib_Collected_GetParameter(qx_ConfigFileLib_Collection* collection,
                                                  const qx_char* section_name, const qx_char* name,
                                                  qx_char* value)
{
    if (collection == nullptr || section_name == nullptr || name == nullptr || value == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // An overlong name is answered as an invalid argument here; the lookup alone would say "not
    // found".
    if (name_too_long(section_name) || name_too_long(name))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_ConfigFileLib_Parameter* parameter = nullptr;
    qx_result r = qx_ConfigFileLib_Collected_FindParameter(collection, section_name, name, 0, &parameter);
    if (qx_failed(r))
        return r;
    // Values read from a file or set here are never longer than the buffer.
    const std::size_t n = std::min(parameter->value.size(), QX_CONFIG_MAX_VALUE);
    std::memcpy(value, parameter->value.data(), n);
    // memcpy brings no terminator. n is at most QX_CONFIG_MAX_VALUE, which is the last index of
    // the smallest allowed buffer.
    value[n] = '\0';
    return qx_success();
}

// Removes the first match only. With "Key=one" and "key=two", removing "key" takes the first, and
// the next lookup finds "two". The section stays even when its last parameter goes, and is still
// written as a bare header.
qx_result qx_ConfigFileLib_Collected_RemoveParameter(qx_ConfigFileLib_Collection* collection,
                                                     const qx_char* section_name, const qx_char* name)
{
    if (collection == nullptr || section_name == nullptr || name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (name_too_long(section_name) || name_too_long(name))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto section = find_section(collection, section_name);
    if (section == collection->sections.end())
        return qx_error(QX_CODE_NOT_FOUND);
    auto found = find_parameter(*section, name);
    if (found == section->parameters.end())
        return qx_error(QX_CODE_NOT_FOUND);
    section->parameters.erase(found);
    return qx_success();
}
