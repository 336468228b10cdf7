// The client API's forwarders: one service operation each, differing only in
// arguments, conversions, log texts and result outputs, so each is one row.
// Row: SVC(name, (parameters), before the call, the call, level, failure text,
// (failure arguments), on success)
// The failure text "" means a failure is reported by the answer alone.
#include "client_internal.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_rpc.h"

using namespace talvek::vplib::client;

// Strips the outer parentheses from a macro argument. A row's failure arguments travel as one
// parenthesised group, because bare commas would split them into several macro arguments;
// VP_UNPACK placed in front of the group turns it back into plain tokens. The group starts with a
// comma: (, pool) becomes ", pool" and lands right after the failure text in the log call. An
// empty () leaves nothing, so the text stands alone. Without the leading comma, a name such as
// pool would stand directly against the string literal, which does not compile.
#define VP_UNPACK(...) __VA_ARGS__
// Short level names that keep the rows narrow. Such macros replace each later token spelled E or W
// in this file, so the includes have to stay above them, and no row can use either letter as the
// name of a parameter or local. E is also written into the bodies of SECRET_IN and TEXT_OUT, so
// renaming it means changing those helpers along with the rows.
#define E QX_LOG_ERROR
// Chosen by the rows that add a missing volume, hide or show a volume, and lock or unlock a file
// in the driver. The level affects the log entry alone: a row that logs a warning still returns
// false when its conversion or call fails, just like one that logs an error.
#define W QX_LOG_WARNING

// The first part runs in the function's own scope, so its locals are visible to the call, the
// failure arguments and the success step; a return inside it skips the service call. sizeof("") is
// 1, the terminator, so an empty text drops the log call at compile time, though that call must
// still be well formed, as this is no template. The success step may itself return false, as
// TEXT_OUT does when conversion fails. Parentheses protect commas in a macro argument but braces
// do not, so rows separate several locals by semicolons.
#define SVC(name, params, before, call, level, fail, fail_args, on_success)                                  \
    bool VP::svc_##name params                                                                               \
    {                                                                                                        \
        [[maybe_unused]] const char* fn = "svc_" #name;                                                      \
        before;                                                                                              \
        qx_result r = call;                                                                                  \
        if (qx_failed(r)) {                                                                                  \
            if constexpr (sizeof(fail) > 1)                                                                  \
                VP_CLIENT_LOG(level, fn, fail VP_UNPACK fail_args);                                          \
        } else {                                                                                             \
            on_success;                                                                                      \
        }                                                                                                    \
        return qx_succeeded(r);                                                                              \
    }
// The same, handing the raw result to `out` (a pointer; null: not wanted).
#define SVC_R(name, params, before, call, level, fail, fail_args, on_success, out)                           \
    bool VP::svc_##name params                                                                               \
    {                                                                                                        \
        [[maybe_unused]] const char* fn = "svc_" #name;                                                      \
        before;                                                                                              \
        qx_result r = call;                                                                                  \
        if (qx_failed(r))                                                                                    \
            VP_CLIENT_LOG(level, fn, fail VP_UNPACK fail_args);                                              \
        else {                                                                                               \
            on_success;                                                                                      \
        }                                                                                                    \
        if ((out) != nullptr)                                                                                \
            *(out) = r;                                                                                      \
        return qx_succeeded(r);                                                                              \
    }

// A text in, converted (level, message) before the call.
#define TEXT_IN(var, source, level, ...)                                                                     \
    Text var;                                                                                                \
    if (!var.from(source)) {                                                                                 \
        VP_CLIENT_LOG(level, fn, __VA_ARGS__);                                                               \
        return false;                                                                                        \
    }
// Used for all five texts of NotifyForCredentialsChange, the share and user names included. Unlike
// TEXT_IN it builds the Text with true, and it takes a bare message without arguments, so this log
// line carries none of the input. It expands to a declaration and a test with no block around
// them, because the row's call reads the variable through get() afterwards; for the same reason it
// cannot serve as the unbraced body of an if. The first text that fails returns false, so the
// service is called with all five converted or not at all.
#define SECRET_IN(var, source, message)                                                                      \
    Text var{true};                                                                                          \
    if (!var.from(source)) {                                                                                 \
        VP_CLIENT_LOG(E, fn, message);                                                                       \
        return false;                                                                                        \
    }
// A text out: converted after a successful call, freed in every case.
#define TEXT_OUT(out, message, message_args)                                                                 \
    if (!VP::ConvertStringFrom_qx_char_To_wxString(s.p, out)) {                                              \
        VP_CLIENT_LOG(E, fn, message VP_UNPACK message_args);                                                \
        return false;                                                                                        \
    }

