// The release's moves: each item through the mounted pool to a temporary
// name beside its own (the pool file system puts no new file on a member
// being released), then to its name; folders emptied on the released
// members once the pool holds them on a member that stays.
#include <sys/stat.h>

#include <fcntl.h>
#include <stdio.h>

#include <wx/filefn.h>
#include <wx/filename.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "release_work.h"
#include "vplib/vp_client.h"
#include "vplib/vp_driver_lock.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_member_folder.h"
#include "vplib/vp_move_recovery.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_items.h"
#include "vpui/progress/thread_copy_callback.h"

namespace VP_UI {

#define SHOWN(path) static_cast<const char*>((path).utf8_str())

namespace {

constexpr char kTemporaryPrefix[] = ".TalvekReleaseTemporaryFile.";
constexpr char kShortPrefix[] = ".TalvekRelease.";
constexpr std::size_t kNameMax = 255;
constexpr char kProbeFolder[] = ".TalvekReleaseTemporaryFolder";

// The item's folder locked for a moment (the service revalidating it after
// another client, a mover's lock being let go) refuses the copy its name
// with EAGAIN: the rename is tried again for a while before it counts.
constexpr auto kBusyRetryPause = std::chrono::milliseconds(100);
constexpr auto kBusyPatience = std::chrono::seconds(5);

int RenameNoReplace(const std::string& from, const std::string& to)
{
    const auto give_up = std::chrono::steady_clock::now() + kBusyPatience;
    for (;;) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        const int error = errno;
        if (error != EAGAIN || std::chrono::steady_clock::now() >= give_up)
            return error;
        std::this_thread::sleep_for(kBusyRetryPause);
    }
}

bool ExistsNoFollow(const wxString& path)
{
    struct stat st;
    return ::lstat(VP::BytesFromPath(path).c_str(), &st) == 0;
}

// A folder MoveItem walks (not a link to one, not a package).
bool IsWalkedFolder(const wxString& path, bool& package)
{
    struct stat st;
    package = false;
    if (::lstat(VP::BytesFromPath(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    package = VP::OSXPathIsPackagedDir(path);
    return !package;
}

// Calls `visit` with the exact name of every entry of the member's copy of
// a folder moved whole (files, folders and hidden entries, none left out),
// read beneath the member's root with no link followed; false when the
// folder cannot be read.
template <class Visit>
bool ForEachEntry(const PoolOperationGuard& guard, const wxString& poolPath, void* member, Visit&& visit)
{
    std::string root, relative;
    if (!guard.MemberFolder(poolPath, member, root, relative))
        return false;
    VP::FolderEntries entries(root, relative);
    std::string_view name;
    while (entries.Next(name))
        if (!visit(VP::PathFromBytes(name)))
            return true;
    return entries.IsOpen() && entries.Error() == 0;
}

// The entries MoveItem meets below a folder moved whole (`native`, the
// member's copy of `poolPath`).
int EntriesBelow(const PoolOperationGuard& guard, const wxString& poolPath, const wxString& native,
                 void* member)
{
    int count = 0;
    (void)ForEachEntry(guard, poolPath, member, [&](const wxString& name) {
        ++count;
        bool package = false;
        if (IsWalkedFolder(native + "/" + name, package))
            count += EntriesBelow(guard, poolPath + "/" + name, native + "/" + name, member);
        return true;
    });
    return count;
}

void RemoveTemporary(const wxString& path, bool package)
{
    if (package)
        (void)VP::DeleteDirTree(path);
    else
        (void)::unlink(VP::BytesFromPath(path).c_str());
}

} // namespace

wxString ReleaseTemporaryPath(const wxString& poolPath)
{
    const std::string bytes = VP::BytesFromPath(poolPath);
    const std::size_t slash = bytes.rfind('/');
    const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = bytes.substr(cut);
    std::string temporary = kTemporaryPrefix + name;
    if (temporary.size() > kNameMax) {
        // A long name cannot take the prefix: a shorter one with the name's
        // hash (FNV-1a), unique enough beside it.
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (const unsigned char c : name)
            hash = (hash ^ c) * 0x100000001b3ull;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        temporary = std::string(kShortPrefix) + hex;
    }
    return VP::PathFromBytes(bytes.substr(0, cut) + temporary);
}

int ReleaseThread::State::PassItemCount()
{
    // What MoveItem will count: each item, and every entry below a folder
    // moved whole.
    int count = 0;
    for (const MovedItem& item : moveList) {
        if (Stopped())
            break;
        ++count;
        bool package = false;
        if ((item.flags & kMoveWhole) && IsWalkedFolder(item.sourcePath, package))
            count += EntriesBelow(guard, item.poolPath, item.sourcePath, item.member);
    }
    return count;
}

int ReleaseThread::State::MoveAllItems()
{
    processed = 0;
    bool someFailed = false;
    for (const MovedItem& item : moveList) {
        const int r = MoveItem(item);
        if (r == 1)
            someFailed = true;
        if (r == 2) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to move item %s to %s", SHOWN(item.sourcePath),
                      SHOWN(item.poolPath));
            return 2;
        }
        if (Stopped()) {
            Fail(kCancelled);
            return 2;
        }
    }
    return someFailed ? 1 : 0;
}

int ReleaseThread::State::MoveItem(const MovedItem& item)
{
    if (Stopped()) {
        Fail(kCancelled);
        return 2;
    }
    thread.NotifyDialogAboutCurrentObject(item.poolPath);
    // Entries made on a released member behind the release's back, after
    // the pass was counted, are not counted past its total.
    processed = std::min(processed + 1, itemCount);
    if (itemCount > 0)
        thread.NotifyDialogAboutProgress(
            static_cast<int>(static_cast<double>(processed) / static_cast<double>(itemCount) * 1000.0));
    bool package = false;
    if (!IsWalkedFolder(item.sourcePath, package))
        return MoveAsOnePiece(item, package);
    return MoveFolder(item);
}

int ReleaseThread::State::MoveAsOnePiece(const MovedItem& item, bool package)
{
    const wxString& path = item.poolPath;
    const wxString temporary = ReleaseTemporaryPath(path);
    const wxString templateFolder = wxFileName(item.sourcePath).GetPath(wxPATH_GET_VOLUME);
    // The copy never replaces what holds the temporary name; the record
    // names the item's own name, so that recovery finishes the move.
    std::string record;
    qx_result r = qx_success();
    bool kept = false;
    const bool locked = VP::MoveWhileLocked(path, package, pool, "ReleaseThread", [&] {
        r = VP::MoveFilePreservingPathAttributes(item.sourcePath, temporary, templateFolder,
                                                 VP::COPY_FILE_KEEP_ATTRIBUTES, ThreadCopyCallback, &thread,
                                                 path, record);
        if (qx_failed(r) && qx_is_code(r, QX_CODE_ATTRIBUTES_NOT_PRESERVED)) {
            if (!ProceedWithRelease(
                    wxString::Format("The attributes of this file cannot be preserved:\n\n%s\n\nDo "
                                     "you want to move the file without its attributes?",
                                     path))) {
                kept = true;
                return false;
            }
            r = VP::MoveFilePreservingPathAttributes(item.sourcePath, temporary, templateFolder, 0,
                                                     ThreadCopyCallback, &thread, path, record);
        }
        return qx_succeeded(r) && !qx_is_code(r, QX_CODE_CANCELLED);
    });
    if (!locked) {
        if (package)
            VPREL_LOG(QX_LOG_INFO, "Unable to lock directory '%s' in driver, it will not be moved",
                      SHOWN(path));
        else
            VPREL_LOG(QX_LOG_INFO, "Unable to lock file '%s' in driver, it will not be moved", SHOWN(path));
        MovedItem failed = item;
        failed.result = qx_error(QX_CODE_BUSY);
        failedList.insert(failed);
        return 1;
    }
    if (kept) {
        MovedItem keptItem = item;
        keptItem.result = r;
        keptList.insert(keptItem);
        return 0;
    }
    if (qx_succeeded(r) && qx_is_code(r, QX_CODE_CANCELLED))
        return 0;
    if (qx_is_code(r, QX_CODE_DOES_NOT_EXIST))
        return 0;
    if (qx_failed(r)) {
        // A package removed in part: its copy is the only whole one.
        const bool keepCopy = package && !ExistsNoFollow(item.sourcePath) && ExistsNoFollow(temporary);
        if (keepCopy) {
            MovedItem keptItem = item;
            keptItem.result = r;
            keptList.insert(keptItem);
            return 1;
        }
        if (qx_is_code(r, QX_CODE_NO_SPACE)) {
            RemoveTemporary(temporary, package);
            VPREL_LOG(QX_LOG_ERROR, "Unable to move file %s, disk is full", SHOWN(path));
            Fail(kMemberFull);
            return 2;
        }
        // What held the temporary name is not ours: it stays.
        if (!qx_is_code(r, QX_CODE_ALREADY_EXISTS))
            RemoveTemporary(temporary, package);
        MovedItem failed = item;
        failed.result = qx_is_code(r, QX_CODE_SOURCE_NOT_REMOVED) ? QX_CODE_SHARING_VIOLATION : r;
        failedList.insert(failed);
        return 1;
    }
    // A file made at the item's place meanwhile is never replaced: the copy
    // keeps its temporary name and is reported. Any other refusal keeps the
    // record too, so that the next recovery gives the copy its name.
    if (const int error = RenameNoReplace(VP::BytesFromPath(temporary), VP::BytesFromPath(path));
        error != 0) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to rename the temporary file to destination file %s", SHOWN(path));
        MovedItem kept = item;
        kept.result = qx_errno_to_result(error);
        keptList.insert(kept);
        if (error == EEXIST)
            VP::ForgetMoveRecord(record);
        else
            VP::LeaveMoveRecordToRecovery(record);
        return 1;
    }
    // The record goes only once the name is durable: a crash before would
    // leave the copy under its temporary name with nothing to give it its own.
    (void)VP::ForgetMoveRecordOnceNamed(record, VP::BytesFromPath(path));
    return 0;
}

