// The level-by-level walk: each member's copy of a folder listed once into
// sorted file and folder names, the lists merged name by name, and the
// folders held by two or more members walked after the whole level.
#include "vpui/ambiguity/ambiguity_walk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <wx/thread.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "qx/qx_log.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_member_folder.h"
#include "vplib/vp_path_bytes.h"

namespace VP_UI {
namespace {

// exFAT's magic is missing from older kernel headers.
constexpr long kExfatMagic = 0x2011BAB0;

bool StopRequested(wxThread* thread)
{
    return thread != nullptr && thread->TestDestroy();
}

// A relative path and a name, or a root and a relative path. Never
// GetItemFullPath: a name may begin with "\", which it would drop.
wxString Join(const wxString& folder, const wxString& item)
{
    if (folder.empty())
        return item;
    if (item.empty() || folder.Last() == '/')
        return folder + item;
    return folder + "/" + item;
}

struct Listing {
    std::vector<wxString> files;
    std::vector<wxString> folders;
    std::size_t file = 0; // the next unconsumed name of each
    std::size_t folder = 0;
};

// One deferred folder: the members that hold it.
struct GetAmbiguitiesForPathsParams {
    wxArrayString names;
    wxArrayString roots;
    wxString relative;
};

class LevelWalk {
  public:
    LevelWalk(AmbiguityFindings& findings, wxThread* thread, bool foldCase)
        : m_findings(findings), m_thread(thread), m_fold(foldCase)
    {
    }

    bool Walk(const GetAmbiguitiesForPathsParams& level);

  private:
    bool Less(const wxString& a, const wxString& b) const { return CompareFileNames(a, b, m_fold) < 0; }
    bool Same(const wxString& a, const wxString& b) const { return CompareFileNames(a, b, m_fold) == 0; }
    // Lists one member's copy of the folder, beneath the member's root with
    // no link followed; false when a stop request ended it.
    bool List(const wxString& root, const wxString& relative, Listing& listing);
    // The smallest unconsumed name of the file (or folder) lists; null for none.
    const wxString* Smallest(const std::vector<Listing>& listings, bool folders) const;
    // Compares the shared folder's attributes across its holders; false
    // when they cannot be read on one.
    bool CompareAttributes(const GetAmbiguitiesForPathsParams& folder);

    AmbiguityFindings& m_findings;
    wxThread* m_thread;
    bool m_fold;
};

bool LevelWalk::List(const wxString& root, const wxString& relative, Listing& listing)
{
    VP::FolderEntries entries(VP::BytesFromPath(root), VP::BytesFromPath(relative));
    if (!entries.IsOpen()) {
        // The listing's own words with the reason, then the walk's with the folder.
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to open a directory, error message is %s",
               std::strerror(entries.Error()));
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Unable to open dir %s for traversing",
               VP::DisplayTextOfPath(Join(root, relative)).c_str());
        return true;
    }
    bool failed = false;
    std::string_view name;
    while (entries.Next(name)) {
        if (VP::IsExcludedName(name))
            continue;
        struct stat st;
        if (!entries.Stat(name.data(), st)) {
            if (errno == ENOENT)
                continue; // removed since it was listed
            failed = true;
            break;
        }
        if (StopRequested(m_thread)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_DEBUG, "User aborted the search for ambiguities");
            return false;
        }
        // A link is never a folder here: a link loop on two members is a file.
        (S_ISDIR(st.st_mode) ? listing.folders : listing.files).push_back(VP::PathFromBytes(name));
    }
    if (failed || entries.Error() != 0)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING, "Error while traversing dir %s",
               VP::DisplayTextOfPath(Join(root, relative)).c_str());
    const auto less = [this](const wxString& a, const wxString& b) { return Less(a, b); };
    std::sort(listing.files.begin(), listing.files.end(), less);
    std::sort(listing.folders.begin(), listing.folders.end(), less);
    return true;
}

const wxString* LevelWalk::Smallest(const std::vector<Listing>& listings, bool folders) const
{
    const wxString* smallest = nullptr;
    for (const Listing& l : listings) {
        const std::vector<wxString>& names = folders ? l.folders : l.files;
        const std::size_t next = folders ? l.folder : l.file;
        if (next < names.size() && (smallest == nullptr || Less(names[next], *smallest)))
            smallest = &names[next];
    }
    return smallest;
}

