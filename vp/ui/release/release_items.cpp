// The release's lists: the items on the members being released, walked
// through the mounted pool, and the free space of the members that stay.
#include <sys/stat.h>

#include <cerrno>

#include "release_work.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_member_folder.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_members.h"
#include "vpui/shell/item_helpers.h"

namespace VP_UI {

namespace {

// The entries of a pool folder but the excluded names, listed through the
// mounted pool beneath its root with no link followed, each with its own
// status. A folder that cannot be read lists nothing, and a read or status
// that fails ends the listing.
class PoolFolderEntries {
  public:
    PoolFolderEntries(const PoolOperationGuard& guard, const wxString& folder)
        : m_entries(VP::BytesFromPath(guard.PoolMountPoint()), RelativeOf(guard, folder))
    {
    }
    // Fills name and st only when it returns true. Excluded names and entries that vanished
    // meanwhile are passed over without ending the listing.
    bool Next(wxString& name, struct stat& st)
    {
        std::string_view bytes;
        while (m_entries.Next(bytes)) {
            if (VP::IsExcludedName(bytes))
                continue;
            if (!m_entries.Stat(bytes.data(), st)) {
                if (errno == ENOENT)
                    continue; // removed since it was listed
                return false;
            }
            name = VP::PathFromBytes(bytes);
            return true;
        }
        return false;
    }

  private:
    // The mount point itself maps to an empty relative path; RelativePart is asked only for
    // folders beneath it.
    static std::string RelativeOf(const PoolOperationGuard& guard, const wxString& folder)
    {
        std::string relative;
        if (folder != guard.PoolMountPoint())
            (void)guard.RelativePart(folder, relative);
        return relative;
    }
    VP::FolderEntries m_entries;
};

// Avoids a double slash: "/" and "a" give "/a", while "/x" and "a" give "/x/a".
wxString Join(const wxString& folder, const wxString& name)
{
    return folder.EndsWith("/") ? folder + name : folder + "/" + name;
}

} // namespace

// The pointer refers to a temporary buffer that lives until the end of the full expression, so use
// it only directly as a call argument and never store it.
#define SHOWN(path) static_cast<const char*>((path).utf8_str())

// Returns true for a cancelled walk too; the cancellation is then known only from the kCancelled
// passed to Fail. False means that an error was recorded.
bool ReleaseThread::State::CreateMovedItemsList()
{
    // The walk only adds to these totals, so they have to start from zero.
    itemCount = 0;
    bytesToMove = 0;
    if (!guard.Begin()) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to get the mount point of pool %p", pool);
        Fail(kError);
        return false;
    }
    if (!InsertItemsFromDir(guard.PoolMountPoint())) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to insert items from pool's root %s",
                  static_cast<const char*>(guard.PoolMountPoint().utf8_str()));
        return false;
    }
    return true;
}

