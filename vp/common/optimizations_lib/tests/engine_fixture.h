// Test support for the engine's suites: tmpfs members under a private root,
// a scripted service and a scripted thread double.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "temp_root.h"
#include "vplib/vp_file_helpers.h"
#include "vpopt/vpopt_pool_service.h"
#include "vpopt/vpopt_summary.h"
#include "vpopt/vpopt_thread_base.h"

namespace vpopt_test {

// Stops when asked (after a number of stop tests) and counts the items shown.
class ThreadDouble : public VP_OPT::OptimizationThreadBase {
  public:
    // With stop_after = 5 the first five tests answer false and the sixth and later ones true. A
    // negative value never stops, though the tests are still counted.
    bool TestDestroy() override
    {
        ++stop_tests;
        return stop_after >= 0 && stop_tests > stop_after;
    }
    void NotifyDialogAboutCurrentObject(const wxString& item) override
    {
        ++items;
        last_item = item;
    }
    bool IsStartedFromUI() override { return from_ui; }
    // Keeps a copy of the summary as it was when the question came, so a test can check it after
    // the engine has moved on.
    bool AskUserToContinueAfterAnalysis(VP_OPT::SummaryInfo& summary) override
    {
        asked.push_back(summary);
        return answer_continue;
    }
    void ShowOptimizationReportToUser(VP_OPT::SummaryInfo& summary) override { shown.push_back(summary); }
    void SendOperationUpdate(int stage, std::uint64_t files) override
    {
        // stages and stage_files grow together: the same index in both belongs to one update.
        stages.push_back(stage);
        stage_files.push_back(files);
    }
    bool from_ui = false;
    bool answer_continue = true;
    std::vector<VP_OPT::SummaryInfo> asked;
    std::vector<VP_OPT::SummaryInfo> shown;
    std::vector<int> stages;
    std::vector<std::uint64_t> stage_files;
    long stop_after = -1; // stop tests answered "go on" before the first "stop"
    long stop_tests = 0;
    long items = 0;
    wxString last_item;
};

// The defaults describe an ordinary member without affinity, so a test sets only the fields it is
// about.
struct FakeMember {
    std::string mount;
    std::string name;
    std::uint32_t type = 1;
    std::uint32_t priority = 1;
    std::uint32_t soft_limit = 95;
    std::uint32_t optimization_limit = 100;
    std::string affinity;
    std::uint32_t cluster = 0; // 0: the service cannot tell
};

// The service's answers for one pool; `failing` names calls that fail
// ("GetVolumeFromPool" fails the walk after `walk_failure_after` members).
class FakeService : public VP_OPT::PoolService {
  public:
    VP_POOL_HANDLE pool = reinterpret_cast<VP_POOL_HANDLE>(std::uintptr_t{0x7000});
    std::string pool_name = "Pool";
    std::string pool_mount;
    std::uint32_t strategy = 2;
    std::uint32_t secondary = 0;
    bool consistent = true;
    std::vector<FakeMember> members;
    std::set<std::string> failing;
    // Counted in members already handed out: with 2, the walk yields two members and the third
    // request fails. It has no effect unless failing holds "GetVolumeFromPool".
    int walk_failure_after = 0;
    std::map<std::string, std::string> second_affinity; // mount -> affinity from the second read on
    // Successful affinity reads per mount path; GetVolumeAffinity uses it to tell the first read
    // from later ones.
    std::map<std::string, int> affinity_reads;

