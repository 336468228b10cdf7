// What several talvekcli commands share about pools: the mount and busy
// states the service reports, finding a pool by name, walking all pools,
// and telling the window application that pools changed.
#pragma once

#include <wx/string.h>

#include <functional>

#include "vplib/vp_service_contract.h" // the mount and busy states the service answers

namespace VP_CLI {

// " (optimizing)", " (releasing member)" or nothing.
const char* BusySuffix(unsigned busy);

// The reason line's text when the service does not answer and nothing was
// done: it was gone before any request that changes something reached it.
inline constexpr const char* kServiceNotRunning = "The Talvek service (talvekd) is not running";
// The reason line's text when the service ended after such a request went
// out: it may have been carried out before the end.
inline constexpr const char* kOutcomeUnknown =
    "The Talvek service (talvekd) ended before it answered, so whether the command was carried out is "
    "unknown: see talvekcli /list and /poolinfo once the service runs again";

// Whether something accepts connections on the service's port: false at
// once when the connection is refused (no service, or one that just died).
bool ServiceIsRunning();
// The same after a call failed: a service that ended during the call may
// still take a connection for a moment, and resets it then; false too
// when that happens within 250 ms.
bool ServiceStillRuns();
// Marks where the command's requests that change something begin; called
// right before the first of them (a later call keeps the first mark).
void BeginChanges();
// After a failed service call: null while the service still runs, else why
// it did not answer: kServiceNotRunning when no request that changes
// something may have reached it since BeginChanges (none went out, or its
// connection was refused), kOutcomeUnknown when one may have. Remembered
// for KnownServiceLoss.
const char* ServiceLoss();
// What ServiceLoss last answered; null when it was never asked.
const char* KnownServiceLoss();
// The reason line's text for a step whose service call failed: what
// ServiceLoss answers when the service no longer runs, else `reason`.
const char* CallFailure(const char* reason);

// The pool named exactly `name`. False with `result` set to the tool's
// generic failure when the search failed, QX_CODE_REMOTE_DOWN when the
// service is not running, or QX_CODE_NOT_FOUND when no pool has that name.
bool FindPoolByName(const wxString& name, void*& pool, unsigned& result);

enum class Walk { Done, Stopped, Failed };
// Calls `visit` for every loaded pool until it answers false (Stopped);
// Failed when a step of the walk failed. Logs nothing.
Walk WalkPools(const std::function<bool(void*)>& visit);
// Calls `visit` for every loaded pool; false when a step of the walk failed
// (logged as "Unable to iterate the pools on this system").
bool ForEachPool(const std::function<void(void*)>& visit);

// RefreshUI to a running window application, without delay; its absence is
// no failure of the command.
void RefreshUI();

} // namespace VP_CLI
