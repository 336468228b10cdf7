// volumeadd, volumeremove and volumepriority through the service.
#include "cli_member_commands.h"

#include <charconv>
#include <map>
#include <set>

#include "cli_commands.h"
#include "cli_output.h"
#include "cli_pools.h"
#include "platform/path_components.h"
#include "platform/paths.h"
#include "qx/qx_log.h"
#include "qx/qx_result.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_poolable_volumes.h"
#include "vplib/vp_product.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_strings.h"
#include "vplib/vp_text_forms.h"

namespace VP_CLI {

namespace {

constexpr int kLowestLimit = 5;
constexpr int kHighestLimit = 95;

// The pool named `name`; the reason line of a failed or empty search.
bool FindPool(const wxString& name, void*& pool, const char*& reason, const char* search_failed)
{
    // `reason` is set only when the search fails, and then always; callers start it at null. The
    // pointer is to a fixed text or to the caller's own `search_failed`, so nothing has to be
    // freed.
    unsigned result = 0;
    if (FindPoolByName(name, pool, result))
        return true;
    reason = qx_is_code(result, QX_CODE_NOT_FOUND)     ? "No pool with such name exists"
             : qx_is_code(result, QX_CODE_REMOTE_DOWN) ? kServiceNotRunning
                                                       : search_failed;
    return false;
}

// A priority as the user typed it: decimal digits only.
bool ParsePriority(const wxString& text, unsigned long& value)
{
    // Signs, blanks and an empty text are refused before the conversion, and a number too large
    // for unsigned long is refused by from_chars. Leading zeros are accepted: "007" gives 7.
    // `value` stays as it was on failure.
    const std::string digits = utf8(text);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size();
}

// The members of `pool` by priority (a later member with the same priority
// replaces an earlier one); null, or the reason `read_failed` or
// `walk_failed` that names the failing step.
const char* MapPriorities(void* pool, std::map<unsigned long, void*>& members, const char* read_failed,
                          const char* walk_failed)
{
    // A null `member` asks for the first one, and each call replaces it with the next; a
    // successful call that leaves null marks the end. The map sorts by priority, which the
    // renumbering in RemoveVolume and ChangePriority depends on. After a failure the map may be
    // partly filled, so callers must not use it.
    void* member = nullptr;
    for (;;) {
        if (!VP::svc_GetVolumeFromPool(pool, &member))
            return walk_failed;
        if (member == nullptr)
            return nullptr;
        unsigned priority = 0;
        if (!VP::svc_GetVolumePriority(member, priority))
            return read_failed;
        members[priority] = member;
    }
}

// Whether the pool is mounted; false also when its status cannot be read
// (logged).
bool PoolIsMounted(void* pool, const std::string& name)
{
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get status for pool %s", name.c_str());
        return false;
    }
    return status == VP_POOL_MOUNTED;
}

// Why a definition file (XML, UTF-8) cannot hold the mount path, name or
// device name of a volume about to become a member; empty when it can hold
// them all. The member's setters would refuse the text only once the
// member is made.
wxString UnstorableVolumeText(const wxString& mount_path, const wxString& displayed_name,
                              const wxString& device_name)
{
    // The entries refer to the parameters and do not copy them, which is fine as the array ends
    // with the call. The texts are tried in this order and the first unfit one is reported.
    const struct {
        const char* what;
        const wxString& text;
    } texts[] = {{"mount path", mount_path}, {"name", displayed_name}, {"device name", device_name}};
    for (const auto& [what, text] : texts) {
        const std::string bytes = VP::BytesFromPath(text);
        if (VP::IsXMLConformantText(bytes.c_str()))
            continue;
        // Tells two causes apart: bytes that are not UTF-8 at all, and valid UTF-8 with characters
        // XML does not admit, such as the control character U+0001.
        const char* why = VP::BytesAreValidUtf8(bytes)
                              ? "holds characters a pool definition cannot hold"
                              : "is not UTF-8 text, which a pool definition cannot hold";
        return wxString::FromUTF8("The volume's " + std::string(what) + " " + shown(text) + " " + why);
    }
    return {};
}

} // namespace