    // Handles are made-up numbers, never dereferenced: index 0 becomes 0x1000, index 1 becomes
    // 0x2000. The +1 keeps the first member's handle apart from null, which marks the start and
    // end of the walk.
    static VP_MEMBER_HANDLE HandleOf(std::size_t index)
    {
        return reinterpret_cast<VP_MEMBER_HANDLE>(std::uintptr_t{0x1000} * (index + 1));
    }
    // Reverses HandleOf: 0x2000 / 0x1000 - 1 gives index 1. Null, a value that is no multiple of
    // 0x1000 and a number past the last member give nullptr. The pointer goes into the vector, so
    // adding members can invalidate it.
    const FakeMember* Find(VP_MEMBER_HANDLE member) const
    {
        auto value = reinterpret_cast<std::uintptr_t>(member);
        if (value == 0 || value % 0x1000 != 0 || value / 0x1000 > members.size())
            return nullptr;
        return &members[value / 0x1000 - 1];
    }
    bool Fails(const char* call) const { return failing.count(call) != 0; }

    // The pool getters fill their output even when told to fail, so a test sees a failure by the
    // return value alone. The member getters leave the output untouched in that case.
    bool GetPoolName(VP_POOL_HANDLE, std::string& name) override
    {
        name = pool_name;
        return !Fails("GetPoolName");
    }
    bool GetPoolMountPoint(VP_POOL_HANDLE, std::string& mount_point) override
    {
        mount_point = pool_mount;
        return !Fails("GetPoolMountPoint");
    }
    bool GetPoolStrategy(VP_POOL_HANDLE, std::uint32_t& value) override
    {
        value = strategy;
        return !Fails("GetPoolStrategy");
    }
    bool GetPoolSecondaryStrategy(VP_POOL_HANDLE, std::uint32_t& value) override
    {
        value = secondary;
        return !Fails("GetPoolSecondaryStrategy");
    }
    bool IsPoolConsistent(VP_POOL_HANDLE, bool& value) override
    {
        value = consistent;
        return !Fails("IsPoolConsistent");
    }
    bool GetVolumeFromPool(VP_POOL_HANDLE, VP_MEMBER_HANDLE& member) override
    {
        // The handle's number is already the index of the next member, as handles count from 1:
        // null gives 0, and 0x1000 gives 1, the second member.
        std::size_t next = member == nullptr ? 0 : reinterpret_cast<std::uintptr_t>(member) / 0x1000;
        if (Fails("GetVolumeFromPool") && static_cast<int>(next) >= walk_failure_after)
            return false;
        // The end of the walk is a success with a null handle; false is kept for a failed call.
        member = next < members.size() ? HandleOf(next) : nullptr;
        return true;
    }
    // Shared body of the simple member getters: an unknown handle or a call named in failing
    // returns false before out is touched, otherwise field picks the value.
    template <class T, class F> bool Member(VP_MEMBER_HANDLE member, const char* call, T& out, F field)
    {
        const FakeMember* m = Find(member);
        if (m == nullptr || Fails(call))
            return false;
        out = field(*m);
        return true;
    }
    bool GetVolumeMountPoint(VP_MEMBER_HANDLE member, std::string& out) override
    {
        return Member(member, "GetVolumeMountPoint", out, [](const FakeMember& m) { return m.mount; });
    }
    bool GetVolumeName(VP_MEMBER_HANDLE member, std::string& out) override
    {
        return Member(member, "GetVolumeName", out, [](const FakeMember& m) { return m.name; });
    }
    bool GetVolumeType(VP_MEMBER_HANDLE member, std::uint32_t& out) override
    {
        return Member(member, "GetVolumeType", out, [](const FakeMember& m) { return m.type; });
    }
    bool GetVolumePriority(VP_MEMBER_HANDLE member, std::uint32_t& out) override
    {
        return Member(member, "GetVolumePriority", out, [](const FakeMember& m) { return m.priority; });
    }
    bool GetVolumeSoftLimit(VP_MEMBER_HANDLE member, std::uint32_t& out) override
    {
        return Member(member, "GetVolumeSoftLimit", out, [](const FakeMember& m) { return m.soft_limit; });
    }
    bool GetVolumeOptimizationLimit(VP_MEMBER_HANDLE member, std::uint32_t& out) override
    {
        return Member(member, "GetVolumeOptimizationLimit", out,
                      [](const FakeMember& m) { return m.optimization_limit; });
    }
    bool GetVolumeNearLineTarget(VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE& out) override
    {
        return Member(member, "GetVolumeNearLineTarget", out,
                      [](const FakeMember&) { return VP_MEMBER_HANDLE{}; });
    }
    bool GetVolumeAffinity(VP_MEMBER_HANDLE member, std::string& out) override
    {
        const FakeMember* m = Find(member);
        if (m == nullptr || Fails("GetVolumeAffinity"))
            return false;
        out = m->affinity;
        // The post-increment yields 0 on the first read, so the override applies from the second
        // on. The increment stands first in the condition so that reads are counted for mounts
        // without an override too. This lets a test change an affinity between two reads.
        if (affinity_reads[m->mount]++ > 0 && second_affinity.count(m->mount))
            out = second_affinity[m->mount];
        return true;
    }
    bool GetVolumeClusterSize(VP_MEMBER_HANDLE member, std::uint32_t& out) override
    {
        const FakeMember* m = Find(member);
        // A cluster of 0, the default, makes the call fail, so tests that need a cluster size must
        // set one.
        if (m == nullptr || m->cluster == 0 || Fails("GetVolumeClusterSize"))
            return false;
        out = m->cluster;
        return true;
    }

