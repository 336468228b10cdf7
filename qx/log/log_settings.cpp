// The override group "log" in the settings domain named after the module:
// destination, profiling threshold, silenced tags and per-category masks.
// The settings module lends its functions through qx_log_set_settings_source.
#include <strings.h>

#include <string_view>

#include "log_internal.h"
#include "qx/qx_string.h"

namespace talvek::qx::logging {
namespace {

// Applies overrides to the running log by walking one group of a settings domain through a
// borrowed table of functions. apply_settings_override checks and opens the domain, then the
// group, reads the entry names and hands them one by one to apply_entry, which picks the value's
// type from the name. With no source set nothing happens, and an entry that cannot be read leaves
// its setting as it was. A handle is closed if and only if its open succeeded, the group before
// the domain.
std::atomic<const qx_log_settings_source*> g_source{nullptr};

// The existence calls answer through the code of a successful result, so success alone does not
// mean yes.
bool is_yes(qx_result r)
{
    return !qx_failed(r) && qx_is_code(r, QX_CODE_YES);
}

// The function name is fixed because these lines come from helpers but are meant to show up under
// qx_log_reset.
#define OVERRIDE_LOG(...)                                                                                    \
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ALWAYS, g_log_module_name, "qx_log_reset", __VA_ARGS__)

void apply_entry(const qx_log_settings_source& src, void* group, const char* name)
{
    // Names match in any case, so "Profile_Min" works too. These three words are tested first and
    // so can never be taken for a category.
    if (strcasecmp(name, "destination") == 0) {
        qx_char* value = nullptr;
        if (qx_failed(src.get_string_alloc(group, name, &value)) || !value)
            return;
        // Logged before the switch, so this line lands in the destination being left and not in
        // the new one.
        OVERRIDE_LOG("Overriding log destination -> %_s", value);
        qx_log_set_destination(value);
        src.free_string(value);
    } else if (strcasecmp(name, "profile_min") == 0) {
        std::uint32_t ms = 0;
        if (qx_failed(src.get_uint32(group, name, &ms)))
            return;
        qx_log_set_min_profile_msec(ms);
        OVERRIDE_LOG("Setting profile threshold -> %lu", static_cast<unsigned long>(ms));
    } else if (strcasecmp(name, "tags") == 0) {
        qx_char* value = nullptr;
        if (qx_failed(src.get_string_alloc(group, name, &value)) || !value)
            return;
        OVERRIDE_LOG("Using tags filter -> %_s", value);
        // Filters already present stay. The add call below drops duplicates, so applying the same
        // override twice does not grow the list.
        qx_log_enable_thread_filtering(true);
        // Every part counts, empty ones included.
        std::string_view rest(value);
        // "worker;io" gives "worker" with semi at 6, then "io" with no semicolon left, which ends
        // the loop after the tag is added.
        for (;;) {
            std::size_t semi = rest.find(';');
            std::string part(rest.substr(0, semi));
            qx_log_add_thread_filter_tag(part.c_str());
            if (semi == std::string_view::npos)
                break;
            rest.remove_prefix(semi + 1);
        }
        src.free_string(value);
    } else {
        // The mask is read before the name is resolved; a value that is no 16-bit number leaves
        // the category at its current mask.
        std::uint16_t mask = 0;
        if (qx_failed(src.get_uint16(group, name, &mask)))
            return;
        // Only a name that starts like a number goes to the converter, which
        // would log every category name as a failed conversion.
        std::uint32_t category = 0;
        bool numeric = name[0] >= '0' && name[0] <= '9';
        // Zero stands for no match, so the name "0" also falls through to the lookup by name.
        if (!numeric || qx_failed(qx_string_to_ui32_a(name, &category)) || category == 0)
            category = category_by_name(name);
        // A number past the table names nothing.
        if (category == 0 || category >= QX_LOG_CATEGORY_COUNT)
            return;
        OVERRIDE_LOG("Overriding category %_s level to %u", name, static_cast<unsigned>(mask));
        // The layout is not recomputed here; qx_log_reset does that once, after the whole group
        // has been applied.
        qx_g_log_levels[category].store(mask, std::memory_order_relaxed);
    }
}

} // namespace

void apply_settings_override()
{
    // Pairs with the release store in qx_log_set_settings_source, so the table's contents are
    // visible along with the pointer.
    const qx_log_settings_source* src = g_source.load(std::memory_order_acquire);
    if (!src)
        return;
    const char* domain_name = g_log_module_name;
    if (!is_yes(src->domain_exists(domain_name)))
        return;
    void* domain = nullptr;
    if (qx_failed(src->domain_open(domain_name, &domain)))
        return;
    if (is_yes(src->group_exists(domain, "log"))) {
        OVERRIDE_LOG("Override log setting found for domain %_s", domain_name);
        void* group = nullptr;
        if (qx_failed(src->group_open(domain, "log", &group))) {
            OVERRIDE_LOG("Group 'log' in domain %_s cannot be opened. Using default log settings.",
                         domain_name);
        } else {
            qx_char** names = nullptr;
            std::uint32_t count = 0;
            if (qx_failed(src->get_entry_names(group, &names, &count))) {
                OVERRIDE_LOG("Cannot get log entries. Using default log settings.");
            } else {
                // Entries take effect in the order listed: a destination placed first also
                // receives the messages about the entries after it.
                for (std::uint32_t i = 0; i < count; ++i)
                    if (names[i])
                        apply_entry(*src, group, names[i]);
                src->free_entry_names(names, count);
            }
            src->group_close(group);
        }
    }
    src->domain_close(domain);
}

} // namespace talvek::qx::logging

// Keeps the pointer, not a copy, so the table must stay alive while set. Null turns overrides off;
// a new source is first used at the next qx_log_reset.
void qx_log_set_settings_source(const qx_log_settings_source* source)
{
    talvek::qx::logging::g_source.store(source, std::memory_order_release);
}