// Sorts each entry of a pool folder by which members hold it: left alone, moved whole, moved as a
// single item, or listed as ambiguous. It calls itself only for folders spread over several
// members.
bool ReleaseThread::State::InsertItemsFromDir(const wxString& folder)
{
    if (Stopped()) {
        Fail(kCancelled);
        return true;
    }
    wxString name;
    struct stat st;
    for (PoolFolderEntries entries(guard, folder); entries.Next(name, st);) {
        if (Stopped()) {
            Fail(kCancelled);
            return true;
        }
        const wxString path = Join(folder, name);
        thread.NotifyDialogAboutCurrentObject(wxString());
        std::set<void*> holders;
        if (!GetVolumesForItem(pool, path, holders)) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to get the volumes on which item %s is located",
                      static_cast<const char*>(path.utf8_str()));
            Fail(kError);
            return false;
        }
        void* first = nullptr;
        // Picks the first holder that is being released. The set is ordered by pointer value, so
        // the choice carries no preference among members.
        for (void* holder : holders)
            if (members.count(holder) != 0) {
                first = holder;
                break;
            }
        // Nothing of this item lies on a released member, so it stays, and a folder is not walked
        // any further.
        if (first == nullptr)
            continue;
        bool folderItem = S_ISDIR(st.st_mode);
        std::uint64_t size = folderItem ? 0 : static_cast<std::uint64_t>(st.st_size);
        // A packaged folder is handled as one file from here on: its whole content gives the size,
        // and clearing folderItem sends it past the folder branch.
        if (folderItem && VP::OSXPathIsPackagedDir(path)) {
            const qx_ui64 total = VP::GetDirTotalSize(path);
            // The all-ones value is the error mark and must be caught before it is added to
            // bytesToMove as a size.
            if (total == static_cast<qx_ui64>(-1)) {
                VPREL_LOG(QX_LOG_WARNING, "Unable to get size of directory '%s'.", SHOWN(path));
                Fail(kError);
                return false;
            }
            size = total;
            folderItem = false;
        }
        wxString native;
        if (folderItem) {
            // A folder on a single member moves whole, so it gets one list entry while its
            // contents only raise the totals. With three files inside, moveList gains one entry
            // and itemCount four.
            if (holders.size() < 2) {
                if (!guard.NativePath(path, first, native)) {
                    VPREL_LOG(QX_LOG_ERROR, "Unable to get the native path of dir %s", SHOWN(path));
                    Fail(kError);
                    return false;
                }
                moveList.insert({native, path, kMoveWhole | kFolder, first});
                ++itemCount;
                AccumulateNumberAndSizeOfItemsInDir(path, itemCount, bytesToMove);
                continue;
            }
            bool ambiguous = false;
            // The members may disagree about what this path is. One holder with a non-folder there
            // makes it ambiguous; lstat doesn't follow links, so a link to a folder counts as a
            // non-folder.
            for (void* holder : holders) {
                wxString there;
                if (!guard.NativePath(path, holder, there)) {
                    VPREL_LOG(QX_LOG_ERROR, "Unable to get the native path of dir %s", SHOWN(path));
                    Fail(kError);
                    return false;
                }
                struct stat st;
                if (::lstat(VP::BytesFromPath(there).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                    ambiguous = true;
            }
            if (ambiguous) {
                ambiguousList.insert({path, path, 0, first});
                continue;
            }
            // Other members hold parts of this folder, so its contents are listed one by one. The
            // folder then gets its own entry without kMoveWhole, adding one to itemCount and
            // nothing to bytesToMove.
            if (!InsertItemsFromDir(path)) {
                VPREL_LOG(QX_LOG_ERROR, "Unable to insert items in dir %s", SHOWN(path));
                Fail(kError);
                return false;
            }
            if (!guard.NativePath(path, first, native)) {
                VPREL_LOG(QX_LOG_ERROR, "Unable to get the native path of dir %s", SHOWN(path));
                Fail(kError);
                return false;
            }
            moveList.insert({native, path, kFolder, first});
            ++itemCount;
            continue;
        }
        // The same file on two or more members has no single source to move, so it is listed by
        // its pool path and left out of both totals.
        if (holders.size() >= 2) {
            ambiguousList.insert({path, path, 0, first});
            continue;
        }
        if (!guard.NativePath(path, first, native)) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to get the native path of file %s", SHOWN(path));
            Fail(kError);
            return false;
        }
        moveList.insert({native, path, 0, first});
        ++itemCount;
        bytesToMove += size;
    }
    return true;
}

// Adds to the caller's totals and doesn't count the folder itself, which the caller has done. A
// folder holding "sub" with one 10-byte file adds 2 to count and 10 to bytes. A stop is recorded
// through Fail, as there is no return value.
void ReleaseThread::State::AccumulateNumberAndSizeOfItemsInDir(const wxString& folder, int& count,
                                                               std::uint64_t& bytes)
{
    wxString name;
    struct stat st;
    for (PoolFolderEntries entries(guard, folder); entries.Next(name, st);) {
        if (Stopped()) {
            Fail(kCancelled);
            return;
        }
        thread.NotifyDialogAboutCurrentObject(wxString());
        ++count;
        if (S_ISDIR(st.st_mode))
            AccumulateNumberAndSizeOfItemsInDir(Join(folder, name), count, bytes);
        else
            bytes += static_cast<std::uint64_t>(st.st_size);
    }
}

// The return value tells whether the space could be determined, and `sufficient` holds the answer.
// It compares against bytesToMove, so CreateMovedItemsList has to run first.
bool ReleaseThread::State::CheckForSufficientFreeSpace(bool& sufficient)
{
    if (Stopped()) {
        // Set so that a cancelled run isn't taken for a lack of space.
        sufficient = true;
        Fail(kCancelled);
        return true;
    }
    std::uint64_t free = 0;
    VP::PoolMembers walk(pool);
    for (void* member : walk) {
        thread.NotifyDialogAboutCurrentObject(wxString());
        // Space on a member being released is no use as a target, so only the members that stay
        // are summed.
        if (members.count(member) != 0)
            continue;
        unsigned long long total = 0, used = 0;
        unsigned status = 0;
        if (!VP::svc_GetVolumeStats(member, &total, &used, &status)) {
            VPREL_LOG(QX_LOG_ERROR, "Unable to get the free space of member %p", member);
            Fail(kError);
            return false;
        }
        // The values are unsigned: with total 100 and used 101 the difference would wrap to a huge
        // number, so such a member adds nothing.
        if (total > used)
            free += total - used;
    }
    // A walk that broke off ends the loop just as a complete one does, so the sum can be used only
    // after this check.
    if (walk.Failed()) {
        VPREL_LOG(QX_LOG_ERROR, "Unable to iterate the member in pool %p", pool);
        Fail(kError);
        return false;
    }
    // Compares sums over all staying members: 30 and 20 free against 45 to move is sufficient, and
    // so is an exact match.
    sufficient = free >= bytesToMove;
    return true;
}

} // namespace VP_UI
