// Lends the settings to the log, whose override group "log" (in the domain
// named after the log module) is read whenever the log resets.
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_settings.h"

namespace {

// Adapts the settings calls to a table of callbacks that the log module can use through plain void
// pointers. The two helpers here turn those pointers back into the typed handles that the open
// callbacks gave out, so a pointer may go back only to callbacks that expect that kind of handle.
// Registration installs the table, and a static object removes it when the program exits.
auto domain_of(void* handle)
{
    return static_cast<qx_settings_domain_handle>(handle);
}
auto group_of(void* handle)
{
    return static_cast<qx_settings_group_handle>(handle);
}

const qx_log_settings_source kSource = {
    [](const qx_char* domain) { return qx_settings_domain_exists(domain); },
    [](const qx_char* domain, void** handle) {
        qx_settings_domain_handle d = nullptr;
        // A failed open leaves d null, so the log then gets a null handle together with the error.
        qx_result r = qx_settings_domain_open(domain, &d);
        *handle = d;
        return r;
    },
    [](void* handle) { qx_settings_domain_close(domain_of(handle)); },
    [](void* handle, const qx_char* group) { return qx_settings_group_exists(domain_of(handle), group); },
    [](void* handle, const qx_char* group, void** group_handle) {
        qx_settings_group_handle g = nullptr;
        qx_result r = qx_settings_group_open(domain_of(handle), group, &g);
        *group_handle = g;
        return r;
    },
    [](void* handle) { qx_settings_group_close(group_of(handle)); },
    [](void* handle, qx_char*** names, std::uint32_t* count) {
        return qx_settings_get_entry_names(group_of(handle), names, count);
    },
    [](qx_char** names, std::uint32_t count) { qx_settings_names_deallocate(names, count); },
    [](void* handle, const qx_char* name, qx_char** value) {
        // The text is a fresh allocation owned by the log, which gives it back through the
        // deallocating callback that follows.
        return qx_settings_get_string_alloc(group_of(handle), name, value);
    },
    [](qx_char* value) { qx_memory_deallocate(value); },
    [](void* handle, const qx_char* name, std::uint32_t* value) {
        return qx_settings_get_UINT32(group_of(handle), name, value);
    },
    [](void* handle, const qx_char* name, std::uint16_t* value) {
        return qx_settings_get_UINT16(group_of(handle), name, value);
    },
};

// Withdraws the table when the program ends.
struct Withdraw {
    ~Withdraw() { qx_log_set_settings_source(nullptr); }
};

} // namespace

bool qx_settings_register_log_source()
{
    // Constructed on the first call and destroyed once at exit, however often registration runs.
    static Withdraw withdraw;
    qx_log_set_settings_source(&kSource);
    return true;
}
