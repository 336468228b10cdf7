/*
 * Builds the locations of the product's folders and files and hands them out as wxString or as
 * allocated qx_char text. Items in the support folder go through support_item, which relies on
 * OSXGetTalvekSupportDir to check that the parent system folder exists; allocated then turns such
 * a wxString into a qx_char copy. GetVPDefDir takes another route: it starts from
 * GetProductConfigDir, which makes no such check, and creates what is missing. A failure is logged
 * where it is met and passed up as an empty string or a null pointer.
 */
#include "vplib/vp_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <wx/filename.h>
#include <wx/stdpaths.h>

#include "platform/paths.h"
#include "qx/qx_log.h"
#include "vplib/vp_item_path.h"
#include "vplib/vp_product.h"
#include "vplib/vp_strings.h"

namespace VP {

namespace {

bool is_folder(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as one. Any error, such as a
    // missing permission on the way, gives the same false as a missing folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A support-folder file or folder, empty (with `warning`) without the folder.
wxString support_item(const wxString& name, const char* warning, const char* function)
{
    const wxString support = OSXGetTalvekSupportDir();
    if (support.empty()) {
        // Logged under the caller's function name, so the line names the accessor that was asked
        // and not this helper.
        QX_LOG_FN(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, function, warning);
        return wxString();
    }
    return GetItemFullPath(support, name);
}

// Takes an empty path as a failure met earlier. A missing parent folder therefore leaves three
// warnings for one allocated accessor: from OSXGetTalvekSupportDir, from support_item and from
// here.
qx_char* allocated(const wxString& path, const char* empty_warning, const char* function)
{
    if (path.empty()) {
        QX_LOG_FN(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, function, empty_warning);
        return nullptr;
    }
    qx_char* out = nullptr;
    if (!ConvertStringFrom_wxString_To_qx_char(path, &out)) {
        QX_LOG_FN(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, function,
                  "Unable to convert the path %s from wxString to qx_char", path.utf8_str().data());
        return nullptr;
    }
    return out;
}

constexpr const char* kSettingsDirWarning = "Unable to get the path of the application's settings directory";
constexpr const char* kPendingWarning = "Unable to get the path of the pending members file";

} // namespace

wxString OSXGetTalvekSupportDir()
{
    // The support folder itself may not exist yet; the system folder that
    // holds it must, as the lookup of a system folder would require.
    const std::string support = talvek::path_of(talvek::PathKind::Support);
    // Cuts the last component: /var/lib/talvek gives /var/lib. A folder directly under the root,
    // such as /talvek, gives an empty parent, which the next test reads as "/".
    const std::string parent = support.substr(0, support.rfind('/'));
    if (!is_folder(parent.empty() ? "/" : parent)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to get the application support folder %s",
               parent.c_str());
        return wxString();
    }
    const wxString path = wxString::FromUTF8(support);
    // FromUTF8 gives an empty string for bytes that are not valid UTF-8, so the value returned
    // below already is the failure answer.
    if (path.empty())
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to convert the path %s to wxString",
               support.c_str());
    return path;
}

wxString OSXGetUserDocumentsDir()
{
    const wxString documents = wxStandardPaths::Get().GetDocumentsDir();
    if (documents.empty())
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_WARNING, "Unable to get the documents folder");
    return documents;
}

qx_char* GetVPDefDir()
{
    const wxString config = GetProductConfigDir();
    if (config.empty()) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the user's configuration dir");
        return nullptr;
    }
    const wxString folder = GetItemFullPath(config, PoolDefinitionsDirName);
    // With wxPATH_MKDIR_FULL missing parents are made too and a folder that already exists counts
    // as success, so every call can repeat this step.
    if (!wxFileName::Mkdir(folder, 0755, wxPATH_MKDIR_FULL)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to create the user's pool definitions dir %s",
               folder.utf8_str().data());
        return nullptr;
    }
    qx_char* out = nullptr;
    if (!ConvertStringFrom_wxString_To_qx_char(folder, &out)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to convert the user's pool def dir from wxString to qx_char string");
        return nullptr;
    }
    return out;
}

