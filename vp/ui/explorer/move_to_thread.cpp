// The Move To worker.
#include "private/move_to_thread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>

#include <wx/log.h>

#include "pool_rules/vp_pool_rules.h"
#include "qx/qx_log.h"
#include "qx/qx_result.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_item_path.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_items.h"

#include "operation_text.h"
#include "vplib/vp_driver_lock.h"

namespace VP_UI {
namespace {

#define MOVE_LOG(level, ...) QX_LOG(QX_LOG_CAT_MAIN, (level), __VA_ARGS__)

using operation_text::Quoted;
using operation_text::Shown;

// Goes by the copy's folder flag, not by the S_ISDIR test of its mode that ClearTheWay and
// DeleteCopy use.
bool IsFileCopy(const MemberCopy& copy)
{
    return !copy.folder;
}

} // namespace

// Runs on the caller's thread and only stores what the move needs; the disk work starts in Entry
// on the worker's own thread.
MoveToThread::MoveToThread(const wxArrayString& selected, void* destination, void* pool,
                           const std::set<void*>& shown)
    : m_selected(selected), m_destination(destination), m_guard(pool, shown),
      m_questions(*this, wxS("Confirm Move"))
{
    for (wxString& path : m_selected)
        path = path.Clone(); // the worker's own copies of the texts
}

// Picks the copy to keep with the same pool rule that the listing uses for the visible copy.
// `survivor` is an index into `copies` and is set only on true. No copies, or a rule that yields
// none, is a failure here.
bool MoveToThread::DetermineSourceItem(const std::vector<MemberCopy>& copies, const ExploredMembers& members,
                                       std::uint32_t rule, std::size_t& survivor)
{
    if (copies.empty()) {
        MOVE_LOG(QX_LOG_ERROR, "Items list is empty");
        return false;
    }
    std::vector<talvek::pool_rules::Copy> kinds;
    kinds.reserve(copies.size());
    for (const MemberCopy& copy : copies) {
        // A copy on a member that is not in the map gets the map's size as its place: 3 when three
        // members are known.
        const auto member = members.find(copy.member);
        kinds.push_back({member == members.end() ? members.size() : member->second.place,
                         S_ISDIR(copy.st.st_mode), talvek::pool_rules::change_time_of(copy.st.st_ctime)});
    }
    const auto shown = talvek::pool_rules::visible_copy(kinds, rule);
    if (!shown) {
        MOVE_LOG(QX_LOG_ERROR, "Incorrect ambiguity resolution: %u", rule);
        return false;
    }
    survivor = *shown;
    return true;
}

// Called during a file's copy, with the worker passed as the untyped pointer. Returning false asks
// for the copy to stop; MoveFile then meets the cancelled code and does not treat it as an error.
bool MoveToThread::MoveCallback(qx_ui64 /*total*/, qx_ui64 copied, void* thread)
{
    auto* self = static_cast<MoveToThread*>(thread);
    self->ReportProgress(copied);
    return !self->TestDestroy();
}

// Sends the share done in thousandths. With 1000 bytes in all, 400 from finished items and 100 of
// the current file, the share is 0.5 and the dialog gets 500. `currentBytes` is the current file's
// running total, so it is added here but not stored.
void MoveToThread::ReportProgress(std::uint64_t currentBytes)
{
    // Only empty files: the share of items done.
    const double share =
        m_totalSize != 0 ? static_cast<double>(m_movedSoFar + currentBytes) / static_cast<double>(m_totalSize)
        : m_itemCount != 0 ? static_cast<double>(m_itemsDone) / m_itemCount
                           : 0.0;
    // The clamp keeps the value within 0 to 1000 when files have grown since they were measured.
    NotifyDialogAboutProgress(static_cast<int>(std::clamp(share, 0.0, 1.0) * 1000));
}

wxThread::ExitCode MoveToThread::Entry()
{
    // Silences the toolkit's own log messages on this thread while the function runs.
    wxLogNull noWxLog;
    // The guard is started before anything else uses it. If that fails or the destination is not
    // mounted, the run ends with no item touched.
    if (!m_guard.Begin() || !m_guard.IsMounted(m_destination)) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to create the volume info cache");
        resultCode = kNotStarted;
        return nullptr;
    }
    m_movedSoFar = 0;
    int count = 0;
    if (!GetMovedItemsInfo(count)) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to get the necessary info about the moved items");
        resultCode = kNotStarted;
        return nullptr;
    }
    // GetMovedItemsInfo returns true on a stop request as well, with its counts incomplete, so the
    // request must be tested before they are used.
    if (TestDestroy()) {
        resultCode = kCancelled;
        return nullptr;
    }
    m_itemCount = count;
    NotifyDialogAboutOperationChange(wxS("Moving"), count, 0);
    // Starts as a success; a failed item lowers it to kSomeFailed, and the loop goes on with the
    // next item.
    resultCode = kAllDone;
    for (const MovedItemInfo& item : m_items) {
        if (!AmbiguityAwareMoveItem(item)) {
            MOVE_LOG(QX_LOG_ERROR, "Unable to move \"%s\" to destination volume %p", Shown(item.path).c_str(),
                     m_destination);
            resultCode = kSomeFailed;
        }
        // AmbiguityAwareMoveItem returns true when it is stopped, so the cancelled result is set
        // here. It replaces an earlier kSomeFailed.
        if (TestDestroy()) {
            resultCode = kCancelled;
            return nullptr;
        }
    }
    RevalidateParentsOfFirstItem();
    return nullptr;
}

