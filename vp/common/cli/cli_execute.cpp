// The dispatcher: runs a command's handler and turns its outcome into the
// messages and the exit status of the command.
#include "cli_execute.h"

#include <span>
#include <string>

#include "cli_definition_files.h"
#include "cli_help.h"
#include "cli_member_commands.h"
#include "cli_mount_commands.h"
#include "cli_optimizations.h"
#include "cli_output.h"
#include "cli_pool_commands.h"
#include "cli_pool_info.h"
#include "cli_pools.h"
#include "qx/qx_log.h"
#include "qx/qx_result.h"
#include "vplib/vp_path_bytes.h"

namespace VP_CLI {

namespace {

// The reason line under "Cannot ..." for a refusal's code; none for others.
// The service answers QX_CODE_REMOTE_DOWN when kova does not; its own loss
// is the tool's to tell (KnownServiceLoss).
constexpr Reason kMountReasons[] = {
    {QX_CODE_REMOTE_DOWN, "- The pool file system (kova) is not running\n"},
    {QX_CODE_NOT_ONLINE, "- One or more pool members are missing\n"},
    {QX_CODE_NOT_FOUND, "- No pool with such name exists\n"},
    {QX_CODE_NO_FREE_DRIVE_LETTER, "- No free drive letter left\n"},
    {QX_CODE_POOL_IS_MOUNTED, "- The pool is already mounted\n"},
    {QX_CODE_POOL_EMPTY, "- The pool is empty\n"},
};
// Each text carries its own dash and line end, because ReasonLine's result is printed straight
// after the headline with nothing added around it. A new row has to keep that form.
// QX_CODE_POOL_NOT_MOUNTED has a row although ExecuteDismount returns true for it: the reason is
// still printed.
constexpr Reason kDismountReasons[] = {
    {QX_CODE_REMOTE_DOWN, "- The pool file system (kova) is not running\n"},
    {QX_CODE_NOT_FOUND, "- No pool with such name exists\n"},
    {QX_CODE_POOL_NOT_MOUNTED, "- The pool is not mounted\n"},
    {QX_CODE_POOL_OPTIMIZING, "- The pool is being optimized\n"},
    {QX_CODE_POOL_RELEASING, "- A pool's member is being released\n"},
};

// The reason line of a failed mount or dismount: the service's loss when
// it no longer answers, else the refusal's code.
std::string ReasonLine(std::span<const Reason> reasons, unsigned result)
{
    // The loss is asked for first, so it wins over the row for QX_CODE_REMOTE_DOWN, which would
    // blame kova instead. Its text comes bare, so the dash and the line end are added here to
    // match the rows of the tables.
    if (const char* lost = KnownServiceLoss())
        return std::string("- ") + lost + "\n";
    return ReasonFor(reasons, result);
}

// The summary's second line when the service no longer answers.
void PrintServiceLoss()
{
    // Prints nothing while no loss is known, so the caller's headline then stands alone.
    if (const char* lost = KnownServiceLoss())
        Print(stderr, "- %s\n", lost);
}

// The return value tells whether the pool is mounted afterwards, not whether this call mounted it:
// a pool that was mounted already gets the "Cannot mount" message on stderr and still gives true.
// The caller's `result` keeps the code from MountPool in every case.
bool ExecuteMount(const wxString& name, unsigned& result)
{
    const std::string pool = shown(name);
    if (MountPool(name, result)) {
        Print(stdout, "Pool \"%s\" mounted successfully\n", pool.c_str());
        // A successful mount can still carry a code worth telling, so this test sits inside the
        // success branch and adds a warning without changing the return value.
        if (qx_is_code(result, QX_CODE_MOUNTED_WITHOUT_DISOWNED))
            Print(stdout, "WARNING: Some of the pool members have been added to another pool (possibly on\n"
                          "         another machine). Those members have been removed from the pool and\n"
                          "         it has been mounted without them.\n");
        return true;
    }
    // The log's %_r and %_z are given the address of the code, not its value, hence the same
    // pointer twice.
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to mount pool \"%s\" Result is %_r (%_z)", pool.c_str(),
            &result, &result);
    Print(stderr, "Cannot mount pool \"%s\"\n%s", pool.c_str(), ReasonLine(kMountReasons, result).c_str());
    return qx_is_code(result, QX_CODE_POOL_IS_MOUNTED);
}

// Mirrors ExecuteMount: a pool that is not mounted is already in the wanted state, so the refusal
// is printed with its reason but the command returns true. Every other refusal, such as an unknown
// name or a member being released, returns false.
bool ExecuteDismount(const wxString& name, unsigned& result)
{
    const std::string pool = shown(name);
    if (DismountPool(name, result)) {
        Print(stdout, "Pool \"%s\" dismounted successfully\n", pool.c_str());
        return true;
    }
    Print(stderr, "Cannot dismount pool \"%s\"\n%s", pool.c_str(),
          ReasonLine(kDismountReasons, result).c_str());
    return qx_is_code(result, QX_CODE_POOL_NOT_MOUNTED);
}

// Two outcomes are kept apart. The bool from MountAllPools tells whether the run as a whole
// worked, while `result` tells whether pools were refused during it. With `count` 3 and a failed
// `result` the text is "Some pools could not be mounted"; with `count` 0 and a good `result` there
// was nothing to mount.
bool ExecuteMountAll(unsigned& result)
{
    unsigned count = 0;
    if (!MountAllPools(result, count)) {
        Print(stderr, "Error mounting all pools\n");
        PrintServiceLoss();
        return false;
    }
    // A partial failure goes to stdout and still returns true; only `result`, left failed for the
    // caller, shows the difference.
    if (qx_failed(result))
        Print(stdout, "%s\n", count > 0 ? "Some pools could not be mounted" : "No pools could be mounted");
    else
        Print(stdout, "%s\n",
              count > 0 ? "All pools mounted successfully" : "There are currently no pools for mounting");
    return true;
}

// Unlike ExecuteMountAll, a true return from DismountAllPools is taken as full success: `result`
// is not examined, and `count` alone picks between the two texts.
bool ExecuteDismountAll(unsigned& result)
{
    unsigned count = 0;
    if (!DismountAllPools(result, count)) {
        Print(stderr, "Error dismounting all pools\n");
        PrintServiceLoss();
        return false;
    }
    Print(stdout, "%s\n",
          count > 0 ? "All pools dismounted successfully" : "There are currently no pools for dismounting");
    return true;
}

bool ExecuteDeleteAll()
{
    int removed = 0;
    // `removed` is used only on success, to tell an empty system from a cleared one. After a
    // failure the number is not shown.
    if (!DeleteAllPools(removed)) {
        Print(stderr, "Error deleting some of the pools\n");
        PrintServiceLoss();
        return false;
    }
    Print(stdout, "%s\n",
          removed > 0 ? "All pools have been successfully deleted" : "There are no pools to be deleted");
    return true;
}

// Starting an optimization is refused whatever the pool.
bool RefuseOptimization(const wxString& name)
{
    wxString reason;
    if (!OptimizationsAreAllowed(reason))
        Print(stderr, "Optimization of pool \"%s\" will not be started:\n- %s\n", utf8(name).c_str(),
              utf8(reason).c_str());
    return false;
}

// Returns true whenever there is nothing left to stop: the optimization was stopped, was not
// running, or the pool does not exist. The last two are told on stdout. Other codes, and a request
// that StopAsynchronousOptimization could not carry out, end in the common error at the bottom.
bool ExecuteStopOptimization(const wxString& name, unsigned& result)
{
    const std::string pool = shown(name);
    // A reference to std::uint32_t binds only to that exact type, so a local carries the value in
    // and out. It is copied back before `sent` is tested, which keeps the caller's `result`
    // current on the failing path too.
    std::uint32_t answer = result;
    const bool sent = StopAsynchronousOptimization(name, answer);
    result = answer;
    // The code is interpreted only when the call itself succeeded; otherwise it may not be an
    // answer about this pool.
    if (sent) {
        if (!qx_failed(result)) {
            Print(stdout, "Optimization of pool \"%s\" stopped\n", pool.c_str());
            return true;
        }
        if (qx_is_code(result, QX_CODE_NOT_FOUND)) {
            Print(stdout, "Cannot stop optimization of pool \"%s\"\n- No pool with such name exists\n",
                  pool.c_str());
            return true;
        }
        if (qx_is_code(result, QX_CODE_NOT_OPTIMIZING)) {
            Print(
                stdout,
                "Cannot stop optimization of pool \"%s\"\n- The pool is not being optimized at the moment\n",
                pool.c_str());
            return true;
        }
    }
    Print(stderr, "Error stopping asynchronous optimization of pool \"%s\"\n", pool.c_str());
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to stop asynchronous optimization of pool \"%s\"",
            pool.c_str());
    return false;
}

