// The traverser that counts a folder tree for wxDir::Traverse.
#include <wx/filename.h>
#include <wx/thread.h>

#include <sys/stat.h>

#include "client_internal.h"
#include "vplib/vp_poolable_volumes.h"

bool VP::FolderStatsGatherer::stop_asked() const
{
    if (thread_ != nullptr && thread_->TestDestroy()) {
        VP_CLIENT_LOG(QX_LOG_DEBUG, "FolderStatsGatherer", "User aborted stats gathering");
        return true;
    }
    return false;
}

wxDirTraverseResult VP::FolderStatsGatherer::OnFile(const wxString& path)
{
    if (stop_asked())
        return wxDIR_STOP;
    ++files;
    const wxULongLong size = wxFileName::GetSize(path);
    if (size != wxInvalidSize)
        bytes += size.GetValue();
    return wxDIR_CONTINUE;
}

wxDirTraverseResult VP::FolderStatsGatherer::OnDir(const wxString& path)
{
    if (stop_asked())
        return wxDIR_STOP;
    // A link to a folder is not entered: a link to a parent never ends.
    struct stat st;
    if (::lstat(VP::BytesFromPath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return wxDIR_IGNORE;
    ++folders;
    return wxDIR_CONTINUE;
}

wxDirTraverseResult VP::FolderStatsGatherer::OnOpenError(const wxString&)
{
    return stop_asked() ? wxDIR_STOP : wxDIR_IGNORE;
}