void MoveToThread::RevalidateParentsOfFirstItem()
{
    if (m_selected.empty())
        return;
    std::string relative;
    if (!m_guard.RelativePart(m_selected[0], relative))
        return;
    // Every folder above the item, strictly below the pool's mount point.
    for (std::size_t slash = relative.rfind('/'); slash != std::string::npos && slash != 0;
         slash = relative.rfind('/', slash - 1)) {
        // For "a/b/c.txt" this gives "a/b" and then "a". An item directly in the pool's root has
        // no slash, so nothing is done for it.
        const wxString folder =
            VP::GetItemFullPath(m_guard.PoolMountPoint(), VP::PathFromBytes(relative.substr(0, slash)));
        if (!VP::svc_RevalidateFileInDriver(folder, m_guard.Pool(), false))
            MOVE_LOG(QX_LOG_WARNING, "Unable to make the driver revalidate its handles for parent dir '%s'",
                     Shown(folder).c_str());
    }
}

// Measures the selection before the move: fills m_items, sums the bytes in m_totalSize and counts
// the selected items with their contents. A folder with three files counts as 4. True may also
// mean that a stop request cut it short.
bool MoveToThread::GetMovedItemsInfo(int& count)
{
    m_items.clear();
    m_totalSize = 0;
    count = 0;
    for (const wxString& path : m_selected) {
        if (TestDestroy())
            return true;
        NotifyDialogAboutCurrentObject(wxString());
        ++count;
        std::string relative;
        if (!m_guard.RelativePart(path, relative))
            return false;
        std::uint64_t size = 0;
        struct stat st;
        // An item that is gone or is a symbolic link counts as 0 bytes but is still put in the
        // list.
        if (::lstat(VP::BytesFromPath(path).c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            // The package test comes before the plain folder case, so a package is one item with
            // the size of its whole tree.
            if (S_ISDIR(st.st_mode) && VP::OSXPathIsPackagedDir(path)) {
                size = VP::GetDirTotalSize(path);
                // The all-ones value is how GetDirTotalSize reports a failure; added to the total
                // it would spoil the progress.
                if (size == ~0ull) {
                    MOVE_LOG(QX_LOG_WARNING, "Unable to get the size of package %s", Shown(path).c_str());
                    return false;
                }
            } else if (S_ISDIR(st.st_mode)) {
                int inside = 0;
                if (!GetMovedItemsInfoInDir(path, inside, size)) {
                    MOVE_LOG(QX_LOG_ERROR, "Unable to get the number of items in dir %s",
                             Shown(path).c_str());
                    return false;
                }
                count += inside;
            } else {
                size = static_cast<std::uint64_t>(st.st_size);
            }
        }
        m_totalSize += size;
        m_items.push_back({path, size});
    }
    return true;
}

// Adds to `count` and `bytes` without resetting them, so one pair of counters serves the whole
// recursion. It reads the merged folder through the guard, so a name held by several members
// counts once, with its visible copy's size.
bool MoveToThread::GetMovedItemsInfoInDir(const wxString& folder, int& count, std::uint64_t& bytes)
{
    std::list<ItemInfo> folders, others;
    if (!m_guard.ListFolder(folder, &folders, &others)) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to open dir %s for traversing", Shown(folder).c_str());
        return false;
    }
    for (const ItemInfo& entry : others) {
        if (TestDestroy())
            return true;
        NotifyDialogAboutCurrentObject(wxString());
        ++count;
        if (!entry.package) {
            bytes += entry.size;
            continue;
        }
        wxString native;
        // The package is measured in the visible member's own copy. A path that cannot be built
        // gives the same failure value as a size that cannot be read, so one test covers both.
        const std::uint64_t size =
            m_guard.NativePath(VP::GetItemFullPath(folder, entry.name), entry.visibleMember, native)
                ? VP::GetDirTotalSize(native)
                : ~0ull;
        if (size == ~0ull) {
            MOVE_LOG(QX_LOG_WARNING, "Unable to get the size of package %s", Shown(native).c_str());
            return false;
        }
        bytes += size;
    }
    for (const ItemInfo& entry : folders) {
        if (TestDestroy())
            return true;
        NotifyDialogAboutCurrentObject(wxString());
        ++count;
        const wxString sub = VP::GetItemFullPath(folder, entry.name);
        // The same counters go down into the subfolder; its own entry was counted just above.
        if (!GetMovedItemsInfoInDir(sub, count, bytes)) {
            MOVE_LOG(QX_LOG_WARNING, "Unable to get the number of items in subdir %s", Shown(sub).c_str());
            return false;
        }
    }
    return true;
}

