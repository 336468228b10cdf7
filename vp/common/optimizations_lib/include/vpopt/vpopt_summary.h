// The records the optimization dialogs read: one summary per run step and
// one row per member.
#pragma once

#include <wx/arrstr.h>
#include <wx/clntdata.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

#include "vplib/vp_handles.h"

namespace VP_OPT {

class OptimizedVolumesInfo : public wxClientData {
  public:
    OptimizedVolumesInfo() = default;
    OptimizedVolumesInfo(const OptimizedVolumesInfo&) = default;
    OptimizedVolumesInfo& operator=(const OptimizedVolumesInfo&) = default;
    ~OptimizedVolumesInfo() override = default;

    VP_MEMBER_HANDLE MemberHandle = nullptr;
    wxString MemberName;
    std::uint64_t FreeBefore = 0;
    std::uint64_t FreeAfter = 0;
};

bool operator==(const OptimizedVolumesInfo& a, const OptimizedVolumesInfo& b);

class SummaryInfo : public wxClientData {
  public:
    SummaryInfo() : StartTime(wxDateTime::Now()) {}
    SummaryInfo(const SummaryInfo&) = default;
    SummaryInfo& operator=(const SummaryInfo&) = default;
    ~SummaryInfo() override = default;

    wxString ReportPath;                 // empty when no report was written
    std::uint64_t Files = 0;             // to move / moved
    std::uint64_t OtherFiles = 0;        // excluded / not moved
    std::uint64_t BytesToMove = 0;       // analysis
    std::uint64_t Duration = 0;          // optimization, seconds
    std::uint64_t EstimatedDuration = 0; // analysis, seconds
    std::vector<OptimizedVolumesInfo> Members;
    wxDateTime StartTime;
    wxArrayString Warnings;
};

} // namespace VP_OPT
