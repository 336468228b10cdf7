// Small pools for the policy suites: tmpfs members holding sparse files of
// chosen sizes, the image built from them, then limits, used bytes and
// priorities set by hand.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "vpopt/vpopt_policies.h"

namespace vpopt_test {

constexpr std::uint64_t KiB = 1024;

struct PlacedFile {
    int member;       // index in the service's list
    std::string path; // below the member's root
    std::uint64_t size;
};

struct PlannedFile {
    VP_MEMBER_HANDLE source = nullptr;
    VP_MEMBER_HANDLE current = nullptr;
    std::int32_t status = 0;
    std::int32_t policy = 0;
    std::uint64_t size = 0;
};

class PolicyHarness {
  public:
    // Members, each with its files; `affinities` per member (may be empty).
    void Build(int member_count, const std::vector<PlacedFile>& files,
               const std::vector<std::string>& affinities = {})
    {
        members.Add(service, member_count);
        for (std::size_t i = 0; i < affinities.size(); ++i)
            service.members[i].affinity = affinities[i];
        for (const PlacedFile& file : files)
            WriteFile(service.members[static_cast<std::size_t>(file.member)].mount + "/" + file.path,
                      file.size);
        image = std::make_unique<VP_OPT::PoolImage>(service.pool, service.pool_mount, &thread, service);
    }
    VP_OPT::PoolMember& Member(int index)
    {
        for (auto& member : image->Members)
            if (member.MemberHandle == FakeService::HandleOf(static_cast<std::size_t>(index)))
                return member;
        throw std::runtime_error("no such member");
    }
    // Limit and used of one member, in bytes.
    void Budget(int index, std::uint64_t limit, std::uint64_t used, std::uint32_t priority = 0)
    {
        VP_OPT::PoolMember& member = Member(index);
        member.Limit = limit;
        member.Used = used;
        member.FreeBytes = limit > used ? limit - used : 0;
        if (priority != 0)
            member.Priority = priority;
    }
    // The plan: every file by its path below the root.
    std::map<std::string, PlannedFile> Plan()
    {
        std::map<std::string, PlannedFile> plan;
        VP_OPT::PoolContents& contents = *image->Contents;
        const std::string root = contents.GetRootDirPath();
        VP_OPT::PoolContents::FileEntry entry;
        for (auto r = contents.GetFirstFile(entry, VP_OPT::PoolContents::SORT_MOD_TIME_DESCENDING);
             r == VP_OPT::OPT_SUCCESS; r = contents.GetNextFile(entry))
            plan[contents.GetFileFullPath(entry).substr(root.size())] = PlannedFile{
                entry.SourceMember, entry.CurrentMember, entry.Status, entry.MovedByPolicy, entry.Size};
        return plan;
    }
    static VP_MEMBER_HANDLE H(int index) { return FakeService::HandleOf(static_cast<std::size_t>(index)); }
    // Where each file is planned, as member indexes.
    std::map<std::string, int> Placement()
    {
        std::map<std::string, int> placement;
        for (const auto& [path, file] : Plan())
            for (int i = 0; i < static_cast<int>(service.members.size()); ++i)
                if (file.current == H(i))
                    placement[path] = i;
        return placement;
    }

    Members members;
    FakeService service;
    ThreadDouble thread;
    std::unique_ptr<VP_OPT::PoolImage> image;
};

class PolicyTest : public ::testing::Test, public PolicyHarness {};

} // namespace vpopt_test