bool ExecuteHostOptimizations()
{
    if (HostOptimizations())
        return true;
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to host optimizations");
    Print(stderr, "Error hosting optimizations\n");
    return false;
}

// Commands that never ask the service: help, version, the optimization
// words (refused, or handled by a host) and the host mode.
bool NeedsService(CommandType type)
{
    // Exceptions are listed and the default is true, so a command type added later gets the
    // service check unless it is named here.
    switch (type) {
    case CommandType::Help:
    case CommandType::Version:
    case CommandType::StartOptimization:
    case CommandType::RunOptimization:
    case CommandType::StopOptimization:
    case CommandType::HostOptimizations:
        return false;
    default:
        return true;
    }
}

} // namespace

// The Run handlers share one signature so that a table row can hold any of them in `run`;
// parameters a handler does not use stay unnamed. Here a[1] is the topic, and with fewer than two
// arguments the topic is empty, which makes PrintHelp list the commands.
bool RunHelp(const wxArrayString& a, unsigned&)
{
    PrintHelp(a.empty() ? wxString() : a[0], a.size() > 1 ? a[1] : wxString());
    return true;
}

bool RunVersion(const wxArrayString&, unsigned&)
{
    PrintVersion();
    return true;
}

bool RunList(const wxArrayString&, unsigned&)
{
    if (ListPools())
        return true;
    Print(stderr, "Error listing pools.\n");
    return false;
}