// Moves one item of the pool, whatever number of members hold it: finds the copies, picks the
// survivor, asks the user, clears the destination, moves, then deletes the other copies. False
// means a failure. An item that is gone, refused by the user or stopped returns true, so the
// caller does not report it as failed.
bool MoveToThread::AmbiguityAwareMoveItem(const MovedItemInfo& item)
{
    if (TestDestroy())
        return true;
    NotifyDialogAboutCurrentObject(VP::DisplayFormOfPath(item.path));
    // The item's bytes count as done however it ends; a folder's entries
    // count their own.
    bool entriesCounted = false;
    // The destructor runs on each return below, so skipped and failed items move the progress on
    // too. The flag is held by reference because it is set later, just before MoveDir.
    struct Done {
        MoveToThread& self;
        const MovedItemInfo& item;
        bool& entriesCounted;
        ~Done()
        {
            if (!entriesCounted)
                self.m_movedSoFar += item.size;
            ++self.m_itemsDone;
            // Zero, because the item's bytes have already been added to m_movedSoFar.
            self.ReportProgress(0);
        }
    } done{*this, item, entriesCounted};

    std::vector<MemberCopy> copies;
    if (!m_guard.CopiesOf(item.path, true, copies)) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to get the ambiguity stats of item %s", Shown(item.path).c_str());
        return false;
    }
    // No copy is left to move, which is not an error.
    if (copies.empty())
        return true;
    // Two files are ambiguous, and so are one file and one folder. A folder held by three members
    // is not: it has no file copies, and its contents simply merge.
    const auto fileCopies = std::count_if(copies.begin(), copies.end(), IsFileCopy);
    const bool folderCopy = fileCopies != static_cast<std::ptrdiff_t>(copies.size());
    const bool ambiguous = fileCopies >= 2 || (folderCopy && fileCopies >= 1);
    // Looks at each copy, not just the survivor, since the others may be deleted.
    const bool hiddenOrReadOnly = std::any_of(copies.begin(), copies.end(), [](const MemberCopy& c) {
        return VP::FileIsHidden(c.native) || VP::FileIsReadonly(c.native);
    });
    std::size_t chosen = 0;
    if (!DetermineSourceItem(copies, m_guard.Members(), m_guard.Rule(), chosen)) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to determine the source item when attempting to move %s",
                 Shown(item.path).c_str());
        return false;
    }
    const MemberCopy survivor = copies[chosen];

    if (ambiguous) {
        // The words must match the choice made by DetermineSourceItem, for they tell the user
        // which copy will remain.
        const wxString kept = survivor.folder ? wxS("the folder")
                              : m_guard.Rule() == talvek::pool_rules::kShowFirst
                                  ? wxS("the file on the pool member with highest priority")
                                  : wxS("the file with the latest modification time");
        const wxString text =
            wxString(wxS("This file is located on multiple pool members")) +
            (folderCopy ? wxS(", and there is also a folder with the same name:\n") : wxS(":\n")) +
            wxS("\n") + VP::DisplayFormOfPath(item.path) + wxS("\n\n") +
            wxString::Format(wxS("Moving it will leave only one copy (%s)\nand completely remove the "
                                 "others.\n\nDo you want to move the file?"),
                             kept);
        // A refusal skips this item only and is no failure. Nothing has been changed on disk up to
        // here.
        if (!m_questions.Ask(kAmbiguous, text))
            return true;
    }
    if (hiddenOrReadOnly) {
        const wxString text =
            ambiguous
                ? Quoted(wxS("Some of the ambiguous files with this name are hidden or read-only:\n\n%s\n\n"
                             "Are you sure you want to move them?"),
                         item.path)
                : wxString::Format(wxS("This %s is hidden or read-only:\n\n%s\n\nAre you sure you want "
                                       "to move it?"),
                                   folderCopy ? wxS("folder") : wxS("file"),
                                   VP::DisplayFormOfPath(item.path));
        if (!m_questions.Ask(kHiddenOrReadOnly, text))
            return true;
    }
    bool overwrite = false;
    // An ambiguous item gets this far only after the user agreed, so `ambiguous` also serves as
    // the consent ClearTheWay asks for.
    if (!ClearTheWay(item.path, copies, survivor, ambiguous, overwrite))
        return false;
    // For a destination outside the shown members, its copy is looked up on disk and the user is
    // asked before it is overwritten.
    if (!overwrite && !m_guard.IsShown(m_destination)) {
        wxString there;
        if (!m_guard.NativePath(item.path, m_destination, there)) {
            MOVE_LOG(QX_LOG_ERROR, "Unable to construct the destination path for file %s",
                     Shown(item.path).c_str());
            return false;
        }
        struct stat st;
        // A plain folder at the destination is no obstacle, as folders merge. A package counts as
        // a file here.
        if (::lstat(VP::BytesFromPath(there).c_str(), &st) == 0 &&
            (!S_ISDIR(st.st_mode) || VP::OSXPathIsPackagedDir(there))) {
            const wxString text =
                wxString::Format(wxS("Destination file \"%s\"\non volume \"%s\"\nalready exists.\n\nDo you "
                                     "want to overwrite it?"),
                                 VP::DisplayFormOfPath(item.path), m_guard.MemberName(m_destination));
            if (!m_questions.Ask(kDestinationExists, text))
                return true;
            overwrite = true;
        }
    }
    // Catches a stop request that came while a question was open, before the move starts.
    if (TestDestroy())
        return true;

    bool arrived = false;
    if (survivor.folder) {
        // Set before the call because each entry comes back through this method and adds its own
        // bytes. Without it the folder's size would be counted twice.
        entriesCounted = true;
        if (!MoveDir(item, survivor)) {
            MOVE_LOG(QX_LOG_ERROR, "Unable to move dir %s", Shown(item.path).c_str());
            return false;
        }
        // MoveDir returns true when stopped as well, so a finished folder is told from a stopped
        // one by the stop request.
        arrived = !TestDestroy();
    } else if (!MoveFile(item, survivor.member, overwrite, arrived)) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to move file %s", Shown(item.path).c_str());
        return false;
    }
    // The others go only once the survivor is safe on the destination.
    if (!ambiguous || !arrived)
        return true;
    if (!DeleteAmbiguousItems(item.path, copies, survivor)) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to delete the ambiguous items while attempting to move %s",
                 Shown(item.path).c_str());
        return false;
    }
    QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_INFO | QX_LOG_USER,
           "Several files were deleted as a result of a move operation for ambiguous file \"%s\".",
           Shown(item.path).c_str());
    // Sent for files only; if it cannot be sent, the move still counts as done.
    if (!survivor.folder && !VP::svc_GenerateFSEventForFile(item.path, VP::FS_EVENT_CONTENT_CHANGED, false))
        MOVE_LOG(QX_LOG_WARNING,
                 "Unable to generate a 'content changed' event for moving of ambiguous file '%s'",
                 Shown(item.path).c_str());
    return true;
}