    // The changes: moves run the real verified move between the members'
    // native paths unless `move_results` forces an answer for the pool path;
    // `driver_log` records "lock P", "unlock P", "revalidate P" in order.
    std::map<std::string, qx_result> move_results;
    std::vector<std::string> moved; // pool paths, in order
    std::set<std::string> refused_locks;
    std::vector<std::string> driver_log;

    // Swaps the pool's mount point for the member's: with the pool at /r/Volumes/Pool and m1 at
    // /r/m1, /r/Volumes/Pool/a/b becomes /r/m1/a/b. Paths that do not start with the pool's mount
    // point are refused.
    bool Native(const std::string& pool_path, VP_MEMBER_HANDLE member, std::string& native) const
    {
        const FakeMember* m = Find(member);
        if (m == nullptr || pool_path.compare(0, pool_mount.size(), pool_mount) != 0)
            return false;
        native = m->mount + pool_path.substr(pool_mount.size());
        return true;
    }
    bool MoveFileToAnotherVolumeInPool(const std::string& pool_path, VP_POOL_HANDLE, VP_MEMBER_HANDLE from,
                                       VP_MEMBER_HANDLE to, VP::CopyFileFlags flags, qx_result& result,
                                       VP::CopyProgressCallback progress, void* data) override
    {
        // Recorded before the outcome is known, so moved lists attempts, including forced answers
        // and failures.
        moved.push_back(pool_path);
        // A forced answer touches no file: even a forced success leaves the source where it was.
        if (auto it = move_results.find(pool_path); it != move_results.end()) {
            result = it->second;
            return !qx_failed(result);
        }
        std::string source, destination;
        if (!Native(pool_path, from, source) || !Native(pool_path, to, destination)) {
            result = qx_error(QX_CODE_UNEXPECTED);
            return false;
        }
        auto wide = [](const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); };
        // The folder handed to the move is the source's native parent, on the member the file
        // leaves.
        std::string folder = std::filesystem::path(source).parent_path().string();
        result = VP::MoveFilePreservingPathAttributes(wide(source), wide(destination), wide(folder), flags,
                                                      progress, data);
        return !qx_failed(result);
    }
    bool ConvertVirtualPathToNative(const std::string& pool_path, VP_POOL_HANDLE, VP_MEMBER_HANDLE member,
                                    std::string& native_path) override
    {
        return !Fails("ConvertVirtualPathToNative") && Native(pool_path, member, native_path);
    }
    bool LockFileInDriver(const std::string& pool_path) override
    {
        // A refused lock is not logged, so driver_log shows only locks that were granted, and an
        // unlock without its lock stands out.
        if (refused_locks.count(pool_path) != 0)
            return false;
        driver_log.push_back("lock " + pool_path);
        return true;
    }
    bool UnlockFileInDriver(const std::string& pool_path) override
    {
        driver_log.push_back("unlock " + pool_path);
        return true;
    }
    bool RevalidateFileInDriver(const std::string& pool_path, VP_POOL_HANDLE, bool) override
    {
        driver_log.push_back("revalidate " + pool_path);
        return true;
    }
};

