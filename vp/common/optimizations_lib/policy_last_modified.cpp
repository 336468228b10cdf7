// The last-modified policy: members ranked into layers along the near-line
// chain; the newest files in the upper layers, older ones further down, with
// a time margin at each boundary so files near it do not move back and forth.
#include <algorithm>

#include "vplib/vp_path_bytes.h"
#include "vplib/vp_settings.h"
#include "vpopt/vpopt_policies.h"
#include "vpopt_log.h"
#include "vpopt_policy_common.h"

namespace VP_OPT {
namespace {

// Ranks members into layers and places files from newest to oldest, in two passes over the same
// sorted walk. The first pass works out which layer each file belongs to by age, and notes per
// member how many bytes can stay where they are and where the time boundary of its layer lies. The
// second pass looks for a destination in the upper layers, then along the near-line chain, then
// anywhere, and charges the file to the member found. Used starts at zero and grows with each
// placement, while LastModifiedInfo holds the space reserved for files still to come. Layers and
// target map hold pointers into image.Members, so that list must not be sorted or resized after
// they are built.
std::int64_t AddTime(std::int64_t time, std::int64_t seconds)
{
    return AddSigned(time, seconds);
}

// Widened before multiplying, because a large 32-bit number of minutes times 60 would not fit in
// 32 bits. 30 minutes give 1800 seconds.
std::int64_t MarginSeconds(std::uint32_t minutes)
{
    return static_cast<std::int64_t>(minutes) * 60;
}

// Returns null for a member without an entry, so that a lookup does not create one.
const LastModifiedMemberInfo* InfoOf(const LastModifiedInfo& info, const PoolMember* member)
{
    auto it = info.find(member->MemberHandle);
    return it == info.end() ? nullptr : &it->second;
}

} // namespace

// Room left after placed files and reservations. With Limit 100, Used 30, 50 allocated and 40
// borderline bytes the result is 20, or -20 when borderline bytes count too. A negative result
// means the reservations exceed the limit.
std::int64_t GetMemberUnallocatedSize(const PoolMember& member, const LastModifiedInfo& info,
                                      bool with_borderline)
{
    // Limit and the counters may use the full unsigned 64-bit range, so the sum is formed in 128
    // bits and clamped at the end.
    __int128 value = static_cast<__int128>(member.Limit) - member.Used;
    if (const LastModifiedMemberInfo* own = InfoOf(info, &member)) {
        value -= own->AllocatedBytes;
        if (with_borderline)
            value -= own->BorderlineBytes;
    }
    if (value > INT64_MAX)
        return INT64_MAX;
    if (value < INT64_MIN)
        return INT64_MIN;
    return static_cast<std::int64_t>(value);
}

// A topological sort by rounds: a layer takes the members that no unplaced member names as its
// near-line target. For a chain A to B to C this gives the layers A, then B, then C.
OptimizeReturnCode CreateMembersLayers(PoolImage& image, std::vector<Layer>& layers)
{
    layers.clear();
    const std::size_t n = image.Members.size();
    std::map<VP_MEMBER_HANDLE, std::size_t> index;
    for (std::size_t i = 0; i < n; ++i)
        index[image.Members[i].MemberHandle] = i;
    // Counts how many members name each one as target. Null targets and targets outside the image
    // are ignored here.
    std::vector<std::size_t> named_by(n, 0);
    for (const PoolMember& member : image.Members)
        if (auto it = index.find(member.NearLineTarget);
            member.NearLineTarget != nullptr && it != index.end())
            ++named_by[it->second];
    std::vector<bool> placed(n, false);
    for (;;) {
        Layer layer;
        std::vector<std::size_t> joined;
        for (std::size_t i = 0; i < n; ++i) {
            if (placed[i] || named_by[i] != 0)
                continue;
            layer.Members.push_back(&image.Members[i]);
            layer.Capacity = AddSaturating(layer.Capacity, image.Members[i].Limit);
            joined.push_back(i);
        }
        if (joined.empty())
            break;
        // The counts drop only after the whole layer has been collected. Otherwise a target with a
        // higher index could join the same layer as the member that names it.
        for (std::size_t i : joined) {
            placed[i] = true;
            if (auto it = index.find(image.Members[i].NearLineTarget);
                image.Members[i].NearLineTarget != nullptr && it != index.end())
                --named_by[it->second];
        }
        layers.push_back(std::move(layer));
    }
    OptimizeReturnCode result = OPT_SUCCESS;
    // Members in a cycle keep naming each other and their counts do not reach zero, so they are
    // left over. Each of them is logged before the error is returned.
    for (std::size_t i = 0; i < n; ++i) {
        if (!placed[i]) {
            VPOPT_LOG(QX_LOG_ERROR, "Member %p hasn't been sorted topologically",
                      static_cast<void*>(image.Members[i].MemberHandle));
            result = OPT_MEMBER_SETTINGS;
        }
    }
    return result;
}

// Maps each member with a near-line target to that target. Unlike the layering, a target that is
// not in the image is an error here.
OptimizeReturnCode CreateNearLineTargetsMap(PoolImage& image, NearLineTargets& targets)
{
    targets.clear();
    for (PoolMember& member : image.Members) {
        if (member.NearLineTarget == nullptr)
            continue;
        auto it = std::find_if(image.Members.begin(), image.Members.end(),
                               [&](const PoolMember& m) { return m.MemberHandle == member.NearLineTarget; });
        if (it == image.Members.end()) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to find the near-line target %p of member %p",
                      static_cast<void*>(member.NearLineTarget), static_cast<void*>(member.MemberHandle));
            return OPT_UNEXPECTED_ERROR;
        }
        targets[member.MemberHandle] = &*it;
    }
    return OPT_SUCCESS;
}