// The destination's own copy, when it is not the survivor, is in the way:
// a plain file the move replaces, anything else goes first. Only with the
// user's consent to keep one copy.
bool MoveToThread::ClearTheWay(const wxString& path, const std::vector<MemberCopy>& copies,
                               const MemberCopy& survivor, bool agreed, bool& overwrite)
{
    // At most one of the copies is the destination's. Without one, or when it is itself the
    // survivor, nothing stands in the way.
    const auto there = std::find_if(copies.begin(), copies.end(),
                                    [&](const MemberCopy& c) { return c.member == m_destination; });
    if (there == copies.end() || there->member == survivor.member || !agreed)
        return true;
    if (survivor.folder && there->folder)
        return true; // the folders merge
    // Goes by the mode on disk, so a package counts as a folder and is deleted first instead of
    // being overwritten.
    const bool plainFiles = !S_ISDIR(survivor.st.st_mode) && !S_ISDIR(there->st.st_mode);
    if (plainFiles) {
        overwrite = true;
        return true;
    }
    // Reached when at least one side is a directory on disk and the two do not merge, for example
    // a file that is to arrive where a folder of the same name stands.
    if (!DeleteCopy(*there)) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to delete the ambiguous items while attempting to move %s",
                 Shown(path).c_str());
        return false;
    }
    return true;
}

