// The command table with its help texts, and the policy and preset words.
#include "cli_commands.h"

#include "cli_execute.h"

#include "vplib/vp_product.h"
#include "vplib/vp_service_contract.h"

namespace VP_CLI {

namespace {

// Opens with a blank line because it is joined straight onto the last usage line.
constexpr std::string_view kHelpText =
    "\n\nThe help command with no arguments displays a general help message that lists all available "
    "commands. The help command can take one of the available commands as an argument, displaying an "
    "extended help message for that particular command.";

// The leading space separates it from the full stop of the sentence it is joined to. Both dismount
// commands use it, so a change here alters both help texts.
constexpr std::string_view kDismountRefusals =
    " Pools cannot be dismounted if they are being optimized, or if some of their members are being "
    "released.";

// The usage texts of ? and help differ only in the word; both are made here
// once, at compile time.
template <std::size_t N> struct Joined {
    // `N` is a capacity, not the length. If the parts need more, the write past the end is not a
    // constant expression, so a `constexpr` object fails to compile instead of being cut short.
    // The unused tail stays zero.
    char text[N]{};
    // Serves as the write position during construction and as the final length afterwards.
    std::size_t size = 0;
    // Copies the parts in the order given and puts nothing between them, so each part must bring
    // its own spaces and line breaks.
    constexpr Joined(std::initializer_list<std::string_view> parts)
    {
        for (std::string_view part : parts)
            for (char c : part)
                text[size++] = c;
    }
    // Points into this object and does not own the text, so the object must outlive every view
    // taken from it. The constants below have static storage and can therefore back the command
    // table. The length is passed explicitly to keep the zero tail out of the view.
    constexpr std::string_view view() const { return {text, size}; }
};

// The seven spaces are the width of "Usage: ", which lines up the second form under the first. The
// word appears once in each form, so an edit here needs the same edit in the `help` text below.
constexpr Joined<512> kQuestionUsage{{"Usage: ?\n       ? <command name>", kHelpText}};
constexpr Joined<512> kHelpUsage{{"Usage: help\n       help <command name>", kHelpText}};
constexpr Joined<512> kDismountUsage{
    {"Usage: dismount <pool name>\n\nThe dismount command dismounts a mounted pool, thus showing the pool "
     "members and hiding the virtual volume on which their data was previously available.",
     kDismountRefusals}};
constexpr Joined<512> kDismountAllUsage{
    {"Usage: dismountall\n\nThe dismountall command dismounts all pools that are currently mounted.",
     kDismountRefusals}};

} // namespace

// In each row the two numbers agree with the words the usage text lists after the command: none
// for `list`, exactly two for `volumeadd`, and one or two for `create`, whose mount location is
// ignored. `?` and `help` are separate rows with the same type and handler, and `help` is the only
// row with `false`. The array size must follow the rows: one row too many does not compile, but a
// size that is too large compiles and leaves empty rows at the end.
const std::array<CommandDescription, 17> g_SupportedCommands = {{
    {"?", 0, 1, true, CommandType::Help, "Displays this help message", kQuestionUsage.view(), RunHelp},
    {"help", 0, 1, false, CommandType::Help, "Displays this help message", kHelpUsage.view(), RunHelp},
    {"version", 0, 0, true, CommandType::Version, "Prints Talvek's version",
     "Usage: version\n\nThis command prints Talvek's version. Talvek's version is also displayed in the "
     "About "
     "tab in Settings dialog.",
     RunVersion},
    {"list", 0, 0, true, CommandType::List, "Lists all pool definitions on this computer",
     "Usage: list\n\nThe list command displays the names of all pool definitions on this computer. It also "
     "displays the mount status of each pool (mounted or not mounted).",
     RunList},
    {"poolinfo", 1, 1, true, CommandType::PoolInfo,
     "Displays thorough information about a pool and its members",
     "Usage: poolinfo <pool name>\n\nThe poolinfo command displays name and mount location of the specified "
     "pool. It also lists all members of that pool, along with their priority and mount location.",
     RunPoolInfo},
    // Pools mount under <root>/Volumes only: the mount location is a word
    // kept for scripts, and the text says so.
    {"create", 1, 2, true, CommandType::Create, "Creates an empty pool",
     "Usage: create <pool name> <mount location>\n\nThe create command creates a pool with the specified "
     "pool "
     "name and mount location, and with no members. The mount location is ignored, as the pool is always "
     "mounted in /Volumes/<pool name>.",
     RunCreate},
    {"delete", 1, 1, true, CommandType::Delete, "Deletes the specified pool",
     "Usage: delete <pool name>\n\nThe delete command deletes a pool definition. This only deletes the "
     "settings of that pool, i.e. policy, preferred mount point, member priorities, member affinities. All "
     "data on the pool members remains unchanged. The pool must be dismounted before its definition is "
     "deleted.",
     RunDelete},
    {"deleteall", 0, 0, true, CommandType::DeleteAll, "Dismounts and deletes all pools",
     "Usage: deleteall\n\nThe deleteall command deletes all existing pool definitions, dismounting the pools "
     "that are mounted before that.",
     RunDeleteAll},
    {"volumeadd", 2, 2, true, CommandType::VolumeAdd, "Adds a volume to an existing pool.",
     "Usage: volumeadd <pool name> <native path>\n\nThe volumeadd command adds the volume mounted at <native "
     "path> as a member of pool <pool name>.",
     RunVolumeAdd},
    {"volumeremove", 2, 2, true, CommandType::VolumeRemove, "Removes a volume from a pool",
     "Usage: volumeremove <pool name> <volume priority>\n\nThe volumeremove command removes the volume with "
     "the specified priority from the specified pool. All data on that volume will remain on it and will no "
     "longer be accessible from the pool. If you want that data to remain in the pool, use the Release "
     "command in TalvekUI's explorer.",
     RunVolumeRemove},
    {"volumepriority", 3, 3, true, CommandType::VolumePriority, "Changes the priority of a pool member",
     "Usage: volumepriority <pool name> <current volume priority> <new priority>\n\nThe volumepriority "
     "command allows you to change the priority of an existing pool member. To do that, you must specify the "
     "current priority of that member as reported by the poolinfo command, and the new priority that you "
     "want to set to the member.",
     RunVolumePriority},
    {"mount", 1, 1, true, CommandType::Mount, "Mounts the specified pool",
     "Usage: mount <pool name>\n\nThe mount command mounts a pool, thus hiding the pool members and making "
     "all their data available on a single virtual volume. The pool must not have missing members or it will "
     "not be mounted.",
     RunMount},
    {"mountall", 0, 0, true, CommandType::MountAll, "Mounts all eligible pools",
     "Usage: mountall\n\nThe mountall command mounts all pools that are not currently mounted and that have "
     "no missing members.",
     RunMountAll},
    {"dismount", 1, 1, true, CommandType::Dismount, "Dismounts the specified pool", kDismountUsage.view(),
     RunDismount},
    {"dismountall", 0, 0, true, CommandType::DismountAll, "Dismounts all pools", kDismountAllUsage.view(),
     RunDismountAll},
    {"import", 1, 1, true, CommandType::Import, "Imports a pool definition",
     "Usage: import <path to exported pool definition>\n\nYou can use the import command to restore a "
     "previously exported pool definition. There are some restrictions about the pools that can be imported: "
     "their name must be different from the names of the existing pools, its members cannot be members of "
     "existing pools.",
     RunImport},
    {"export", 2, 2, true, CommandType::Export, "Exports a pool definition",
     "Usage: export <pool name> <path to exported pool definition>\n\nYou can use the export command to save "
     "all settings of a pool definition, so you can restore it later. ",
     RunExport},
}};

// Compares whole names, case included: "mount" finds its own row and not `mountall`, while "Mount"
// or "mou" finds nothing. The result points into the static table, so it stays valid after the
// call and must not be freed. Callers have to check for null before using it.
const CommandDescription* FindCommand(std::string_view name)
{
    // The loop variable must stay a reference, because its address is returned; a copy would be
    // gone once the function ends. Names are unique in the table, so the order of rows does not
    // affect the result. With a duplicate name, the first row would win.
    for (const CommandDescription& row : g_SupportedCommands)
        if (row.name == name)
            return &row;
    // Also the answer for an empty word, since every row has a name.
    return nullptr;
}

// The third column matters only for the file-type strategy, where it holds a second strategy; the
// other rows have 0 there. Both file-type words share the same second column, so finding the word
// for a given policy means comparing both values: FILE_TYPE with HARMONIZE is one word, FILE_TYPE
// with FILL_UP another.
const std::array<PolicyWord, 5> g_PolicyWords = {{
    {FillUpPolicyString, VP_POOL_STRATEGY_FILL_UP, 0},
    {HarmonizePolicyString, VP_POOL_STRATEGY_HARMONIZE, 0},
    {FileTypeHarmonizePolicyString, VP_POOL_STRATEGY_FILE_TYPE, VP_POOL_STRATEGY_HARMONIZE},
    {FileTypeFillUpPolicyString, VP_POOL_STRATEGY_FILE_TYPE, VP_POOL_STRATEGY_FILL_UP},
    {LastAccessedPolicyString, VP_POOL_STRATEGY_NEAR_LINE, 0},
}};

// Ties each preset word to the address of a preset defined elsewhere, not to a copy, so the lists
// of file types are kept in one place. A new preset needs a row here and a larger array size.
const std::array<PresetName, 5> g_PresetNames = {{
    {VideoFiletypesPresetName, &VP::VideoFiletypesPreset},
    {AudioFiletypesPresetName, &VP::AudioFiletypesPreset},
    {ImagesFiletypesPresetName, &VP::ImagesFiletypesPreset},
    {DocumentsFiletypesPresetName, &VP::DocumentsFiletypesPreset},
    {WebFiletypesPresetName, &VP::WebFiletypesPreset},
}};

} // namespace VP_CLI
