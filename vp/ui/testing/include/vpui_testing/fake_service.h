// The client API's fake service for GUI tests: a loopback server of the
// service's stubs whose bodies answer from pools and members the test
// describes, with the API's contexts pointed at it for the object's life.
// Member folders are real (tmpfs mounts or folders); the pool's mount point
// is a folder the test owns. Handles run downwards in the order things are
// added, so the pool's order and the handles' order are opposite.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace VP_UI::testing {

struct FakeMember {
    std::string mountPoint; // empty: offline
    unsigned type = 1;      // VP_MEMBER_TYPE_LOCAL
    unsigned priority = 0;  // smaller numbers come first
};

// A member's properties beyond FakeMember, as the pool editing reads them.
struct FakeMemberProperties {
    // 0: online with a mount point, else not online; otherwise the
    // VP_MEMBER_STATUS the service answers.
    unsigned status = 0;
    std::string colour = "FF8000"; // RRGGBB as stored
    std::string suggestedName;
    std::string suggestedPath;
    std::string affinity;
    std::string deviceName;
    unsigned softLimit = 90;
    unsigned optimizationLimit = 90;
    unsigned long long totalBytes = 0;
    void* nearLineTarget = nullptr; // a member
};

struct FakePool {
    std::string name;
    std::string mountPoint;
    unsigned status = 2; // VP_POOL_NOT_MOUNTED; 1 mounted
    std::vector<FakeMember> members;
};

// A volume the service lists as poolable. Pooled here: `pool` is a pool the
// fake serves; pooled on another machine: `foreignPool` names it.
struct FakeVolume {
    FakeVolume(std::string path_, std::string name_, void* pool_ = nullptr)
        : path(std::move(path_)), name(std::move(name_)), pool(pool_)
    {
    }
    std::string path;
    std::string name;
    unsigned long long totalBytes = 0;
    unsigned type = 1;
    void* pool;
    std::string foreignPool;
    std::string foreignAddress = "10.1.2.3";
};

class FakeService {
  public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // The server runs and the client API's contexts reach it.
    bool Started() const;
    // The pool's handle.
    void* AddPool(const FakePool& pool);
    // The handle of the pool's member at `index` (in the pool's order).
    void* Member(void* pool, std::size_t index) const;

    // Operation `name` (the service operation: "GetPoolStats", "UmountPool",
    // "GetMemberType", "GetMemberPriority", "GetMemberMountPoint", ...) fails
    // for `handle` (the pool or member it is asked about), or for every one.
    // "MemberIsIdenticalToVolume", which the real service always answers,
    // fails only for every member: its stub refuses the call.
    void Fail(const std::string& name, void* handle = nullptr);
    // A volume listed among the poolable volumes, after those added before.
    void AddVolume(const FakeVolume& volume);
    void SetMemberProperties(void* member, const FakeMemberProperties& properties);
    // Unset: harmonize (1) with secondary strategy 0.
    void SetPoolStrategies(void* pool, unsigned strategy, unsigned secondary);

    // What the test changes while the service runs.
    void SetPoolStatus(void* pool, unsigned status);
    void SetMemberMountPoint(void* member, const std::string& mountPoint);

    // A member's volume name (empty unless set), the name its pool's
    // definition records, and its bytes (0 unless set).
    void SetMemberNames(void* member, const std::string& name, const std::string& suggestedName);
    void SetMemberSize(void* member, std::uint64_t total, std::uint64_t used);
    // VP_MEMBER_STATUS; 0 (the start): online with a mount point, else 2.
    void SetMemberStatus(void* member, unsigned status);
    // VP_AMBIGUITY_CHECK_STATUS (1 at the start) and the last report's path.
    void SetPoolAmbiguityStatus(void* pool, unsigned status, const std::string& reportPath);
    // VP_POOL_BUSY_STATUS (0 at the start).
    void SetPoolBusy(void* pool, unsigned busy);

    // Members of the pool that another pool took since (the optimization's check).
    void SetMembersOwnedElsewhere(void* pool, const std::vector<void*>& members);

    unsigned PoolStatus(void* pool) const;
    // The service still has the pool (not removed).
    bool HasPool(void* pool) const;
    unsigned MemberPriority(void* member) const;
    // The pool's members now (removals taken out), in the pool's order.
    std::vector<void*> Members(void* pool) const;
    // How many operations the service answered (each body asks Fail's list).
    std::size_t Calls() const;
    // Pools whose properties went to the pool file system, in order.
    std::vector<void*> DriverUpdates() const;
    // Each unmount asked, in order: the pool and the flags.
    std::vector<std::pair<void*, unsigned>> Unmounts() const;

    // The system services and whether each depends on the pool service;
    // until set, the query fails as the real service's does.
    void SetServiceDependencies(const std::map<std::string, bool>& services);
    // Each dependency change asked, in order.
    std::vector<std::pair<std::string, bool>> DependencyUpdates() const;
    // Each credentials change announced, in order.
    struct CredentialsChange {
        std::string share, oldUser, oldPassword, newUser, newPassword;
        bool operator==(const CredentialsChange&) const = default;
    };
    std::vector<CredentialsChange> CredentialsChanges() const;

    // Mounting. Each MountPool (UmountPool) of the pool takes the next
    // answer (a qx_result): a success mounts (unmounts) the pool, a failure
    // leaves it; with none left the call succeeds.
    void SetMountAnswers(void* pool, std::vector<unsigned> answers);
    void SetUnmountAnswers(void* pool, std::vector<unsigned> answers);
    // While held, the pool's MountPool calls wait (a mount that lasts).
    void HoldMounts(void* pool, bool held);
    // Each mount asked, in order: the pool and the flags.
    std::vector<std::pair<void*, unsigned>> Mounts() const;
    // This machine's preferred mount point of the pool; empty unless set.
    void SetPreferredMountPoint(void* pool, const std::string& path);

    // Definition files. The folder the service keeps them in; what the
    // conflict test answers (a failure verdict comes without the rest);
    // loads of `path` that fail, or that add the pool; the loads and the
    // copies' targets asked, in order. Copies are made for real.
    void SetDefinitionStore(const std::string& folder);
    void SetImportTest(unsigned verdict, void* sameName, void* sameGuid, const std::string& target);
    void FailImportOf(const std::string& path);
    void SetImportable(const std::string& path, const FakePool& pool);
    std::vector<std::string> Imports() const;
    std::vector<std::string> Copies() const;

    // Applying a pool's settings. The code (a qx_result) that a failing
    // CreatePool, SetPoolName, AddVolumeToPool or UpdatePoolInfoForMember
    // answers; unset: not found.
    void SetFailureCode(const std::string& name, unsigned code);
    // Every Fail and failure code forgotten.
    void ClearFailures();
    // Every operation answered since the start or the last clear, with the
    // pool or member asked about (null when none), in order.
    std::vector<std::pair<std::string, void*>> Trace() const;
    void ClearTrace();
    std::string PoolName(void* pool) const;
    // Harmonize (1) with 0 until set.
    std::pair<unsigned, unsigned> PoolStrategies(void* pool) const;
    std::string PreferredMountPoint(void* pool) const;
    // The automount choice written, -1 when none was.
    int Automount(void* pool) const;
    FakeMemberProperties MemberProperties(void* member) const;
    std::string MemberMountPoint(void* member) const;

    struct State; // the fake's data, shared with its bodies

  private:
    std::unique_ptr<State> state_;
};

} // namespace VP_UI::testing