// Fills the layers in thought with files from newest to oldest. A file belongs to the first layer
// at which the capacity added up so far covers the running total including that file.
OptimizeReturnCode CalculateNeededInfoForMembers(OptimizationThreadBase* thread, PoolImage& image,
                                                 const std::vector<Layer>& layers, LastModifiedInfo& info,
                                                 std::uint32_t margin_minutes)
{
    if (layers.empty()) {
        VPOPT_LOG(QX_LOG_ERROR, "Member layers are empty");
        return OPT_UNEXPECTED_ERROR;
    }
    const std::int64_t margin = MarginSeconds(margin_minutes);
    std::map<VP_MEMBER_HANDLE, std::size_t> layer_of;
    for (std::size_t i = 0; i < layers.size(); ++i)
        for (const PoolMember* member : layers[i].Members) {
            layer_of[member->MemberHandle] = i;
            // Creates a default entry, so the last loop also reaches members that no file touches.
            info[member->MemberHandle];
        }
    PoolContents& contents = *image.Contents;
    std::uint64_t total = 0;
    std::size_t layer = 0;
    std::uint64_t capacity = layers[0].Capacity;
    bool have_previous = false;
    std::int64_t previous = 0;
    // Open boundaries as pairs of layer and time. A boundary stays open while files newer than its
    // time, one margin below the cut, are still coming.
    std::vector<std::pair<std::size_t, std::int64_t>> boundaries;
    PoolContents::FileEntry file;
    OptimizeReturnCode r = contents.GetFirstFile(file, PoolContents::SORT_MOD_TIME_DESCENDING);
    for (; r == OPT_SUCCESS; r = contents.GetNextFile(file)) {
        if (UserAborted(thread))
            return OPT_USER_ABORT;
        total = AddSaturating(total, file.Size);
        // A loop, because one large file can pass several layers. With capacities 100 and 200 and
        // files of 60 and 50, the second file brings the total to 110, closes layer 0 at the time
        // of the first file and falls into layer 1, where the limit is 300.
        while (capacity < total) {
            // A layer closed by the very first file takes that file's time.
            std::int64_t at = have_previous ? previous : file.ModTime;
            boundaries.emplace_back(layer, AddTime(at, -margin));
            for (const PoolMember* member : layers[layer].Members) {
                LastModifiedMemberInfo& own = info[member->MemberHandle];
                own.BoundaryValid = true;
                // The margin reaches to both sides of the cut. With a cut at 10000 and a margin of
                // 600 seconds, files above 9400 can still count as borderline for the closed
                // layer, and its members get 10600 as BoundaryTime.
                own.BoundaryTime = AddTime(at, margin);
            }
            // The files together exceed the capacity of all layers.
            if (++layer == layers.size()) {
                VPOPT_LOG(QX_LOG_ERROR, "The current file %s can't be fit into any layer",
                          contents.GetFileFullPath(file).c_str());
                return OPT_UNEXPECTED_ERROR;
            }
            capacity = AddSaturating(capacity, layers[layer].Capacity);
        }
        // Bytes are reserved just for files already in the layer where they belong by age; a file
        // that should change layers reserves nothing here.
        auto on = layer_of.find(file.CurrentMember);
        if (on != layer_of.end() && on->second == layer) {
            std::uint64_t& allocated = info[file.CurrentMember].AllocatedBytes;
            allocated = AddSaturating(allocated, file.Size);
        }
        for (auto it = boundaries.begin(); it != boundaries.end();) {
            // The file lies past the cut but within the margin. If it is on a member of the closed
            // layer, its bytes are noted as borderline, so it may be able to stay.
            if (it->second < file.ModTime) {
                if (on != layer_of.end() && on->second == it->first) {
                    std::uint64_t& borderline = info[file.CurrentMember].BorderlineBytes;
                    borderline = AddSaturating(borderline, file.Size);
                }
                ++it;
            } else {
                it = boundaries.erase(it); // no later file is newer than it
            }
        }
        previous = file.ModTime;
        have_previous = true;
    }
    if (r != OPT_NO_MORE_ENTRIES) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the files from the pool image");
        return r;
    }
    // Layers that did not fill up have no cut. Their boundary comes from the oldest file, and with
    // no files at all it stays invalid.
    for (auto& [member, own] : info) {
        if (!own.BoundaryValid) {
            own.BoundaryValid = have_previous;
            own.BoundaryTime = AddTime(previous, margin);
        }
    }
    return OPT_SUCCESS;
}

