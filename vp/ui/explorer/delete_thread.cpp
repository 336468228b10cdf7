// The Delete worker.
#include "private/delete_thread.h"

#include <algorithm>
#include <functional>
#include <list>

#include <wx/log.h>

#include "qx/qx_log.h"
#include "qx/qx_result.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_item_path.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_items.h"

#include "operation_text.h"
#include "vplib/vp_driver_lock.h"

namespace VP_UI {
namespace {

// Deletes the selected pool items on a worker thread, first counting them for the progress figure
// and then removing them one by one. DeleteVirtualItem asks the user where needed and passes a
// name to DeleteVirtualFile, DeleteVirtualDir or both; DeleteVirtualDir calls it again for each
// entry, so a tree goes from the leaves up. A false return travels up and ends the run, while true
// also covers items the user kept and a cancel. The outcome is left in resultCode and
// resultMessage.
#define DELETE_LOG(level, ...) QX_LOG(QX_LOG_CAT_MAIN, (level), __VA_ARGS__)

using operation_text::Quoted;
using operation_text::Shown;

} // namespace

DeleteThread::DeleteThread(const wxArrayString& selected, void* pool, const std::set<void*>& shown)
    : m_selected(selected), m_guard(pool, shown), m_questions(*this, wxS("Confirm Delete"), false)
{
    for (wxString& path : m_selected)
        path = path.Clone(); // the worker's own copies of the texts
}

wxThread::ExitCode DeleteThread::Entry()
{
    // Silences wx's own log messages while Entry runs; failures are told through QX_LOG and
    // resultCode instead.
    wxLogNull noWxLog;
    m_processed = 0;
    int total = 0;
    // The guard has to begin before the pool is asked for its GUID and the items are counted.
    // Nothing has been deleted yet if one of the three fails.
    if (!m_guard.Begin() || !VP::svc_GetPoolGUID(m_guard.Pool(), &m_poolGuid) || !CountItems(total)) {
        DELETE_LOG(QX_LOG_ERROR, "Unable to determine the total number of deleted items");
        resultCode = kNotCounted;
        return nullptr;
    }
    // A cancelled count also returns true, with a total that is too small, so this test must come
    // before the total is used.
    if (TestDestroy()) {
        resultCode = kCancelledWhileCounting;
        return nullptr;
    }
    m_total = total;
    NotifyDialogAboutOperationChange(wxS("Deleting"), total, 0);
    for (const wxString& path : m_selected) {
        if (!DeleteVirtualItem(path)) {
            DELETE_LOG(QX_LOG_ERROR, "Unable to delete item \"%s\"", Shown(path).c_str());
            resultCode = kItemFailed;
            return nullptr;
        }
        // A cancel during the deletion still ends as kDone, since earlier items may be gone and
        // the dialog refreshes on that code.
        if (TestDestroy())
            break;
    }
    resultCode = kDone;
    return nullptr;
}

// The items as they will be met: the shown members' merged view, no link
// followed; the root or a path outside the pool fails the count.
bool DeleteThread::CountItems(int& count)
{
    count = 0;
    for (const wxString& path : m_selected) {
        if (TestDestroy())
            return true;
        NotifyDialogAboutCurrentObject(wxString());
        ++count;
        std::vector<MemberCopy> copies;
        if (!m_guard.CopiesOf(path, true, copies))
            return false;
        // One folder copy among the holders is enough to descend. A selected folder with two files
        // and a subfolder holding one file counts 1 + 2 + 1 + 1 = 5.
        const bool folder = std::any_of(copies.begin(), copies.end(),
                                        [](const MemberCopy& c) { return S_ISDIR(c.st.st_mode); });
        if (folder && !CountItemsInDir(path, count)) {
            DELETE_LOG(QX_LOG_ERROR, "Unable to get the number of items in dir %s", Shown(path).c_str());
            return false;
        }
    }
    return true;
}

// Adds everything below the folder to count, not the folder itself, which the caller has already
// counted. On a cancel it returns true with a partial count, which Entry discards.
bool DeleteThread::CountItemsInDir(const wxString& folder, int& count)
{
    std::list<ItemInfo> entries;
    // Both outputs go into the same list, as the count treats folders and other entries alike.
    if (!m_guard.ListFolder(folder, &entries, &entries)) {
        DELETE_LOG(QX_LOG_ERROR, "Unable to open dir %s for traversing", Shown(folder).c_str());
        return false;
    }
    for (const ItemInfo& entry : entries) {
        if (TestDestroy())
            return true;
        NotifyDialogAboutCurrentObject(wxString());
        ++count;
        // A package is walked like a folder, so its contents are counted too.
        if (!entry.folder && !entry.package)
            continue;
        const wxString sub = VP::GetItemFullPath(folder, entry.name);
        if (!CountItemsInDir(sub, count)) {
            DELETE_LOG(QX_LOG_ERROR, "Unable to get the number of items in subdir %s",
                       Shown(entry.name).c_str());
            return false;
        }
    }
    return true;
}

// Returns true when the run may go on: the item was deleted, kept by the user or skipped by a
// cancel. False stops the whole run, and what was deleted before stays deleted.
bool DeleteThread::DeleteVirtualItem(const wxString& path)
{
    if (TestDestroy())
        return true;
    NotifyDialogAboutCurrentObject(VP::DisplayFormOfPath(path));
    ++m_processed;
    // Progress is in thousandths: item 3 of 8 gives 375. The cap at 1.0 holds it at 1000 if more
    // items turn up than were counted, and a zero total gives 0 instead of a division.
    NotifyDialogAboutProgress(
        m_total > 0 ? static_cast<int>(std::min(1.0, static_cast<double>(m_processed) / m_total) * 1000) : 0);

    // Which shown members hold the name: unanswered, nothing of it goes.
    std::vector<MemberCopy> copies;
    if (!ShownCopies(path, copies))
        return false;
    const auto folderCopies = std::count_if(copies.begin(), copies.end(),
                                            [](const MemberCopy& c) { return S_ISDIR(c.st.st_mode); });
    // Whatever is not a folder counts as a file here, symbolic links included.
    const auto fileCopies = static_cast<std::ptrdiff_t>(copies.size()) - folderCopies;
    // One such copy is enough to ask. The read-only test leaves out links, whose own protection is
    // not what matters for removing them.
    const bool hiddenOrReadOnly = std::any_of(copies.begin(), copies.end(), [](const MemberCopy& c) {
        return VP::FileIsHidden(c.native) || (!S_ISLNK(c.st.st_mode) && VP::FileIsReadonly(c.native));
    });

    // Several folders of one name are just one merged folder: two folders and no file raise no
    // question, while two files, or one folder and one file, do.
    const bool ambiguous = fileCopies > 1 || (folderCopies > 0 && fileCopies > 0);
    if (ambiguous) {
        wxString text = Quoted(wxS("Deleting this file will delete multiple files due to unresolved "
                                   "ambiguities:\n\n%s\n"),
                               path);
        if (folderCopies > 0)
            text += wxS("\nThere is also a folder with the same name which will be deleted, too.\n");
        text += wxS("\nAre you sure you want to delete them?");
        // A refusal counts as success, so the run goes on to the next item. The folder around it
        // is then found non-empty and stays.
        if (!ProceedWithDelete(text, kAmbiguous))
            return true;
    }
    // Asked in addition to the question above, so an ambiguous name with a read-only copy needs
    // two confirmations.
    if (hiddenOrReadOnly) {
        const wxString text =
            ambiguous
                ? Quoted(wxS("Some of the ambiguous files with this name are hidden or read-only:\n\n%s\n\n"
                             "Are you sure you want to delete them?"),
                         path)
                : wxString::Format(wxS("This %s is hidden or read-only:\n\n%s\n\nAre you sure you want to "
                                       "delete it?"),
                                   folderCopies > 0 ? wxS("folder") : wxS("file"),
                                   VP::DisplayFormOfPath(path));
        if (!ProceedWithDelete(text, kHiddenOrReadOnly))
            return true;
    }
    // A folder goes before the files of its name, unless the pool shows a
    // file there: the folder's contents are then not in the pool's view, and
    // the pool file system could not lock them.
    const bool filesFirst = folderCopies > 0 && fileCopies > 0 && !PoolPathIsFolder(path);
    const auto files = [&] {
        if (DeleteVirtualFile(path))
            return true;
        DELETE_LOG(QX_LOG_ERROR, "Unable to delete file %s", Shown(path).c_str());
        return false;
    };
    if (filesFirst && !files())
        return false;
    if (folderCopies > 0 && !DeleteVirtualDir(path)) {
        DELETE_LOG(QX_LOG_ERROR, "Unable to delete dir %s", Shown(path).c_str());
        return false;
    }
    // Files not removed before the folder go now. DeleteVirtualFile looks up the holders afresh,
    // because DeleteVirtualDir may already have removed files of this name.
    return filesFirst || fileCopies == 0 || files();
}

bool DeleteThread::ShownCopies(const wxString& path, std::vector<MemberCopy>& copies) const
{
    if (!m_guard.CopiesOf(path, true, copies)) {
        DELETE_LOG(QX_LOG_ERROR, "Unable to determine on which volumes item %s is located",
                   Shown(path).c_str());
        return false;
    }
    // A fixed order by member, whatever order the guard gave. std::less orders unrelated pointers
    // reliably, which a plain < does not promise.
    std::sort(copies.begin(), copies.end(), [](const MemberCopy& a, const MemberCopy& b) {
        return std::less<void*>()(a.member, b.member);
    });
    return true;
}

// Removes each copy that is not a folder, one member after another. A failure stops at that copy;
// those removed before it are not brought back.
bool DeleteThread::DeleteVirtualFile(const wxString& path)
{
    std::vector<MemberCopy> copies;
    if (!ShownCopies(path, copies))
        return false;
    for (const MemberCopy& copy : copies) {
        if (S_ISDIR(copy.st.st_mode))
            continue;
        // The lock is on the pool path, not on the member's copy, and is taken anew for each copy.
        // It lives to the end of the loop body, so the revalidation and the event still happen
        // under it.
        const VP::DriverLock lock(path);
        if (!lock.Held()) {
            DELETE_LOG(QX_LOG_INFO, "Unable to lock file '%s' in driver, this file will not be deleted",
                       Shown(path).c_str());
            resultMessage = Quoted(wxS("\nThis file is in use:\n%s"), path);
            return false;
        }
        // Only now, so that a refused lock leaves the copy protected.
        if (!S_ISLNK(copy.st.st_mode))
            VP::MakeFileNonReadonly(copy.native);
        const qx_result removed = VP::DeleteFile(copy.native);
        if (qx_failed(removed)) {
            DELETE_LOG(QX_LOG_ERROR, "Unable to delete file %s", Shown(copy.native).c_str());
            if (qx_is_code(removed, QX_CODE_ACCESS_DENIED))
                resultMessage = Quoted(wxS("\nAccess is denied to this file:\n%s"), path);
            return false;
        }
        // The copy is already gone here, so a failed revalidation or event is only logged and does
        // not fail the delete.
        if (!VP::svc_RevalidateFileInDriver(path, m_guard.PoolMountPoint(), m_poolGuid, true))
            DELETE_LOG(QX_LOG_WARNING,
                       "Unable to make the driver revalidate its handles for deleted file '%s'",
                       Shown(path).c_str());
        if (!VP::svc_GenerateFSEventForFile(path, VP::FS_EVENT_DELETED, true))
            DELETE_LOG(QX_LOG_WARNING, "Unable to generate a 'delete' event for deleted file '%s'",
                       Shown(path).c_str());
    }
    return true;
}

// Empties the folder through the merged view first and only then removes the folder's copy on each
// member. An entry that fails ends it before any of those copies is touched.
bool DeleteThread::DeleteVirtualDir(const wxString& path)
{
    std::list<ItemInfo> entries;
    if (!m_guard.ListFolder(path, &entries, &entries)) {
        DELETE_LOG(QX_LOG_ERROR, "Unable to list the items on the selected volumes in the deleted dir %s",
                   Shown(path).c_str());
        return false;
    }
    for (const ItemInfo& entry : entries) {
        if (!DeleteVirtualItem(VP::GetItemFullPath(path, entry.name))) {
            DELETE_LOG(QX_LOG_ERROR, "Unable to remove item \"%s\" in dir \"%s\"", Shown(entry.name).c_str(),
                       Shown(path).c_str());
            return false;
        }
    }
    // Taken after the contents are gone, so each entry below has been handled under its own lock
    // first.
    const VP::DriverLock lock(path);
    if (!lock.Held()) {
        DELETE_LOG(QX_LOG_INFO, "Unable to lock dir '%s' in driver, it will not be deleted",
                   Shown(path).c_str());
        resultMessage = Quoted(wxS("\nThis folder is in use:\n%s"), path);
        return false;
    }
    // The holders once the contents went, files of the name included.
    std::vector<MemberCopy> copies;
    if (!ShownCopies(path, copies))
        return false;
    for (const MemberCopy& copy : copies) {
        const bool folder = S_ISDIR(copy.st.st_mode);
        bool empty = false;
        // Entries kept by the user or left by a cancel: this copy and the
        // ones after it stay. A copy that cannot be opened is removed: the
        // removal tells whether it is empty.
        if (folder && m_guard.FolderIsEmpty(path, copy.member, empty) && !empty) {
            DELETE_LOG(QX_LOG_WARNING, "Attempted to delete a non-empty folder %s",
                       Shown(copy.native).c_str());
            // True, so that a kept entry does not look like a failure; the folder above meets the
            // same check and stays as well.
            return true;
        }
        if (!S_ISLNK(copy.st.st_mode))
            VP::MakeFileNonReadonly(copy.native);
        if (!folder && qx_failed(VP::DeleteFile(copy.native))) {
            DELETE_LOG(QX_LOG_ERROR, "Unable to remove file %s", Shown(copy.native).c_str());
            return false;
        }
        if (folder && qx_failed(VP::DeleteDir(copy.native))) {
            DELETE_LOG(QX_LOG_ERROR, "Unable to remove dir %s", Shown(copy.native).c_str());
            return false;
        }
    }
    // One event for the folder as a whole, sent only after the loop has gone through all its
    // copies.
    if (!VP::svc_GenerateFSEventForFile(path, VP::FS_EVENT_DELETED, true))
        DELETE_LOG(QX_LOG_WARNING, "Unable to generate a 'delete' event for deleted dir '%s'",
                   Shown(path).c_str());
    return true;
}

// False means keep the item. Both callers turn that into a successful return, so a refusal does
// not end the run.
bool DeleteThread::ProceedWithDelete(const wxString& text, ConfirmationReason reason)
{
    return m_questions.Ask(reason, text);
}

} // namespace VP_UI