// Joined to the failure text as adjacent string literals, so what stands before it must be a
// literal too. It adds two conversions, %_r and %_z, each with an argument of its own. A row that
// uses it therefore passes its arguments through R_ARGS, and a row without it uses a plain group,
// or the text and the arguments no longer match. AddMissingVolumeToPool shows the second kind: its
// text ends at %p and its group is (, pool).
#define RESULT_TEXT " Result is %_r (%_z)"
// Builds the failure arguments for a text ending in RESULT_TEXT: the row's own values first, then
// the address of r twice. R_ARGS(addedPool, pool) becomes (, addedPool, pool, &r, &r), which fits
// two %p followed by %_r and %_z. __VA_OPT__ adds the middle comma only when there are values, so
// R_ARGS() becomes (, &r, &r) instead of leaving an empty argument between two commas. The r is
// the generated function's local and is declared after the row's first part, so this macro cannot
// be used in a log call made there.
#define R_ARGS(...) (, __VA_ARGS__ __VA_OPT__(, ) & r, &r)

// ---- Pools ----
SVC(ReloadAllPools, (), , vp_rpc_ReloadAllPools(ctx()), E, "Unable to reload all pools" RESULT_TEXT,
    R_ARGS(), )
SVC(ScanVolumes, (), , vp_rpc_Scan(ctx()), E, "Unable to scan the volumes" RESULT_TEXT, R_ARGS(), )
SVC_R(CreatePool, (void** pool, unsigned* result), VP_POOL_HANDLE h = nullptr, vp_rpc_CreatePool(ctx(), &h),
      E, "Unable to create pool" RESULT_TEXT, R_ARGS(), *pool = h, result)
SVC_R(RemovePool, (void** pool, unsigned* result), VP_POOL_HANDLE h = pool_of(*pool),
      (vp_rpc_RemovePool(ctx(), &h) | (*pool = h, 0u)), E, "Unable to remove pool %p" RESULT_TEXT, R_ARGS(h),
      , result)
SVC(GetPool, (void** pool), VP_POOL_HANDLE h = pool_of(*pool), vp_rpc_GetPool(ctx(), &h), E, "", (),
    *pool = h)
SVC(
    GetPoolGUID, (void* pool, QXGUID* guid),
    if (guid == nullptr) {
        // The test stands ahead of the service call because the success step writes through guid
        // without asking again. A null output is an error here, whereas in GetPoolStats a null
        // output means that the value is not wanted and is skipped. The GUID is read into the
        // local g and copied over only after the call has succeeded, so the caller's guid keeps
        // its old value on failure.
        VP_CLIENT_LOG(E, fn, "Null pointer passed for pool guid output");
        // Leaves before the service is asked. This is an SVC row, which has no result output to
        // fill in, so the answer false and the log line are all that reports the mistake. The
        // local g is declared after the closing brace, in the same macro argument, so that it is
        // in scope for both the call and the success step.
        return false;
    } QXGUID g,
    vp_rpc_GetPoolGUID(ctx(), pool_of(pool), &g), E, "Unable to get the guid of pool %p" RESULT_TEXT,
    R_ARGS(pool), *guid = g)
SVC(GetNumberOfMembersInPool, (void* pool, unsigned& count), std::uint32_t v = 0,
    vp_rpc_GetNumberOfMembersInPool(ctx(), pool_of(pool), &v), E,
    "Unable to determine the number of members in pool %p" RESULT_TEXT, R_ARGS(pool), count = v)
SVC(GetNumberOfOnlineMembersInPool, (void* pool, unsigned& count), std::uint32_t v = 0,
    vp_rpc_GetNumberOfOnlineMembersInPool(ctx(), pool_of(pool), &v), E,
    "Unable to determine the number of members in pool %p" RESULT_TEXT, R_ARGS(pool), count = v)
SVC(GetPoolStats, (void* pool, unsigned long long* total, unsigned long long* used, unsigned* status),
    std::uint64_t t = 0;
    std::uint64_t u = 0;
    std::uint32_t st = 0, vp_rpc_GetPoolStats(ctx(), pool_of(pool), &t, &u, &st), E,
    "Unable to get the stats for pool %p" RESULT_TEXT, R_ARGS(pool), if (total != nullptr) * total = t;
    if (used != nullptr) * used = u; if (status != nullptr) * status = st)
SVC(GetPoolName, (void* pool, wxString& name), Owned s, vp_rpc_GetPoolName(ctx(), pool_of(pool), &s.p), E,
    "Unable to get the name of pool %p" RESULT_TEXT, R_ARGS(pool),
    TEXT_OUT(name, "Unable to convert the pool's name \"%s\" to wxString", (, s.p)))