// Returns the layer index of the file's current member and sets member, or returns -1 with a null
// member if no layer contains it.
int GetSourceMemberAndLayerForFile(const PoolContents::FileEntry& file, const std::vector<Layer>& layers,
                                   PoolMember*& member)
{
    for (std::size_t i = 0; i < layers.size(); ++i)
        for (PoolMember* candidate : layers[i].Members)
            if (candidate->MemberHandle == file.CurrentMember) {
                member = candidate;
                return static_cast<int>(i);
            }
    member = nullptr;
    return -1;
}

// Picks among members of one layer that the caller has already found large enough by raw free
// space. Null means that the caller should try the next layer.
PoolMember* SelectDestinationFromPossibleDestinations(const std::vector<PoolMember*>& candidates,
                                                      const PoolContents::FileEntry& file,
                                                      const LastModifiedInfo& info,
                                                      std::uint32_t margin_minutes)
{
    if (candidates.empty())
        return nullptr;
    // A file that may stay where it is stays, whatever the reservations say, which saves a move.
    for (PoolMember* candidate : candidates)
        if (candidate->MemberHandle == file.CurrentMember)
            return candidate;
    const std::int64_t size = ToSigned(file.Size);
    PoolMember* best = nullptr;
    std::int64_t best_room = 0;
    for (PoolMember* candidate : candidates) {
        const LastModifiedMemberInfo* own = InfoOf(info, candidate);
        // A file older than the member's BoundaryTime must leave the borderline bytes alone. A
        // newer file may take that space.
        bool count_borderline = own != nullptr && own->BoundaryValid && own->BoundaryTime > file.ModTime;
        if (GetMemberUnallocatedSize(*candidate, info, count_borderline) < size)
            continue;
        std::int64_t room = GetMemberUnallocatedSize(*candidate, info, false);
        // The tightest fit wins and keeps larger gaps for larger files: for a file of 40 and rooms
        // of 50 and 80, the member with 50 is chosen.
        if (best == nullptr || room < best_room) {
            best = candidate;
            best_room = room;
        }
    }
    // With a margin set, a layer without unreserved room is given up. Without one, the member with
    // the most room is taken even if that cuts into reservations.
    if (best != nullptr || margin_minutes != 0)
        return best;
    for (PoolMember* candidate : candidates) {
        std::int64_t room = GetMemberUnallocatedSize(*candidate, info, false);
        if (best == nullptr || room > best_room) {
            best = candidate;
            best_room = room;
        }
    }
    return best;
}

// Tries the layers from the top down to the file's own layer, so a file can rise or stay here but
// not sink.
bool SearchForDestinationInUpperLayers(const std::vector<Layer>& layers, const PoolContents::FileEntry& file,
                                       int layer_index, const LastModifiedInfo& info,
                                       std::uint32_t margin_minutes, PoolMember*& destination)
{
    for (int i = 0; i <= layer_index && i < static_cast<int>(layers.size()); ++i) {
        std::vector<PoolMember*> candidates;
        for (PoolMember* member : layers[static_cast<std::size_t>(i)].Members)
            if (GetOptimizationFreeSizeOnMember(*member) >= file.Size)
                candidates.push_back(member);
        if (PoolMember* chosen =
                SelectDestinationFromPossibleDestinations(candidates, file, info, margin_minutes)) {
            destination = chosen;
            return true;
        }
    }
    return false;
}

// Follows the near-line targets from the file's current member and takes the first with enough raw
// free space. Reservations are not looked at.
bool SearchForDestinationInNearLineTargetsChain(const PoolContents::FileEntry& file,
                                                const NearLineTargets& targets, PoolMember*& destination)
{
    VP_MEMBER_HANDLE at = file.CurrentMember;
    // The layers admit no cycle; the bound keeps a bad map from looping.
    for (std::size_t steps = 0; steps <= targets.size(); ++steps) {
        auto it = targets.find(at);
        if (it == targets.end())
            return false;
        if (GetOptimizationFreeSizeOnMember(*it->second) >= file.Size) {
            destination = it->second;
            return true;
        }
        at = it->second->MemberHandle;
    }
    return false;
}

