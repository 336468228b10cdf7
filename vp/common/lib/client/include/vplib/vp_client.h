// The client API of the service: every call a client program makes to the
// service goes through these functions. Each answers true on success and
// logs its failure in category vplib. Handles travel as untyped pointers
// holding a VP_POOL_HANDLE or VP_MEMBER_HANDLE. The RPC contexts
// (VP::g_hServiceRpcContext, VP::g_hServiceFastRpcContext) are made by the
// program at start; the API only reads them.
#pragma once

#include <wx/string.h>

#include <list>
#include <map>
#include <utility>

#include "qx/qx_guid.h"

// Declared only, since the header needs no more than a pointer to it; a caller that uses the
// thread includes wx/thread.h itself.
class wxThread;

namespace VP {

// Pools.
bool svc_ReloadAllPools();
bool svc_ScanVolumes();
// The new handle comes back through pool, with a code in result beside the bool. No name is taken
// here: ServedPool gives it with svc_SetPoolName right after.
bool svc_CreatePool(void** pool, unsigned* result);
// Takes the address of the handle, so the caller's variable can be changed by the call. Copies of
// the handle kept elsewhere are not updated with it.
bool svc_RemovePool(void** pool, unsigned* result);
bool svc_GetPool(void** pool);
// Pool and member handles are both void*, and the helpers pool_of and member_of cast without a
// check. A member handle passed here compiles, so the caller must keep the two kinds apart.
bool svc_GetPoolGUID(void* pool, QXGUID* guid);
bool svc_GetNumberOfMembersInPool(void* pool, unsigned& count);
bool svc_GetNumberOfOnlineMembersInPool(void* pool, unsigned& count);
bool svc_GetPoolStats(void* pool, unsigned long long* total, unsigned long long* used, unsigned* status);
bool svc_GetPoolName(void* pool, wxString& name);
bool svc_SetPoolName(void* pool, const wxString& name, unsigned* result);
bool svc_GetPoolMountPoint(void* pool, wxString& path);
bool svc_GetPoolStrategy(void* pool, unsigned& strategy);
bool svc_SetPoolStrategy(void* pool, unsigned strategy, unsigned* result);
bool svc_GetPoolSecondaryStrategy(void* pool, unsigned& strategy);
bool svc_SetPoolSecondaryStrategy(void* pool, unsigned strategy);
bool svc_GetPoolAmbiguityResolution(void* pool, unsigned* resolution);
bool svc_SetPoolAmbiguityResolution(void* pool, unsigned resolution);
bool svc_UpdatePoolPropertiesInDriver(void* pool, bool forceClose, unsigned& result);
bool svc_UpdatePropertiesOfAllMountedPoolsInDriver(bool forceClose);
// The return value says whether the call worked and consistent holds the answer, so read the
// answer only after true. The same split applies to svc_VolumeIsOwnedByParentPool,
// svc_MemberIsIdenticalToVolume and svc_GetVolumeBeingReleased.
bool svc_IsPoolConsistent(void* pool, bool& consistent);
bool svc_MountPool(void* pool, unsigned flags, unsigned* result);
bool svc_UnmountPool(void* pool, unsigned flags, unsigned* result);
bool svc_GetPoolPreferredMountPointForCurrentMachine(void* pool, wxString& path);
bool svc_SetPoolPreferredMountPointForCurrentMachine(void* pool, const wxString& path);
bool svc_SetPoolAutomountPreferenceForCurrentMachine(void* pool, bool automount);
bool svc_CheckPoolMembersOwners(void* pool, std::list<void*>& members);
bool svc_GetPoolAmbiguityCheckStatusForCurrentMachine(void* pool, unsigned& status, wxString& reportPath);
bool svc_SetPoolAmbiguityCheckStatusForCurrentMachine(void* pool, unsigned status,
                                                      const wxString& reportPath);

// Members.
bool svc_AddVolumeToPool(void* pool, const wxString& mountPath, unsigned type, void** member,
                         unsigned* result);
bool svc_AddMissingVolumeToPool(void* pool, const QXGUID& guid, unsigned type, void** member);
// Both pools are untyped pointers, so the compiler does not notice when they are exchanged: the
// pool that receives comes first, the added one second.
bool svc_AddPoolToPool(void* pool, void* addedPool, void** member);
bool svc_RemoveVolumeFromPool(void** member, bool clearPoolInfo);
bool svc_GetVolumeFromPool(void* pool, void** member);
// A mount request to kova names members by GUID and not by handle, so ServedPool asks for it after
// each member is added and copies it into the outline.
bool svc_GetVolumeGUID(void* member, QXGUID* guid);
bool svc_GetVolumeParentPool(void* member, void** pool);
bool svc_VolumeIsOwnedByParentPool(void* member, bool& owned);
bool svc_GetVolumeOwnerDetails(void* member, QXGUID* guid, wxString* name, wxString* address);
bool svc_GetVolumeName(void* member, wxString& name);
bool svc_GetVolumeMountPoint(void* member, wxString& path);
bool svc_GetVolumeType(void* member, unsigned& type);
// Has the same outputs as svc_GetPoolStats but needs a member handle; the idle peers bench asks
// for the pool first and then for each member with the same variables, which are overwritten each
// time.
bool svc_GetVolumeStats(void* member, unsigned long long* total, unsigned long long* used, unsigned* status);
bool svc_GetVolumeClusterSize(void* member, int& size);
bool svc_GetVolumePriority(void* member, unsigned& priority);
bool svc_SetVolumePriority(void* member, unsigned priority);
bool svc_GetVolumeSoftLimit(void* member, unsigned& percent);
bool svc_SetVolumeSoftLimit(void* member, unsigned percent);
bool svc_GetVolumeOptimizationLimit(void* member, unsigned& percent);
bool svc_SetVolumeOptimizationLimit(void* member, unsigned percent);
bool svc_GetVolumeNearLineTarget(void* member, void*& target);
bool svc_SetVolumeNearLineTarget(void* member, void* target);
bool svc_GetVolumeAffinity(void* member, wxString& affinity);
bool svc_SetVolumeAffinity(void* member, const wxString& affinity);
bool svc_GetVolumeColour(void* member, wxString& colour);
bool svc_SetVolumeColour(void* member, const wxString& colour);
bool svc_GetVolumeSuggestedPath(void* member, wxString& path);
bool svc_SetVolumeSuggestedPath(void* member, const wxString& path);
bool svc_GetVolumeSuggestedName(void* member, wxString& name);
bool svc_SetVolumeSuggestedName(void* member, const wxString& name);
bool svc_GetVolumeDeviceName(void* member, wxString& name);
bool svc_SetVolumeDeviceName(void* member, const wxString& name);
bool svc_MemberIsIdenticalToVolume(void* member, const wxString& mountPath, bool& identical);
bool svc_MemberIsIdenticalToPool(void* member, void* pool, bool& identical);
bool svc_UpdatePoolInfoForMember(void* member, unsigned* result);
bool svc_GetVolumeBeingReleased(void* member, bool& releasing);
bool svc_SetVolumeBeingReleased(void* member, bool releasing);

// Volumes, definition files, settings and the service.
bool svc_HideVolume(const wxString& mountPath, void* member, unsigned type);
bool svc_ShowVolume(const wxString& mountPath, void* member, unsigned value, const wxString& target);
bool svc_MountPoolInternal(const wxString& devicePath, const wxString& mountPoint, unsigned flags,
                           unsigned* result);
bool svc_ReadVPD(const wxString& path);
bool svc_ImportVPD(const wxString& path);
// Two separate handles report a clash by name and a clash by GUID, since the two can be different
// pools.
bool svc_TestVPDForConflicts(const wxString& path, unsigned& verdict, void** sameNamePool,
                             void** sameGuidPool, wxString& suggestedPath);
bool svc_GetVPDStorePath(wxString& path);
bool svc_GetVPDPathForPool(void* pool, wxString& path);
bool svc_RemoveTalvekFiles();
bool svc_SetDisplayOptimizationAnalysisSetting(bool value);
bool svc_SetHidePoolMembersOnMountSetting(bool value);
bool svc_SetPreserveMountStateSetting(bool value);
bool svc_SetAmbiguityResolutionSetting(unsigned value);
bool svc_SetDeleteAllAmbiguousFilesSetting(bool value);
bool svc_SetRenameAllAmbiguousFilesSetting(bool value);
// The mark lasts only while it is renewed, so a long operation pairs this call with a running
// BusyMarkHeartbeat.
bool svc_PoolBusyListAdd(void* pool, unsigned status);
// BusyMarkHeartbeat calls this every 2000 ms by default against a limit of 5000 ms. One lost beat
// leaves a gap of 4000 ms and the mark survives; two in a row make 6000 ms and it is forgotten.
bool svc_PoolBusyListHeartbeat(void* pool);
bool svc_PoolBusyListQuery(void* pool, unsigned& status);
bool svc_PoolBusyListRemove(void* pool);
bool svc_PoolBusyListClear();
bool svc_GetServiceDependencies(std::map<wxString, bool>& dependencies);
bool svc_UpdateDependenciesForService(const wxString& service, bool dependent);
// Five strings of one type, so a wrong order still compiles: the share, then the old user and
// password, then the new user and password.
bool svc_NotifyForCredentialsChange(const wxString& share, const wxString& oldUser,
                                    const wxString& oldPassword, const wxString& newUser,
                                    const wxString& newPassword);
bool svc_CopyFile(const wxString& source, const wxString& destination, bool overwrite);
// A lock taken here stays the caller's to give back. DriverLock records the path only after true,
// so a refused lock is not released later.
bool svc_LockFileInDriver(const wxString& poolPath);
// DriverLock does not use this, even for a single file: it collects its paths and frees the list
// with svc_UnlockEntireDirInDriver.
bool svc_UnlockFileInDriver(const wxString& poolPath);
// ServedPool sets the fast context before this call and takes a true answer as the sign that
// talvekd serves requests, not just that its port is open.
bool svc_fast_Ping();

// Lookups that walk the loaded pools. Not found: true with a null handle.
bool svc_GetPoolByGUID(const QXGUID& guid, void*& pool);
bool svc_GetPoolByName(const wxString& name, void*& pool); // exact, case-sensitive

// In the client process.
bool svc_ExtractServerFromNetworkPath(const wxString& path, wxString& server);
bool svc_AlreadyStoredCredentialsForNetworkPath(const wxString& path, bool& stored);
bool svc_GetAllNetworkShareCredentials(std::map<wxString, std::pair<wxString, wxString>>& credentials);
bool svc_StoreNetworkShareCredentials(const wxString& share, const wxString& user, const wxString& password);
bool svc_DeleteNetworkShareCredentialsFromStore(const wxString& share);
// progress is a plain function pointer, so a lambda that captures cannot be passed. The thread
// pointer is its only link to the caller's own state, which a thread subclass can carry.
bool svc_GetFolderStats(const wxString& folder, unsigned long long* files, unsigned long long* folders,
                        unsigned long long* bytes, wxThread* thread,
                        void (*progress)(unsigned long long files, unsigned long long folders,
                                         unsigned long long bytes, wxThread* thread));

} // namespace VP
