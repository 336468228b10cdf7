// The panel's Export and Import commands: a pool's definition saved to a
// file of the desktop user's, and a saved definition loaded as a new pool
// or in place of the pools it collides with.
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filedlg.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/desktop_user.h"
#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "vplib/vp_client.h"
#include "vplib/vp_definition_identity.h"
#include "vplib/vp_definition_paths.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_paths.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/shell/message_boxes.h"

namespace VP_UI {
namespace {

const char* const kExportError = "Error exporting pool.";
const char* const kImportError = "Error importing pool.";

void ShowError(const wxString& text)
{
    ShowMessageBoxAddingDialogAsChildToParent(text, "Error", wxOK | wxICON_ERROR, nullptr);
}

// The format goes to QX_LOG as it stands, so it must hold exactly one %s, which the path's display
// text fills.
void LogError(const char* format, const wxString& path)
{
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, format, VP::DisplayTextOfPath(path).c_str());
}

// The desktop user's Documents folder, where the file dialogs open; the
// process's own when there is no desktop user.
wxString DocumentsFolder(const std::optional<talvek::DesktopUser>& user)
{
    if (!user)
        return VP::GetDefaultExportDirPathAsWxString();
    return VP::PathFromBytes(talvek::documents_folder(*user));
}

// An empty result is a normal case for the callers: the dialogs then open in the process's own
// folder, and an exported file keeps the owner it was created with.
std::optional<talvek::DesktopUser> DesktopUser()
{
    talvek::DesktopUser user;
    if (!talvek::find_desktop_user(user))
        return std::nullopt;
    return user;
}

// An empty file gives an empty string; a file that cannot be opened gives nothing, so callers must
// test the optional and not the text.
std::optional<std::string> ReadWhole(const wxString& path)
{
    std::ifstream in(VP::BytesFromPath(path), std::ios::binary);
    if (!in)
        return std::nullopt;
    // The extra parentheses around the first argument keep this from being read as the declaration
    // of a function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// The whole copy or nothing: a temporary file beside the target, owned by
// the desktop user, renamed over it.
bool WriteExport(const wxString& target, const std::string& bytes,
                 const std::optional<talvek::DesktopUser>& user)
{
    talvek::AtomicFile file;
    if (file.open(VP::BytesFromPath(target)) != 0)
        return false;
    // The owner is changed through the open descriptor before the commit, so the file already
    // belongs to the desktop user when it gets its final name. On either failure the temporary
    // file is dropped and the target stays as it was.
    if (file.write_all(bytes) != 0 || (user && ::fchown(file.fd(), user->uid, user->gid) != 0)) {
        file.discard();
        return false;
    }
    return file.commit() == 0;
}

// A pool the import removes, with what it needs to come back.
struct ReplacedPool {
    void* pool = nullptr;
    wxString path;
    // The file's bytes, read while the pool still exists.
    std::string definition;
};

// Puts the definitions back and has the service load them again.
void RestoreReplacedPools(const std::vector<ReplacedPool>& removed)
{
    for (const ReplacedPool& replaced : removed) {
        // The file must be back in place before the service is asked to load it, so a failed write
        // skips the import. A failure is logged and the loop goes on, so one lost pool does not
        // keep the other from coming back.
        if (talvek::replace_file(VP::BytesFromPath(replaced.path), replaced.definition) != 0 ||
            !VP::svc_ImportVPD(replaced.path))
            LogError("Unable to restore the replaced pool definition %s", replaced.path);
    }
}

} // namespace

// The service only tells where the definition lies; this process reads the file and writes the
// same bytes to the chosen place.
void MainWindowPanel::OnExportPool()
{
    void* pool = SelectedPoolForCommand();
    if (pool == nullptr)
        return;
    wxString name;
    if (!VP::svc_GetPoolName(pool, name)) {
        ShowError(kExportError);
        return;
    }
    const auto user = DesktopUser();
    // A pool named Media is offered as Media.pool.
    wxFileDialog dialog(this, "Save As", DocumentsFolder(user), name + ".pool", "*.pool", wxFD_SAVE);
    if (dialog.ShowModal() != wxID_OK)
        return;
    wxString definition;
    if (!VP::svc_GetVPDPathForPool(pool, definition)) {
        ShowError(kExportError);
        return;
    }
    const auto bytes = ReadWhole(definition);
    if (!bytes || !WriteExport(dialog.GetPath(), *bytes, user)) {
        LogError("Unable to export the pool definition to %s", dialog.GetPath());
        ShowError(kExportError);
    }
}

// Only picks the file; the checks on its content and the questions about clashes are in
// ImportPoolDefinition.
void MainWindowPanel::OnImportPool()
{
    if (!ServiceAndNotBusy())
        return;
    wxFileDialog dialog(this, "Import a Pool Definition", DocumentsFolder(DesktopUser()), wxEmptyString,
                        "Talvek pool definitions (*.pool)|*.pool", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK)
        return;
    ImportPoolDefinition(dialog.GetPath());
}

// True means that the service gave a verdict the import can act on, not that the import may go on:
// a refusal also returns true, with its reason in conflicts.result.
bool MainWindowPanel::TestPoolDefForImport(const wxString& source, ImportConflicts& conflicts)
{
    unsigned verdict = 0;
    void* sameName = nullptr;
    void* sameGuid = nullptr;
    wxString target;
    if (VP::svc_TestVPDForConflicts(source, verdict, &sameName, &sameGuid, target)) {
        if (qx_succeeded(verdict)) {
            // A success may still carry pools: the file is sound, but a pool with its name or GUID
            // exists and would have to be replaced.
            conflicts = {qx_success(0), sameName, sameGuid, target};
            return true;
        }
        const std::uint32_t code = qx_result_code(verdict);
        // The range relies on the numeric order of the codes, so a new code placed between these
        // two would be accepted here as well. Only the result is stored in this case;
        // FindClashingPool supplies the pool and the target for a clash. A code outside the range
        // ends in the log line below.
        if (code >= QX_CODE_INVALID_DEFINITION && code <= QX_CODE_POOL_GUID_EXISTS) {
            conflicts.result = verdict;
            return true;
        }
    }
    LogError("Unable to determine if the imported pool %s is a valid VPD file", source);
    return false;
}

namespace {

// A name or GUID clash the service reported without the pool: the pool
// found by the file's own name or GUID, and where the file goes.
bool FindClashingPool(const wxString& source, std::uint32_t code, MainWindowPanel::ImportConflicts& conflicts)
{
    QXGUID guid{};
    qx_char* raw = nullptr;
    const std::string path = VP::BytesFromPath(source);
    if (qx_failed(vpd_ReadPoolIdentityFromVPD(path.c_str(), &guid, &raw))) {
        LogError("Unable to read the pool of the imported definition %s", source);
        return false;
    }
    const wxString name = wxString::FromUTF8(raw);
    // name holds its own copy, so the buffer can go back to the library that allocated it before
    // the lookups.
    qx_memory_deallocate(raw);
    void* pool = nullptr;
    // Any code other than the name clash is looked up by GUID. This works because the caller has
    // already dealt with an invalid definition and with volumes that are pooled elsewhere.
    const bool found = code == QX_CODE_POOL_NAME_EXISTS ? VP::svc_GetPoolByName(name, pool)
                                                        : VP::svc_GetPoolByGUID(guid, pool);
    // The target comes from the GUID in the file and not from the pool found: in a name clash the
    // two can have different GUIDs.
    if (!found || pool == nullptr || !VP::svc_GetVPDPathForGUID(guid, conflicts.targetPath))
        return false;
    (code == QX_CODE_POOL_NAME_EXISTS ? conflicts.sameNamePool : conflicts.sameGuidPool) = pool;
    return true;
}

// The overwrite question for the pools found; true for Yes.
bool ConfirmOverwrite(void* sameGuid, void* sameName)
{
    wxString text;
    // With pool A for the GUID and B for the name, the text speaks of both definitions; with A
    // alone, of A by its present name. With A for both, this block leaves the text empty and the
    // question below about an existing name is asked instead.
    if (sameGuid != nullptr) {
        wxString guidName;
        if (!VP::svc_GetPoolName(sameGuid, guidName)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of the pool with the same guid");
            ShowError(kImportError);
            return false;
        }
        if (sameName != nullptr && sameName != sameGuid)
            text = wxString::Format("The pool definition already exists by the name \"%s\". Another pool "
                                    "definition with the imported pool's name also exists.\n\nDo you want to "
                                    "overwrite both definitions?",
                                    guidName);
        else if (sameName == nullptr)
            text = wxString::Format("The pool definition already exists by the name %s.\n\nDo you want to "
                                    "overwrite it?",
                                    guidName);
    }
    if (text.empty() && sameName != nullptr) {
        wxString name;
        if (!VP::svc_GetPoolName(sameName, name)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the name of the pool with the same name");
            ShowError(kImportError);
            return false;
        }
        text =
            wxString::Format("A pool definition \"%s\" already exists on your computer. \n\nWould you like "
                             "to overwrite the existing pool definition?",
                             name);
    }
    // No clash means no question, and the import goes on.
    if (text.empty())
        return true;
    // No and Cancel both count as a refusal.
    return TalvekMessageBox(nullptr, "Warning", text, wxYES_NO | wxCANCEL | wxICON_EXCLAMATION) == wxID_OK;
}

// False (with the box shown) when the pool is mounted or its state unknown.
bool NotMounted(void* pool, const char* failure)
{
    // The failure text goes to the log only; the user gets the general import message.
    unsigned status = 0;
    if (!VP::svc_GetPoolStats(pool, nullptr, nullptr, &status)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "%s", failure);
        ShowError(kImportError);
        return false;
    }
    if (status == 1) {
        ShowError("Cannot overwrite pool definition of a mounted pool.");
        return false;
    }
    return true;
}

} // namespace

