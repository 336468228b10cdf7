// The operations of the service RPC, each declared once:
//   X(id, Name, (request values), (reply values after the result), proxy, traits)
// Value codes (wire order): b bool, i i32, u u32, q u64, P pool handle,
// M member handle (both 8 bytes on the wire), G GUID, s string, T volumes
// table. Proxy: common, or own when the proxy's arguments have a shape of
// their own (an in/out handle, another argument order, a list). Traits
// (vp_service_rpc.h) mark how an operation departs from the
// common reply rule and which pointers its proxy refuses when null:
//   ctx        the body takes the call context first (the stub passes null)
//   ctx_last   the body takes the call context last
//   value      the body returns the one reply value itself
//   no_result  the reply carries no result
//   gated      the reply values follow only a non-negative result
//   own        request and reply bytes built by hand (89, 94)
//   no_body    no body is called (Ping)
//   no_free    the stub does not free the body's string (the service's own)
//   status_kept GetMemberStats' status survives QX_CODE_FREE_SPACE_UNKNOWN
//   name_first the name is copied before the other outputs are stored
//   in(k...)   the proxy refuses a null request value k
//   opt(k...)  reply value k may be given a null output pointer
#pragma once

// Calls the macro given as X once per operation, so whatever is generated from the rows agrees on
// ids, names and value order. Parentheses keep each value list a single macro argument, and
// positions in in() and opt() count from 0: VolumeIsAlreadyPooled may omit replies 1 to 4 but not
// reply 0. Ids travel in requests, so renumbering a row or reordering its values breaks peers
// built with the old table. Ids have gaps (70, 76, 91, 99, 100), so an id is not a row index. Each
// row but the last needs its backslash, and a // comment inside would swallow the rows after it.
#define VP_SERVICE_OPERATIONS(X)                                                                             \
    X(1, ReloadAllPools, (), (), common, tr(ctx))                                                            \
    X(2, Scan, (), (), common, tr(ctx))                                                                      \
    X(3, CreatePool, (), (P), common, tr())                                                                  \
    X(4, RemovePool, (P), (P), own, tr(ctx))                                                                 \
    X(5, GetPool, (P), (P), own, tr(no_result))                                                              \
    X(6, GetPoolGUID, (P), (G), common, tr(0, in(0)))                                                        \
    X(7, GetNumberOfMembersInPool, (P), (u), common, tr())                                                   \
    X(8, GetNumberOfOnlineMembersInPool, (P), (u), common, tr())                                             \
    X(9, GetPoolStats, (P), (q, q, u), common, tr(ctx, 0, opt(0, 1, 2)))                                     \
    X(10, GetSuggestedMountPathForPool, (P), (s), common, tr())                                              \
    X(11, GetPoolName, (P), (s), common, tr())                                                               \
    X(12, SetPoolName, (P, s), (), common, tr())                                                             \
    X(13, GetPoolMountPoint, (P), (s), common, tr())                                                         \
    X(14, SetPoolMountPoint, (P, s), (), common, tr())                                                       \
    X(15, GetPoolStrategy, (P), (u), common, tr())                                                           \
    X(16, SetPoolStrategy, (P, u), (), common, tr())                                                         \
    X(17, GetPoolSecondaryStrategy, (P), (u), common, tr())                                                  \
    X(18, SetPoolSecondaryStrategy, (P, u), (), common, tr())                                                \
    X(19, GetPoolAmbiguityResolution, (P), (u), common, tr())                                                \
    X(20, SetPoolAmbiguityResolution, (P, u), (), common, tr())                                              \
    X(21, UpdatePoolPropertiesInDriver, (P, i), (), common, tr())                                            \
    X(22, UpdatePropertiesOfAllMountedPoolsInDriver, (i), (), common, tr())                                  \
    X(23, IsPoolConsistent, (P), (i), common, tr(value | no_result))                                         \
    X(24, AddVolumeToPool, (P, u, s), (M), own, tr(ctx))                                                     \
    X(25, AddMissingVolumeToPool, (P, G, u), (M), common, tr())                                              \
    X(26, AddPoolToPool, (P, P), (M), common, tr())                                                          \
    X(27, RemoveMemberFromPool, (M, i), (M), own, tr(ctx))                                                   \
    X(28, MountPool, (P, u), (), common, tr(ctx))                                                            \
    X(29, MountPoolInternal, (P, s, s, u), (), common, tr(0, in(0, 1, 2)))                                   \
    X(30, UmountPool, (P, u), (), common, tr(ctx))                                                           \
    X(31, GetMemberFromPool, (P, M), (M), own, tr())                                                         \
    X(32, GetMemberGUID, (M), (G), common, tr())                                                             \
    X(33, GetMemberParentPool, (M), (P), common, tr())                                                       \
    X(34, MemberIsOwnedByParentPool, (M), (), common, tr(ctx))                                               \
    X(35, GetMemberOwnerDetails, (M), (G, s, u), common, tr(ctx | name_first))                               \
    X(36, GetMemberName, (M), (s), common, tr(ctx))                                                          \
    X(37, GetMemberMountPoint, (M), (s), common, tr())                                                       \
    X(38, GetMemberType, (M), (u), common, tr())                                                             \
    X(39, GetMemberStats, (M), (q, q, u), common, tr(ctx | status_kept, 0, opt(0, 1, 2)))                    \
    X(40, GetMemberClusterSize, (M), (u), common, tr())                                                      \
    X(41, GetMemberPriority, (M), (u), common, tr())                                                         \
    X(42, SetMemberPriority, (M, u), (), common, tr())                                                       \
    X(43, GetMemberSoftLimit, (M), (u), common, tr())                                                        \
    X(44, SetMemberSoftLimit, (M, u), (), common, tr())                                                      \
    X(45, GetMemberOptimizationLimit, (M), (u), common, tr())                                                \
    X(46, SetMemberOptimizationLimit, (M, u), (), common, tr())                                              \
    X(47, GetMemberNearLineTarget, (M), (M), common, tr())                                                   \
    X(48, SetMemberNearLineTarget, (M, M), (), common, tr())                                                 \
    X(49, GetMemberAffinity, (M), (s), common, tr())                                                         \
    X(50, SetMemberAffinity, (M, s), (), common, tr())                                                       \
    X(51, GetMemberColour, (M), (s), common, tr())                                                           \
    X(52, SetMemberColour, (M, s), (), common, tr())                                                         \
    X(53, GetMemberSuggestedPath, (M), (s), common, tr())                                                    \
    X(54, SetMemberSuggestedPath, (M, s), (), common, tr())                                                  \
    X(55, GetMemberSuggestedName, (M), (s), common, tr())                                                    \
    X(56, SetMemberSuggestedName, (M, s), (), common, tr())                                                  \
    X(57, GetMemberDeviceName, (M), (s), common, tr())                                                       \
    X(58, SetMemberDeviceName, (M, s), (), common, tr())                                                     \
    X(59, GetPoolableVolumes, (), (T), common, tr(ctx))                                                      \
    X(60, MemberIsIdenticalToVolume, (M, s), (i), common, tr(ctx | value | no_result, in(0, 1)))             \
    X(61, MemberIsIdenticalToPool, (M, P), (i), common, tr(value | no_result))                               \
    X(62, HideVolume, (s, M, u), (), common, tr(ctx))                                                        \
    X(63, ShowVolume, (s, M, u, s), (), common, tr(ctx))                                                     \
    X(64, VolumeIsAlreadyPooled, (s), (i, G, G, s, u), common, tr(ctx, in(0), opt(1, 2, 3, 4)))              \
    X(65, PoolIsAlreadyPooled, (P), (i, G, s, u), common, tr(0, 0, opt(1, 2, 3)))                            \
    X(66, UpdatePoolInfoForMember, (M), (), common, tr(ctx))                                                 \
    X(67, ReadVPD, (s), (), common, tr(0, in(0)))                                                            \
    X(68, ImportVPD, (s), (), common, tr(ctx_last, in(0)))                                                   \
    X(69, TestVPDForConflicts, (s), (P, P, s), common, tr(0, in(0), opt(2)))                                 \
    X(71, GetVPDStorePath, (), (s), common, tr(value | no_result | no_free))                                 \
    X(72, GetPoolMountPointForCurrentMachine, (P), (s), common, tr())                                        \
    X(73, SetPoolMountPointForCurrentMachine, (P, s), (), common, tr())                                      \
    X(74, GetPoolAutomountPreferenceForCurrentMachine, (P), (i), common, tr())                               \
    X(75, SetPoolAutomountPreferenceForCurrentMachine, (P, i), (), common, tr())                             \
    X(77, RemoveTalvekFiles, (), (), common, tr(ctx))                                                        \
    X(78, SetDisplayOptimizationAnalysisSetting, (b), (), common, tr())                                      \
    X(79, SetHidePoolMembersOnMountSetting, (b), (), common, tr())                                           \
    X(80, SetPreserveMountStateSetting, (b), (), common, tr())                                               \
    X(81, SetAmbiguityResolutionSetting, (u), (), common, tr())                                              \
    X(82, SetDeleteAllAmbiguousFilesSetting, (b), (), common, tr())                                          \
    X(83, SetRenameAllAmbiguousFilesSetting, (b), (), common, tr())                                          \
    X(84, PoolBusyListAdd, (P, u), (), common, tr())                                                         \
    X(85, PoolBusyListHeartbeat, (P), (), common, tr())                                                      \
    X(86, PoolBusyListQuery, (P), (u), common, tr())                                                         \
    X(87, PoolBusyListRemove, (P), (), common, tr())                                                         \
    X(88, PoolBusyListClear, (), (), common, tr())                                                           \
    X(89, GetServiceDependencies, (), (), own, tr(own))                                                      \
    X(90, UpdateDependenciesForService, (s, i), (), common, tr(0, in(0)))                                    \
    X(92, ApplyCredentialsChange, (s, s, s, s, s), (), common, tr(ctx, in(0, 1, 2, 3, 4)))                   \
    X(93, CopyFile, (s, s, b), (), common, tr())                                                             \
    X(94, CheckPoolMembersOwners, (P), (), own, tr(ctx | own))                                               \
    X(95, GetPoolAmbiguityCheckStatusForCurrentMachine, (P), (u, s), common, tr())                           \
    X(96, SetPoolAmbiguityCheckStatusForCurrentMachine, (P, u, s), (), common, tr())                         \
    X(97, GetMemberBeingReleased, (M), (i), common, tr())                                                    \
    X(98, SetMemberBeingReleased, (M, i), (), common, tr())                                                  \
    X(101, LockFileInDriver, (s), (), common, tr())                                                          \
    X(102, UnlockFileInDriver, (s), (), common, tr())                                                        \
    X(103, RevalidateFileInDriver, (s, G), (), common, tr())                                                 \
    X(104, GenerateFSEventForFile, (s, i), (), common, tr())                                                 \
    X(105, GetPoolByBSDName, (s), (P), common, tr(gated))                                                    \
    X(106, Ping, (), (), common, tr(no_result | no_body))

// The operation id carried as the RPC header's function id.
enum VP_SERVICE_RPC_FUNCTION : unsigned int {
// Uses only the id and the name: row 41 becomes VP_RPC_GetMemberPriority = 41, and the comma after
// the last row is allowed in an enum. The value codes, proxy and traits are dropped unexpanded, so
// names such as P, common and tr need no definition here. An expansion that does use them has to
// give them a meaning first. A column added to the rows must also be added to this parameter list
// and to that of every other macro passed as X.
#define VP_SERVICE_OPERATION_ID(id, name, req, rep, proxy, traits) VP_RPC_##name = id,
    // Two rows with the same name fail to compile here, because the enumerator would be defined
    // twice. Two rows with the same id do not, since an enum accepts equal values, so a new row's
    // id has to be checked by hand against the table. The helper macro is undefined right after
    // use, which keeps its name out of the files that include this header, while
    // VP_SERVICE_OPERATIONS stays defined for them to expand with macros of their own.
    VP_SERVICE_OPERATIONS(VP_SERVICE_OPERATION_ID)
#undef VP_SERVICE_OPERATION_ID
};