SVC_R(
    SetPoolName, (void* pool, const wxString& name, unsigned* result), Text t;
    if (!t.from(name)) {
        // TEXT_IN does not fit this row: it returns at once, and the write to result at the end of
        // SVC_R would then be skipped, leaving the caller's code unset. The row therefore converts
        // by hand and fills in result itself before leaving. The Text is declared outside the test
        // because the call still needs t.get() after it.
        // SetPoolPreferredMountPointForCurrentMachine, which has no result output, can use TEXT_IN
        // for the same kind of conversion.
        VP_CLIENT_LOG(E, fn, "Unable to convert pool's name from wxString to qx_char *");
        // Null means that the caller does not want the code, the same rule SVC_R follows on its
        // normal way out. There is no service result to hand over yet, since r is declared only
        // after this part, so a generic error code reports the failed conversion.
        if (result != nullptr)
            *result = qx_error(QX_CODE_GENERIC);
        // With the code set above, a non-null result is written on both ways out of this function:
        // here with the generic code, and otherwise by SVC_R with the service's own result, on
        // success as well as on failure. A new early return in this or another SVC_R row has to
        // set the code in the same way.
        return false;
    },
    vp_rpc_SetPoolName(ctx(), pool_of(pool), t.get()), E, "Unable to set new name for pool %p" RESULT_TEXT,
    R_ARGS(pool), , result)
SVC(GetPoolMountPoint, (void* pool, wxString& path), Owned s,
    vp_rpc_GetPoolMountPoint(ctx(), pool_of(pool), &s.p), E,
    "Unable to get the mount point of pool %p" RESULT_TEXT, R_ARGS(pool),
    TEXT_OUT(path, "Unable to convert the mount point of pool %p from qx_char * to wxString", (, pool)))
SVC(GetPoolStrategy, (void* pool, unsigned& strategy), std::uint32_t v = 0,
    vp_rpc_GetPoolStrategy(ctx(), pool_of(pool), &v), E, "Unable to get the strategy for pool %p" RESULT_TEXT,
    R_ARGS(pool), strategy = v)
SVC_R(SetPoolStrategy, (void* pool, unsigned strategy, unsigned* result), ,
      vp_rpc_SetPoolStrategy(ctx(), pool_of(pool), strategy), E,
      "Unable to set a new strategy for pool %p" RESULT_TEXT, R_ARGS(pool), , result)
SVC(GetPoolSecondaryStrategy, (void* pool, unsigned& strategy), std::uint32_t v = 0,
    vp_rpc_GetPoolSecondaryStrategy(ctx(), pool_of(pool), &v), E,
    "Unable to get the secondary strategy of pool %p" RESULT_TEXT, R_ARGS(pool), strategy = v)
SVC(SetPoolSecondaryStrategy, (void* pool, unsigned strategy), ,
    vp_rpc_SetPoolSecondaryStrategy(ctx(), pool_of(pool), strategy), E,
    "Unable to set a new secondary strategy for pool %p" RESULT_TEXT, R_ARGS(pool), )
SVC(GetPoolAmbiguityResolution, (void* pool, unsigned* resolution), std::uint32_t v = 0,
    vp_rpc_GetPoolAmbiguityResolution(ctx(), pool_of(pool), &v), E,
    "Unable to get the ambiguity resolution for pool %p" RESULT_TEXT, R_ARGS(pool), *resolution = v)
SVC(SetPoolAmbiguityResolution, (void* pool, unsigned resolution), ,
    vp_rpc_SetPoolAmbiguityResolution(ctx(), pool_of(pool), resolution), E,
    "Unable to set a new ambiguity resolution for pool %p" RESULT_TEXT, R_ARGS(pool), )
SVC_R(UpdatePoolPropertiesInDriver, (void* pool, bool forceClose, unsigned& result),
      unsigned* const always = &result, // always written
      vp_rpc_UpdatePoolPropertiesInDriver(ctx(), pool_of(pool), forceClose ? 1 : 0), E,
      "Unable to update driver settings for pool %p" RESULT_TEXT, R_ARGS(pool), , always)
SVC(UpdatePropertiesOfAllMountedPoolsInDriver, (bool forceClose), ,
    vp_rpc_UpdatePropertiesOfAllMountedPoolsInDriver(ctx(), forceClose ? 1 : 0), E,
    "Unable to update driver settings for all mounted pools" RESULT_TEXT, R_ARGS(), )
SVC(IsPoolConsistent, (void* pool, bool& consistent), std::int32_t v = 0,
    vp_rpc_IsPoolConsistent(ctx(), pool_of(pool), &v), E,
    "Unable to determine if pool %p is consistent" RESULT_TEXT, R_ARGS(pool), consistent = v != 0)
SVC_R(MountPool, (void* pool, unsigned flags, unsigned* result), ,
      vp_rpc_MountPool(ctx(), pool_of(pool), flags), E, "Unable to mount pool %p" RESULT_TEXT, R_ARGS(pool), ,
      result)
