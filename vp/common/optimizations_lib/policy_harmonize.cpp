// The harmonize policy: whole folders on one member each, preferring the
// member that already holds most of a folder; blocks are split where no
// assignment exists.
#include <algorithm>
#include <numeric>

#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_policies.h"
#include "vpopt_log.h"
#include "vpopt_policy_common.h"

namespace VP_OPT {
namespace {

// Turns the folder tree into a tree of blocks with byte counts per member, then searches for one
// member per top-level block. The root's children form the first list of blocks; the search places
// them largest first and backtracks when a block has no room. If no assignment is found, one child
// is cut out of a block, joins the list as a block of its own, and the search starts again. Once
// the search succeeds, the destinations are passed down the subtrees and the files are moved. The
// search keeps its result in each block's Destination and in the members' Used counters.
void AddBytes(std::map<VP_MEMBER_HANDLE, std::uint64_t>& to, VP_MEMBER_HANDLE member, std::uint64_t bytes)
{
    std::uint64_t& slot = to[member];
    slot = AddSaturating(slot, bytes);
}

// A member without an entry holds nothing of the block. The lookup uses find because operator[]
// would insert an entry and cannot be used on a const block.
std::uint64_t BytesOn(const HarmonizationBlock& block, VP_MEMBER_HANDLE member)
{
    auto it = block.BytesByMember.find(member);
    return it == block.BytesByMember.end() ? 0 : it->second;
}

// One folder being gathered: its block and its subfolders still to gather.
struct GatherFrame {
    // Not owned here: the block belongs to its parent's Children or to the caller of
    // GatherDirBlockData.
    HarmonizationBlock* block;
    // Copied out in full before descending, so that the subfolder walk has ended when the next
    // folder's walks begin.
    std::vector<PoolContents::DirEntry> subfolders;
    // Index of the next subfolder to descend into; the folder is finished when it reaches
    // subfolders.size().
    std::size_t next = 0;
    std::string path;
};

// Steps 1 to 4 of gathering one folder: its own files and its subfolder queue.
OptimizeReturnCode GatherOwnFiles(OptimizationThreadBase* thread, PoolContents& contents, std::uint32_t flags,
                                  bool is_root, std::uint64_t threshold, GatherFrame& frame)
{
    HarmonizationBlock& block = *frame.block;
    PoolContents::FileEntry file;
    // The first walk only adds up sizes, because whether the files need blocks of their own
    // depends on the complete sum.
    std::uint64_t sum = 0;
    OptimizeReturnCode r = contents.GetFirstFileInDir(block.ID, file, flags);
    for (; r == OPT_SUCCESS; r = contents.GetNextFileInDir(file)) {
        if (UserAborted(thread))
            return OPT_USER_ABORT;
        AddBytes(block.BytesByMember, file.CurrentMember, file.Size);
        sum = AddSaturating(sum, file.Size);
    }
    if (r != OPT_NO_MORE_ENTRIES) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to iterate over the files in dir %s",
                  VP::DisplayTextOfBytes(frame.path).c_str());
        return r;
    }
    // OwnBytes stays at the folder's direct files, while TotalBytes starts here and grows as
    // finished subfolders are added in GatherDirBlockData.
    block.OwnBytes = sum;
    block.TotalBytes = sum;
    // A folder whose direct files add up to the threshold or less stays whole. With a pool of
    // 10000 bytes the threshold is 100: a folder with 100 bytes of its own is KIND_FOLDER, one
    // with 101 is KIND_SPLIT_FOLDER. The root is split whatever its size, since it is not placed
    // as a block itself.
    block.Kind = !is_root && sum <= threshold ? HarmonizationBlock::KIND_FOLDER
                                              : HarmonizationBlock::KIND_SPLIT_FOLDER;
    // The exact opposite of the KIND_FOLDER test above. A whole folder therefore gets no file
    // children, and MoveFilesInBlock can move its files by walking the folder without moving one
    // twice.
    if (sum > threshold || is_root) {
        for (r = contents.GetFirstFileInDir(block.ID, file, flags); r == OPT_SUCCESS;
             r = contents.GetNextFileInDir(file)) {
            if (UserAborted(thread))
                return OPT_USER_ABORT;
            auto child = std::make_unique<HarmonizationBlock>();
            child->Kind = HarmonizationBlock::KIND_FILE;
            child->Name = file.Name;
            child->ID = file.ID;
            child->ParentID = block.ID;
            child->OwnBytes = child->TotalBytes = file.Size;
            // A file lies on one member, so its block has a single entry.
            child->BytesByMember[file.CurrentMember] = file.Size;
            block.Children.push_back(std::move(child));
        }
        if (r != OPT_NO_MORE_ENTRIES) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to iterate over the files in dir %s",
                      VP::DisplayTextOfBytes(frame.path).c_str());
            return r;
        }
    }
    PoolContents::DirEntry dir;
    for (r = contents.GetFirstSubdirInDir(block.ID, dir); r == OPT_SUCCESS;
         r = contents.GetNextSubdirInDir(dir)) {
        if (UserAborted(thread))
            return OPT_USER_ABORT;
        frame.subfolders.push_back(dir);
    }
    if (r != OPT_NO_MORE_ENTRIES) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to iterate over the subdirs in dir %s",
                  VP::DisplayTextOfBytes(frame.path).c_str());
        return r;
    }
    return OPT_SUCCESS;
}

} // namespace

