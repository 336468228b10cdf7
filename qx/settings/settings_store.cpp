// Settings domains, groups and entries: one configuration file per domain,
// read once at open and written back whole after every change.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "qx/qx_config_file.h"
#include "qx/qx_file.h"
#include "qx/qx_memory.h"
#include "qx/qx_settings.h"
#include "qx/qx_string.h"

// Keeps a parsed configuration file in memory behind an open domain and hands out group handles
// that point straight into its sections. Opening a domain parses the file, and later reads are
// answered from memory. Creating or deleting a group, or setting a string, changes the memory
// first and then writes the file. Domains are counted by reference, so one outlives its own close
// for as long as groups are open on it. Deleting a group clears the section pointer in its open
// handles, which is why entry calls run check_group before using that pointer.
struct _qx_settings_group;

struct _qx_settings_domain {
    qx_ConfigFileLib_Collection collection;
    std::string path;
    unsigned references = 1; // the opener, plus one per open group
    // Open handles on this domain, not owned here; qx_settings_group_delete walks them to clear
    // their section pointers.
    std::vector<_qx_settings_group*> groups;
};

struct _qx_settings_group {
    // Kept alive by the reference this group holds, even after the opener has closed the domain.
    _qx_settings_domain* domain;
    qx_ConfigFileLib_Section* section; // null once the group was deleted
};