// Accepts a bare volume name or an absolute path and looks it up among the volumes the service
// offers. On success the three texts and `type` describe the match. On failure `error` has the
// reason, `type` is 0 and the texts are left as they were.
bool ResolveVolumePath(const wxString& path, std::uint32_t& type, wxString& mount_path,
                       wxString& displayed_name, wxString& device_name, wxString& error)
{
    type = 0;
    // A member's mount point is a path: its bytes are kept, UTF-8 or not.
    std::string wanted = VP::BytesFromPath(path);
    const bool absolute = !wanted.empty() && wanted.front() == '/';
    // A relative text may not contain a slash: "Data" is accepted, "Data/sub" is not. Components
    // made of dots are refused in both forms, because the path is compared as text and is not
    // resolved.
    bool valid = !wanted.empty() && (absolute || wanted.find('/') == std::string::npos);
    valid = valid && !talvek::has_dot_component(wanted);
    if (!valid) {
        error = "Volume path is not valid, only mount points of volumes are supported";
        return false;
    }
    // A bare name is placed in the volumes folder. From an absolute path one trailing slash is
    // removed, since the comparison below is exact and "/Volumes/Data/" would not equal
    // "/Volumes/Data". The size test keeps "/" from becoming empty.
    if (!absolute)
        wanted = talvek::path_of(talvek::PathKind::Volumes, wanted);
    else if (wanted.size() > 1 && wanted.back() == '/')
        wanted.pop_back();
    std::vector<VP::PoolableVolumeInfo> volumes;
    if (!VP::svc_GetPoolableVolumes(volumes)) {
        error = CallFailure("Error getting poolable volumes");
        return false;
    }
    const wxString key = VP::PathFromBytes(wanted);
    for (const VP::PoolableVolumeInfo& volume : volumes) {
        if (volume.systemName != key)
            continue;
        // Tested only after the path matched, so a pooled volume gets a message naming its pool
        // and not the general one at the end.
        if (volume.alreadyPooled) {
            error = "Volume is already a member of pool " + volume.containingPool.poolName;
            return false;
        }
        mount_path = volume.systemName;
        displayed_name = volume.displayedName;
        device_name = volume.deviceName;
        type = volume.volumeType;
        return true;
    }
    error = "Volume does not exist or is not eligible for a pool member";
    return false;
}

// A limit of -1 asks for the strategy's default. The defaults are written into the caller's
// variables, so AddVolume sends the final numbers to the service and shows them when it refuses.
// They go through the same checks as typed values.
bool ValidateVolumeLimits(std::uint32_t strategy, int& soft_limit, int& optimization_limit)
{
    if (soft_limit == -1)
        soft_limit = static_cast<int>(VP::GetDefaultSoftLimitForStrategy(strategy));
    if (optimization_limit == -1)
        optimization_limit = static_cast<int>(VP::GetDefaultOptimizationLimitForStrategy(strategy));
    // Both ends are allowed: 5 and 95 pass, 4 and 96 do not. With soft limit 90 and optimization
    // limit 80, a near-line pool passes the test below and other strategies fail; equal limits
    // pass for all.
    const auto in_range = [](int limit) { return limit >= kLowestLimit && limit <= kHighestLimit; };
    if (!in_range(soft_limit) || !in_range(optimization_limit))
        return false;
    // Near-line pools fill to the optimization limit first, the others to
    // the soft limit.
    return strategy == VP_POOL_STRATEGY_NEAR_LINE ? optimization_limit <= soft_limit
                                                  : soft_limit <= optimization_limit;
}

// A preset word is replaced by its list of extensions, and other text is taken as one entry as it
// stands. When this returns false AddVolume puts `affinity` behind "Invalid file type: ", so the
// failing call is relied on to leave something printable there.
bool ProcessAffinities(const std::vector<wxString>& file_types, wxString& affinity)
{
    std::vector<wxString> entries;
    for (const wxString& type : file_types) {
        const PresetName* preset = nullptr;
        // The null test keeps the first match if a word occurs twice. The comparison respects
        // case, so a preset word in other letters counts as an ordinary entry.
        for (const PresetName& name : g_PresetNames)
            if (preset == nullptr && type == name.word)
                preset = &name;
        if (preset != nullptr)
            entries.insert(entries.end(), preset->extensions->begin(), preset->extensions->end());
        else
            entries.push_back(type);
    }
    return VP::CreateAffinityStringFromAffinities(entries, affinity);
}

