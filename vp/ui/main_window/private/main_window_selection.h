// Which pool commands of the main window are enabled for the selected pool,
// which face the Mount tool shows and which tooltips the tools carry: a pure
// rule over what the service said of the pool.
#pragma once

#include <wx/string.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace VP_UI {

// The commands the rule sets, in the order their states are applied.
enum class PoolCommand { New, Edit, Delete, Mount, Explore, Export, Import };
inline constexpr std::size_t kPoolCommandCount = 7;

extern const wxString gs_NewButtonDefaultTooltip;
extern const wxString gs_EditButtonDefaultTooltip;
extern const wxString gs_EditButtonOptimizingPoolTooltip;
extern const wxString gs_EditButtonReleasePoolTooltip;
extern const wxString gs_DeleteButtonDefaultTooltip;
extern const wxString gs_DeleteButtonMountedPoolTooltip;
extern const wxString gs_DeleteButtonNoPoolsTooltip;
extern const wxString gs_MountButtonDefaultTooltip;
extern const wxString gs_MountButtonInactiveTooltip;
extern const wxString gs_DismountButtonDefaultTooltip;
extern const wxString gs_DismountButtonOptimizingPoolTooltip;
extern const wxString gs_DismountButtonReleasePoolTooltip;
extern const wxString gs_ExploreButtonDefaultTooltip;
extern const wxString gs_ExploreButtonNoPoolsTooltip;
extern const wxString gs_ImportButtonDefaultTooltip;
extern const wxString gs_ExportButtonDefaultTooltip;
extern const wxString gs_SettingsButtonDefaultTooltip;
extern const wxString gs_HelpButtonDefaultTooltip;

// What the service said of the selected pool. An empty optional: the
// question failed.
struct PoolSelectionFacts {
    void* pool = nullptr;                // null: nothing selected
    std::optional<unsigned> mountStatus; // 1 mounted, 2 not mounted
    std::optional<unsigned> busy;        // VP_POOL_BUSY_STATUS
    std::optional<unsigned> onlineMembers;
    std::size_t poolCount = 0; // pools in the list
    bool mountFace = true;     // the Mount tool shows "Mount"
};

enum class MountFace { Unchanged, Mount, Dismount };

struct PoolCommandStates {
    std::array<bool, kPoolCommandCount> enabled{};
    std::array<wxString, kPoolCommandCount> tooltip;
    MountFace face = MountFace::Unchanged;
    // What the rule found wrong, for the log: an error or a warning each.
    struct Complaint {
        bool error = true;
        std::string text;
    };
    std::vector<Complaint> complaints;

    bool Enabled(PoolCommand c) const { return enabled[static_cast<std::size_t>(c)]; }
    const wxString& Tooltip(PoolCommand c) const { return tooltip[static_cast<std::size_t>(c)]; }
};

PoolCommandStates PoolCommandStatesFor(const PoolSelectionFacts& facts);

} // namespace VP_UI
