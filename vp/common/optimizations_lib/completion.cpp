// The two completion steps, the warnings and the duration estimate.
#include <algorithm>
#include <limits>

#include "vplib/vp_path_bytes.h"
#include "vplib/vp_settings.h"
#include "vplib/vp_text_forms.h"
#include "vpopt/vpopt_reports.h"
#include "vpopt/vpopt_speed_test.h"
#include "vpopt_log.h"

namespace VP_OPT {
namespace {

// Compares against the room left before adding, so the sum itself cannot wrap: the maximum less 1,
// plus 5, gives the maximum.
std::uint64_t SaturateAdd(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

std::uint64_t Saturate(unsigned __int128 value)
{
    return value > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(value);
}

// "A", "A and B", "A, B and C".
wxString JoinNames(const std::vector<wxString>& names)
{
    wxString out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// A handle that is not among the image's members gives an empty name, not an error.
wxString NameOf(const PoolImage& image, VP_MEMBER_HANDLE member)
{
    for (const PoolMember& m : image.Members)
        if (m.MemberHandle == member)
            return VP::DisplayFormOfBytes(m.Name);
    return {};
}

void AddFreeSpaceWarning(PoolImage& image, wxArrayString& warnings)
{
    std::uint64_t total = 0;
    std::uint64_t free_bytes = 0;
    for (const PoolMember& member : image.Members) {
        std::uint64_t member_total = 0;
        std::uint64_t member_free = 0;
        // A member whose space cannot be read is left out of both sums, so the percentage speaks
        // for the remaining members only.
        if (!GetDiskSpace(member.MountPath, member_total, member_free))
            continue;
        // For a network share the total is taken as its free space plus the indexed files on it:
        // 500 free and 300 in files count as 800. If the index cannot give the size, the total
        // that GetDiskSpace returned stays.
        if (member.Type == kNetworkShareMemberType) {
            std::uint64_t files = 0;
            if (image.Contents->GetTotalSizeOfAllFilesOnMember(member.MemberHandle, files) == OPT_SUCCESS)
                member_total = SaturateAdd(member_free, files);
        }
        total = SaturateAdd(total, member_total);
        free_bytes = SaturateAdd(free_bytes, member_free);
    }
    // Nothing to measure against.
    if (total == 0)
        return;
    // The product is formed in 128 bits because free_bytes * 100 can exceed 64 bits. The division
    // rounds down: 99 free of 1000 is 9 percent.
    auto percent = static_cast<std::int64_t>(static_cast<unsigned __int128>(free_bytes) * 100 / total);
    if (percent < VP::GetWarningThresholdPercent() && free_bytes < VP::GetWarningThresholdMB())
        warnings.Add(wxString::Format("The pool is running out of space - there are only %s free.",
                                      VP::GetSpecConformantHumanReadableSize(free_bytes)));
}

void AddAffinityWarning(const PoolImage& image, bool analysis, wxArrayString& warnings)
{
    // Filled before this step and only read here. An empty list means no member with affinities
    // ran out of space, so there is no warning.
    const auto& recorded = image.OutOfSpaceAffinityMembers;
    if (recorded.empty())
        return;
    std::vector<wxString> names;
    for (const std::string& name : recorded)
        names.push_back(VP::DisplayFormOfBytes(name));
    wxString text;
    if (names.size() == 1) {
        text = "The volume " + names[0] +
               (analysis
                    ? ", which has file type affinities defined, has run out of space. Files with types that "
                      "would normally be distributed there will be distributed to other volumes instead."
                    : ", which has file type affinities defined, has run out of space. Files with types that "
                      "would have normally been distributed there have been distributed to other volumes "
                      "instead.");
    } else {
        text = "The volumes " + JoinNames(names) +
               (analysis
                    ? ", which have file type affinities defined, have run out of space. Files with types "
                      "that would normally be distributed there will be distributed to other volumes instead."
                    : ", which have file type affinities defined, have run out of space. Files with types "
                      "that would have normally been distributed there have been distributed to other "
                      "volumes instead.");
    }
    warnings.Add(text);
}

// The member holding more than half of the bytes, or null.
VP_MEMBER_HANDLE MajorityOf(const MemberSizes& sizes, bool after)
{
    // More than half can hold for one member at most, so the order of the map does not matter.
    // Sizes 60 and 40 give the first member (60 > 50), 50 and 50 give null, and a folder without
    // bytes gives null too, as 0 is not above 0.
    std::uint64_t sum = 0;
    for (const auto& [member, size] : sizes)
        sum = SaturateAdd(sum, after ? size.After : size.Before);
    for (const auto& [member, size] : sizes)
        if ((after ? size.After : size.Before) > sum / 2)
            return member;
    return nullptr;
}

// Adds two kinds of warnings from one distribution: folders whose majority volume is lost or
// changes, then folders too large for a single volume. A folder can get both.
void AddHarmonizeWarnings(PoolImage& image, bool analysis, wxArrayString& warnings)
{
    SizeDistribution distribution;
    // Without the distribution both kinds are dropped, while the warnings added earlier stay in
    // the list.
    if (!GetRootChildrenSizeDistribution(image, distribution)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the root children distribution");
        return;
    }
    for (const auto& [folder, sizes] : distribution) {
        VP_MEMBER_HANDLE before = MajorityOf(sizes, false);
        // A folder that was already spread without a majority has none to lose, so it gets no
        // warning even if the run gives it one.
        if (before == nullptr)
            continue;
        VP_MEMBER_HANDLE after = MajorityOf(sizes, true);
        if (after == before)
            continue;
        wxString path = VP::DisplayFormOfBytes(folder);
        wxString text =
            wxString::Format(analysis ? "Volume %s will no longer contain the majority of the files in "
                                        "folder %s. "
                                      : "Volume %s no longer contains the majority of the files in "
                                        "folder %s. ",
                             NameOf(image, before), path);
        // Null here means that the files end up spread with no volume above half. `before` is not
        // null at this point, so the first sentence has a volume to name.
        if (after != nullptr)
            text += wxString::Format(analysis ? "The majority of its files will be located on volume %s."
                                              : "The majority of its files are now located on volume %s.",
                                     NameOf(image, after));
        else
            text += analysis ? "No single volume will contain the majority of its files."
                             : "No single volume contains the majority of its files now.";
        warnings.Add(text);
    }

    // The most that one member may hold under its own limit: 1000 bytes at 90 percent allow 900.
    // The largest of these decides whether a folder could fit on a single volume at all.
    std::uint64_t largest = 0;
    for (const PoolMember& m : image.Members) {
        double limit = static_cast<double>(m.TotalBytes) * m.OptimizationLimitPercent / 100.0;
        // The constant is 2^64 once rounded to a double. Converting a double that large to 64 bits
        // is undefined, so the limit is capped before the cast.
        largest =
            std::max(largest, limit >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                              : static_cast<std::uint64_t>(limit));
    }
    for (const auto& [folder, sizes] : distribution) {
        std::uint64_t sum = 0;
        for (const auto& [member, size] : sizes)
            sum = SaturateAdd(sum, size.Before);
        // Measured by the sizes before the run and against an empty volume's limit, not its free
        // space. A folder exactly as large as the limit still fits.
        if (sum <= largest)
            continue;
        std::vector<wxString> names;
        for (const PoolMember& m : image.Members) {
            auto it = sizes.find(m.MemberHandle);
            // Only members that hold bytes of the folder afterwards are named, in the order of the
            // image's members and not of the map.
            if (it != sizes.end() && it->second.After > 0)
                names.push_back(VP::DisplayFormOfBytes(m.Name));
        }
        wxString text =
            wxString::Format("Folder %s cannot be kept on a single volume, because no volume in the "
                             "pool is large enough to contain it. ",
                             VP::DisplayFormOfBytes(folder));
        text +=
            (analysis ? "The folder will be split on volumes " : "The folder has been split on volumes ") +
            JoinNames(names) + ".";
        warnings.Add(text);
    }
}

} // namespace

// Asks the index for one sum per member. It stops at the first failure and returns that code, and
// the members handled until then keep their entries in `bytes`, so a caller should not use the map
// after an error.
OptimizeReturnCode GetFilesSizeOnMembers(PoolImage& image, std::map<VP_MEMBER_HANDLE, std::uint64_t>& bytes)
{
    for (const PoolMember& member : image.Members) {
        std::uint64_t size = 0;
        OptimizeReturnCode rc = image.Contents->GetSizeOfOptimizedFilesOnMember(member.MemberHandle, size);
        if (rc != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the size of all optimized files on member %p",
                      static_cast<void*>(member.MemberHandle));
            return rc;
        }
        bytes[member.MemberHandle] = size;
    }
    return OPT_SUCCESS;
}

// Adds the files of the folder and of everything below it to `sizes`. The sums are added to what
// is there, not reset, so the caller passes an empty map for a fresh count. When it returns false,
// `sizes` may hold part of the tree.
bool GetDirSizeDistribution(PoolImage& image, const std::map<VP_MEMBER_HANDLE, PoolMember*>& members,
                            std::uint64_t folder_id, MemberSizes& sizes)
{
    PoolContents& contents = *image.Contents;
    // Folder depth comes from outside: an explicit list, not recursion.
    std::vector<std::uint64_t> pending{folder_id};
    while (!pending.empty()) {
        std::uint64_t id = pending.back();
        pending.pop_back();
        PoolContents::DirEntry dir;
        OptimizeReturnCode rc = contents.GetFirstSubdirInDir(id, dir);
        std::vector<std::uint64_t> subfolders;
        for (; rc == OPT_SUCCESS; rc = contents.GetNextSubdirInDir(dir))
            subfolders.push_back(dir.ID);
        // The loop ends on any code but success. Only the end of the entries is a normal end, and
        // any other code means the listing is incomplete.
        if (rc != OPT_NO_MORE_ENTRIES) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to iterate the subdirs of dir %llu",
                      static_cast<unsigned long long>(id));
            return false;
        }
        // Pushed in reverse, so that pop_back takes the subfolders in the order the index gave
        // them and finishes one subtree before the next.
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());

