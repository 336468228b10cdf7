// The commands' states for the selected pool.
#include "private/main_window_selection.h"

#include <cstdio>

namespace VP_UI {

// Turns the facts about the selected pool into the enabled state and tooltip of each command, the
// face of the mount button and the messages to log. It makes no service calls and touches no
// window: the frame gathers the facts beforehand and applies the result. PoolCommandStatesFor
// starts with everything disabled, lets selected_pool or no_selection fill in the case, and then
// adds what holds for every case. A tooltip set along the way gives a reason or a special text;
// default texts come last and only fill gaps.
const wxString gs_NewButtonDefaultTooltip = "Create a new pool definition.";
const wxString gs_EditButtonDefaultTooltip = "View or modify the settings of the selected pool.";
const wxString gs_EditButtonOptimizingPoolTooltip =
    "You cannot edit the selected pool because it is being optimized at the moment.";
const wxString gs_EditButtonReleasePoolTooltip =
    "You cannot edit the selected pool because a release operation is in progress on it.";
const wxString gs_DeleteButtonDefaultTooltip =
    "Disband the selected pool. All data will remain accessible on the pool members.";
const wxString gs_DeleteButtonMountedPoolTooltip = "You cannot delete mounted pools.";
const wxString gs_DeleteButtonNoPoolsTooltip = "There are no pools to delete.";
const wxString gs_MountButtonDefaultTooltip =
    "Make the selected pool available to your computer and applications.";
const wxString gs_MountButtonInactiveTooltip = "There are no pools to mount.";
const wxString gs_DismountButtonDefaultTooltip =
    "Disconnect the selected pool from your computer. All data will "
    "remain accessible through its pool members.";
const wxString gs_DismountButtonOptimizingPoolTooltip =
    "You cannot dismount the selected pool because it is being optimized at the moment.";
const wxString gs_DismountButtonReleasePoolTooltip =
    "You cannot dismount the selected pool because a release operation is in progress on it.";
const wxString gs_ExploreButtonDefaultTooltip =
    "View the members of the selected pool and the files and folders that are stored on them.";
const wxString gs_ExploreButtonNoPoolsTooltip = "There are no mounted pools to browse.";
const wxString gs_ImportButtonDefaultTooltip = "Import a previously saved pool definition.";
const wxString gs_ExportButtonDefaultTooltip = "Backup the definition of the selected volume pool to a file.";
const wxString gs_SettingsButtonDefaultTooltip = "Configure Talvek settings for your machine.";
const wxString gs_HelpButtonDefaultTooltip = "Displays Talvek User's Guide.";

namespace {

constexpr std::size_t at(PoolCommand c)
{
    return static_cast<std::size_t>(c);
}

const wxString& default_tooltip(PoolCommand c)
{
    // Indexed by the command's value, so the order must be that of PoolCommand. Here Export comes
    // before Import, while the toolbar has them the other way round.
    static const std::array<const wxString*, kPoolCommandCount> texts = {
        &gs_NewButtonDefaultTooltip,   &gs_EditButtonDefaultTooltip,    &gs_DeleteButtonDefaultTooltip,
        &gs_MountButtonDefaultTooltip, &gs_ExploreButtonDefaultTooltip, &gs_ExportButtonDefaultTooltip,
        &gs_ImportButtonDefaultTooltip};
    return *texts[at(c)];
}

void no_selection(const PoolSelectionFacts& facts, bool mountFace, PoolCommandStates& s)
{
    if (facts.poolCount == 0)
        s.tooltip[at(PoolCommand::Delete)] = gs_DeleteButtonNoPoolsTooltip;
    // With the button showing Dismount, the text about mounting would not fit, so the tooltip
    // stays empty.
    if (mountFace)
        s.tooltip[at(PoolCommand::Mount)] = gs_MountButtonInactiveTooltip;
    s.tooltip[at(PoolCommand::Explore)] = gs_ExploreButtonNoPoolsTooltip;
}

std::string with_pool(const char* format, const void* pool)
{
    // Longer text is cut to 159 characters and still terminated. The format must take exactly one
    // pointer.
    char text[160];
    std::snprintf(text, sizeof text, format, pool);
    return text;
}

// Steps over a selected pool; false when the pool's state could not be read.
bool selected_pool(const PoolSelectionFacts& facts, PoolCommandStates& s)
{
    auto& on = s.enabled;
    auto& tip = s.tooltip;
    // Status 1 is a mounted pool and 2 one that is not. A missing or different value gives up
    // before the face is touched.
    if (!facts.mountStatus || (*facts.mountStatus != 1 && *facts.mountStatus != 2)) {
        s.complaints.push_back({true, "Unable to determine if the selected pool is mounted or not"});
        return false;
    }
    if (*facts.mountStatus == 1) {
        s.face = MountFace::Dismount;
        tip[at(PoolCommand::Mount)] = gs_DismountButtonDefaultTooltip;
        tip[at(PoolCommand::Delete)] = gs_DeleteButtonMountedPoolTooltip;
        on[at(PoolCommand::Explore)] = true;
        // An unknown busy state is only a warning: value_or(0) then treats the pool as idle, so
        // Edit and Dismount stay available.
        if (!facts.busy)
            s.complaints.push_back({false, "Unable to determine if the selected pool is being optimized"});
        switch (facts.busy.value_or(0)) {
        case 0:
            on[at(PoolCommand::Edit)] = on[at(PoolCommand::Mount)] = true;
            break;
        case 1:
            tip[at(PoolCommand::Mount)] = gs_DismountButtonOptimizingPoolTooltip;
            tip[at(PoolCommand::Edit)] = gs_EditButtonOptimizingPoolTooltip;
            break;
        case 2:
            tip[at(PoolCommand::Mount)] = gs_DismountButtonReleasePoolTooltip;
            tip[at(PoolCommand::Edit)] = gs_EditButtonReleasePoolTooltip;
            break;
        // Any other busy value leaves Edit and Mount disabled; Mount keeps the ordinary dismount
        // text set above.
        default:
            break;
        }
    } else {
        s.face = MountFace::Mount;
        tip[at(PoolCommand::Explore)] = gs_ExploreButtonNoPoolsTooltip;
        on[at(PoolCommand::Edit)] = on[at(PoolCommand::Mount)] = on[at(PoolCommand::Delete)] = true;
    }
    // The face is already chosen at this point, and the caller keeps it although the rest is
    // reset.
    if (!facts.onlineMembers) {
        s.complaints.push_back(
            {true, with_pool("Unable to determine the number of members in pool %p", facts.pool)});
        return false;
    }
    // Overrides the Explore state given to a mounted pool: without online members there is nothing
    // to show. Export is still allowed.
    if (*facts.onlineMembers == 0)
        on[at(PoolCommand::Explore)] = false;
    on[at(PoolCommand::Export)] = true;
    return true;
}

} // namespace

PoolCommandStates PoolCommandStatesFor(const PoolSelectionFacts& facts)
{
    PoolCommandStates s;
    if (facts.pool != nullptr && !selected_pool(facts, s)) {
        // As with no selection; a face already switched stays.
        const bool mountFace = s.face == MountFace::Unchanged ? facts.mountFace : s.face == MountFace::Mount;
        const MountFace face = s.face;
        // Taken out before the reset, which would otherwise lose the messages explaining the
        // failure.
        auto complaints = std::move(s.complaints);
        s = PoolCommandStates{};
        s.face = face;
        s.complaints = std::move(complaints);
        no_selection(facts, mountFace, s);
    } else if (facts.pool == nullptr) {
        no_selection(facts, facts.mountFace, s);
    }
    // New and Import need no pool, so they are enabled even after a failed query.
    s.enabled[at(PoolCommand::New)] = s.enabled[at(PoolCommand::Import)] = true;
    // For a mounted pool with busy 1 and 3 online members, Edit, Mount and Delete are disabled and
    // keep their reasons, while New, Explore, Export and Import get their default texts here.
    for (std::size_t k = 0; k < kPoolCommandCount; ++k)
        if (s.enabled[k] && s.tooltip[k].empty())
            s.tooltip[k] = default_tooltip(static_cast<PoolCommand>(k));
    return s;
}

} // namespace VP_UI
