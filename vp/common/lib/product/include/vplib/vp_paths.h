// The product's folders and files. Every folder comes from platform/paths.h,
// so TALVEK_ROOT moves them all. Only GetVPDefDir creates a folder.
// Allocated forms are freed with qx_memory_deallocate and are null on failure;
// wxString forms are empty on failure.
#pragma once

#include <wx/string.h>

#include "qx/qx_types.h"

namespace VP {

// <root>/var/lib/talvek: the folder holding "Pool Definitions" and every
// support file. Empty when its parent folder does not exist.
wxString OSXGetTalvekSupportDir();
// The user's Documents folder (XDG), empty when unknown.
wxString OSXGetUserDocumentsDir();

// <root>/var/lib/talvek/Pool Definitions, made with its parents (0755).
qx_char* GetVPDefDir();
// There is no vendor level on this system: both answer the folder holding
// "Pool Definitions".
wxString GetVendorConfigDir();
wxString GetProductConfigDir();
// The folder of the running program.
qx_char* GetExeDir();

wxString GetDefaultExportDirPathAsWxString();
wxString GetOptimizationReportsDirPathAsWxString();
wxString GetAmbiguityReportsDirPathAsWxString();
qx_char* GetOptimizationReportsDirPath();
qx_char* GetAmbiguityReportsDirPath();
wxString GetPathOfPendingPoolInfoRemovalMembersFileAsWxString();
qx_char* GetPathOfPendingPoolInfoRemovalMembersFile();
qx_char* GetStoredCredentialsFilePath();
wxString GetMainWindowPositionFilePathAsWxString();
wxString GetEditPoolDialogPositionFilePathAsWxString();
wxString GetSettingsDialogPositionFilePathAsWxString();
wxString GetAmbiguitySettingsDialogPositionFilePathAsWxString();
wxString GetManagePasswordsDialogPositionFilePathAsWxString();
wxString GetExplorerPositionFilePathAsWxString();
qx_char* GetExplorerPositionFilePath();

} // namespace VP