int ReleaseThread::State::MoveFolder(const MovedItem& item)
{
    const wxString& path = item.poolPath;
    if (item.flags & kMoveWhole) {
        int r = 0;
        const bool read = ForEachEntry(guard, path, item.member, [&](const wxString& name) {
            // The folder's member goes with its entries, so that an entry
            // left behind is reported under it.
            const MovedItem entry{item.sourcePath + "/" + name, path + "/" + name, item.flags, item.member,
                                  qx_success()};
            r = MoveItem(entry);
            if (r == 2)
                VPREL_LOG(QX_LOG_ERROR, "Unable to move subitem %s of dir %s", SHOWN(name),
                          SHOWN(item.sourcePath));
            return r != 2;
        });
        if (r == 2)
            return 2;
        if (!read) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to open dir %s for traversing", SHOWN(item.sourcePath));
            Fail(kError);
            return 2;
        }
    }
    // The probe makes the pool create the folder on a member that stays.
    const wxString probe = path + "/" + kProbeFolder;
    (void)wxMkdir(probe, 0777);
    (void)wxRmdir(probe);
    bool kept = false;
    for (const auto& [member, info] : guard.Members()) {
        if (members.count(member) != 0)
            continue;
        wxString there;
        struct stat st;
        if (guard.NativePath(path, member, there) && ::lstat(VP::BytesFromPath(there).c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            kept = true;
    }
    bool allRemoved = kept;
    if (kept) {
        for (void* member : members) {
            wxString mountPoint, native;
            if (!VP::svc_GetVolumeMountPoint(member, mountPoint)) {
                VPREL_LOG(QX_LOG_ERROR, "Unable to get mount point of a released volume");
                Fail(kError);
                return 2;
            }
            if (!VP::svc_ConvertVirtualPathToNative(path, pool, mountPoint, native)) {
                VPREL_LOG(QX_LOG_ERROR, "Unable to get the native path of dir %s on released member %p",
                          SHOWN(path), member);
                Fail(kError);
                return 2;
            }
            struct stat st;
            if (::lstat(VP::BytesFromPath(native).c_str(), &st) != 0 && errno == ENOENT)
                continue; // this member never held it: done here
            bool empty = false;
            if (!guard.FolderIsEmpty(path, member, empty) || !empty) {
                allRemoved = false;
                continue;
            }
            VP::MakeFileNonReadonly(native);
            if (!wxRmdir(native)) {
                VPREL_LOG(QX_LOG_ERROR, "Unable to remove dir %s", SHOWN(native));
                allRemoved = false;
            }
        }
    }
    if (allRemoved)
        return 0;
    failedList.insert(item);
    return 1;
}

} // namespace VP_UI
