// talvekcli's vocabulary: the command types, the command table the parser
// and the help walk, one parsed command line, and the word lists the pool
// commands take (policy words, file-type preset names).
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <array>
#include <cstdint>
#include <set>
#include <string_view>

namespace VP_CLI {

// The values are the tool's own; 5 to 8 (optimizations) have no table row.
enum class CommandType : int {
    Help = 0,
    Version = 1,
    List = 3,
    PoolInfo = 4,
    StartOptimization = 5,
    StopOptimization = 6,
    RunOptimization = 7,
    HostOptimizations = 8,
    Create = 9,
    Delete = 10,
    DeleteAll = 11,
    VolumeAdd = 12,
    VolumeRemove = 13,
    VolumePriority = 14,
    Mount = 15,
    MountAll = 16,
    Dismount = 17,
    DismountAll = 18,
    Import = 19,
    Export = 20,
};

// A row's handler: the command's arguments in command-line order; a handler
// that reports a result leaves it in `result` (a failure unless it says
// otherwise). True means exit status 0.
using CommandHandler = bool (*)(const wxArrayString& arguments, unsigned& result);

struct CommandDescription {
    std::string_view name; // without prefix, matched exactly
    int minimum;
    int maximum;
    bool listed; // shown by the general help
    CommandType type;
    std::string_view short_help;
    std::string_view usage;
    CommandHandler run;
};

// In table order: the parser and the help take the first row that matches.
extern const std::array<CommandDescription, 17> g_SupportedCommands;

// A command word starts with one of these.
inline constexpr std::string_view g_CommandPrefixes = "/-";

// The first row named exactly `name`, or null.
const CommandDescription* FindCommand(std::string_view name);

// One parsed command line: the type and its arguments in command-line
// order (for help, the executable path first).
class Command {
  public:
    Command() = default;
    Command(CommandType type, const wxString& first) : type(type) { arguments.Add(first); }

    CommandType type = CommandType::Help;
    wxArrayString arguments;
};

// Pool policies by the word create takes.
struct PolicyWord {
    const wchar_t* word;
    std::uint32_t strategy;
    std::uint32_t secondary;
};
inline constexpr const wchar_t* FillUpPolicyString = L"fillup";
inline constexpr const wchar_t* HarmonizePolicyString = L"harmonize";
inline constexpr const wchar_t* FileTypeHarmonizePolicyString = L"filetype_harmonize";
inline constexpr const wchar_t* FileTypeFillUpPolicyString = L"filetype_fillup";
inline constexpr const wchar_t* LastAccessedPolicyString = L"lastaccessed";
extern const std::array<PolicyWord, 5> g_PolicyWords;

// File-type presets by the name an affinity list may hold.
struct PresetName {
    const wchar_t* word;
    const std::set<wxString>* extensions;
};
inline constexpr const wchar_t* VideoFiletypesPresetName = L"(video)";
inline constexpr const wchar_t* AudioFiletypesPresetName = L"(audio)";
inline constexpr const wchar_t* ImagesFiletypesPresetName = L"(images)";
inline constexpr const wchar_t* DocumentsFiletypesPresetName = L"(documents)";
inline constexpr const wchar_t* WebFiletypesPresetName = L"(web)";
extern const std::array<PresetName, 5> g_PresetNames;

} // namespace VP_CLI