bool MoveToThread::DeleteAmbiguousItems(const wxString& /*path*/, const std::vector<MemberCopy>& copies,
                                        const MemberCopy& survivor)
{
    for (const MemberCopy& copy : copies) {
        // A stop leaves the remaining copies in place and still returns true; Entry reports the
        // cancel.
        if (TestDestroy())
            return true;
        // The survivor's member has already been dealt with by the move, and the destination now
        // holds the copy to keep.
        if (copy.member == survivor.member || copy.member == m_destination)
            continue;
        if (copy.folder && survivor.folder)
            continue; // its contents merged into the survivor
        if (!DeleteCopy(copy))
            return false;
    }
    return true;
}

bool MoveToThread::DeleteCopy(const MemberCopy& copy)
{
    if (S_ISDIR(copy.st.st_mode)) {
        if (!DeleteNativeDir(copy.native)) {
            MOVE_LOG(QX_LOG_ERROR, "Unable to delete ambiguous dir \"%s\"", Shown(copy.native).c_str());
            return false;
        }
        return true;
    }
    // The read-only state is lifted before the file is deleted; a symbolic link is deleted without
    // this step.
    if (!S_ISLNK(copy.st.st_mode))
        VP::MakeFileNonReadonly(copy.native);
    if (qx_failed(VP::DeleteFile(copy.native))) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to remove ambiguous file \"%s\"", Shown(copy.native).c_str());
        return false;
    }
    return true;
}