SVC_R(UnmountPool, (void* pool, unsigned flags, unsigned* result), ,
      vp_rpc_UmountPool(ctx(), pool_of(pool), flags), E, "Unable to unmount pool %p" RESULT_TEXT,
      R_ARGS(pool), , result)
SVC(GetPoolPreferredMountPointForCurrentMachine, (void* pool, wxString& path), Owned s,
    vp_rpc_GetPoolMountPointForCurrentMachine(ctx(), pool_of(pool), &s.p), E,
    "Unable to get the mount point of pool %p" RESULT_TEXT, R_ARGS(pool),
    TEXT_OUT(path, "Unable to convert the pool's mount point from qx_char * to wxString", ()))
SVC(SetPoolPreferredMountPointForCurrentMachine, (void* pool, const wxString& path),
    TEXT_IN(t, path, E, "Unable to convert the new mount point from wxString to qx_char *"),
    vp_rpc_SetPoolMountPointForCurrentMachine(ctx(), pool_of(pool), t.get()), E,
    "Unable to set a new mount point for pool %p" RESULT_TEXT, R_ARGS(pool), )
SVC(SetPoolAutomountPreferenceForCurrentMachine, (void* pool, bool automount), ,
    vp_rpc_SetPoolAutomountPreferenceForCurrentMachine(ctx(), pool_of(pool), automount ? 1 : 0), E,
    "Unable to set new automount preference for pool %p" RESULT_TEXT, R_ARGS(pool), )
SVC(CheckPoolMembersOwners, (void* pool, std::list<void*>& members), members.clear();
    VP_MEMBER_HANDLE_LIST list, vp_rpc_CheckPoolMembersOwners(ctx(), pool_of(pool), &list), E,
    "Unable to check the owners of the members of pool %p" RESULT_TEXT, R_ARGS(pool),
    for (VP_MEMBER_HANDLE m
         : list) members.push_back(m))
SVC(GetPoolAmbiguityCheckStatusForCurrentMachine, (void* pool, unsigned& status, wxString& reportPath),
    Owned s;
    std::uint32_t v = 0, vp_rpc_GetPoolAmbiguityCheckStatusForCurrentMachine(ctx(), pool_of(pool), &v, &s.p),
    E, "Unable to get the ambiguity check status of pool %p" RESULT_TEXT, R_ARGS(pool),
    TEXT_OUT(reportPath, "Unable to convert the pool ambiguity report path from qx_char * to wxString", ());
    status = v)
SVC(SetPoolAmbiguityCheckStatusForCurrentMachine, (void* pool, unsigned status, const wxString& reportPath),
    TEXT_IN(t, reportPath, E, "Unable to convert the ambiguity report path from wxString to qx_char *"),
    vp_rpc_SetPoolAmbiguityCheckStatusForCurrentMachine(ctx(), pool_of(pool), status, t.get()), E,
    "Unable to set ambiguity check status for pool %p" RESULT_TEXT, R_ARGS(pool), )

// ---- Members ----
SVC_R(
    AddVolumeToPool, (void* pool, const wxString& mountPath, unsigned type, void** member, unsigned* result),
    Text t;
    if (!t.from(mountPath)) {
        // Converted by hand for the same reason as in SetPoolName: this is an SVC_R row, so result
        // has to be set before an early return. The handle m is declared after this test, and
        // *member is assigned only once the service call has succeeded, so a failure leaves the
        // caller's handle as it was. The success step writes to member without a null test, so
        // member must point to a variable, while result may be null.
        VP_CLIENT_LOG(E, fn, "Unable to convert the name of the added volume from wxString to qx_char *");
        // The caller cannot tell from this code alone that the service was never reached, since a
        // generic code says nothing of the conversion; the log line above is what names the cause.
        if (result != nullptr)
            *result = qx_error(QX_CODE_GENERIC);
        // Of the three rows that add a member to a pool, this is the one that takes a text and
        // reports a result code. AddMissingVolumeToPool takes a GUID and AddPoolToPool a second
        // pool handle, so they have nothing to convert and need no early way out.
        return false;
    } VP_MEMBER_HANDLE m = nullptr,
    vp_rpc_AddVolumeToPool(ctx(), pool_of(pool), t.get(), type, &m), E,
    "Unable to add a volume to pool %p" RESULT_TEXT, R_ARGS(pool), *member = m, result)
SVC(AddMissingVolumeToPool, (void* pool, const QXGUID& guid, unsigned type, void** member),
    VP_MEMBER_HANDLE m = nullptr, vp_rpc_AddMissingVolumeToPool(ctx(), pool_of(pool), &guid, type, &m), W,
    "Unable to add missing volume to pool %p", (, pool), *member = m)
