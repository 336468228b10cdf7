// The analysis and optimization reports.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_reports.h"
#include "vpopt_log.h"

namespace VP_OPT {
namespace {

// One report file. Never follows a link at its path; writes are buffered.
class ReportFile {
  public:
    // No file is held until Open succeeds, and Write and Close need one: both pass file_ on
    // without testing it.
    ReportFile() = default;
    // The object owns the stream; a copy would close the same one twice.
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    // Covers the early returns of the report functions. The result of this fclose is dropped, so a
    // report that counts as written has to go through Close first.
    ~ReportFile()
    {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    // Creates the file or empties an existing one. O_NOFOLLOW concerns the last component of the
    // path: open fails if that is a symbolic link, while links in the folders above it are still
    // followed.
    bool Open(const std::string& path)
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        // On success the stream takes over the descriptor, and fclose will close it. On failure
        // the descriptor is still ours and would leak without the close below.
        file_ = ::fdopen(fd, "w");
        if (file_ == nullptr) {
            ::close(fd);
            return false;
        }
        // setvbuf has to come before the first read or write on the stream.
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        return true;
    }
    // True means that the stream took all the bytes, not that they are on disk: because of the
    // buffering, an error such as a full disk may show up as late as Close. An empty text counts
    // as written, since 0 equals 0.
    bool Write(std::string_view text)
    {
        return std::fwrite(text.data(), 1, text.size(), file_) == text.size();
    }
    // Reports whether the buffered rest could be written as well.
    bool Close()
    {
        bool ok = std::fflush(file_) == 0;
        // fclose stands on the left of the && so that it runs even when the flush failed.
        ok = std::fclose(file_) == 0 && ok;
        // Keeps the destructor from closing the stream a second time.
        file_ = nullptr;
        return ok;
    }

  private:
    std::FILE* file_ = nullptr;
};

// The UTF-8 byte-order mark, three bytes, written ahead of the text so that readers take the file
// for UTF-8.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Member names for one report, looked up once, ready as report text.
class MemberNames {
  public:
    // The two fallbacks differ in use: unnamed is for a member of the image with an empty name,
    // unknown for a handle that the image does not list. Neither goes through ReportText, so both
    // must be plain text already.
    MemberNames(const PoolImage& image, const char* unnamed, const char* unknown) : unknown_(unknown)
    {
        for (const PoolMember& member : image.Members)
            names_[member.MemberHandle] =
                member.Name.empty() ? std::string(unnamed) : ReportText(member.Name);
    }
    // Never fails. The reference points into this object and holds as long as the object does.
    const std::string& Of(VP_MEMBER_HANDLE member) const
    {
        auto it = names_.find(member);
        return it == names_.end() ? unknown_ : it->second;
    }

  private:
    std::map<VP_MEMBER_HANDLE, std::string> names_;
    std::string unknown_;
};

std::string LocalTimeText(const wxDateTime& time)
{
    // Format without arguments gives the local date and time in the form of the current locale,
    // unlike the fixed form used in the file name.
    return std::string(time.Format().ToUTF8().data());
}

// Opens the report and writes the byte-order mark; empty path on failure.
bool StartReport(ReportFile& file, const std::string& path, const char* bom_failure)
{
    // Nothing is closed here on failure; the caller's ReportFile does that when it goes out of
    // scope.
    if (!file.Open(path)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create report file %s for writing",
                  VP::DisplayTextOfBytes(path).c_str());
        return false;
    }
    if (!file.Write(kBom)) {
        // bom_failure is itself the format string, so it must contain exactly one %s, for the
        // path.
        VPOPT_LOG(QX_LOG_WARNING, bom_failure, VP::DisplayTextOfBytes(path).c_str());
        return false;
    }
    return true;
}

// The format must contain one %llu and no other conversion.
void AppendCount(std::string& out, const char* format, unsigned long long value)
{
    char buffer[256];
    // snprintf returns the full length even when it had to cut the text, and the append below
    // trusts that length. Formats must therefore stay under 256 bytes with the number filled in;
    // the number takes at most 20 digits.
    int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n > 0)
        out.append(buffer, static_cast<std::size_t>(n));
}

} // namespace

