// The release confirmation's report: every item left on the members being
// released, one row each, a folder only when nothing below it is listed.
#include <sys/stat.h>

#include <wx/filename.h>

#include <map>

#include "release_work.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"

namespace VP_UI {

namespace {

// The slash test keeps out a sibling with a longer name: "/p/shared2/x" is not below "/p/shared".
// The length is checked first so that the index is in range; a path is not below itself.
bool IsBelow(const wxString& path, const wxString& folder)
{
    return path.length() > folder.length() && path.StartsWith(folder) && path[folder.length()] == '/';
}

// A link to a folder counts as a file, since lstat does not follow it, and so does an item already
// gone.
bool IsFolder(const wxString& path)
{
    struct stat st;
    return ::lstat(VP::BytesFromPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void ReleaseThread::State::BuildReport(const wxString& mountPoint, const std::map<void*, wxString>& names)
{
    report = ReleaseReportData();
    std::map<std::uint32_t, wxString> reasons{{QX_CODE_SHARING_VIOLATION, "In use"}, {126, "Access denied"}};
    auto reasonOf = [&](qx_result result) {
        // The low 16 bits choose the text; a code without one gets the whole result in hex, kept
        // for later rows.
        const std::uint32_t code = result & 0xffffu;
        auto found = reasons.find(code);
        if (found == reasons.end())
            found = reasons.emplace(code, wxString::Format("Error 0x%x", result)).first;
        return found->second;
    };
    auto add = [&](const MovedItem& item, const wxString& reason) {
        // With the pool at "/Volumes/P", "/Volumes/P/d/x.txt" becomes "/d/x.txt": folder "/d",
        // name "x.txt".
        wxString relative = item.poolPath.Mid(mountPoint.length());
        const wxFileName name(relative);
        const auto member = names.find(item.member);
        report.items.push_back({member == names.end() ? wxString() : member->second,
                                name.GetPath(wxPATH_GET_VOLUME), name.GetFullName(), reason});
    };
    // Folders go last, and only when none of their items is listed.
    std::vector<const MovedItem*> folders;
    // The pointers kept for folders aim into the sets' own nodes, so the lists must not change
    // while the report is built.
    auto listFiles = [&](const MovedItems& list, auto reason) {
        for (const MovedItem& item : list) {
            if (IsFolder(item.sourcePath))
                folders.push_back(&item);
            else
                add(item, reason(item));
        }
    };
    listFiles(failedList, [&](const MovedItem& item) { return reasonOf(item.result); });
    listFiles(keptList, [&](const MovedItem& item) { return reasonOf(item.result); });
    // Taken before the ambiguous rows are added: a retry moves only failed items, so a report of
    // nothing but ambiguous ones offers none.
    report.retryDisabled = report.items.empty() && folders.empty();
    for (const MovedItem& item : ambiguousList)
        add(item, VP::FileIsInUse(item.poolPath) ? "Ambiguous, in use" : "Ambiguous");
    for (const MovedItem* folder : folders) {
        bool below = false;
        for (const ReleaseReportData::Item& row : report.items) {
            const wxString listed = mountPoint + (row.folder.empty() ? "" : row.folder + "/") + row.name;
            below = below || IsBelow(listed, folder->poolPath);
        }
        if (!below)
            add(*folder, reasonOf(folder->result));
    }
}

} // namespace VP_UI