SVC(AddPoolToPool, (void* pool, void* addedPool, void** member), VP_MEMBER_HANDLE m = nullptr,
    vp_rpc_AddPoolToPool(ctx(), pool_of(pool), pool_of(addedPool), &m), E,
    "Unable to add pool %p to pool %p" RESULT_TEXT, R_ARGS(addedPool, pool), *member = m)
SVC(RemoveVolumeFromPool, (void** member, bool clearPoolInfo), VP_MEMBER_HANDLE m = member_of(*member),
    (vp_rpc_RemoveMemberFromPool(ctx(), &m, clearPoolInfo ? 1 : 0) | (*member = m, 0u)), E,
    "Unable to remove volume" RESULT_TEXT, R_ARGS(), )
SVC(GetVolumeFromPool, (void* pool, void** member), VP_MEMBER_HANDLE m = member_of(*member),
    vp_rpc_GetMemberFromPool(ctx(), pool_of(pool), &m), E,
    "Unable to get the next volume from pool %p" RESULT_TEXT, R_ARGS(pool), *member = m)
SVC(
    GetVolumeGUID, (void* member, QXGUID* guid),
    if (guid == nullptr) {
        // The same guard as in GetPoolGUID, and needed for the same reason: the success step
        // assigns *guid unconditionally. The message speaks of a volume, so the log tells the two
        // functions apart by its text as well as by the function name in fn.
        VP_CLIENT_LOG(E, fn, "Null pointer passed for output of volume guid");
        // Returns before member is turned into a handle or sent anywhere, so a null guid is
        // reported even when the member is bad too. Getters such as GetVolumeType and
        // GetVolumePriority take their output by reference and need no test of this kind.
        return false;
    } QXGUID g,
    vp_rpc_GetMemberGUID(ctx(), member_of(member), &g), E, "Unable to get the guid of volume %p" RESULT_TEXT,
    R_ARGS(member), *guid = g)
SVC(GetVolumeParentPool, (void* member, void** pool), VP_POOL_HANDLE h = nullptr,
    vp_rpc_GetMemberParentPool(ctx(), member_of(member), &h), E,
    "Unable to get the pool of volume %p" RESULT_TEXT, R_ARGS(member), *pool = h)
SVC(GetVolumeName, (void* member, wxString& name), Owned s,
    vp_rpc_GetMemberName(ctx(), member_of(member), &s.p), E,
    "Unable to get the name of volume %p" RESULT_TEXT, R_ARGS(member),
    TEXT_OUT(name, "Unable to convert the name of the volume \"%s\" to wxString", (, s.p)))
SVC(GetVolumeMountPoint, (void* member, wxString& path), Owned s,
    vp_rpc_GetMemberMountPoint(ctx(), member_of(member), &s.p), E,
    "Unable to get mount point for volume %p" RESULT_TEXT, R_ARGS(member),
    TEXT_OUT(path, "Unable to convert the mount point of volume %p from qx_char * to wxString", (, member)))
SVC(GetVolumeType, (void* member, unsigned& type), std::uint32_t v = 0,
    vp_rpc_GetMemberType(ctx(), member_of(member), &v), E, "Unable to get the type of volume %p" RESULT_TEXT,
    R_ARGS(member), type = v)
SVC(GetVolumeClusterSize, (void* member, int& size), std::uint32_t v = 0,
    vp_rpc_GetMemberClusterSize(ctx(), member_of(member), &v), E,
    "Unable to get cluster size for member %p" RESULT_TEXT, R_ARGS(member), size = static_cast<int>(v))
SVC(GetVolumePriority, (void* member, unsigned& priority), std::uint32_t v = 0,
    vp_rpc_GetMemberPriority(ctx(), member_of(member), &v), E,
    "Unable to get the priority of volume %p" RESULT_TEXT, R_ARGS(member), priority = v)
SVC(SetVolumePriority, (void* member, unsigned priority), ,
    vp_rpc_SetMemberPriority(ctx(), member_of(member), priority), E,
    "Unable to set a new priority to volume %p" RESULT_TEXT, R_ARGS(member), )
SVC(GetVolumeSoftLimit, (void* member, unsigned& percent), std::uint32_t v = 0,
    vp_rpc_GetMemberSoftLimit(ctx(), member_of(member), &v), E,
    "Unable to get the soft limit of volume %p" RESULT_TEXT, R_ARGS(member), percent = v)
SVC(SetVolumeSoftLimit, (void* member, unsigned percent), ,
    vp_rpc_SetMemberSoftLimit(ctx(), member_of(member), percent), E,
    "Unable to set a new soft limit to volume %p" RESULT_TEXT, R_ARGS(member), )