        PoolContents::FileEntry file;
        rc = contents.GetFirstFileInDir(id, file, PoolContents::TRAVERSE_ALL);
        for (; rc == OPT_SUCCESS; rc = contents.GetNextFileInDir(file)) {
            // Files past the moved status count on neither side, so that Before and After describe
            // the same set of files.
            if (file.Status > PoolContents::STATUS_MOVED)
                continue;
            // The lookup keeps unknown handles from getting a row through operator[]. A file of 10
            // bytes going from one member to another adds 10 to Before of the first and 10 to
            // After of the second; one that stays adds to both of the same member.
            if (members.count(file.SourceMember) != 0)
                sizes[file.SourceMember].Before = SaturateAdd(sizes[file.SourceMember].Before, file.Size);
            if (members.count(file.CurrentMember) != 0)
                sizes[file.CurrentMember].After = SaturateAdd(sizes[file.CurrentMember].After, file.Size);
        }
        if (rc != OPT_NO_MORE_ENTRIES) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to iterate the files in dir %llu",
                      static_cast<unsigned long long>(id));
            return false;
        }
    }
    return true;
}

// Gives one entry for each direct subfolder of the root, with its whole subtree summed. Files
// lying directly in the root belong to no entry. The folder list is complete before the first
// subtree is walked, and a false return can leave some entries filled.
bool GetRootChildrenSizeDistribution(PoolImage& image, SizeDistribution& distribution)
{
    PoolContents& contents = *image.Contents;
    std::map<VP_MEMBER_HANDLE, PoolMember*> members;
    for (PoolMember& m : image.Members)
        members[m.MemberHandle] = &m;
    std::vector<PoolContents::DirEntry> folders;
    PoolContents::DirEntry dir;
    OptimizeReturnCode rc = contents.GetFirstSubdirInDir(contents.GetRootDirID(), dir);
    for (; rc == OPT_SUCCESS; rc = contents.GetNextSubdirInDir(dir))
        folders.push_back(dir);
    if (rc != OPT_NO_MORE_ENTRIES) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to iterate the root folders");
        return false;
    }
    for (const PoolContents::DirEntry& folder : folders) {
        // The folder's own pool path: right also when the run's root lies
        // below the pool's mount point.
        std::string path = contents.GetDirFullPath(folder.ID);
        // Drops the closing slash, so the key, which is also the name shown in the warnings, reads
        // /a/b and not /a/b/.
        if (!path.empty() && path.back() == '/')
            path.pop_back();
        // distribution[path] creates the entry before the walk, so a folder without files is still
        // listed, with no sizes. MajorityOf then returns null for it and it causes no warning.
        if (!GetDirSizeDistribution(image, members, folder.ID, distribution[path])) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the distribution of dir %s",
                      VP::DisplayTextOfBytes(path).c_str());
            return false;
        }
    }
    return true;
}