// Reads a[0] unchecked, as the handlers below do with their required arguments: the argument count
// must have been settled before `run` is called. Only optional arguments are tested with size().
bool RunPoolInfo(const wxArrayString& a, unsigned&)
{
    return DisplayPoolInfo(a[0]);
}

// The policy is fixed here and not taken from the command line. The second argument is optional
// and is passed on as an empty string when absent.
bool RunCreate(const wxArrayString& a, unsigned&)
{
    if (CreatePool(a[0], HarmonizePolicyString, a.size() > 1 ? a[1] : wxString()))
        return true;
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create pool");
    return false;
}

bool RunDelete(const wxArrayString& a, unsigned&)
{
    if (DeletePool(a[0]))
        return true;
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to delete pool %s", utf8(a[0]).c_str());
    return false;
}

bool RunDeleteAll(const wxArrayString&, unsigned&)
{
    return ExecuteDeleteAll();
}

bool RunVolumeAdd(const wxArrayString& a, unsigned&)
{
    // The table admits the pool and the path only: default limits, no file
    // types.
    if (AddVolume(a[0], a[1], -1, -1, {}))
        return true;
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to add volume %s to pool %s",
            VP::DisplayTextOfPath(a[1]).c_str(), utf8(a[0]).c_str());
    return false;
}

// The second argument is the member's priority as text, not its path as in RunVolumeAdd.
bool RunVolumeRemove(const wxArrayString& a, unsigned&)
{
    return RemoveVolume(a[0], a[1]);
}

// The arguments are the pool, the member's current priority and the wanted one, in that order.
bool RunVolumePriority(const wxArrayString& a, unsigned&)
{
    return ChangePriority(a[0], a[1], a[2]);
}

bool RunImport(const wxArrayString& a, unsigned&)
{
    return ImportPool(a[0]);
}

bool RunExport(const wxArrayString& a, unsigned&)
{
    return ExportPool(a[0], a[1]);
}

bool RunMount(const wxArrayString& a, unsigned& result)
{
    return ExecuteMount(a[0], result);
}

bool RunMountAll(const wxArrayString&, unsigned& result)
{
    return ExecuteMountAll(result);
}

bool RunDismount(const wxArrayString& a, unsigned& result)
{
    return ExecuteDismount(a[0], result);
}

bool RunDismountAll(const wxArrayString&, unsigned& result)
{
    return ExecuteDismountAll(result);
}

// Checks the service first, then serves the optimization commands directly, and looks up the rest
// in the table. The handler's bool is the whole outcome for the caller; `result` is local and ends
// with this call.
bool ExecuteCommand(const Command& command)
{
    // A refused connection answers at once: no call waits for its time-out.
    if (NeedsService(command.type) && !ServiceIsRunning()) {
        QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "The service does not accept connections");
        Print(stderr, "Error: %s.\n", kServiceNotRunning);
        return false;
    }
    const wxArrayString& a = command.arguments;
    // What the handlers that report a result leave there when they stop early.
    unsigned result = qx_error(QX_CODE_UNEXPECTED);
    // These types return before the table is searched, so a `run` in their rows would not be
    // reached from here. A missing name becomes an empty string, because a[0] must not be read
    // from an empty array.
    switch (command.type) {
    case CommandType::StartOptimization:
    case CommandType::RunOptimization:
        return RefuseOptimization(a.empty() ? wxString() : a[0]);
    case CommandType::StopOptimization:
        return ExecuteStopOptimization(a.empty() ? wxString() : a[0], result);
    case CommandType::HostOptimizations:
        return ExecuteHostOptimizations();
    default:
        break;
    }
    // The first row with the type decides; falling out of the loop means that no row has it.
    for (const CommandDescription& row : g_SupportedCommands)
        if (row.type == command.type)
            return row.run(a, result);
    // A scoped enumeration does not convert to int by itself, and %d needs an int.
    const int type = static_cast<int>(command.type);
    QX_LOGF(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Incorrect command type: %d", type);
    Print(stderr, "Internal error(incorrect command type: %d)\n", type);
    return false;
}

} // namespace VP_CLI