// A report that cannot be written does not fail the analysis: the answer is still OPT_SUCCESS, and
// an empty report_path tells the caller that there is no report. The one other answer is
// OPT_USER_ABORT. Both counts come from the caller; they fill the summary and decide which lists
// are written, while the entries come from the index.
OptimizeReturnCode MakeAnalysisReport(PoolImage& image, std::uint64_t files_to_move,
                                      std::uint64_t files_excluded, wxString& report_path,
                                      OptimizationThreadBase* thread)
{
    report_path.clear();
    std::string folder = GetReportsFolder();
    if (folder.empty())
        return OPT_SUCCESS;
    // Taken once, so that the file name and the header show the same moment.
    wxDateTime now = wxDateTime::Now();
    std::string path = GetReportFilePath(folder, image.PoolName, "Analysis", now);
    ReportFile file;
    if (!StartReport(file, path, "Unable to write the utf8 bom to the beginning of analysis report '%s'"))
        return OPT_SUCCESS;

    std::string line = "Optimization analysis report for pool ";
    AppendReportText(line, image.PoolName);
    line.append(" : ").append(LocalTimeText(now)).append("\n\n");
    if (!file.Write(line)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to write the header of the report file %s",
                  VP::DisplayTextOfBytes(path).c_str());
        return OPT_SUCCESS;
    }
    line.assign("**************\n*  Summary:  *\n**************\n");
    AppendCount(line, "  o Number of files that will be moved by the optimization: %llu\n", files_to_move);
    AppendCount(
        line,
        "  o Number of files that have been excluded from the optimization and will not be moved: %llu\n",
        files_excluded);
    if (!file.Write(line)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to write the summary in the report file %s",
                  VP::DisplayTextOfBytes(path).c_str());
        return OPT_SUCCESS;
    }

    MemberNames names(image, "Unnamed pool member", "Error getting member name");
    PoolContents& contents = *image.Contents;
    PoolContents::FileEntry entry;
    // Per entry: a cancel ends the report; otherwise the dialog's item.
    auto keep_going = [&]() {
        // Without a thread there is nobody to cancel the run and no dialog to update.
        if (thread == nullptr)
            return true;
        if (thread->TestDestroy()) {
            VPOPT_LOG(QX_LOG_ERROR, "User aborted optimization");
            return false;
        }
        thread->NotifyDialogAboutCurrentObject("Finalizing analysis...");
        return true;
    };

    // With a count of zero the heading is left out too, and the index is not queried.
    if (files_excluded > 0) {
        if (!file.Write("\n\n********************\n*  Excluded files  *\n********************\n\nThe "
                        "following files had "
                        "to be excluded from the optimization because of exceptional circumstances:\n\n")) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to write the unoptimized files header to report file %s",
                      VP::DisplayTextOfBytes(path).c_str());
            return OPT_SUCCESS;
        }
        OptimizeReturnCode rc = contents.GetFirstUnoptimizedFile(entry);
        // The same entry is refilled on each step, so the body has to finish with it before the
        // next call.
        for (; rc == OPT_SUCCESS; rc = contents.GetNextUnoptimizedFile(entry)) {
            if (!keep_going())
                return OPT_USER_ABORT;
            line.assign("o ");
            AppendReportText(line, contents.GetFileFullPath(entry));
            // Any status other than ambiguous is listed with an unknown reason.
            line.append(
                entry.Status == PoolContents::STATUS_AMBIGUOUS
                    ? "\n  [ The file exists on more than one pool member and creates an ambiguity ]\n"
                    : "\n  [ Unknown reason ]\n");
            if (!file.Write(line)) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to write unoptimized file entry in report file %s",
                          VP::DisplayTextOfBytes(path).c_str());
                return OPT_SUCCESS;
            }
        }
        // The loop ends on the first answer that is not success. Just OPT_NO_MORE_ENTRIES means
        // that the list is complete; any other code is an error, and the report is given up.
        if (rc != OPT_NO_MORE_ENTRIES) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to iterate through the unoptimized files, error code = %d", rc);
            return OPT_SUCCESS;
        }
    }

    if (files_to_move > 0) {
        if (!file.Write("\n\n*********************\n*  Optimized files  *\n*********************\n\nThe "
                        "following files "
                        "will be moved by the optimization algorithm:\n\n")) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to write the optimized files header to report file %s",
                      VP::DisplayTextOfBytes(path).c_str());
            return OPT_SUCCESS;
        }
        OptimizeReturnCode rc = contents.GetFirstScheduledFile(entry);
        for (; rc == OPT_SUCCESS; rc = contents.GetNextScheduledFile(entry)) {
            // A scheduled file whose planned member is the one it came from does not move, so it
            // is not listed. This comes before keep_going, so skipped entries neither test for a
            // cancel nor update the dialog.
            if (entry.CurrentMember == entry.SourceMember)
                continue;
            if (!keep_going())
                return OPT_USER_ABORT;
            line.assign("o ");
            AppendReportText(line, contents.GetFileFullPath(entry));
            // SourceMember is where the file comes from, and CurrentMember where the plan puts it.
            line.append("\n  [ From <").append(names.Of(entry.SourceMember)).append("> to <");
            line.append(names.Of(entry.CurrentMember)).append("> ]\n");
            if (!file.Write(line)) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to write optimized file entry to report file %s",
                          VP::DisplayTextOfBytes(path).c_str());
                return OPT_SUCCESS;
            }
        }
        if (rc != OPT_NO_MORE_ENTRIES) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to iterate through the optimized files, error code = %d", rc);
            return OPT_SUCCESS;
        }
    }
    // Buffered text may reach the disk only now, so a write error can still appear here after
    // every Write succeeded.
    if (!file.Close()) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to write optimized file entry to report file %s",
                  VP::DisplayTextOfBytes(path).c_str());
        return OPT_SUCCESS;
    }
    // Set last, so a report cut short by a cancel or an error is never announced.
    report_path = wxString::FromUTF8(path);
    return OPT_SUCCESS;
}