// Shared by both completion steps. `analysis` picks the tense of the sentences, future for a plan
// and past for a finished run, and leaves out the last check, since OnAnalyzeCompletion hands that
// count over as OtherFiles.
wxArrayString PopulateWarningMessages(PoolImage& image, bool analysis)
{
    wxArrayString warnings;
    AddFreeSpaceWarning(image, warnings);
    AddAffinityWarning(image, analysis, warnings);
    if (image.PrimaryPolicy == POLICY_HARMONIZE)
        AddHarmonizeWarnings(image, analysis, warnings);
    if (!analysis) {
        std::uint64_t not_moved = 0;
        // A failed count costs only this one warning; the ones collected so far are still
        // returned.
        if (image.Contents->GetUnoptimizedFilesCount(not_moved) != OPT_SUCCESS)
            VPOPT_LOG(QX_LOG_WARNING,
                      "Unable to get the number of unoptimized files, warning message will not be shown");
        else if (not_moved > 0)
            warnings.Add("Some of the files could not be moved. Please check the detailed report.");
    }
    return warnings;
}

// The result is in seconds, with `rate` in KiB per second and `creation_us` in microseconds. For 1
// GiB in 1000 files at 102400 and 500: 1048576 * 2 / 102400 gives 20, 4 * 500 * 1000 / 1000000
// gives 2, together 22. Each part is rounded down by itself, and the 128-bit products cannot
// overflow before the final cap.
std::uint64_t EstimateDuration(std::uint64_t bytes, std::uint64_t files, int rate, int creation_us)
{
    unsigned __int128 seconds = 0;
    // A rate of 0 or less means no measurement: the copying part is dropped, which also avoids a
    // division by zero.
    if (rate > 0)
        seconds = (static_cast<unsigned __int128>(bytes / 1024) * 2) / static_cast<unsigned>(rate);
    if (creation_us > 0)
        seconds += (static_cast<unsigned __int128>(4) * static_cast<unsigned>(creation_us) * files) / 1000000;
    return Saturate(seconds);
}