bool MoveToThread::DeleteNativeDir(const wxString& folder)
{
    // True here means stopped with nothing deleted, not done; callers learn of the stop from
    // TestDestroy.
    if (TestDestroy())
        return true;
    return qx_succeeded(VP::DeleteDirTree(folder, this));
}

// The result and `arrived` say different things. False is an error. True with `arrived` false
// means that the file stayed where it was, because the user refused or the copy was stopped, and
// the caller must then keep the other copies.
bool MoveToThread::MoveFile(const MovedItemInfo& item, void* source, bool overwrite, bool& arrived)
{
    arrived = false;
    // The survivor is already on the destination, so there is nothing to copy and only the other
    // copies remain to be deleted.
    if (source == m_destination) {
        arrived = true;
        return true;
    }
    // Kept apart from the attributes flag so that the second attempt can leave that flag out and
    // still overwrite as before.
    const VP::CopyFileFlags replace = overwrite ? VP::COPY_FILE_OVERWRITE : VP::CopyFileFlags{};
    unsigned result = 0;
    bool moved = VP::svc_MoveFileToAnotherVolumeInPool(
        item.path, m_guard.Pool(), source, m_destination,
        static_cast<VP::CopyFileFlags>(replace | VP::COPY_FILE_KEEP_ATTRIBUTES), result, &MoveCallback, this);
    // Only this code leads to a second attempt, and only if the user accepts the loss; `result` is
    // then that of the second attempt.
    if (!moved && qx_result_code(result) == QX_CODE_ATTRIBUTES_NOT_PRESERVED) {
        if (!m_questions.Ask(
                kAttributesLost,
                Quoted(wxS("The attributes of this file cannot be preserved:\n\n%s\n\nDo you want "
                           "to move the file without its attributes?"),
                       item.path)))
            return true;
        moved = VP::svc_MoveFileToAnotherVolumeInPool(item.path, m_guard.Pool(), source, m_destination,
                                                      replace, result, &MoveCallback, this);
    }
    // Tested before the failure branch, otherwise a stop by the user would be logged and reported
    // as an error.
    if (qx_is_code(result, QX_CODE_CANCELLED))
        return true; // the copy stopped for a stop request; nothing moved
    if (!moved) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to move \"%s\" from volume %p to volume %p Result is %_r (%_z)",
                 Shown(item.path).c_str(), source, m_destination, &result, &result);
        if (qx_result_space_of(result) == QX_SPACE_INTERNAL) {
            // These codes set a text for the user, replacing that of an earlier failure. Other
            // codes leave the text as it was.
            switch (qx_result_code(result)) {
            case QX_CODE_ACCESS_DENIED:
                resultMessage = Quoted(wxS("\nAccess is denied for this file:\n%s"), item.path);
                break;
            case QX_CODE_ALREADY_EXISTS:
                resultMessage =
                    Quoted(wxS("\nCannot overwrite this file on the target member:\n%s"), item.path);
                break;
            case QX_CODE_NO_SPACE:
                resultMessage = wxS("\nInsufficient space on the target member.");
                break;
            // Counts as a failure with `arrived` still false, so the other ambiguous copies are
            // not deleted.
            case QX_CODE_SOURCE_NOT_REMOVED:
                resultMessage =
                    Quoted(wxS("\nCannot delete this file from the source member:\n%s"), item.path);
                break;
            case QX_CODE_SHARING_VIOLATION:
                resultMessage = Quoted(wxS("\nThis file is in use:\n%s"), item.path);
                break;
            default:
                break;
            }
        }
        return false;
    }
    arrived = true;
    return true;
}