// Picks the first default colour that no other member uses. The new member is left out of the
// survey, or a colour it already has would count as taken.
wxString GetUnusedDefaultColourForPoolAsString(void* pool, void* new_member)
{
    std::set<wxString> used;
    void* member = nullptr;
    // A failed read ends the walk just as the end of the list does, and a colour that cannot be
    // read is passed over. The worst outcome is a colour used twice, so neither is reported.
    while (VP::svc_GetVolumeFromPool(pool, &member) && member != nullptr) {
        wxString colour;
        if (member != new_member && VP::svc_GetVolumeColour(member, colour))
            used.insert(colour.Upper());
    }
    // Both sides are compared in upper case, so "ff00aa" and "FF00AA" count as the same colour.
    // The one returned keeps the spelling of the table.
    for (const char* colour : VP::DefaultColourTexts)
        if (used.count(wxString(colour).Upper()) == 0)
            return colour;
    // With every default taken, further members share this one colour.
    return "000000";
}

// Everything that can be checked beforehand is checked before the service is asked to change
// anything. Once the member exists, a failing step takes it out again, so callers see either a
// fully set up member or a refusal.
bool AddVolume(const wxString& pool_name, const wxString& path, int soft_limit, int optimization_limit,
               const std::vector<wxString>& file_types)
{
    const std::string volume = shown(path), name = shown(pool_name);
    // Prints the refusal and returns false, so each check can leave with a single return.
    const auto refuse = [&](const wxString& reason) {
        Print(stderr, "Cannot add volume %s to pool %s\n- %s\n", volume.c_str(), name.c_str(),
              utf8(reason).c_str());
        return false;
    };
    void* pool = nullptr;
    const char* reason = nullptr;
    if (!FindPool(pool_name, pool, reason, "Error finding the pool"))
        return refuse(reason);
    std::uint32_t type = 0;
    wxString mount_path, displayed_name, device_name, error;
    if (!ResolveVolumePath(path, type, mount_path, displayed_name, device_name, error))
        return refuse(error.empty() ? wxString("Invalid volume path") : error);
    if (const wxString unstorable = UnstorableVolumeText(mount_path, displayed_name, device_name);
        !unstorable.empty())
        return refuse(unstorable);
    unsigned strategy = 0;
    if (!VP::svc_GetPoolStrategy(pool, strategy))
        return refuse(CallFailure("Error getting pool strategy"));
    // The numbers in the message are those after the defaults were filled in, not the -1 the
    // caller may have passed.
    if (!ValidateVolumeLimits(strategy, soft_limit, optimization_limit))
        return refuse(wxString::Format("Invalid volume limits: %d %d", soft_limit, optimization_limit));
    wxString affinity;
    if (!ProcessAffinities(file_types, affinity))
        return refuse("Invalid file type: " + affinity);
    void* member = nullptr;
    unsigned result = 0;
    // Comes after the last check and directly before the first change, as in RemoveVolume and
    // ChangePriority.
    BeginChanges();
    if (!VP::svc_AddVolumeToPool(pool, mount_path, type, &member, &result))
        return refuse(CallFailure("Unexpected error occurred while adding volume"));

    // The count is read after the addition and includes the new member, so it serves as the last
    // priority: a pool of three becomes four and the newcomer gets 4. The chain stops at the first
    // failure. The driver is told last, when all properties are set, and only for a mounted pool.
    unsigned count = 0, status = 0;
    const char* failure = nullptr;
    if (!VP::svc_GetNumberOfMembersInPool(pool, count))
        failure = "Error getting the number of members in the pool";
    else if (!VP::svc_SetVolumePriority(member, count))
        failure = "Error setting its priority";
    else if (!VP::svc_SetVolumeSoftLimit(member, static_cast<unsigned>(soft_limit)))
        failure = "Error setting its soft limit";
    else if (!VP::svc_SetVolumeOptimizationLimit(member, static_cast<unsigned>(optimization_limit)))
        failure = "Error setting its optimization limit";
    else if (!VP::svc_SetVolumeAffinity(member, affinity))
        failure = "Error setting its file types";
    else if (!VP::svc_SetVolumeColour(member, GetUnusedDefaultColourForPoolAsString(pool, member)))
        failure = "Error setting its colour";
    else if (!VP::svc_SetVolumeSuggestedPath(member, mount_path))
        failure = "Error setting its suggested path";
    else if (!VP::svc_SetVolumeSuggestedName(member, displayed_name))
        failure = "Error setting its suggested name";
    else if (!VP::svc_SetVolumeDeviceName(member, device_name))
        failure = "Error setting its device name";
    else if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status))
        failure = "Error getting the pool's status";
    else if (status == VP_POOL_MOUNTED && !VP::svc_UpdatePoolPropertiesInDriver(pool, true, result))
        failure = "Error notifying the driver about the new volume";
    // The rollback's own failure is only logged; the user is told the step that failed first.
    if (failure != nullptr) {
        if (!VP::svc_RemoveVolumeFromPool(&member, true))
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to rollback addition of volume %s to pool %s",
                    volume.c_str(), name.c_str());
        return refuse(CallFailure(failure));
    }
    // Members of a mounted pool are hidden; one left showing only warns.
    if (status == VP_POOL_MOUNTED && !VP::svc_HideVolume(mount_path, member, 0))
        Print(stderr, "Warning: couldn't hide added volume %s\n", volume.c_str());
    Print(stdout, "Volume %s added successfully to pool %s.\n", volume.c_str(), name.c_str());
    RefreshUI();
    return true;
}

