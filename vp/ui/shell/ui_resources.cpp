// The application's images and window icons, found beside the program.
#include "vpui/shell/ui_resources.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>

#include "qx/qx_log.h"

namespace VP_UI {

// Finds the folder with the program's images, loads them into a UIResources through one table, and
// gathers the window icons. The loader and the icon function take the folder as a parameter and do
// not search for it themselves. The loader fills the object it is handed, so this shared one holds
// images only once it has been passed in.
UIResources g_resources;

// Ties each path, relative to the resources folder, to the field that receives the image. A new
// image needs a row here and a matching kUIResourceCount: too many rows do not compile, and too
// few leave empty rows at the end that the loader would still visit.
const std::array<UIResourceFile, kUIResourceCount> kUIResourceFiles = {{
    {"icons/main/new.png", &UIResources::mainNew, 32},
    {"icons/main/edit.png", &UIResources::mainEdit, 32},
    {"icons/main/delete.png", &UIResources::mainDelete, 32},
    {"icons/main/mount.png", &UIResources::mainMount, 32},
    {"icons/main/unmount.png", &UIResources::mainUnmount, 32},
    {"icons/main/explore.png", &UIResources::mainExplore, 32},
    {"icons/main/optimize.png", &UIResources::mainOptimize, 32},
    {"icons/main/import.png", &UIResources::mainImport, 32},
    {"icons/main/export.png", &UIResources::mainExport, 32},
    {"icons/main/settings.png", &UIResources::mainSettings, 32},
    {"icons/main/help.png", &UIResources::mainHelp, 32},
    {"icons/main/show_log.png", &UIResources::mainShowLog, 32},
    {"icons/explorer/usage.png", &UIResources::explorerUsage, 24},
    {"icons/explorer/move.png", &UIResources::explorerMove, 24},
    {"icons/explorer/release.png", &UIResources::explorerRelease, 24},
    {"icons/explorer/delete.png", &UIResources::explorerDelete, 24},
    {"icons/explorer/optimize.png", &UIResources::explorerOptimize, 24},
    {"icons/explorer/disk.png", &UIResources::explorerDisk, 16},
    {"icons/explorer/file.png", &UIResources::explorerFile, 16},
    {"icons/explorer/folder.png", &UIResources::explorerFolder, 16},
    {"icons/explorer/folder_open.png", &UIResources::explorerFolderOpen, 16},
    {"icons/main/new_greyed.png", &UIResources::mainNewGreyed, 32},
    {"icons/main/edit_greyed.png", &UIResources::mainEditGreyed, 32},
    {"icons/main/delete_greyed.png", &UIResources::mainDeleteGreyed, 32},
    {"icons/main/mount_greyed.png", &UIResources::mainMountGreyed, 32},
    {"icons/main/unmount_greyed.png", &UIResources::mainUnmountGreyed, 32},
    {"icons/main/explore_greyed.png", &UIResources::mainExploreGreyed, 32},
    {"icons/main/optimize_greyed.png", &UIResources::mainOptimizeGreyed, 32},
    {"icons/main/import_greyed.png", &UIResources::mainImportGreyed, 32},
    {"icons/main/export_greyed.png", &UIResources::mainExportGreyed, 32},
    {"icons/main/settings_greyed.png", &UIResources::mainSettingsGreyed, 32},
    {"icons/main/help_greyed.png", &UIResources::mainHelpGreyed, 32},
    {"icons/explorer/usage_greyed.png", &UIResources::explorerUsageGreyed, 24},
    {"icons/explorer/move_greyed.png", &UIResources::explorerMoveGreyed, 24},
    {"icons/explorer/release_greyed.png", &UIResources::explorerReleaseGreyed, 24},
    {"icons/explorer/delete_greyed.png", &UIResources::explorerDeleteGreyed, 24},
    {"icons/explorer/optimize_greyed.png", &UIResources::explorerOptimizeGreyed, 24},
}};

wxString ResourcesFolder()
{
    const wxString program_folder = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    // The first folder that exists wins: for a program in /opt/x/bin that is /opt/x/bin/resources,
    // then /opt/x/bin/../share/talvek/resources. The slash added below makes wxFileName take the
    // whole text as a folder; without it GetPath would cut off the last part.
    for (const wxString& candidate :
         {program_folder + "/resources", program_folder + "/../share/talvek/resources"})
        if (wxDirExists(candidate))
            return wxFileName(candidate + "/").GetPath();
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to find the resources folder beside %s",
           program_folder.utf8_string().c_str());
    // An empty text tells the caller that neither folder exists.
    return {};
}

bool LoadUIResources(const wxString& folder, UIResources& resources)
{
    // LoadFile needs a registered PNG handler; asking first keeps a second call from registering
    // the handlers again.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxInitAllImageHandlers();
    for (const UIResourceFile& entry : kUIResourceFiles) {
        const wxString path = folder + "/" + entry.file;
        wxImage image;
        if (!wxFileExists(path) || !image.LoadFile(path, wxBITMAP_TYPE_PNG)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to load the image %s", path.utf8_string().c_str());
            // The first failure ends the loading, and the fields of earlier rows keep their new
            // images, so after false the object may be partly filled.
            return false;
        }
        resources.*entry.member = image;
    }
    return true;
}

// Missing icon files are skipped without a message, so the bundle can hold one size or be empty.
// Reading the PNG files needs the image handlers, which LoadUIResources registers and this
// function does not.
wxIconBundle WindowIcons(const wxString& folder)
{
    wxIconBundle icons;
    for (const char* file : {"icons/app/talvek16.png", "icons/app/talvek32.png"})
        if (wxFileExists(folder + "/" + file))
            icons.AddIcon(folder + "/" + file, wxBITMAP_TYPE_PNG);
    return icons;
}

} // namespace VP_UI