// Takes the subtree apart through a flat list instead of letting the owning pointers destroy each
// other level by level, which could exhaust the call stack on a deep folder tree.
HarmonizationBlock::~HarmonizationBlock()
{
    std::vector<std::unique_ptr<HarmonizationBlock>> pending = std::move(Children);
    while (!pending.empty()) {
        std::unique_ptr<HarmonizationBlock> block = std::move(pending.back());
        pending.pop_back();
        for (auto& child : block->Children)
            pending.push_back(std::move(child));
        // The pointers were moved out and are now null. The block is destroyed at the end of this
        // round and its own destructor would follow them, so the vector has to be empty by then.
        block->Children.clear();
    }
}

// Puts larger blocks first. Equal sizes compare as equal, so a stable sort keeps their order.
bool HarmonizationBlockPointersCmp(const std::unique_ptr<HarmonizationBlock>& a,
                                   const std::unique_ptr<HarmonizationBlock>& b)
{
    return a->TotalBytes > b->TotalBytes;
}

// Ranks candidate members for one block: most bytes of the block already there first, then most
// projected free space, then most room under the optimization limits. The first rule keeps the
// amount of data to move small.
bool MembersCmp::operator()(const PoolMember* a, const PoolMember* b) const
{
    std::uint64_t on_a = BytesOn(m_block, a->MemberHandle), on_b = BytesOn(m_block, b->MemberHandle);
    if (on_a != on_b)
        return on_a > on_b;
    // Projected space is signed because planned moves can push it below zero; a member without an
    // entry counts as 0.
    auto projected = [this](const PoolMember* m) {
        auto it = m_projectedFree.find(m->MemberHandle);
        return it == m_projectedFree.end() ? std::int64_t{0} : it->second;
    };
    std::int64_t free_a = projected(a), free_b = projected(b);
    if (free_a != free_b)
        return free_a > free_b;
    return GetOptimizationFreeSizeOnMember(*a) > GetOptimizationFreeSizeOnMember(*b);
}

// The search sets Destination on the listed blocks alone, so the choice is copied to all
// descendants before moving. Children that SplitBlocks has cut out are no longer in this tree and
// keep their own destination.
void SetChildrenDestinationMember(HarmonizationBlock& block)
{
    std::vector<HarmonizationBlock*> pending{&block};
    while (!pending.empty()) {
        HarmonizationBlock* current = pending.back();
        pending.pop_back();
        for (auto& child : current->Children) {
            child->Destination = block.Destination;
            pending.push_back(child.get());
        }
    }
}