SVC(GetVolumeOptimizationLimit, (void* member, unsigned& percent), std::uint32_t v = 0,
    vp_rpc_GetMemberOptimizationLimit(ctx(), member_of(member), &v), E,
    "Unable to get the optimization limit for volume %p" RESULT_TEXT, R_ARGS(member), percent = v)
SVC(SetVolumeOptimizationLimit, (void* member, unsigned percent), ,
    vp_rpc_SetMemberOptimizationLimit(ctx(), member_of(member), percent), E,
    "Unable to set a new optimization limit to volume %p" RESULT_TEXT, R_ARGS(member), )
SVC(GetVolumeNearLineTarget, (void* member, void*& target), VP_MEMBER_HANDLE m = nullptr,
    vp_rpc_GetMemberNearLineTarget(ctx(), member_of(member), &m), E,
    "Unable to get the near-line target for volume %p" RESULT_TEXT, R_ARGS(member), target = m)
SVC(SetVolumeNearLineTarget, (void* member, void* target), ,
    vp_rpc_SetMemberNearLineTarget(ctx(), member_of(member), member_of(target)), E,
    "Unable to set a new near-line target to volume %p" RESULT_TEXT, R_ARGS(member), )
SVC(GetVolumeAffinity, (void* member, wxString& affinity), Owned s,
    vp_rpc_GetMemberAffinity(ctx(), member_of(member), &s.p), E,
    "Unable to get the affinity for volume %p" RESULT_TEXT, R_ARGS(member),
    TEXT_OUT(affinity, "Unable to convert the affinity for volume %p from qx_char * to wxString", (, member)))
SVC(SetVolumeAffinity, (void* member, const wxString& affinity),
    TEXT_IN(t, affinity, E, "Unable to convert the volume's new affinity from wxString to qx_char *"),
    vp_rpc_SetMemberAffinity(ctx(), member_of(member), t.get()), E,
    "Unable to set a new affinity to volume %p" RESULT_TEXT, R_ARGS(member), )
SVC(GetVolumeColour, (void* member, wxString& colour), Owned s,
    vp_rpc_GetMemberColour(ctx(), member_of(member), &s.p), E,
    "Unable to get the colour of volume %p" RESULT_TEXT, R_ARGS(member),
    TEXT_OUT(colour, "Unable to convert the colour string for volume %p from qx_char * to wxString",
             (, member)))
SVC(SetVolumeColour, (void* member, const wxString& colour),
    TEXT_IN(t, colour, E, "Unable to convert the colour string for volume %p from wxString to qx_char *",
            member),
    vp_rpc_SetMemberColour(ctx(), member_of(member), t.get()), E,
    "Unable to set a colour for volume %p" RESULT_TEXT, R_ARGS(member), )
SVC(GetVolumeSuggestedPath, (void* member, wxString& path), Owned s,
    vp_rpc_GetMemberSuggestedPath(ctx(), member_of(member), &s.p), E,
    "Unable to get the suggested path for volume %p" RESULT_TEXT, R_ARGS(member),
    TEXT_OUT(path, "Unable to convert the suggested path from qx_char * to wxString", ()))
SVC(SetVolumeSuggestedPath, (void* member, const wxString& path),
    TEXT_IN(t, path, E, "Unable to convert the suggested volume path from wxString to qx_char * string"),
    vp_rpc_SetMemberSuggestedPath(ctx(), member_of(member), t.get()), E,
    "Unable to set the suggested path for volume %p" RESULT_TEXT, R_ARGS(member), )
SVC(GetVolumeSuggestedName, (void* member, wxString& name), Owned s,
    vp_rpc_GetMemberSuggestedName(ctx(), member_of(member), &s.p), E,
    "Unable to get the suggested name for volume %p" RESULT_TEXT, R_ARGS(member),
    TEXT_OUT(name, "Unable to convert the suggested name from qx_char * to wxString", ()))
SVC(SetVolumeSuggestedName, (void* member, const wxString& name),
    TEXT_IN(t, name, E, "Unable to convert the suggested volume name from wxString to qx_char * string"),
    vp_rpc_SetMemberSuggestedName(ctx(), member_of(member), t.get()), E,
    "Unable to set the suggested name for volume %p" RESULT_TEXT, R_ARGS(member), )
SVC(GetVolumeDeviceName, (void* member, wxString& name), Owned s,
    vp_rpc_GetMemberDeviceName(ctx(), member_of(member), &s.p), E,
    "Unable to get the device name for volume %p" RESULT_TEXT, R_ARGS(member),
    TEXT_OUT(name, "Unable to convert the device name from qx_char * to wxString", ()))