// Returns the report's path, also stored in summary.ReportPath, or an empty string when there is
// no report. The code affects just the sentence in the summary; the lists follow the index, so a
// failed or aborted run still shows what it moved.
wxString MakeOptimizationReport(PoolImage& image, std::int32_t code, SummaryInfo& summary)
{
    summary.ReportPath.clear();
    PoolContents& contents = *image.Contents;
    // The counts are read into the summary before any file work, so the caller has them even when
    // the report folder or file cannot be created.
    if (contents.GetMovedFilesCount(summary.Files) != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR,
                  "Unable to get the number of files that were successfully moved by the optimization");
        return {};
    }
    if (contents.GetUnoptimizedFilesCount(summary.OtherFiles) != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the number of files that the optimization was unable to move");
        return {};
    }
    std::string folder = GetReportsFolder();
    if (folder.empty())
        return {};
    // The report is dated at the end of the run, the start plus the duration in seconds: a start
    // at 10:00:00 and a duration of 90 give 10:01:30, in the file name and in the header.
    wxDateTime time = summary.StartTime + wxTimeSpan::Seconds(static_cast<wxLongLong>(static_cast<long long>(
                                              std::min<std::uint64_t>(summary.Duration, 1ULL << 62))));
    std::string path = GetReportFilePath(folder, image.PoolName, "Optimization", time);
    ReportFile file;
    if (!StartReport(file, path, "Unable to write the utf8 bom to the beginning of optimization report '%s'"))
        return {};

    std::string line = "Optimization report for pool ";
    AppendReportText(line, image.PoolName);
    line.append(" : ").append(LocalTimeText(time)).append("\n\n");
    if (!file.Write(line)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to write report's header in file %s",
                  VP::DisplayTextOfBytes(path).c_str());
        return {};
    }
    line.assign("**************\n*  Summary:  *\n**************\n  o ");
    line.append(GetOptimizationResultSentence(code)).append("\n");
    AppendCount(line, "  o Number of files moved by the optimization: %llu\n", summary.Files);
    AppendCount(line, "  o Number of files that the optimization has been unable to move: %llu\n",
                summary.OtherFiles);
    if (!file.Write(line)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to write the report's summary to file %s",
                  VP::DisplayTextOfBytes(path).c_str());
        return {};
    }

    // Here a handle that the image does not list reads the same as a member without a name.
    MemberNames names(image, "Unnamed pool member", "Unnamed pool member");
    PoolContents::FileEntry entry;
    // Captures entry by reference, so it describes whichever entry the loops below loaded last. It
    // writes just the middle of the phrase; the callers supply the opening and closing angle
    // brackets around it.
    auto from_to = [&](std::string& out) {
        out.append(names.Of(entry.SourceMember)).append("> to <").append(names.Of(entry.CurrentMember));
    };
    if (summary.OtherFiles > 0) {
        if (!file.Write("\n\n***********************************\n*  Files that were not optimized  "
                        "*\n***********************************\n\nThe optimization was unable to move the "
                        "following files to their intended destination:\n")) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to write the unmoved files header to the report file %s",
                      VP::DisplayTextOfBytes(path).c_str());
            return {};
        }
        OptimizeReturnCode rc = contents.GetFirstUnoptimizedFile(entry);
        for (; rc == OPT_SUCCESS; rc = contents.GetNextUnoptimizedFile(entry)) {
            line.assign("o ");
            AppendReportText(line, contents.GetFileFullPath(entry));
            // Cancelled and ambiguous files get one line without members. Every other status names
            // both members, and three of them add a second line with the cause: a file in use on
            // its way from A to B gets "Couldn't move file" with A and B, then "File is in use". A
            // status without a text of its own ends after the first line.
            switch (entry.Status) {
            case PoolContents::STATUS_CANCELLED:
                line.append("\n  [ Failed, operation cancelled by user ]\n");
                break;
            case PoolContents::STATUS_AMBIGUOUS:
                line.append(
                    "\n  [ The file exists on more than one pool member and creates an ambiguity ]\n");
                break;
            default:
                line.append("\n  [ Couldn't move file from <");
                from_to(line);
                line.append("> ]\n");
                if (entry.Status == PoolContents::STATUS_ACCESS_DENIED)
                    line.append("  [ Access is denied ]\n");
                else if (entry.Status == PoolContents::STATUS_SECURITY_NOT_SET)
                    line.append("  [ Cannot modify the security attributes on the target file ]\n");
                else if (entry.Status == PoolContents::STATUS_IN_USE)
                    line.append("  [ File is in use ]\n");
            }
            if (!file.Write(line)) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to write an entry for an unoptimized file in report file %s",
                          VP::DisplayTextOfBytes(path).c_str());
                return {};
            }
        }
        // As in the analysis report, a list that stops for any reason but its end makes the whole
        // report fail.
        if (rc != OPT_NO_MORE_ENTRIES) {
            VPOPT_LOG(QX_LOG_ERROR,
                      "Unable to iterate through the files that have not been optimized, error code = %d",
                      rc);
            return {};
        }
    }
    // summary.Files is the count read from the index above, so this section and the summary line
    // rest on the same number.
    if (summary.Files > 0) {
        if (!file.Write("\n\n*********************\n*  Optimized files  *\n*********************\n\nThe "
                        "following files "
                        "have been moved by the optimization:\n")) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to write the moved files header to report file %s",
                      VP::DisplayTextOfBytes(path).c_str());
            return {};
        }
        OptimizeReturnCode rc = contents.GetFirstMovedFile(entry);
        for (; rc == OPT_SUCCESS; rc = contents.GetNextMovedFile(entry)) {
            // An entry with equal members has no move to show. It is left out of the list, though
            // summary.Files is not lowered for it.
            if (entry.CurrentMember == entry.SourceMember)
                continue;
            line.assign("o ");
            AppendReportText(line, contents.GetFileFullPath(entry));
            line.append("\n  [ Moved from <");
            from_to(line);
            line.append("> ]\n");
            if (!file.Write(line)) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to write entry about moved file to report file %s",
                          VP::DisplayTextOfBytes(path).c_str());
                return {};
            }
        }
        if (rc != OPT_NO_MORE_ENTRIES) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to iterate through the moved files, error code = %d", rc);
            return {};
        }
    }
    // Has to succeed before the path is handed out, since the last buffered entries may be written
    // here.
    if (!file.Close()) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to write entry about moved file to report file %s",
                  VP::DisplayTextOfBytes(path).c_str());
        return {};
    }
    summary.ReportPath = wxString::FromUTF8(path);
    return summary.ReportPath;
}

} // namespace VP_OPT
