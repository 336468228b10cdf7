/*
 * Holds the product's fixed names, colours and file-type sets, and answers member limits from
 * constants. The default limits are the same for every strategy; only the optimization bounds look
 * at it. The wxString and set objects are built during static initialization, so static
 * constructors in other files cannot count on them being ready, while the colour table is constant
 * data without that restriction.
 */
#include "vplib/vp_product.h"

#include "vplib/vp_service_contract.h"

namespace VP {

// A const at namespace scope is local to its file by default. The extern declarations in the
// included header make these visible to the rest of the program.
const wxString AppName = "Talvek";
const wxString VendorName = "Ardenwick";
const wxString ProductVersion = "1.6.1.24";

const wxString PoolDefinitionsDirName = "Pool Definitions";
const wxString AmbiguityReportsDirName = "Ambiguity Reports";
const wxString OptimizationReportsDirName = "Optimization Reports";

namespace {
// The one strategy value that changes an answer here: its optimization bounds are 5 to 90, those
// of any other value 10 to 95.
constexpr std::uint32_t kNearLine = 4;
}

std::uint32_t GetDefaultSoftLimitForStrategy(std::uint32_t)
{
    return 90;
}

// 90 fits both optimization ranges, as the top of the one ending at 90 and below the top of the
// one ending at 95, so no case per strategy is needed.
std::uint32_t GetDefaultOptimizationLimitForStrategy(std::uint32_t)
{
    return 90;
}

MemberLimits GetDefaultLimitsForNewMember()
{
    // A new member's pool may change its strategy before it is applied; the
    // harmonizing pool's defaults stand for all.
    return {GetDefaultSoftLimitForStrategy(VP_POOL_STRATEGY_HARMONIZE),
            GetDefaultOptimizationLimitForStrategy(VP_POOL_STRATEGY_HARMONIZE)};
}

void GetSoftLimitBoundsForStrategy(std::uint32_t, std::uint32_t* lowest, std::uint32_t* highest)
{
    *lowest = 10;
    *highest = 90;
}

void GetOptimizationLimitBoundsForStrategy(std::uint32_t strategy, std::uint32_t* lowest,
                                           std::uint32_t* highest)
{
    *lowest = strategy == kNearLine ? 5 : 10;
    *highest = strategy == kNearLine ? 90 : 95;
}

const char* const DefaultColourTexts[20] = {
    "9600FF", "FF7F00", "00A33D", "B88F00", "C87672", "0000FF", "FFBF00", "006A68", "784514", "EE00EE",
    "9EA300", "804040", "D59758", "FF6699", "948B54", "808080", "37FF00", "387391", "8989FF", "00BEFF"};

// The sets compare case-sensitively and hold lower-case entries: a lookup of ".MP4" misses ".mp4"
// unless the caller lowers it first.
const std::set<wxString> VideoFiletypesPreset = {".3gp",  ".aep", ".asf",   ".asx", ".avi",  ".dv",  ".m2v",
                                                 ".moov", ".mov", ".movie", ".mp4", ".mpeg", ".mpg", ".mxf",
                                                 ".par",  ".qt",  ".rm",    ".swf", ".wmv"};
const std::set<wxString> AudioFiletypesPreset = {".aac", ".aif", ".aiff", ".iff", ".m4a", ".mid",  ".midi",
                                                 ".mp3", ".mpa", ".ra",   ".ram", ".wav", ".wave", ".wma"};
const std::set<wxString> ImagesFiletypesPreset = {
    ".3dmf", ".3ds", ".ai",   ".bmp",  ".cdr",  ".cin", ".dpx", ".drw",  ".dwg", ".dxf",
    ".eps",  ".gif", ".indd", ".jpeg", ".jpg",  ".mng", ".pct", ".pcx",  ".pic", ".pict",
    ".png",  ".pnt", ".ps",   ".psd",  ".psp",  ".qif", ".qti", ".qtif", ".qxd", ".qxp",
    ".raw",  ".svg", ".tga",  ".tif",  ".tiff", ".vsd", ".wmf"};
const std::set<wxString> DocumentsFiletypesPreset = {
    ".doc",  ".docx", ".email", ".log", ".mbox", ".msg", ".mw",  ".mwp", ".pdf", ".rtf",
    ".rtfd", ".scpt", ".txt",   ".wbk", ".wpd",  ".wps", ".wri", ".xls", ".xlsx"};
const std::set<wxString> WebFiletypesPreset = {".asp", ".cfm",  ".chm", ".css", ".dhtml", ".do",
                                               ".htm", ".html", ".js",  ".jsp", ".php",   ".xhtml"};

} // namespace VP
