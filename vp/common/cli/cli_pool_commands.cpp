// list, create, delete and deleteall through the service.
#include "cli_pool_commands.h"

#include <vector>

#include "cli_commands.h"
#include "cli_output.h"
#include "cli_pools.h"
#include "qx/qx_log.h"
#include "qx/qx_result.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_pool_name.h"
#include "vplib/vp_settings.h"

namespace VP_CLI {

namespace {

constexpr unsigned kUnmountFlags = 0;

// `text` padded with blanks to `width` characters (not bytes).
std::string Padded(const wxString& text, std::size_t width)
{
    // Counts characters before shown() escapes them: a name of 5 characters gets 33 blanks for a
    // width of 38. Longer text is not cut.
    wxString padded = text;
    if (padded.length() < width)
        padded.append(width - padded.length(), ' ');
    return shown(padded);
}

// One line of list; false after logging the step that failed.
bool ListOne(void* pool)
{
    // Serves as the callback of WalkPools in ListPools: false ends the walk, so one pool that
    // cannot be read ends the list.
    wxString name;
    unsigned mount_status = 0, busy = 0;
    if (!VP::svc_GetPoolName(pool, name)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of pool %p", pool);
        return false;
    }
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &mount_status)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the status of pool %p", pool);
        return false;
    }
    if (!VP::svc_PoolBusyListQuery(pool, busy)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the busy status of pool %p", pool);
        return false;
    }
    const wxString status =
        wxString(mount_status == VP_POOL_MOUNTED ? "Mounted" : "Not mounted") + BusySuffix(busy);
    // The widths 38 and 20 repeat those of the heading in ListPools; change them together or the
    // columns no longer line up.
    Print(stdout, "%s  %s\n", Padded(name, 38).c_str(), Padded(status, 20).c_str());
    return true;
}

} // namespace

bool ListPools()
{
    Print(stdout, "\n%-38s  %-20s\n\n", "Pool name:", "Status:");
    // Only Failed is logged here, since for Stopped ListOne has already logged the step that
    // failed. In both cases the heading and any earlier rows are already out.
    switch (WalkPools(ListOne)) {
    case Walk::Failed:
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to iterate the pools");
        return false;
    case Walk::Stopped:
        return false;
    case Walk::Done:
        break;
    }
    Print(stdout, "\n");
    return true;
}

// The policy, the name and the mount location are checked before the service is asked for
// anything, so a refusal up to that point leaves no pool behind. After that the pool exists, and a
// failed setting has to remove it again.
bool CreatePool(const wxString& name, const wxString& policy, const wxString& mount_location)
{
    const std::string typed = shown(name);
    const PolicyWord* chosen = nullptr;
    // The match is exact, letter case included. `chosen` stays null when no row fits, which is
    // refused below.
    for (const PolicyWord& word : g_PolicyWords)
        if (policy == word.word)
            chosen = &word;
    if (chosen == nullptr) {
        Print(stderr, "Cannot create pool %s\n- Invalid policy argument: %s\n", typed.c_str(),
              utf8(policy).c_str());
        return false;
    }
    // The location comes from the pool name alone; the argument given by the user leads only to
    // the warning.
    const wxString location = VP::OSXConstructPoolMountLocationFromPoolName(name);
    if (!mount_location.empty())
        Print(stderr, "Warning: mount path argument is ignored, '%s' will be used instead\n",
              utf8(location).c_str());
    // The service refuses the same names; asked first, nothing is made. An
    // empty name is the blank one a user can type.
    if (VP::PoolNameFault fault = VP::PoolNameFaultOf(utf8(name)); fault != VP::PoolNameFault::None) {
        if (fault == VP::PoolNameFault::Empty)
            fault = VP::PoolNameFault::Blank;
        Print(stderr, "Cannot create pool %s\n- %s\n", typed.c_str(), VP::PoolNameFaultText(fault));
        return false;
    }
    // Refuses "." and "..", which would name the mount folder or its parent.
    if (!VP::MountPointIsValid(location)) {
        Print(stderr, "Cannot create pool %s\n- Invalid mount path: %s\n", typed.c_str(),
              utf8(location).c_str());
        return false;
    }
    void* pool = nullptr;
    unsigned result = 0;
    BeginChanges();
    if (!VP::svc_CreatePool(&pool, &result)) {
        Print(stderr, "Cannot create pool %s\n- %s\n", typed.c_str(), CallFailure("Error creating pool"));
        return false;
    }
    // The pool now exists without its name and settings. Each step runs only if those before it
    // succeeded, so `failure` names the first one that failed and null means all are set. Only the
    // name step looks into `result`, to tell a name already in use from other errors.
    const char* failure = nullptr;
    if (!VP::svc_SetPoolName(pool, name, &result))
        failure = qx_is_code(result, QX_CODE_POOL_NAME_EXISTS) ? "Another pool has the same name"
                                                               : "Error setting name";
    else if (!VP::svc_SetPoolStrategy(pool, chosen->strategy, &result))
        failure = "Error setting policy";
    else if (!VP::svc_SetPoolSecondaryStrategy(pool, chosen->secondary))
        failure = "Error setting secondary policy";
    else if (!VP::svc_SetPoolAmbiguityResolution(pool, VP::GetAmbiguityResolutionSetting()))
        failure = "Error setting ambiguity resolution";
    else if (!VP::svc_SetPoolPreferredMountPointForCurrentMachine(pool, location))
        failure = "Error setting preferred mount path";
    // Takes the half-made pool away again. If that fails too, it is only logged: the command has
    // failed either way, and the user has been told the first cause.
    if (failure != nullptr) {
        Print(stderr, "Cannot create pool %s\n- %s\n", typed.c_str(), CallFailure(failure));
        if (!VP::svc_RemovePool(&pool, &result))
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to rollback creation of pool %s", typed.c_str());
        return false;
    }
    // Comes after the point of rollback: a failure here is a warning in the log, and the pool is
    // kept and reported as created.
    if (!VP::svc_SetPoolAutomountPreferenceForCurrentMachine(pool, false))
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_WARNING,
                "Unable to set the automount preference of newly created pool %s to false", typed.c_str());
    Print(stdout, "Pool %s created successfully.\n", typed.c_str());
    RefreshUI();
    return true;
}