// Fills block and everything below it, depth first. The caller sets block.ID beforehand; a
// subfolder's sums reach its parent when the subfolder's frame is popped, so totals are complete
// from the bottom up.
OptimizeReturnCode GatherDirBlockData(OptimizationThreadBase* thread, PoolImage& image, bool untyped_only,
                                      bool is_root, std::uint64_t threshold, HarmonizationBlock& block)
{
    PoolContents& contents = *image.Contents;
    const std::uint32_t flags =
        untyped_only ? PoolContents::TRAVERSE_UNTYPED_ONLY : PoolContents::TRAVERSE_ALL;
    // Depth is outside input: an explicit stack instead of recursion. Every
    // walk of a folder ends before the next folder's walks start.
    std::vector<GatherFrame> stack;
    stack.push_back(GatherFrame{&block, {}, 0, contents.GetDirFullPath(block.ID)});
    if (OptimizeReturnCode r = GatherOwnFiles(thread, contents, flags, is_root, threshold, stack.back());
        r != OPT_SUCCESS)
        return r;
    while (!stack.empty()) {
        // This reference points into the stack and dies when push_back reallocates or pop_back
        // runs, so it is not used after either of them.
        GatherFrame& frame = stack.back();
        if (frame.next < frame.subfolders.size()) {
            const PoolContents::DirEntry& dir = frame.subfolders[frame.next++];
            auto child = std::make_unique<HarmonizationBlock>();
            child->Name = dir.Name;
            child->ID = dir.ID;
            child->ParentID = frame.block->ID;
            // The raw pointer stays valid after the child is handed over: growing Children moves
            // the owning pointers, not the blocks they point to.
            HarmonizationBlock* raw = child.get();
            frame.block->Children.push_back(std::move(child));
            GatherFrame next{raw, {}, 0, contents.GetDirFullPath(dir.ID)};
            OptimizeReturnCode r = GatherOwnFiles(thread, contents, flags, false, threshold, next);
            if (r != OPT_SUCCESS) {
                // One line per folder level, innermost first.
                VPOPT_LOG(QX_LOG_ERROR, "Unable to create a harmonization block for subdir %s of dir %s",
                          VP::DisplayTextOfBytes(raw->Name).c_str(),
                          VP::DisplayTextOfBytes(frame.path).c_str());
                for (std::size_t level = stack.size() - 1; level > 0; --level)
                    VPOPT_LOG(QX_LOG_ERROR, "Unable to create a harmonization block for subdir %s of dir %s",
                              VP::DisplayTextOfBytes(stack[level].block->Name).c_str(),
                              VP::DisplayTextOfBytes(stack[level - 1].path).c_str());
                return r;
            }
            stack.push_back(std::move(next));
            continue;
        }
        // Read out before the pop, which destroys the frame.
        HarmonizationBlock* done = frame.block;
        stack.pop_back();
        if (!stack.empty()) {
            HarmonizationBlock& parent = *stack.back().block;
            // A folder with 30 bytes of its own and finished subfolders of 50 and 20 ends with
            // TotalBytes 100, while its OwnBytes stays 30. The per-member counts are merged in the
            // same way.
            parent.TotalBytes = AddSaturating(parent.TotalBytes, done->TotalBytes);
            for (const auto& [member, bytes] : done->BytesByMember)
                AddBytes(parent.BytesByMember, member, bytes);
        }
    }
    return OPT_SUCCESS;
}

// Builds the starting list from the root's children. The root can be dropped afterwards because
// GatherOwnFiles made a block of each file directly inside it, so no file is left without a block.
OptimizeReturnCode InitializeHarmonizedBlocksList(OptimizationThreadBase* thread, PoolImage& image,
                                                  bool untyped_only, HarmonizationBlocks& blocks)
{
    blocks.clear();
    PoolContents& contents = *image.Contents;
    auto root = std::make_unique<HarmonizationBlock>();
    root->Name = contents.GetRootDirPath();
    root->ID = root->ParentID = contents.GetRootDirID();
    // 1 % of every file's bytes, in integers (the double of the total loses
    // the low bits above 2^53).
    const std::uint64_t threshold = contents.GetTotalSizeOfAllFiles() / 100;
    if (OptimizeReturnCode r = GatherDirBlockData(thread, image, untyped_only, true, threshold, *root);
        r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to build the root block");
        return r;
    }
    for (auto& child : root->Children)
        blocks.push_back(std::move(child));
    // The loop left null pointers behind, and the destructor of root would dereference them.
    root->Children.clear();
    return OPT_SUCCESS;
}