SVC(SetVolumeDeviceName, (void* member, const wxString& name),
    TEXT_IN(t, name, E, "Unable to convert the device name from wxString to qx_char * string"),
    vp_rpc_SetMemberDeviceName(ctx(), member_of(member), t.get()), E,
    "Unable to set the device name for volume %p" RESULT_TEXT, R_ARGS(member), )
SVC(MemberIsIdenticalToVolume, (void* member, const wxString& mountPath, bool& identical),
    TEXT_IN(t, mountPath, E, "Unable to convert the checked volume mount path from wxString to qx_char *");
    std::int32_t v = 0, vp_rpc_MemberIsIdenticalToVolume(ctx(), member_of(member), t.get(), &v), E,
    "Unable to determine if volume %p is the same as %_s" RESULT_TEXT, R_ARGS(member, t.get()),
    identical = v != 0)
SVC(MemberIsIdenticalToPool, (void* member, void* pool, bool& identical), std::int32_t v = 0,
    vp_rpc_MemberIsIdenticalToPool(ctx(), member_of(member), pool_of(pool), &v), E,
    "Unable to determine if member %p is identical to pool %p" RESULT_TEXT, R_ARGS(member, pool),
    identical = v != 0)
SVC_R(UpdatePoolInfoForMember, (void* member, unsigned* result), ,
      vp_rpc_UpdatePoolInfoForMember(ctx(), member_of(member)), E,
      "Unable to update guid file for volume %p" RESULT_TEXT, R_ARGS(member), , result)
SVC(GetVolumeBeingReleased, (void* member, bool& releasing), std::int32_t v = 0,
    vp_rpc_GetMemberBeingReleased(ctx(), member_of(member), &v), E,
    "Unable to get 'being released' status for volume %p" RESULT_TEXT, R_ARGS(member), releasing = v != 0)
SVC(SetVolumeBeingReleased, (void* member, bool releasing), ,
    vp_rpc_SetMemberBeingReleased(ctx(), member_of(member), releasing ? 1 : 0), E,
    "Unable to set 'being released' status for volume %p" RESULT_TEXT, R_ARGS(member), )

// ---- Volumes, definition files, settings and the service ----
SVC(HideVolume, (const wxString& mountPath, void* member, unsigned type),
    TEXT_IN(t, mountPath, W, "Unable to convert the mount path to qx_char *"),
    vp_rpc_HideVolume(ctx(), t.get(), member_of(member), type), W, "Remove call failed" RESULT_TEXT,
    R_ARGS(), )
SVC(
    ShowVolume, (const wxString& mountPath, void* member, unsigned value, const wxString& target),
    TEXT_IN(t, mountPath, W, "Unable to convert the mount path to qx_char *");
    Text where;
    if (!target.empty() && !where.from(target)) {
        // Reached only when a target was given and did not convert. An empty target is allowed:
        // the && stops before from() is called, and the service gets the Text as it was built. The
        // mount path has no such exception and is converted by TEXT_IN just before. The variable
        // where is declared outside the test because the call reads it through get() in both
        // cases. Using TEXT_IN for target as well would put an empty target through the
        // conversion, and a failure there would then stop the call.
        VP_CLIENT_LOG(W, fn, "Unable to convert the path where the volume will be shown to qx_char *");
        // Going on would hand the service a destination that had failed to convert, so the volume
        // is not shown at all. A failure of the call itself also returns false, but is logged as
        // "Remote call failed" with no result code, which is why that row ends with the empty
        // group () and not with R_ARGS. HideVolume, its counterpart, does log the result.
        return false;
    },
    vp_rpc_ShowVolume(ctx(), t.get(), member_of(member), value, where.get()), W, "Remote call failed", (), )
SVC(ReadVPD, (const wxString& path),
    TEXT_IN(t, path, E, "Unable to convert \"%s\" from wxString to qx_char *",
            VP::DisplayTextOfPath(path).c_str()),
    vp_rpc_ReadVPD(ctx(), t.get()), E, "Unable to parse VPD %s" RESULT_TEXT,
    R_ARGS(VP::DisplayTextOfPath(path).c_str()), )
SVC(ImportVPD, (const wxString& path), TEXT_IN(t, path, E, "Unable to convert the VPD path to qx_char *"),
    vp_rpc_ImportVPD(ctx(), t.get()), E, "Unable to import pool definition %_s" RESULT_TEXT,
    R_ARGS(t.get()), )
SVC(GetVPDStorePath, (wxString & path), Owned s, vp_rpc_GetVPDStorePath(ctx(), &s.p), E,
    "Unable to get the path of the VPD storage dir" RESULT_TEXT, R_ARGS(),
    TEXT_OUT(path, "Unable to convert the VPD store path \"%s\" from qx_char * to wxString", (, s.p)))