namespace {

// A domain name becomes a file name: it may not name another folder.
bool valid_domain_name(const qx_char* name)
{
    // Checked first, since a string_view must not be built from a null pointer.
    if (name == nullptr)
        return false;
    const std::string_view n(name);
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

qx_result domain_path(const qx_char* name, std::string& path)
{
    if (!valid_domain_name(name))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    path = talvek::path_of(talvek::PathKind::Settings, std::string(name) + ".conf");
    // A path of exactly QX_SETTINGS_PATH_SIZE characters is refused too, which leaves room for the
    // terminator in a buffer of that size.
    if (path.size() >= QX_SETTINGS_PATH_SIZE)
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    return qx_success();
}

// `replaced` says whether a failed write still put the new text in place
// (its folder could not be synced): the memory then keeps what the file says.
qx_result write_domain(const _qx_settings_domain* domain, bool* replaced = nullptr)
{
    return qx_ConfigFileLib_Write_Collected(domain->path.c_str(), &domain->collection, replaced);
}

void release(_qx_settings_domain* domain)
{
    // With two groups open the count is 3; closing the domain makes it 2, and closing both groups
    // brings it to 0. The temporary owner then deletes the domain at once, so a caller must not
    // touch the pointer after this call.
    if (--domain->references == 0)
        std::unique_ptr<_qx_settings_domain> owned(domain);
}

qx_ConfigFileLib_Section* find_exact(_qx_settings_domain* domain, const qx_char* name)
{
    for (auto& section : domain->collection.sections)
        if (qx_string_equal(section.name.c_str(), name))
            return &section;
    return nullptr;
}

// A new array of copies of `names` (in order), freed with qx_settings_names_deallocate.
template <typename Range, typename NameOf>
qx_result copy_names(const Range& range, NameOf name_of, qx_char*** names, std::uint32_t* count)
{
    if (names == nullptr || count == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::size_t n = range.size();
    void* memory = nullptr;
    qx_result r = qx_memory_allocate(&memory, n * sizeof(qx_char*));
    if (qx_failed(r))
        return r;
    auto* array = static_cast<qx_char**>(memory);
    // Counts finished copies, so that a failed duplicate frees only the strings before it. If the
    // third of five names fails, done is 2, and those two strings and the array are freed. The
    // caller's outputs are written only on full success.
    std::uint32_t done = 0;
    for (const auto& item : range) {
        r = qx_string_duplicate(&array[done], name_of(item).c_str());
        if (qx_failed(r)) {
            qx_settings_names_deallocate(array, done);
            return r;
        }
        ++done;
    }
    *names = array;
    *count = done;
    return qx_success();
}

// Tells a missing handle from a stale one: null is an invalid argument, while a handle whose group
// was deleted gives QX_CODE_NOT_FOUND. Callers may use group->section only after this succeeds.
qx_result check_group(qx_settings_group_handle group)
{
    if (group == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return group->section != nullptr ? qx_success() : qx_error(QX_CODE_NOT_FOUND);
}

// Whoever links the settings gets the log's override too.
[[maybe_unused]] const bool g_log_source_registered = qx_settings_register_log_source();

} // namespace

// ---- Domains ----

qx_result qx_settings_domain_open(const qx_char* domain_name, qx_settings_domain_handle* domain)
{
    if (domain == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::string path;
    if (qx_result r = domain_path(domain_name, path); qx_failed(r))
        return r;
    std::unique_ptr<_qx_settings_domain> opened;
    if (qx_result r = qx_guard_allocation([&] { opened = std::make_unique<_qx_settings_domain>(); });
        qx_failed(r))
        return r;
    opened->path = std::move(path);
    // The unique_ptr still owns the object here, so a failed parse frees it and leaves the
    // caller's handle unchanged.
    if (qx_result r = qx_ConfigFileLib_ParseFile_Collect(opened->path.c_str(), &opened->collection);
        qx_failed(r))
        return r;
    *domain = opened.release();
    return qx_success();
}

qx_result qx_settings_domain_close(qx_settings_domain_handle domain)
{
    if (domain == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Drops only the opener's reference. If groups are still open, the last of them to close frees
    // the domain.
    release(domain);
    return qx_success();
}

qx_result qx_settings_domain_exists(const qx_char* domain_name)
{
    std::string path;
    if (qx_result r = domain_path(domain_name, path); qx_failed(r))
        return r;
    // Anything but a plain yes from qx_file_exists is reported as no, so an error returned here
    // comes from the name or its path. Both answers are successes, and callers have to compare the
    // code.
    return qx_file_exists(path.c_str()) == qx_success(QX_CODE_YES) ? qx_success(QX_CODE_YES)
                                                                   : qx_success(QX_CODE_NO);
}

qx_result qx_settings_domain_delete(const qx_char* domain_name)
{
    std::string path;
    if (qx_result r = domain_path(domain_name, path); qx_failed(r))
        return r;
    return qx_file_delete(path.c_str());
}

qx_result qx_settings_get_group_names(qx_settings_domain_handle domain, qx_char*** names,
                                      std::uint32_t* count)
{
    if (domain == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return copy_names(
        domain->collection.sections,
        [](const qx_ConfigFileLib_Section& s) -> const std::string& { return s.name; }, names, count);
}

void qx_settings_names_deallocate(qx_char** names, std::uint32_t count)
{
    if (names == nullptr)
        return;
    // The count has to be the one handed out with the array, or the number filled so far when
    // copy_names gives up half way.
    for (std::uint32_t i = 0; i < count; ++i)
        qx_memory_deallocate(names[i]);
    qx_memory_deallocate(names);
}

// ---- Groups ----

qx_result qx_settings_group_open(qx_settings_domain_handle domain, const qx_char* group_name,
                                 qx_settings_group_handle* group)
{
    if (domain == nullptr || group == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    if (qx_result r = qx_ConfigFileLib_CheckSectionName(group_name); qx_failed(r))
        return r;
    std::unique_ptr<_qx_settings_group> handle;
    qx_result opened = qx_guard_allocation([&]() -> qx_result {
        handle = std::make_unique<_qx_settings_group>(_qx_settings_group{domain, nullptr});
        // Reserving the slot now means the push_back after the write needs no allocation, so it
        // cannot fail once the new section is in the file.
        domain->groups.reserve(domain->groups.size() + 1);
        handle->section = find_exact(domain, group_name);
        if (handle->section == nullptr) {
            auto& sections = domain->collection.sections;
            sections.emplace_back();
            sections.back().name = group_name;
            bool replaced = false;
            if (qx_result r = write_domain(domain, &replaced); qx_failed(r)) {
                // If the new text already replaced the file, the section stays in memory so that
                // both agree, although this open fails; a later open then finds it. Otherwise the
                // empty section is taken out again.
                if (!replaced)
                    sections.pop_back();
                return r;
            }
            // Sections live in a list, so this address survives when other sections are added or
            // removed.
            handle->section = &sections.back();
        }
        return qx_success();
    });
    if (qx_failed(opened))
        return opened;
    domain->groups.push_back(handle.get());
    ++domain->references;
    *group = handle.release();
    return qx_success();
}

qx_result qx_settings_group_close(qx_settings_group_handle group)
{
    if (group == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Frees the handle only when the function returns, so group->domain can still be read for the
    // release below.
    std::unique_ptr<_qx_settings_group> owned(group);
    auto& groups = group->domain->groups;
    // The handle must leave the list before it is freed, since qx_settings_group_delete reads and
    // writes through the pointers in it. Closing also works for a deleted group, because section
    // is not used.
    groups.erase(std::remove(groups.begin(), groups.end(), group), groups.end());
    release(group->domain);
    return qx_success();
}

qx_result qx_settings_group_exists(qx_settings_domain_handle domain, const qx_char* group_name)
{
    if (domain == nullptr || group_name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return qx_success(find_exact(domain, group_name) != nullptr ? QX_CODE_YES : QX_CODE_NO);
}

qx_result qx_settings_group_delete(qx_settings_domain_handle domain, const qx_char* group_name)
{
    if (domain == nullptr || group_name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    auto& sections = domain->collection.sections;
    auto it = std::find_if(sections.begin(), sections.end(), [group_name](const auto& s) {
        return qx_string_equal(s.name.c_str(), group_name) != 0;
    });
    if (it == sections.end())
        return qx_error(QX_CODE_NOT_FOUND);
    std::list<qx_ConfigFileLib_Section> removed;
    // Splicing moves the node without copying it, so the section keeps its address. Open handles
    // stay valid if it is moved back after a failed write, and can be recognised by that address
    // if it is not.
    removed.splice(removed.end(), sections, it);
    bool replaced = false;
    const qx_result r = write_domain(domain, &replaced);
    if (qx_failed(r) && !replaced) {
        sections.splice(sections.end(), removed);
        return r;
    }
    // Handles still open on the group answer "Not found" from now on.
    for (_qx_settings_group* g : domain->groups)
        if (g->section == &removed.front())
            g->section = nullptr;
    // This may still be an error, when the write failed after replacing the file. The group is
    // gone from memory in that case too.
    return r;
}

// ---- Entries ----

qx_result qx_settings_set_string(qx_settings_group_handle group, const qx_char* name, const qx_char* text)
{
    if (qx_result r = check_group(group); qx_failed(r))
        return r;
    qx_result r = qx_ConfigFileLib_Collected_SetParameter(&group->domain->collection,
                                                          group->section->name.c_str(), name, text);
    if (qx_failed(r))
        return r;
    // The whole domain is written for one changed entry, and the caller gets the result of that
    // write.
    return write_domain(group->domain);
}

namespace {

// Shared lookup for both string getters. The value handed back points into the collection, so it
// has to be copied out before the entry can change or go away.
qx_result find_entry(qx_settings_group_handle group, const qx_char* name, const std::string** value)
{
    if (qx_result r = check_group(group); qx_failed(r))
        return r;
    if (name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // A name of exactly QX_SETTINGS_MAX_NAME characters is still accepted; a longer one is refused
    // before the collection is searched.
    if (std::strlen(name) > QX_SETTINGS_MAX_NAME)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_ConfigFileLib_Parameter* parameter = nullptr;
    qx_result r = qx_ConfigFileLib_Collected_FindParameter(&group->domain->collection,
                                                           group->section->name.c_str(), name, 0, &parameter);
    if (qx_failed(r))
        return r;
    *value = &parameter->value;
    return qx_success();
}

} // namespace

qx_result qx_settings_get_string_alloc(qx_settings_group_handle group, const qx_char* name, qx_char** text)
{
    if (text == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::string* value = nullptr;
    if (qx_result r = find_entry(group, name, &value); qx_failed(r))
        return r;
    // The block is at least QX_CONFIG_VALUE_BUFFER bytes and grows when the text and its
    // terminator need more. The caller frees it with qx_memory_deallocate.
    const std::size_t size = std::max(value->size() + 1, QX_CONFIG_VALUE_BUFFER);
    void* memory = nullptr;
    if (qx_result r = qx_memory_allocate(&memory, size); qx_failed(r))
        return r;
    std::memcpy(memory, value->c_str(), value->size() + 1);
    *text = static_cast<qx_char*>(memory);
    return qx_success();
}

qx_result qx_settings_get_string(qx_settings_group_handle group, const qx_char* name, std::size_t buffer_size,
                                 qx_char* buffer)
{
    if (buffer == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const std::string* value = nullptr;
    if (qx_result r = find_entry(group, name, &value); qx_failed(r))
        return r;
    // A value of four characters such as "1500" needs five bytes. A smaller buffer is refused and
    // left as it was, so text is never cut short.
    if (buffer_size < value->size() + 1)
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    std::memcpy(buffer, value->c_str(), value->size() + 1);
    return qx_success();
}

qx_result qx_settings_get_entry_names(qx_settings_group_handle group, qx_char*** names, std::uint32_t* count)
{
    if (qx_result r = check_group(group); qx_failed(r))
        return r;
    return copy_names(
        group->section->parameters,
        [](const qx_ConfigFileLib_Parameter& p) -> const std::string& { return p.name; }, names, count);
}

qx_result qx_settings_entry_delete(qx_settings_group_handle group, const qx_char* name)
{
    if (qx_result r = check_group(group); qx_failed(r))
        return r;
    return qx_ConfigFileLib_Collected_RemoveParameter(&group->domain->collection,
                                                      group->section->name.c_str(), name);
}