// Looks for a member for each block by depth-first search with backtracking. On success the
// Destination fields and the Used counters describe the assignment found; OPT_CANNOT_HARMONIZE
// tells the caller to split a block and call again.
OptimizeReturnCode DistributeBlocksToMembers(OptimizationThreadBase* thread, PoolImage& image,
                                             HarmonizationBlocks& blocks)
{
    if (UserAborted(thread))
        return OPT_USER_ABORT;
    // Returns before any Used counter is reset; the code further down also relies on states[0]
    // being there.
    if (blocks.empty())
        return OPT_SUCCESS;
    // The search charges each block's full size to its destination, including bytes that already
    // lie there, so counting has to start at zero.
    for (PoolMember& member : image.Members)
        member.Used = 0;
    // Large blocks are hardest to place, so they go first. The hopeless test below depends on this
    // order.
    std::stable_sort(blocks.begin(), blocks.end(), HarmonizationBlockPointersCmp);

    struct State {
        HarmonizationBlock* block;
        std::vector<PoolMember*> candidates;
        // The candidate being tried. While later blocks are placed it keeps pointing at the chosen
        // member, which is how backtracking knows what to undo.
        std::size_t position = 0;
    };
    std::vector<State> states;
    states.reserve(blocks.size());
    for (auto& block : blocks) {
        if (UserAborted(thread))
            return OPT_USER_ABORT;
        State state{block.get(), {}, 0};
        for (PoolMember& member : image.Members)
            state.candidates.push_back(&member);
        states.push_back(std::move(state));
    }
    // Expected free space once the planned moves are done, starting from FreeBytes. It steers the
    // order of candidates, while whether a block fits is decided by
    // GetOptimizationFreeSizeOnMember.
    std::map<VP_MEMBER_HANDLE, std::int64_t> projected_free;
    for (const PoolMember& member : image.Members)
        projected_free[member.MemberHandle] = ToSigned(member.FreeBytes);

    // What the blocks from each state onward need in all: a branch whose
    // remaining blocks exceed the members' remaining headroom cannot succeed.
    std::vector<std::uint64_t> remaining(states.size() + 1, 0);
    // Sums from the back: blocks of 50, 30 and 20 give 100, 50, 20 and a final 0. The test before
    // the decrement lets the unsigned index stop after 0.
    for (std::size_t i = states.size(); i-- > 0;)
        remaining[i] = AddSaturating(remaining[i + 1], states[i].block->TotalBytes);
    // Prunes a branch early. With rooms of 60 and 30, a block of 70 is hopeless although 90 are
    // free in total, because no single member can take it.
    auto hopeless = [&](std::size_t index) {
        std::uint64_t headroom = 0, widest = 0;
        for (const PoolMember& member : image.Members) {
            std::uint64_t room = GetOptimizationFreeSizeOnMember(member);
            headroom = AddSaturating(headroom, room);
            widest = std::max(widest, room);
        }
        // Blocks are sorted largest first: the state's own block is the largest left.
        return remaining[index] > headroom || states[index].block->TotalBytes > widest;
    };
    // Books or unbooks the moves a placement causes; bytes already on the destination do not
    // travel. A block with 40 bytes on A and 10 on B placed on A gives B 10 more and A 10 less,
    // and undo swaps the signs.
    auto apply = [&](HarmonizationBlock& block, PoolMember& destination, bool undo) {
        for (const auto& [member, bytes] : block.BytesByMember) {
            if (member == destination.MemberHandle)
                continue;
            std::int64_t amount = ToSigned(bytes);
            projected_free[member] = AddSigned(projected_free[member], undo ? -amount : amount);
            projected_free[destination.MemberHandle] =
                AddSigned(projected_free[destination.MemberHandle], undo ? amount : -amount);
        }
    };

    std::size_t current = 0;
    std::stable_sort(states[0].candidates.begin(), states[0].candidates.end(),
                     MembersCmp(*states[0].block, projected_free));
    // A position past the last candidate marks a dead end, so the loop goes straight to
    // backtracking.
    states[0].position = hopeless(0) ? states[0].candidates.size() : 0;
    for (;;) {
        if (UserAborted(thread))
            return OPT_USER_ABORT;
        State& state = states[current];
        HarmonizationBlock& block = *state.block;
        ShowItem(thread, block.Name);
        // Members too small for the block are passed over. Their room was judged after the earlier
        // blocks were charged, so it has to be tested here and not once up front.
        while (state.position < state.candidates.size() &&
               GetOptimizationFreeSizeOnMember(*state.candidates[state.position]) < block.TotalBytes)
            ++state.position;
        if (state.position < state.candidates.size()) {
            PoolMember& destination = *state.candidates[state.position];
            destination.Used = AddSaturating(destination.Used, block.TotalBytes);
            block.Destination = destination.MemberHandle;
            apply(block, destination, false);
            // The last block is placed, so the assignment is complete and stays in the blocks and
            // counters.
            if (current + 1 == states.size())
                return OPT_SUCCESS;
            State& next = states[++current];
            // Sorted on entry to the state and not in advance, since the projected free space
            // depends on where the earlier blocks went.
            std::stable_sort(next.candidates.begin(), next.candidates.end(),
                             MembersCmp(*next.block, projected_free));
            next.position = hopeless(current) ? next.candidates.size() : 0;
            continue;
        }
        // The first block has no candidate left, so there is no earlier choice to change.
        if (current == 0)
            return OPT_CANNOT_HARMONIZE;
        // Steps back one block and takes back everything its placement did: the Used charge, the
        // projected moves and the Destination. The position then moves on so that the same member
        // is not tried again.
        State& previous = states[--current];
        PoolMember& undone = *previous.candidates[previous.position];
        undone.Used = SubtractToZero(undone.Used, previous.block->TotalBytes);
        apply(*previous.block, undone, true);
        previous.block->Destination = nullptr;
        ++previous.position;
    }
}

