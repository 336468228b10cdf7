// Report texts: the sentences by code, names from outside made safe, and
// where the report files go.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "vplib/vp_path_bytes.h"
#include "vplib/vp_paths.h"
#include "vpopt/vpopt_reports.h"
#include "vpopt_log.h"

namespace VP_OPT {

// Maps a result code to a fixed English sentence. The codes without a case of their own, such as
// 2, 4 and 22, share the default answer, so the result is never null. The texts are string
// literals: callers may keep the pointer and must not free it.
const char* GetOptimizationResultSentence(std::int32_t code)
{
    switch (code) {
    case 0:
        return "Optimization completed successfully";
    case 1:
        return "Optimization aborted by user";
    case 3:
        return "Optimization failed, general error occurred";
    case 5:
        return "Optimization failed, internal error (invalid argument)";
    case 6:
        return "Optimization failed, some of the pool members are missing";
    case 7:
        return "Optimization failed, some of the pool members have incorrect settings";
    case 8:
        return "Optimization failed, the pool has incorrect settings";
    case 9:
        return "Optimization failed, internal error occurred (no more entries)";
    case 10:
        return "Optimization failed, internal error occurred (no such entry)";
    case 11:
        return "Optimization failed, there is not enough space on the pool members";
    case 12:
        return "Optimization failed, internal error occurred (overflow)";
    case 13:
        return "Optimization failed, internal error occurred (underflow)";
    case 14:
        return "Optimization failed, there is no possible way to move the files to their intended "
               "destination";
    case 15:
        return "Optimization failed, internal error occurred (incorrect iteration type)";
    case 16:
        return "Optimization failed, pool cannot be harmonized";
    case 17:
        return "Optimization failed, internal error occurred (no more blocks)";
    case 18:
        return "Optimization failed, pool optimization is not possible";
    case 19:
        return "Optimization failed, internal error occurred (ambiguous file)";
    case 20:
        return "Optimization failed, internal error occurred (undetermined modification time)";
    case 21:
        return "Optimization failed, internal error occurred (cannot open dir)";
    case 23:
        return "Optimization failed, internal error occurred (database error)";
    case 24:
        return "Optimization failed, internal error occurred (out of memory)";
    case 25:
        return "Optimization failed, error occurred while listing the contents of the optimized pool";
    case 26:
        return "Optimization failed, the optimization root path doesn't seem to exist";
    case 27:
        return "Optimization failed, internal error occurred (unexpected error)";
    case 28:
        return "Optimization failed, internal error occurred (not implemented)";
    default:
        return "Optimization failed, unknown reason";
    }
}

// Adds to the end of out and keeps what is already there, so a caller can build a whole line in
// one string.
void AppendReportText(std::string& out, std::string_view text)
{
    VP::AppendDisplayText(out, text);
}

// The same conversion as AppendReportText, into a new string. The reserve is a first guess at the
// length; the string still grows if the converted text is longer.
std::string ReportText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendReportText(out, text);
    return out;
}

// Returns the folder after making sure it exists, or an empty string after logging the reason.
// Callers test for empty before they build a file path.
std::string GetReportsFolder()
{
    std::string folder(VP::GetOptimizationReportsDirPathAsWxString().ToUTF8());
    if (folder.empty()) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the optimization report path");
        return {};
    }
    // Each missing component, from the top, mode 0755.
    for (std::size_t end = 1; end <= folder.size(); ++end) {
        // Starting at 1 skips the leading slash, so mkdir never gets an empty path. For "/a/b" the
        // loop stops at 2 and 4 and creates "/a", then "/a/b".
        if (end != folder.size() && folder[end] != '/')
            continue;
        std::string part = folder.substr(0, end);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to create the optimization report path");
            return {};
        }
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the loop alone does not
    // prove that the last component is a folder.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create the optimization report path");
        return {};
    }
    return folder;
}

// Builds the path without touching the disk. Pool "a/b" with kind "Analysis" gives
// "a_b-Analysis-", then the time and ".txt".
std::string GetReportFilePath(const std::string& folder, std::string_view pool_name, const char* kind,
                              const wxDateTime& time)
{
    std::string name(pool_name);
    // A slash would add a folder level to the path. The cast matters: where char is signed, the
    // bytes of a UTF-8 letter are negative and would count as control characters.
    for (char& c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '_';
    name.append("-").append(kind).append("-");
    name.append(time.Format("%Y-%m-%d_%H-%M-%S").ToUTF8().data()).append(".txt");
    std::string path = folder;
    // Adds the separator just when the folder does not already end in one.
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    return path + name;
}

} // namespace VP_OPT