wxString GetVendorConfigDir()
{
    // Unlike OSXGetTalvekSupportDir, this does not ask whether the parent folder exists;
    // GetVPDefDir needs the path even then, to create the whole chain.
    return wxString::FromUTF8(talvek::path_of(talvek::PathKind::Support));
}

wxString GetProductConfigDir()
{
    return GetVendorConfigDir();
}

qx_char* GetExeDir()
{
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no ending zero and does not report a cut-off target. A count equal to the
    // buffer's 4096 bytes may be a truncated path, so it is refused like an error.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get the path of the executable");
        return nullptr;
    }
    buffer.resize(static_cast<std::size_t>(n));
    const auto slash = buffer.rfind('/');
    // Drops the program's name: /usr/bin/app becomes /usr/bin. For a program directly under the
    // root the slash is at 0, and keeping one character gives "/" where an empty path would
    // result.
    buffer.resize(slash == 0 ? 1 : slash);
    qx_char* out = nullptr;
    if (qx_failed(ConvertStringFrom_UTF8_char_To_qx_char(&out, buffer.c_str())))
        return nullptr;
    return out;
}

wxString GetDefaultExportDirPathAsWxString()
{
    return OSXGetUserDocumentsDir();
}

wxString GetOptimizationReportsDirPathAsWxString()
{
    return support_item(OptimizationReportsDirName, "Unable to get Talvek's support dir", __func__);
}

wxString GetAmbiguityReportsDirPathAsWxString()
{
    return support_item(AmbiguityReportsDirName, "Unable to get talvek's support dir", __func__);
}

qx_char* GetOptimizationReportsDirPath()
{
    return allocated(GetOptimizationReportsDirPathAsWxString(),
                     "Unable to get the optimizations report dir as wxString", __func__);
}

qx_char* GetAmbiguityReportsDirPath()
{
    return allocated(GetAmbiguityReportsDirPathAsWxString(),
                     "Unable to get the ambiguity reports dir as wxString", __func__);
}

wxString GetPathOfPendingPoolInfoRemovalMembersFileAsWxString()
{
    return support_item("PendingRemoval.bin", kPendingWarning, __func__);
}

qx_char* GetPathOfPendingPoolInfoRemovalMembersFile()
{
    // The same warning serves both steps, so without a support folder it is logged twice, under
    // two function names.
    return allocated(GetPathOfPendingPoolInfoRemovalMembersFileAsWxString(), kPendingWarning, __func__);
}

qx_char* GetStoredCredentialsFilePath()
{
    return allocated(support_item("sc.bin", kSettingsDirWarning, __func__),
                     "Unable to get the full path for the cred file.", __func__);
}

wxString GetMainWindowPositionFilePathAsWxString()
{
    return support_item("ui_position.bin", kSettingsDirWarning, __func__);
}

wxString GetEditPoolDialogPositionFilePathAsWxString()
{
    return support_item("edit_position.bin", kSettingsDirWarning, __func__);
}

wxString GetSettingsDialogPositionFilePathAsWxString()
{
    return support_item("settings_position.bin", kSettingsDirWarning, __func__);
}

wxString GetAmbiguitySettingsDialogPositionFilePathAsWxString()
{
    return support_item("settings_ambiguity_position.bin", kSettingsDirWarning, __func__);
}

wxString GetManagePasswordsDialogPositionFilePathAsWxString()
{
    return support_item("settings_passwords_position.bin", kSettingsDirWarning, __func__);
}

wxString GetExplorerPositionFilePathAsWxString()
{
    return support_item("explore_position.bin", kSettingsDirWarning, __func__);
}

qx_char* GetExplorerPositionFilePath()
{
    return allocated(GetExplorerPositionFilePathAsWxString(), "Unable to get the explorer position file path",
                     __func__);
}

} // namespace VP
