// What a run tells when a plan is made and when it has been carried out:
// the two report files, the summary records and the warning sentences.
#pragma once

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vpopt/vpopt_pool_image.h"
#include "vpopt/vpopt_summary.h"
#include "vpopt/vpopt_thread_base.h"
#include "vpopt/vpopt_types.h"

namespace VP_OPT {

struct SizeVariation {
    std::uint64_t Before = 0;
    std::uint64_t After = 0;
};
using MemberSizes = std::map<VP_MEMBER_HANDLE, SizeVariation>;
// Top-level folder's pool path -> its bytes by member.
using SizeDistribution = std::map<std::string, MemberSizes>;

// The sentence the summary and the report give for a run's code.
const char* GetOptimizationResultSentence(std::int32_t code);

// A name from outside as report text: its display form (control characters
// escaped, invalid UTF-8 as U+FFFD, see vplib/vp_path_bytes.h).
void AppendReportText(std::string& out, std::string_view text);
std::string ReportText(std::string_view text);

// The reports folder, created 0755 with its parents; empty (after a log
// line) when it cannot be had.
std::string GetReportsFolder();
// "<folder>/<pool>-<kind>-<time>.txt", with "/" and control characters of
// the pool name replaced by "_".
std::string GetReportFilePath(const std::string& folder, std::string_view pool_name, const char* kind,
                              const wxDateTime& time);

// Bytes of each member's files (status 0 to 2).
OptimizeReturnCode GetFilesSizeOnMembers(PoolImage& image, std::map<VP_MEMBER_HANDLE, std::uint64_t>& bytes);

// 0, or 1 when the user stopped it; `report_path` is empty unless the
// report was written whole.
OptimizeReturnCode MakeAnalysisReport(PoolImage& image, std::uint64_t files_to_move,
                                      std::uint64_t files_excluded, wxString& report_path,
                                      OptimizationThreadBase* thread);
// Fills the summary's counts and path; answers the path (empty on failure).
wxString MakeOptimizationReport(PoolImage& image, std::int32_t code, SummaryInfo& summary);

wxArrayString PopulateWarningMessages(PoolImage& image, bool analysis);
bool GetRootChildrenSizeDistribution(PoolImage& image, SizeDistribution& distribution);
bool GetDirSizeDistribution(PoolImage& image, const std::map<VP_MEMBER_HANDLE, PoolMember*>& members,
                            std::uint64_t folder_id, MemberSizes& sizes);

// Duration in seconds of moving `bytes` in `files` at `rate` KiB/s with
// `creation_us` per file; a rate of 0 counts only the creations.
std::uint64_t EstimateDuration(std::uint64_t bytes, std::uint64_t files, int rate, int creation_us);

// 0 go on, 1 aborted, 2 nothing to move, other codes failures.
OptimizeReturnCode OnAnalyzeCompletion(OptimizationThreadBase& thread, PoolImage& image,
                                       const std::map<VP_MEMBER_HANDLE, std::uint64_t>& bytes_before,
                                       PoolService& service, int speed_budget_ms = 5000);
OptimizeReturnCode OnOptimizationCompletion(OptimizationThreadBase& thread, PoolImage& image,
                                            const std::vector<OptimizedVolumesInfo>& members,
                                            const wxDateTime& start_time, std::uint64_t duration_seconds,
                                            std::int32_t code);

} // namespace VP_OPT