// tmpfs members at <root>/m<N>, unmounted (innermost first) in teardown;
// the pool's mount point is <root>/Volumes/Pool.
class Members {
  public:
    // var/lib holds the verified move's intent records.
    Members() : root_({"Volumes", "var/lib"}) {}
    // Runs before root_ is destroyed, so the tmpfs mounts are detached while the folders under
    // them still exist. Reverse order takes a mount inside another one first, and MNT_DETACH works
    // even when a file on it is still open.
    ~Members()
    {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }
    // A copy would hold the same paths in mounts_ and unmount them a second time.
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    // Adds `count` tmpfs members to `service` (names m1, m2, ...).
    void Add(FakeService& service, int count, const std::string& options = "size=64m")
    {
        service.pool_mount = root_.join("Volumes/Pool");
        for (int i = 0; i < count; ++i) {
            // Numbering continues from the members already in the service: after Add of 2, the
            // next call starts at m3. Name mN therefore belongs to HandleOf(N - 1), as long as
            // members are added only here.
            std::string name = std::string("m").append(std::to_string(service.members.size() + 1));
            FakeMember member;
            member.mount = Tmpfs(root_.join(name), options);
            member.name = name;
            service.members.push_back(member);
        }
    }
    // Mounting needs the privilege for it, and a refusal throws. The path is recorded only after
    // the mount worked, so teardown unmounts nothing that was not mounted here.
    std::string Tmpfs(const std::string& where, const std::string& options = "size=64m")
    {
        std::filesystem::create_directories(where);
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("mount tmpfs failed");
        mounts_.push_back(where);
        return where;
    }
    const talvek::testing::TempRoot& Root() const { return root_; }

  private:
    talvek::testing::TempRoot root_;
    std::vector<std::string> mounts_;
};

// Joins texts and numbers into one name ("d", 3, "/f", 7 -> "d3/f7").
template <class... Parts> std::string Cat(const Parts&... parts)
{
    std::string out;
    auto add = [&out](const auto& part) {
        // A char counts as arithmetic and comes out as its number, 'a' as 97 in ASCII, so pass
        // single letters as strings.
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(part)>>)
            out.append(std::to_string(part));
        else
            out.append(part);
    };
    (add(parts), ...);
    return out;
}

// A file of `size` bytes (sparse) with modification time `mtime` (seconds).
inline void WriteFile(const std::string& path, std::uint64_t size, std::int64_t mtime = 1'600'000'000)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("create failed: " + path);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        throw std::runtime_error("truncate failed");
    }
    // Set after ftruncate, which may itself update the modification time. Access and modification
    // time get the same value.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(fd, times);
    ::close(fd);
}

// A file of `size` bytes that takes its space.
inline void WriteData(const std::string& path, std::size_t size)
{
    // Creates the folders and an empty file first; the write below then moves the modification
    // time to the present, so the default of WriteFile does not survive. Tests that depend on the
    // time need WriteFile.
    WriteFile(path, 0);
    std::string zeros(size, '\0');
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // A short write counts as a failure too, for instance when the tmpfs is full.
    bool written = fd >= 0 && ::write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
    if (fd >= 0)
        ::close(fd);
    if (!written)
        throw std::runtime_error("write failed: " + path);
}

// Meant for comparing two counts, not as an exact number: the entries "." and ".." and the
// descriptor of the listing itself are included, so 3 open files give 6. Returns 0 if the folder
// cannot be opened.
inline int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

} // namespace vpopt_test