// Takes the member by its priority, closes the gap in the numbering, then updates the driver and
// shows the volume again if the pool is mounted.
bool RemoveVolume(const wxString& pool_name, const wxString& priority_text)
{
    const std::string typed = utf8(priority_text), name = shown(pool_name);
    const auto refuse = [&](const char* reason) {
        Print(stderr, "Cannot remove volume %s from pool %s\n- %s\n", typed.c_str(), name.c_str(), reason);
        return false;
    };
    void* pool = nullptr;
    const char* reason = nullptr;
    if (!FindPool(pool_name, pool, reason, "Error finding the pool"))
        return refuse(reason);
    unsigned long priority = 0;
    if (!ParsePriority(priority_text, priority))
        return refuse("The specified priority is not a valid number");
    std::map<unsigned long, void*> members;
    if (const char* failed =
            MapPriorities(pool, members, "Error getting member priorities", "Error listing all pool members"))
        return refuse(CallFailure(failed));
    const auto found = members.find(priority);
    if (found == members.end())
        return refuse("There is no pool member with such priority");
    void* member = found->second;
    // Path and type must be read before the removal: the member is handed over by address there
    // and is not used afterwards, but svc_ShowVolume needs both values.
    wxString mount_path;
    unsigned type = 0;
    if (!VP::svc_GetVolumeMountPoint(member, mount_path))
        return refuse(CallFailure("Error getting the volume's mount path"));
    if (!VP::svc_GetVolumeType(member, type))
        return refuse(CallFailure("Error getting the volume's type"));
    BeginChanges();
    if (!VP::svc_RemoveVolumeFromPool(&member, true))
        return refuse(CallFailure("Error removing the member"));
    // The removed member has to leave the map first, or the loop below would write a priority to
    // it.
    members.erase(found);
    bool renumbered = true;
    // The map is in ascending order, so the rest keep their sequence: after removing 2 from 1, 2,
    // 3, 4 the old 3 becomes 2 and the old 4 becomes 3. A failed write does not stop the loop, and
    // `next` still advances so that the others get their proper numbers.
    unsigned next = 1;
    for (const auto& [old_priority, remaining] : members) {
        if (!VP::svc_SetVolumePriority(remaining, next)) {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to set the new priority of volume %u",
                    static_cast<unsigned>(old_priority));
            renumbered = false;
        }
        ++next;
    }
    // The service ended while the priorities were written.
    if (!renumbered)
        if (const char* lost = ServiceLoss())
            return refuse(lost);
    if (PoolIsMounted(pool, name)) {
        unsigned result = 0;
        if (!VP::svc_UpdatePoolPropertiesInDriver(pool, true, result))
            return refuse(CallFailure("Error notifying the driver of the change"));
        if (!VP::svc_ShowVolume(mount_path, nullptr, type, wxString()))
            Print(stderr, "Warning: couldn't show the removed member\n");
    }
    Print(stdout, "Volume %s removed from pool %s\n", typed.c_str(), name.c_str());
    RefreshUI();
    // The removal itself stands and was reported above; false tells the caller that the numbering
    // was not completed.
    if (!renumbered) {
        Print(stderr, "Warning: priorities of members in pool %s may not be consequtive\n", name.c_str());
        return false;
    }
    return true;
}

