// The application's images: loaded once at start into VP_UI::g_resources,
// from which the toolbars, the main window panel and the explorer make their
// bitmaps; and the window icons. The files lie in a folder found relative
// to the program (ResourcesFolder).
#pragma once

#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/string.h>

#include <array>
#include <cstddef>

namespace VP_UI {

struct UIResources {
    wxImage mainNew, mainEdit, mainDelete, mainMount, mainUnmount, mainExplore, mainOptimize, mainImport,
        mainExport, mainSettings, mainHelp, mainShowLog;
    wxImage explorerUsage, explorerMove, explorerRelease, explorerDelete, explorerOptimize;
    wxImage explorerDisk, explorerFile, explorerFolder, explorerFolderOpen;
    wxImage mainNewGreyed, mainEditGreyed, mainDeleteGreyed, mainMountGreyed, mainUnmountGreyed,
        mainExploreGreyed, mainOptimizeGreyed, mainImportGreyed, mainExportGreyed, mainSettingsGreyed,
        mainHelpGreyed;
    wxImage explorerUsageGreyed, explorerMoveGreyed, explorerReleaseGreyed, explorerDeleteGreyed,
        explorerOptimizeGreyed;
};

extern UIResources g_resources;

// One image of UIResources: its file under the resources folder, its member
// and its size in pixels (square).
struct UIResourceFile {
    const char* file;
    wxImage UIResources::*member;
    int size;
};
inline constexpr std::size_t kUIResourceCount = 37;
extern const std::array<UIResourceFile, kUIResourceCount> kUIResourceFiles;

// The images' folder: "resources" beside the program, else
// "../share/talvek/resources" from the program's folder (the installed
// layout). Empty when neither exists.
wxString ResourcesFolder();

// Fills `resources` in index order from `folder`; stops at the first file
// that is missing or not a PNG, leaving it and every later member empty.
// True when all 37 were loaded.
bool LoadUIResources(const wxString& folder, UIResources& resources = g_resources);

// The window icons, 16 and 32 pixels; empty when the files are missing.
wxIconBundle WindowIcons(const wxString& folder);

} // namespace VP_UI