// Builds the summary of a plan and puts it to the user. The rows must exist before the speed test,
// which takes them, and the speed test must run before the estimate. `bytes_before` has to hold
// the sizes from before the plan, or the free space after it comes out wrong.
OptimizeReturnCode OnAnalyzeCompletion(OptimizationThreadBase& thread, PoolImage& image,
                                       const std::map<VP_MEMBER_HANDLE, std::uint64_t>& bytes_before,
                                       PoolService& service, int speed_budget_ms)
{
    // Without a user interface there is nobody to ask, so the report, the speed test and the
    // question are all skipped.
    if (!thread.IsStartedFromUI())
        return OPT_SUCCESS;
    PoolContents& contents = *image.Contents;
    SummaryInfo summary;
    OptimizeReturnCode rc = contents.GetScheduledFilesCount(summary.Files);
    if (rc != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR,
                  "Unable to get the number of files that were successfully moved by the optimization");
        return rc;
    }
    rc = contents.GetUnoptimizedFilesCount(summary.OtherFiles);
    if (rc != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the number of files that the optimization was unable to move");
        return rc;
    }
    rc = contents.GetScheduledFilesSize(summary.BytesToMove);
    if (rc != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR,
                  "Unable to get the size of files that were successfully moved by the optimization");
        return rc;
    }
    // Only an abort ends the step. Any other result of the report is let pass, so the user still
    // gets the summary and the question.
    if (MakeAnalysisReport(image, summary.Files, summary.OtherFiles, summary.ReportPath, &thread) ==
        OPT_USER_ABORT) {
        VPOPT_LOG(QX_LOG_ERROR, "User aborted optimization while creating report file");
        return OPT_USER_ABORT;
    }

    for (const PoolMember& member : image.Members) {
        OptimizedVolumesInfo row;
        row.MemberHandle = member.MemberHandle;
        row.MemberName = wxString::FromUTF8(member.Name);
        row.FreeBefore = member.FreeBytes;
        auto before = bytes_before.find(member.MemberHandle);
        std::uint64_t now = 0;
        if (contents.GetSizeOfOptimizedFilesOnMember(member.MemberHandle, now) != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the size of all optimized files on member %p",
                      static_cast<void*>(member.MemberHandle));
            // Falling back to the old size makes the change zero, so the row shows the same free
            // space before and after.
            now = before == bytes_before.end() ? 0 : before->second;
        }
        // Free after = free before + bytes before - bytes now, kept in range.
        std::uint64_t grown = SaturateAdd(row.FreeBefore, before == bytes_before.end() ? 0 : before->second);
        // With 100 free, 40 before and 70 now, 140 - 70 leaves 70. If the files now need more than
        // `grown`, the result is 0 instead of wrapping to a huge number.
        row.FreeAfter = grown > now ? grown - now : 0;
        summary.Members.push_back(row);
    }

    int rate = 0;
    int creation = 0;
    // Both values start at 0, so whatever the test leaves unset simply drops out of the estimate.
    SpeedBenchmark(thread, service, summary.Members, rate, creation, speed_budget_ms);
    // A stop request that came in during the test is caught here, before the user is asked
    // anything.
    if (thread.TestDestroy()) {
        VPOPT_LOG(QX_LOG_ERROR, "User aborted the optimization");
        return OPT_USER_ABORT;
    }
    summary.EstimatedDuration = EstimateDuration(summary.BytesToMove, summary.Files, rate, creation);
    summary.Warnings = PopulateWarningMessages(image, true);
    // Declining gives the same code as cancelling.
    if (!thread.AskUserToContinueAfterAnalysis(summary))
        return OPT_USER_ABORT;
    // The question comes even when the plan is empty; only afterwards does the code tell the
    // caller that there is nothing to move.
    return summary.Files == 0 ? OPT_NOTHING_TO_MOVE : OPT_SUCCESS;
}