bool DeletePool(const wxString& name)
{
    const std::string typed = shown(name);
    void* pool = nullptr;
    // Two different outcomes: false means the lookup itself failed, while true with a null handle
    // means that no pool has this name. Both end the command, each with its own message.
    if (!VP::svc_GetPoolByName(name, pool)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get a handle to pool named %s", typed.c_str());
        Print(stderr, "Cannot delete pool %s\n- %s\n", typed.c_str(), CallFailure("Error finding the pool"));
        return false;
    }
    if (pool == nullptr) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "There is no pool named %s", typed.c_str());
        Print(stderr, "Cannot delete pool %s\n- No pool with such name exists\n", typed.c_str());
        return false;
    }
    unsigned result = 0;
    BeginChanges();
    // No unmount is tried first, unlike in DeleteAllPools: a mounted pool is refused by the
    // service and the user is told so.
    if (!VP::svc_RemovePool(&pool, &result)) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to remove pool %s", typed.c_str());
        Print(stderr, "Cannot delete pool %s\n- %s\n", typed.c_str(),
              qx_is_code(result, QX_CODE_POOL_IS_MOUNTED) ? "Pool is mounted"
                                                          : CallFailure("Error removing the pool"));
        return false;
    }
    Print(stdout, "Pool %s deleted successfully.\n", typed.c_str());
    RefreshUI();
    return true;
}

// `removed` counts the pools actually removed and is valid on false too. With three pools of which
// the second cannot be unmounted, it ends as 2 and the return is false.
bool DeleteAllPools(int& removed)
{
    removed = 0;
    // Every handle first: removing pools while walking them would skip some.
    std::vector<void*> pools;
    // The callback returns true each time, so it never stops the walk itself. Any end other than
    // Done means the list may be incomplete, and nothing is removed then.
    if (WalkPools([&](void* pool) {
            pools.push_back(pool);
            return true;
        }) != Walk::Done) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to iterate pools");
        return false;
    }
    bool ok = true;
    BeginChanges();
    for (void* at : pools) {
        unsigned result = 0;
        // A pool that was not mounted is as good as one just unmounted, so that code is no error
        // and the removal goes ahead.
        if (!VP::svc_UnmountPool(at, kUnmountFlags, &result) &&
            !qx_is_code(result, QX_CODE_POOL_NOT_MOUNTED)) {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to unmount pool %p Result is %_r (%_z)", at,
                    &result, &result);
            ok = false;
            // Skips the removal of this pool only; the remaining ones are still tried.
            continue;
        }
        // The call takes the address of the handle, so it gets a copy and `at` keeps its value for
        // the log line below.
        void* removing = at;
        if (VP::svc_RemovePool(&removing, &result)) {
            ++removed;
        } else {
            QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to remove pool %p Result is %_r (%_z)", at,
                    &result, &result);
            ok = false;
        }
    }
    // Asked once after the loop rather than for each pool, so several failures do not repeat it.
    if (!ok)
        (void)ServiceLoss();
    // Done even after failures, because some pools may be gone or unmounted by now.
    RefreshUI();
    return ok;
}

} // namespace VP_CLI