// Moves a folder by its contents: each merged entry goes through AmbiguityAwareMoveItem, which
// comes back here for subfolders. The emptied source folders are removed at the end. True may also
// mean stopped.
bool MoveToThread::MoveDir(const MovedItemInfo& item, const MemberCopy& survivor)
{
    std::list<ItemInfo> folders, others;
    if (!m_guard.ListFolder(item.path, &folders, &others)) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to open dir %s for traversing", Shown(item.path).c_str());
        return false;
    }
    // Remembers a failed entry while the loop goes on with the rest.
    bool all = true;
    for (const auto* group : {&others, &folders}) {
        for (const ItemInfo& entry : *group) {
            if (TestDestroy())
                return true;
            const MovedItemInfo sub{VP::GetItemFullPath(item.path, entry.name),
                                    entry.folder || entry.package ? 0 : entry.size};
            if (!AmbiguityAwareMoveItem(sub)) {
                MOVE_LOG(QX_LOG_ERROR, "Unable to move subitem \"%s\" in dir \"%s\" to volume %p",
                         Shown(entry.name).c_str(), Shown(item.path).c_str(), m_destination);
                all = false;
            }
        }
    }
    // An empty folder has no entry whose move could bring it to the destination, so it is made
    // there directly.
    if (folders.empty() && others.empty()) {
        wxString there;
        if (!m_guard.NativePath(item.path, m_destination, there)) {
            MOVE_LOG(QX_LOG_ERROR, "Unable to get the destination path for dir \"%s\"",
                     Shown(item.path).c_str());
            return false;
        }
        // Made after the source folder: its mode, owner, group and user
        // attributes.
        if (!VP::MakeSurePathExists(there, survivor.native, nullptr)) {
            MOVE_LOG(QX_LOG_ERROR, "Unable to create the destination folder");
            return false;
        }
    }
    // The removal stands on the left of && so that it runs even when an entry failed; subfolders
    // that were emptied still go.
    return RemoveEmptiedSourceFolders(item.path) && all;
}

// Removes the folder from each member except the destination, but only where nothing is left in
// it. The holders are asked for anew, after the entries have moved.
bool MoveToThread::RemoveEmptiedSourceFolders(const wxString& path)
{
    std::vector<MemberCopy> holders;
    if (!m_guard.CopiesOf(path, false, holders)) {
        MOVE_LOG(QX_LOG_ERROR, "Unable to get the volumes on which dir \"%s\" is located",
                 Shown(path).c_str());
        return false;
    }
    // The lock is held until the function returns, so it covers the emptiness tests, the deletions
    // and the driver call at the end.
    const VP::DriverLock lock(path);
    if (!lock.Held()) {
        MOVE_LOG(QX_LOG_INFO, "Unable to lock dir '%s' in driver, it will not be moved", Shown(path).c_str());
        // The entries moved before stay on the destination; only the source folders are left
        // behind.
        resultMessage = Quoted(wxS("\nThis folder is in use:\n%s"), path);
        return false;
    }
    bool ok = true;
    for (const MemberCopy& holder : holders) {
        // The destination's folder is the one to keep, and a copy that is not a folder is none of
        // this method's business.
        if (holder.member == m_destination || !holder.folder)
            continue;
        bool empty = false;
        if (!m_guard.FolderIsEmpty(path, holder.member, empty)) {
            MOVE_LOG(QX_LOG_ERROR, "Unable to open dir %s for traversing", Shown(holder.native).c_str());
            ok = false;
            // Leaves the loop but not the function: folders may have been removed already, so the
            // driver must still be told.
            break;
        }
        // Something was left here, such as an entry that failed or that the user refused. The
        // folder stays, and this is not an error.
        if (!empty)
            continue;
        VP::MakeFileNonReadonly(holder.native);
        // A folder that cannot be removed is only logged and does not make the move fail.
        if (qx_failed(VP::DeleteDir(holder.native)))
            MOVE_LOG(QX_LOG_WARNING, "Unable to remove dir \"%s\"", Shown(holder.native).c_str());
    }
    if (!VP::svc_RevalidateFileInDriver(path, m_guard.Pool(), true))
        MOVE_LOG(QX_LOG_WARNING, "Unable to make the driver revalidate its handles for dir '%s'",
                 Shown(path).c_str());
    return ok;
}

} // namespace VP_UI