// Closes a run whatever its outcome: `code` only shapes the warnings and the report, and the
// return value is success even for a failed run.
OptimizeReturnCode OnOptimizationCompletion(OptimizationThreadBase& thread, PoolImage& image,
                                            const std::vector<OptimizedVolumesInfo>& members,
                                            const wxDateTime& start_time, std::uint64_t duration_seconds,
                                            std::int32_t code)
{
    thread.SendOperationUpdate(3, 0);
    SummaryInfo summary;
    summary.StartTime = start_time;
    summary.Duration = duration_seconds;
    // An aborted run gets the abort sentence alone. Other codes, failures included, get the full
    // set of warnings.
    if (code == OPT_USER_ABORT)
        summary.Warnings.Add(GetOptimizationResultSentence(OPT_USER_ABORT));
    else
        summary.Warnings = PopulateWarningMessages(image, false);
    // Start time, duration and warnings must be set by now, as the report receives the summary
    // here. The member rows are added only afterwards, so Members is still empty during this call.
    MakeOptimizationReport(image, code, summary);
    summary.Members = members;
    // The report is made in either case; only showing it needs a user interface.
    if (thread.IsStartedFromUI())
        thread.ShowOptimizationReportToUser(summary);
    return OPT_SUCCESS;
}

} // namespace VP_OPT