// Nothing is changed until the loop that removes pools: the checks, the question and the saving of
// old definitions come first, so up to there a plain return is enough. From the first removal on,
// each failure must go through fail, which puts the removed pools back.
void MainWindowPanel::ImportPoolDefinition(const wxString& source)
{
    ImportConflicts conflicts;
    if (!TestPoolDefForImport(source, conflicts)) {
        LogError("Unable to determine if the imported pool %s is OK to be imported", source);
        ShowError(kImportError);
        return;
    }
    const std::uint32_t code = qx_result_code(conflicts.result);
    if (qx_failed(conflicts.result)) {
        if (code == QX_CODE_INVALID_DEFINITION) {
            ShowError("Invalid pool definition file.");
            return;
        }
        if (code == QX_CODE_ALREADY_POOLED) {
            ShowError("Imported pool contains volumes which are already members of another pool.");
            return;
        }
        // The codes that remain here are the clashes, which came without a pool.
        if (!FindClashingPool(source, code, conflicts)) {
            ShowError(kImportError);
            return;
        }
    }
    void* const sameGuid = conflicts.sameGuidPool;
    // A pool that clashes by both name and GUID is kept only as sameGuid, so that it is checked,
    // saved and removed once. ConfirmOverwrite still gets the unreduced pointer, because it
    // recognises this case by the two being equal.
    void* const sameName = conflicts.sameNamePool == sameGuid ? nullptr : conflicts.sameNamePool;
    if (!ConfirmOverwrite(sameGuid, conflicts.sameNamePool))
        return;
    // Both pools are checked before either is removed; otherwise a mounted second pool would stop
    // the import after the first had gone.
    if (sameGuid != nullptr &&
        !NotMounted(sameGuid, "Unable to get stats for the pool with the same guid as the imported one"))
        return;
    if (sameName != nullptr &&
        !NotMounted(sameName, "Unable to get stats for the pool with the same name as the imported one"))
        return;

    // The replaced definitions are kept, so that a failure below can put
    // the pools back.
    std::vector<ReplacedPool> replaced;
    for (void* pool : {sameGuid, sameName}) {
        if (pool == nullptr)
            continue;
        ReplacedPool kept{pool, {}, {}};
        std::optional<std::string> bytes;
        if (VP::svc_GetVPDPathForPool(pool, kept.path))
            bytes = ReadWhole(kept.path);
        // Without its old bytes a pool could not be put back, so the import ends here while both
        // pools still exist.
        if (!bytes) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to read the definition of pool %p", pool);
            ShowError(kImportError);
            return;
        }
        kept.definition = std::move(*bytes);
        replaced.push_back(std::move(kept));
    }
    // Holds only the pools whose removal succeeded. If the second removal fails, fail restores the
    // first and leaves the second alone. The lambda captures by reference, so it sees the list as
    // it is when called.
    std::vector<ReplacedPool> removed;
    // A pool put back is a new pool: the explorers of a removed one close.
    const auto fail = [&](const wxString& text) {
        ShowError(text);
        RestoreReplacedPools(removed);
        m_poolList->RefreshList();
        CloseExplorersOfUnmountedPools();
    };
    for (ReplacedPool& kept : replaced) {
        // As in OnDeletePool, the analysis ends before its pool is removed.
        StopAmbiguityAnalysis(kept.pool);
        void* handle = kept.pool;
        unsigned result = 0;
        if (!VP::svc_RemovePool(&handle, &result)) {
            fail("Unable to overwrite the existing pool.");
            return;
        }
        removed.push_back(kept);
    }
    if (!removed.empty())
        CloseExplorersOfUnmountedPools();

    const wxString& target = conflicts.targetPath;
    // Tested only after the removals, since the target can be the place where a replaced pool with
    // the same GUID had its definition. wxFileExists follows links and misses one that points to
    // nothing, hence the second test.
    if (wxFileExists(target) || VP::LinkExists(target)) {
        LogError("Target file %s already exists", target);
        fail(kImportError);
        return;
    }
    if (!VP::svc_CopyFile(source, target, false)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to copy %s to %s",
               VP::DisplayTextOfPath(source).c_str(), VP::DisplayTextOfPath(target).c_str());
        fail(kImportError);
        return;
    }
    // The copy only puts the file in place; this call has the service load it as a pool.
    if (!VP::svc_ImportVPD(target)) {
        LogError("Unable to import pool definition %s", target);
        // Left in the store it would load at the next start and stand where
        // a replaced pool's definition goes back.
        ::unlink(VP::BytesFromPath(target).c_str());
        fail(kImportError);
        return;
    }
    m_poolList->RefreshList();
}

} // namespace VP_UI