SVC(RemoveTalvekFiles, (), , vp_rpc_RemoveTalvekFiles(ctx()), E,
    "Unable to remove all pool definitions for all users" RESULT_TEXT, R_ARGS(), )
SVC(SetDisplayOptimizationAnalysisSetting, (bool value), ,
    vp_rpc_SetDisplayOptimizationAnalysisSetting(ctx(), value), E, "", (), )
SVC(SetHidePoolMembersOnMountSetting, (bool value), , vp_rpc_SetHidePoolMembersOnMountSetting(ctx(), value),
    E, "", (), )
SVC(SetPreserveMountStateSetting, (bool value), , vp_rpc_SetPreserveMountStateSetting(ctx(), value), E, "",
    (), )
SVC(SetAmbiguityResolutionSetting, (unsigned value), , vp_rpc_SetAmbiguityResolutionSetting(ctx(), value), E,
    "", (), )
SVC(SetDeleteAllAmbiguousFilesSetting, (bool value), , vp_rpc_SetDeleteAllAmbiguousFilesSetting(ctx(), value),
    E, "", (), )
SVC(SetRenameAllAmbiguousFilesSetting, (bool value), , vp_rpc_SetRenameAllAmbiguousFilesSetting(ctx(), value),
    E, "", (), )
SVC(PoolBusyListAdd, (void* pool, unsigned status), , vp_rpc_PoolBusyListAdd(ctx(), pool_of(pool), status), E,
    "", (), )
SVC(PoolBusyListHeartbeat, (void* pool), , vp_rpc_PoolBusyListHeartbeat(ctx(), pool_of(pool)), E, "", (), )
SVC(PoolBusyListQuery, (void* pool, unsigned& status), std::uint32_t v = 0,
    vp_rpc_PoolBusyListQuery(ctx(), pool_of(pool), &v), E, "", (), status = v)
SVC(PoolBusyListRemove, (void* pool), , vp_rpc_PoolBusyListRemove(ctx(), pool_of(pool)), E, "", (), )
SVC(PoolBusyListClear, (), , vp_rpc_PoolBusyListClear(ctx()), E, "", (), )
SVC(UpdateDependenciesForService, (const wxString& service, bool dependent),
    TEXT_IN(t, service, E, "Unable to convert the service name from wxString to qx_char *"),
    vp_rpc_UpdateDependenciesForService(ctx(), t.get(), dependent ? 1 : 0), E,
    "Unable to update dependencies for service %_s" RESULT_TEXT, R_ARGS(t.get()), )
SVC(NotifyForCredentialsChange,
    (const wxString& share, const wxString& oldUser, const wxString& oldPassword, const wxString& newUser,
     const wxString& newPassword),
    SECRET_IN(s, share, "Unable to convert the share path from wxString to qx_char *");
    SECRET_IN(ou, oldUser, "Unable to convert the user name from wxString to qx_char *");
    SECRET_IN(op, oldPassword, "Unable to convert the password from wxString to qx_char *");
    SECRET_IN(nu, newUser, "Unable to convert the user name from wxString to qx_char *");
    SECRET_IN(np, newPassword, "Unable to convert the password from wxString to qx_char *"),
    vp_rpc_ApplyCredentialsChange(ctx(), s.get(), ou.get(), op.get(), nu.get(), np.get()), E,
    "Unable to store the credentials for share %_s" RESULT_TEXT, R_ARGS(s.get()), )
SVC(CopyFile, (const wxString& source, const wxString& destination, bool overwrite),
    TEXT_IN(from, source, E, "Unable to convert the source path from wxString to qx_char *");
    TEXT_IN(to, destination, E, "Unable to convert the destination path from wxString to qx_char *"),
    vp_rpc_CopyFile(ctx(), from.get(), to.get(), overwrite), E, "Unable to copy file" RESULT_TEXT, R_ARGS(), )
SVC(LockFileInDriver, (const wxString& poolPath),
    TEXT_IN(t, poolPath, W, "Unable to convert the path to qx_char *"),
    vp_rpc_LockFileInDriver(ctx(), t.get()), W, "Unable to lock file '%s' in driver" RESULT_TEXT,
    R_ARGS(VP::DisplayTextOfPath(poolPath).c_str()), )
SVC(UnlockFileInDriver, (const wxString& poolPath),
    TEXT_IN(t, poolPath, W, "Unable to convert the path to qx_char *"),
    vp_rpc_UnlockFileInDriver(ctx(), t.get()), W, "Unable to unlock file '%s' in driver" RESULT_TEXT,
    R_ARGS(VP::DisplayTextOfPath(poolPath).c_str()), )
SVC(fast_Ping, (), , vp_rpc_Ping(VP::g_hServiceFastRpcContext), E, "Unable to ping service" RESULT_TEXT,
    R_ARGS(), )