// Cuts one child out of the block that can be divided most evenly and appends it to the list. The
// next DistributeBlocksToMembers call sorts the list anew, so the place of the appended block does
// not matter.
OptimizeReturnCode SplitBlocks(OptimizationThreadBase* thread, HarmonizationBlocks& blocks)
{
    if (UserAborted(thread))
        return OPT_USER_ABORT;
    HarmonizationBlock* chosen = nullptr;
    HarmonizationBlock* cut = nullptr;
    std::uint64_t best = 0;
    for (auto& block : blocks) {
        if (UserAborted(thread))
            return OPT_USER_ABORT;
        HarmonizationBlock* largest = nullptr;
        for (auto& child : block->Children)
            if (largest == nullptr || child->TotalBytes > largest->TotalBytes)
                largest = child.get();
        // Blocks without children, such as files, cannot be divided.
        if (largest == nullptr)
            continue;
        // The score is the smaller of the two parts a cut would leave. A block of 100 with a
        // largest child of 60 scores 40; one of 120 with a largest child of 110 scores 10, so the
        // first is cut.
        std::uint64_t score =
            std::min(largest->TotalBytes, SubtractToZero(block->TotalBytes, largest->TotalBytes));
        // Starting from 0 with a strict comparison means a chosen cut leaves bytes on both sides.
        // On a tie the earlier block wins.
        if (score > best) {
            best = score;
            chosen = block.get();
            cut = largest;
        }
    }
    if (chosen == nullptr)
        return OPT_NO_MORE_BLOCKS;
    auto it =
        std::find_if(chosen->Children.begin(), chosen->Children.end(),
                     [cut](const std::unique_ptr<HarmonizationBlock>& child) { return child.get() == cut; });
    if (it == chosen->Children.end()) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to find the cut child?");
        return OPT_GENERAL_ERROR;
    }
    std::unique_ptr<HarmonizationBlock> detached = std::move(*it);
    chosen->Children.erase(it);
    // The chosen block is at the top of its tree, so no parent totals need correcting. The
    // detached child keeps its own subtree and counts.
    chosen->TotalBytes = SubtractToZero(chosen->TotalBytes, detached->TotalBytes);
    for (const auto& [member, bytes] : detached->BytesByMember) {
        std::uint64_t& slot = chosen->BytesByMember[member];
        slot = SubtractToZero(slot, bytes);
    }
    blocks.push_back(std::move(detached));
    return OPT_SUCCESS;
}