// Moves one member to another's place and numbers the whole pool anew, writing to every member
// even if only two change places. Both priorities must belong to existing members.
bool ChangePriority(const wxString& pool_name, const wxString& current_text, const wxString& wanted_text)
{
    const std::string current_typed = utf8(current_text), name = shown(pool_name),
                      wanted_typed = utf8(wanted_text);
    const auto refuse = [&](const wxString& reason) {
        Print(stderr, "Cannot change priority of volume %s in pool %s to %s\n- %s\n", current_typed.c_str(),
              name.c_str(), wanted_typed.c_str(), utf8(reason).c_str());
        return false;
    };
    void* pool = nullptr;
    const char* reason = nullptr;
    if (!FindPool(pool_name, pool, reason, "Error finding pool"))
        return refuse(reason);
    unsigned long current = 0, wanted = 0;
    if (!ParsePriority(current_text, current))
        return refuse("Current volume priority is not a number");
    if (!ParsePriority(wanted_text, wanted))
        return refuse("New volume priority is not a number");
    std::map<unsigned long, void*> members;
    if (const char* failed = MapPriorities(pool, members, "Error getting priorities of pooled volumes",
                                           "Error getting pooled volumes"))
        return refuse(CallFailure(failed));
    if (members.count(current) == 0)
        return refuse(wxString::Format("There is no volume with priority %lu in that pool", current));
    // The wanted priority is looked up in the map and not compared with a range; the range in the
    // message fits a pool numbered from 1 without gaps.
    if (members.count(wanted) == 0)
        return refuse(wxString::Format("Incorrect new priority %lu (must be in range 1 - %lu)", wanted,
                                       static_cast<unsigned long>(members.size())));
    // The moved member takes the new priority; the others keep their order
    // around it.
    bool renumbered = true;
    // The lowest number not yet given to an unmoved member. In a pool of 1 to 4, moving 4 to 2
    // keeps the first at 1, skips 2, gives 3 and 4 to the old 2 and 3, and the moved one gets 2.
    // Moving 1 to 3 gives the old 2 and 3 the numbers 1 and 2, while 4 stays.
    unsigned long next = 1;
    BeginChanges();
    for (const auto& [old_priority, member] : members) {
        unsigned long priority = wanted;
        if (old_priority != current) {
            // Leaves the wanted number free for the moved member. One step is enough, because
            // `next` only grows and meets `wanted` once.
            if (next == wanted)
                ++next;
            priority = next++;
        }
        // The call stands before the && so that it runs for each member even after an earlier
        // failure; with the operands swapped, the first failure would leave the rest unwritten.
        renumbered = VP::svc_SetVolumePriority(member, static_cast<unsigned>(priority)) && renumbered;
    }
    // The service ended while the priorities were written.
    if (!renumbered)
        if (const char* lost = ServiceLoss())
            return refuse(lost);
    if (PoolIsMounted(pool, name)) {
        unsigned result = 0;
        // A failure here is only logged: the new priorities are already with the service, and the
        // return value depends on the renumbering alone.
        if (!VP::svc_UpdatePoolPropertiesInDriver(pool, true, result))
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to update driver settings for pool %s",
                    name.c_str());
    }
    Print(stdout, "Priority of volume %lu changed to %lu.\n", current, wanted);
    RefreshUI();
    if (!renumbered) {
        Print(stderr, "Warning: priorities of volumes in pool %s may be in inconsistent state\n",
              name.c_str());
        return false;
    }
    return true;
}

} // namespace VP_CLI