bool LevelWalk::CompareAttributes(const GetAmbiguitiesForPathsParams& folder)
{
    VP::OSXFileAttributes first;
    bool hiddenDiffers = false, securityDiffers = false;
    for (std::size_t i = 0; i < folder.roots.size() && !(hiddenDiffers && securityDiffers); ++i) {
        VP::OSXFileAttributes other;
        VP::OSXFileAttributes& read = i == 0 ? first : other;
        if (qx_failed(VP::GetFileAttributes(Join(folder.roots[i], folder.relative), read))) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to get the attributes of dir %s at %s",
                   VP::DisplayTextOfPath(folder.relative).c_str(),
                   VP::DisplayTextOfPath(folder.roots[i]).c_str());
            return false;
        }
        if (i == 0)
            continue;
        hiddenDiffers = hiddenDiffers ||
                        !first.BasicAttributesAreEqualTo(other, VP::OSXFileAttributes::COMPARE_HIDDEN_FLAG);
        securityDiffers = securityDiffers || !first.SecurityAttributesAreEqualTo(
                                                 other, VP::OSXFileAttributes::COMPARE_ALL_BASIC);
    }
    if (hiddenDiffers)
        m_findings.hiddenFlagFolders.push_back(folder.relative);
    if (securityDiffers)
        m_findings.securityFolders.push_back(folder.relative);
    return true;
}

bool LevelWalk::Walk(const GetAmbiguitiesForPathsParams& level)
{
    const std::size_t count = level.roots.size();
    std::vector<Listing> listings(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (StopRequested(m_thread)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_DEBUG, "User aborted the search for ambiguities");
            return true;
        }
        if (!List(level.roots[i], level.relative, listings[i]))
            return true;
    }

    std::vector<GetAmbiguitiesForPathsParams> shared;
    const auto byName = [](const wxString& a, const wxString& b) { return CompareFileNames(a, b) < 0; };
    for (;;) {
        if (StopRequested(m_thread)) {
            QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_DEBUG, "User aborted search for ambiguities");
            return true;
        }
        const wxString* f = Smallest(listings, false);
        const wxString* d = Smallest(listings, true);
        if (f == nullptr && d == nullptr)
            break;
        const bool both = f != nullptr && d != nullptr && Same(*f, *d);
        const bool takeFile = f != nullptr && (d == nullptr || both || Less(*f, *d));
        const bool takeFolder = d != nullptr && (f == nullptr || both || Less(*d, *f));
        // Copies: consuming moves the cursors past the names pointed at.
        const wxString name = takeFile ? *f : *d;
        const wxString folderName = takeFolder ? *d : wxString();

        wxArrayString holders;
        GetAmbiguitiesForPathsParams folder;
        for (std::size_t i = 0; i < count; ++i) {
            Listing& l = listings[i];
            if (takeFile && l.file < l.files.size() && Same(l.files[l.file], name)) {
                holders.push_back(level.names[i]);
                ++l.file;
            }
            if (takeFolder && l.folder < l.folders.size() && Same(l.folders[l.folder], folderName)) {
                folder.names.push_back(level.names[i]);
                folder.roots.push_back(level.roots[i]);
                ++l.folder;
            }
        }
        wxString path = Join(level.relative, name);
        if (both) {
            for (const wxString& holder : folder.names)
                holders.push_back(holder);
            path += " (file and folder)";
        }
        if (holders.size() > 1) {
            std::sort(holders.begin(), holders.end(), byName);
            m_findings.ambiguities.push_back({path, holders});
        }
        if (folder.names.size() > 1) {
            folder.relative = Join(level.relative, folderName);
            if (!CompareAttributes(folder))
                return false;
            shared.push_back(std::move(folder));
        }
    }
    // A folder held by one member only is never entered.
    for (const GetAmbiguitiesForPathsParams& next : shared)
        if (!Walk(next))
            return false;
    return true;
}

} // namespace

int CompareFileNames(const wxString& a, const wxString& b, bool foldCase)
{
    if (!foldCase)
        return a.compare(b);
    // ASCII letters only, as the pool folds them.
    const auto fold = [](wxUniChar c) -> wxUint32 {
        const wxUint32 v = c.GetValue();
        return v >= 'A' && v <= 'Z' ? v + ('a' - 'A') : v;
    };
    const std::size_t n = std::min(a.length(), b.length());
    for (std::size_t i = 0; i < n; ++i) {
        const wxUint32 x = fold(a[i]), y = fold(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.length() == b.length() ? 0 : (a.length() < b.length() ? -1 : 1);
}

bool MemberNamesIgnoreCase(const wxString& root)
{
    VP::FileDescriptor fd(VP::BytesFromPath(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd.IsOk())
        return false;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0 && (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == kExfatMagic))
        return true;
    int attributes = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0 && (attributes & FS_CASEFOLD_FL) != 0;
}

bool GetAmbiguitiesForPaths(const wxArrayString& names, const wxArrayString& roots,
                            AmbiguityFindings& findings, wxThread* thread)
{
    bool fold = !roots.empty();
    for (const wxString& root : roots)
        fold = fold && MemberNamesIgnoreCase(root);
    LevelWalk walk(findings, thread, fold);
    return walk.Walk({names, roots, wxString()});
}

} // namespace VP_UI