// Moves the files of one block and its subtree. Destinations must already have been set on the
// children by SetChildrenDestinationMember.
OptimizeReturnCode MoveFilesInBlock(OptimizationThreadBase* thread, PoolImage& image,
                                    HarmonizationBlock& block, bool untyped_only)
{
    PoolContents& contents = *image.Contents;
    const std::uint32_t flags =
        untyped_only ? PoolContents::TRAVERSE_UNTYPED_ONLY : PoolContents::TRAVERSE_ALL;
    // Pre-order over the block's subtree with an explicit stack; the path of
    // blocks being moved gives the "child block" lines on a failure.
    struct Frame {
        HarmonizationBlock* block;
        std::size_t next_child = 0;
        bool own_files_done = false;
    };
    std::vector<Frame> stack{{&block}};
    // Logs the child blocks from the innermost outwards and stops before level 0, since the caller
    // logs the outermost block itself.
    auto fail = [&](OptimizeReturnCode code) {
        for (std::size_t level = stack.size() - 1; level > 0; --level)
            VPOPT_LOG(QX_LOG_ERROR, "Unable to move files in child block %s",
                      VP::DisplayTextOfBytes(stack[level].block->Name).c_str());
        return code;
    };
    while (!stack.empty()) {
        Frame& frame = stack.back();
        HarmonizationBlock& current = *frame.block;
        if (!frame.own_files_done) {
            // The loop returns to this frame after each child, and the flag keeps the folder's own
            // files from being moved again.
            frame.own_files_done = true;
            if (UserAborted(thread))
                return fail(OPT_USER_ABORT);
            if (current.Kind == HarmonizationBlock::KIND_FILE) {
                std::string path = contents.GetFileFullPath(current.ID);
                ShowItem(thread, path);
                if (OptimizeReturnCode r =
                        contents.MoveFileToMember(current.ID, current.TotalBytes, current.Destination,
                                                  POLICY_HARMONIZE, nullptr, nullptr);
                    r != OPT_SUCCESS) {
                    VPOPT_LOG(QX_LOG_ERROR, "Unable to move (virtually) file %s",
                              VP::DisplayTextOfBytes(path).c_str());
                    return fail(r);
                }
                stack.pop_back();
                continue;
            }
            if (current.Kind != HarmonizationBlock::KIND_FOLDER &&
                current.Kind != HarmonizationBlock::KIND_SPLIT_FOLDER) {
                VPOPT_LOG(QX_LOG_ERROR, "Incorrect type of the harmonization block: %d",
                          static_cast<int>(current.Kind));
                return fail(OPT_GENERAL_ERROR);
            }
            std::string folder = contents.GetDirFullPath(current.ID);
            ShowItem(thread, folder);
            // A split folder moves nothing here: its files are child blocks, or were cut out and
            // are now blocks in the main list.
            if (current.Kind == HarmonizationBlock::KIND_FOLDER) {
                PoolContents::FileEntry file;
                // Uses the same flags as the gathering walk, so the files moved are chosen in the
                // same way as those counted.
                OptimizeReturnCode r = contents.GetFirstFileInDir(current.ID, file, flags);
                for (; r == OPT_SUCCESS; r = contents.GetNextFileInDir(file)) {
                    if (UserAborted(thread))
                        return fail(OPT_USER_ABORT);
                    if (OptimizeReturnCode moved = contents.MoveFileToMember(
                            file, current.Destination, POLICY_HARMONIZE, nullptr, nullptr);
                        moved != OPT_SUCCESS) {
                        VPOPT_LOG(QX_LOG_ERROR, "Unable to move (virtually) file %s in block %s to member %p",
                                  VP::DisplayTextOfBytes(file.Name).c_str(),
                                  VP::DisplayTextOfBytes(current.Name).c_str(),
                                  static_cast<void*>(current.Destination));
                        return fail(moved);
                    }
                }
                if (r != OPT_NO_MORE_ENTRIES) {
                    VPOPT_LOG(QX_LOG_ERROR, "Unable to traverse the files in dir %s",
                              VP::DisplayTextOfBytes(folder).c_str());
                    return fail(r);
                }
            }
        }
        if (frame.next_child < current.Children.size()) {
            HarmonizationBlock* child = current.Children[frame.next_child++].get();
            // This push may move the frames in memory, so the loop starts over and fetches its
            // reference again.
            stack.push_back(Frame{child});
            continue;
        }
        stack.pop_back();
    }
    return OPT_SUCCESS;
}

