// The product's fixed knowledge: names, member limits per strategy and the
// file-type presets offered for member affinities.
#pragma once

#include <cstdint>
#include <set>

#include <wx/string.h>

namespace VP {

extern const wxString AppName;        // "Talvek"
extern const wxString VendorName;     // "Ardenwick"
extern const wxString ProductVersion; // "1.6.1.24", shown by every program that tells its version

extern const wxString PoolDefinitionsDirName;     // "Pool Definitions"
extern const wxString AmbiguityReportsDirName;    // "Ambiguity Reports"
extern const wxString OptimizationReportsDirName; // "Optimization Reports"

// Limits in percent of a member's capacity, by pool strategy.
std::uint32_t GetDefaultSoftLimitForStrategy(std::uint32_t strategy);
std::uint32_t GetDefaultOptimizationLimitForStrategy(std::uint32_t strategy);
void GetSoftLimitBoundsForStrategy(std::uint32_t strategy, std::uint32_t* lowest, std::uint32_t* highest);
void GetOptimizationLimitBoundsForStrategy(std::uint32_t strategy, std::uint32_t* lowest,
                                           std::uint32_t* highest);

// The limits a new member starts with, whichever program adds it (the pool
// editor's new rows, the service's add call): a limit of 0 would leave it no
// room in an optimization.
struct MemberLimits {
    std::uint32_t soft = 0;
    std::uint32_t optimization = 0;
};
MemberLimits GetDefaultLimitsForNewMember();

// The 20 default member colours as stored ("RRGGBB"), in the order new
// members take them; VP::DefaultColours (wx core) is made from these.
extern const char* const DefaultColourTexts[20];

// Sorted sets of extensions, each with its leading dot.
extern const std::set<wxString> VideoFiletypesPreset;
extern const std::set<wxString> AudioFiletypesPreset;
extern const std::set<wxString> ImagesFiletypesPreset;
extern const std::set<wxString> DocumentsFiletypesPreset;
extern const std::set<wxString> WebFiletypesPreset;

} // namespace VP