// The last resort searches from the bottom layer upwards and from the last member of a layer to
// its first, so that the upper layers are used last.
bool SearchForDestinationInAllMembers(const PoolContents::FileEntry& file, const std::vector<Layer>& layers,
                                      PoolMember*& destination)
{
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
        for (auto member = layer->Members.rbegin(); member != layer->Members.rend(); ++member)
            if (GetOptimizationFreeSizeOnMember(**member) >= file.Size) {
                destination = *member;
                return true;
            }
    return false;
}

// Runs the preparation steps in the order they depend on each other, then places the files. A
// cycle among targets ends the run in the first step, before any file is moved.
OptimizeReturnCode LastModifiedOptimizationAlgorithm(OptimizationThreadBase* thread, PoolImage& image,
                                                     std::uint32_t margin_minutes)
{
    std::vector<Layer> layers;
    if (OptimizeReturnCode r = CreateMembersLayers(image, layers); r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create members layers");
        return r;
    }
    NearLineTargets targets;
    if (OptimizeReturnCode r = CreateNearLineTargetsMap(image, targets); r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create the near-line targets map");
        return r;
    }
    LastModifiedInfo info;
    if (OptimizeReturnCode r = CalculateNeededInfoForMembers(thread, image, layers, info, margin_minutes);
        r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to calculate allocated size for members");
        return r;
    }
    PoolContents& contents = *image.Contents;
    PoolContents::FileEntry file;
    // The same order as in the first pass, so newer files choose before older ones and the
    // reservations match the order of placement.
    OptimizeReturnCode r = contents.GetFirstFile(file, PoolContents::SORT_MOD_TIME_DESCENDING);
    for (; r == OPT_SUCCESS; r = contents.GetNextFile(file)) {
        if (UserAborted(thread))
            return OPT_USER_ABORT;
        PoolMember* source = nullptr;
        int layer = GetSourceMemberAndLayerForFile(file, layers, source);
        if (layer < 0) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to calculate the source layer of file %s",
                      contents.GetFileFullPath(file).c_str());
            return OPT_UNEXPECTED_ERROR;
        }
        PoolMember* destination = nullptr;
        // The order of the searches is the policy: each one runs only if those before it found
        // nothing.
        if (!SearchForDestinationInUpperLayers(layers, file, layer, info, margin_minutes, destination) &&
            !SearchForDestinationInNearLineTargetsChain(file, targets, destination) &&
            !SearchForDestinationInAllMembers(file, layers, destination)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to find a destination member for file %s",
                      contents.GetFileFullPath(file).c_str());
            return OPT_NOT_POSSIBLE;
        }
        std::string path = contents.GetFileFullPath(file);
        ShowItem(thread, path);
        // No source counter is passed, since Used started at zero and holds only files placed so
        // far, which does not include this one.
        if (OptimizeReturnCode moved = contents.MoveFileToMember(
                file, destination->MemberHandle, POLICY_LAST_MODIFIED, &destination->Used, nullptr);
            moved != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to move file %s to member %p",
                      VP::DisplayTextOfBytes(path).c_str(), static_cast<void*>(destination->MemberHandle));
            return moved;
        }
        // The file is now charged in Used. Its reservation is released so that its bytes are not
        // counted twice when room is worked out for later files.
        if (destination == source) {
            std::uint64_t& allocated = info[source->MemberHandle].AllocatedBytes;
            allocated = SubtractToZero(allocated, file.Size);
        }
    }
    if (r != OPT_NO_MORE_ENTRIES) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the files from the pool image");
        return r;
    }
    return OPT_SUCCESS;
}

OptimizeReturnCode LastModifiedOptimization(OptimizationThreadBase* thread, PoolImage& image)
{
    const std::uint32_t margin_minutes = VP::GetLastAccessTimeGranularitySetting();
    // Used is rebuilt from the placements, and files that stay are charged again like those that
    // move.
    for (PoolMember& member : image.Members)
        member.Used = 0;
    // Must come before the linking below, which takes the neighbours from the sorted order, and
    // before the layers store pointers into the list.
    std::stable_sort(image.Members.begin(), image.Members.end(), SortMembersByPriority);
    // Links each member to the next in priority order, replacing its earlier target. Writing i + 1
    // < size() avoids the wrap that size() - 1 would have on an empty list.
    for (std::size_t i = 0; i + 1 < image.Members.size(); ++i)
        image.Members[i].NearLineTarget = image.Members[i + 1].MemberHandle;
    OptimizeReturnCode r = LastModifiedOptimizationAlgorithm(thread, image, margin_minutes);
    if (r != OPT_SUCCESS)
        VPOPT_LOG(QX_LOG_ERROR,
                  "Unable to execute the last modified optimization algorithm on the virtual pool image");
    return r;
}

} // namespace VP_OPT