// Carries out the assignment block by block. On a failure it stops at once and does not take back
// the moves of earlier blocks.
OptimizeReturnCode ExecuteBlockDistribution(OptimizationThreadBase* thread, PoolImage& image,
                                            HarmonizationBlocks& blocks, bool untyped_only)
{
    if (UserAborted(thread))
        return OPT_USER_ABORT;
    for (auto& block : blocks) {
        SetChildrenDestinationMember(*block);
        if (OptimizeReturnCode r = MoveFilesInBlock(thread, image, *block, untyped_only); r != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to move files in block %s",
                      VP::DisplayTextOfBytes(block->Name).c_str());
            return r;
        }
    }
    return OPT_SUCCESS;
}

// Gathers the blocks once, then alternates between searching and splitting until an assignment is
// found or nothing is left to split. Each split takes one child out of a finite tree, so the
// rounds come to an end.
OptimizeReturnCode HarmonizeOptimizationAlgorithm(OptimizationThreadBase* thread, PoolImage& image,
                                                  bool untyped_only)
{
    HarmonizationBlocks blocks; // freed on every return
    if (OptimizeReturnCode r = InitializeHarmonizedBlocksList(thread, image, untyped_only, blocks);
        r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to build the harmonized blocks list");
        return r;
    }
    for (;;) {
        OptimizeReturnCode r = DistributeBlocksToMembers(thread, image, blocks);
        // This is the one result that leads to another try; other failures and an abort end the
        // run.
        if (r == OPT_CANNOT_HARMONIZE) {
            OptimizeReturnCode split = SplitBlocks(thread, blocks);
            if (split == OPT_SUCCESS)
                continue;
            if (split == OPT_NO_MORE_BLOCKS) {
                // Even the finest division could not be placed, which is reported to the caller as
                // OPT_NOT_POSSIBLE.
                VPOPT_LOG(QX_LOG_ERROR, "Impossible to split the current set of blocks any further");
                return OPT_NOT_POSSIBLE;
            }
            VPOPT_LOG(QX_LOG_ERROR, "Error while attempting to split the current blocks");
            return split;
        }
        if (r == OPT_SUCCESS) {
            // No file is moved before this point; the search and the splits change just the blocks
            // and the Used counters.
            r = ExecuteBlockDistribution(thread, image, blocks, untyped_only);
            if (r != OPT_SUCCESS)
                VPOPT_LOG(QX_LOG_ERROR, "Unable to move the harmonized blocks to their assigned members");
            return r;
        }
        VPOPT_LOG(QX_LOG_ERROR,
                  "Error while attempting to distribute the harmonization blocks to the optimized members");
        return r;
    }
}

OptimizeReturnCode HarmonizeOptimization(OptimizationThreadBase* thread, PoolImage& image, bool untyped_only)
{
    OptimizeReturnCode result = HarmonizeOptimizationAlgorithm(thread, image, untyped_only);
    if (result != OPT_SUCCESS)
        VPOPT_LOG(QX_LOG_ERROR, "Unable to execute the harmonize algorithm on the virtual pool image");
    return result;
}

} // namespace VP_OPT
