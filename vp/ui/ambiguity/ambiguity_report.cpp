// Writing the ambiguity report. Paths and names go out as their own bytes.
#include "private/ambiguity_report.h"

#include <cstdio>
#include <memory>
#include <string>

#include "qx/qx_log.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_paths.h"

namespace VP_UI {
namespace {

// Writes an analysis's findings as a text report and gives the caller its path. LogAmbiguities
// opens the file and hands it to a ReportFile, which owns it from then on, so an early return
// still closes it through FileCloser. The text goes out in a fixed order: byte order mark, header,
// summary, ambiguous files with their members, then the two folder lists. The first write that
// fails ends the report with false, and what was written before it is not removed.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

class ReportFile {
  public:
    ReportFile(std::FILE* file, std::string shownPath) : m_file(file), m_shown(std::move(shownPath)) {}

    // Writes the bytes; on failure logs `message` (with the report's path
    // last, or `subject` and then the path) and answers false.
    bool Put(const std::string& bytes) const
    {
        // An empty string counts as written, since 0 equals 0. The stream is buffered, so true
        // does not yet mean that the bytes reached the file; Close settles that.
        return std::fwrite(bytes.data(), 1, bytes.size(), m_file.get()) == bytes.size();
    }
    bool Write(const std::string& bytes, const char* message) const
    {
        if (Put(bytes))
            return true;
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, message, m_shown.c_str());
        return false;
    }
    bool Write(const std::string& bytes, const char* message, const std::string& subject) const
    {
        if (Put(bytes))
            return true;
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, message, subject.c_str(), m_shown.c_str());
        return false;
    }
    bool Close()
    {
        // release() gives up ownership first, so FileCloser does not close the stream a second
        // time. The result matters because fclose writes out what is still buffered, and a full
        // disk may show only here. Nothing can be written through this object afterwards.
        if (std::fclose(m_file.release()) == 0)
            return true;
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to close the ambiguity report %s", m_shown.c_str());
        return false;
    }

  private:
    std::unique_ptr<std::FILE, FileCloser> m_file;
    // For messages only; the file itself is opened by its path bytes.
    std::string m_shown;
};

std::string Utf8(const wxString& text)
{
    return text.utf8_string();
}

} // namespace

// Replaces each "/" and appends the time down to the second: "a/b" becomes "a:b-", then the date
// and time, then ".txt".
wxString AmbiguityReportFileName(const wxString& name, const wxDateTime& time)
{
    wxString file = name;
    // A "/" would lead out of the reports folder or into one that does not exist.
    file.Replace("/", ":");
    return file + "-" + time.Format("%Y-%m-%d_%H-%M-%S") + ".txt";
}

bool LogAmbiguities(const AmbiguityFindings& findings, const wxString& fileName, const wxString& headerName,
                    wxString& reportPath, const wxDateTime& time)
{
    const wxString folder = VP::GetAmbiguityReportsDirPathAsWxString();
    if (folder.empty() || !VP::MakeSurePathExists(folder, wxString(), nullptr)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create the ambiguity report path");
        return false;
    }
    // Set before the file is opened, so the caller may hold a path even when the answer is false;
    // only true means that the report was written.
    reportPath = folder + "/" + AmbiguityReportFileName(fileName, time);
    const std::string shown = VP::DisplayTextOfPath(reportPath);
    std::FILE* opened = std::fopen(VP::BytesFromPath(reportPath).c_str(), "wt");
    if (opened == nullptr) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to create log file %s for writing", shown.c_str());
        return false;
    }
    ReportFile report(opened, shown);
    // Must precede all other text, as the mark counts only at the start of a file. Put is called
    // directly because this failure is logged as a warning, yet it still ends the report.
    if (!report.Put("\xEF\xBB\xBF")) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_WARNING,
               "Unable to write the utf8 bom to the beginning of ambiguity report '%s'", shown.c_str());
        return false;
    }
    const std::string header =
        "Ambiguity Report for " + VP::BytesFromPath(headerName) + " : " + Utf8(time.Format()) + "\n\n";
    if (!report.Write(header, "Unable to write the header of the log file %s"))
        return false;
    if (!report.Write("This report lists all files with the same name that are found in the same path on "
                      "different pool members.\nIt also lists all folders that are found in the same path on "
                      "different pool members and have different attributes.\n\n",
                      "Unable to write the summary of the log file %s"))
        return false;
    if (!findings.ambiguities.empty()) {
        if (!report.Write("List of ambiguous files:\n",
                          "Unable to write the header of the ambiguous files list in log file %s"))
            return false;
        for (const Ambiguity& entry : findings.ambiguities) {
            const std::string path = VP::BytesFromPath(entry.path);
            // For a name that is a file on one member and a folder on another, the walk has
            // already added " (file and folder)" to this path.
            if (!report.Write("\n   -   " + path + "\n",
                              "Unable to write the ambiguity file path %s to the log file %s",
                              VP::DisplayTextOfPath(entry.path)))
                return false;
            for (const wxString& member : entry.members)
                if (!report.Write(
                        "          o   " + VP::BytesFromPath(member) + "\n",
                        "Unable to write the name of the volume with ambiguity %s to the log file %s",
                        VP::DisplayTextOfPath(member)))
                    return false;
        }
    }
    // Writes one folder section. An empty list answers true without a heading, so the section is
    // left out and the next one still gets its turn; false means that a write failed.
    const auto folders = [&report](const wxArrayString& paths, const char* heading, const char* headingError,
                                   const char* pathError) {
        if (paths.empty())
            return true;
        if (!report.Write(heading, headingError))
            return false;
        for (const wxString& path : paths)
            if (!report.Write("          o   " + VP::BytesFromPath(path) + "\n", pathError,
                              VP::DisplayTextOfPath(path)))
                return false;
        return true;
    };
    if (!folders(findings.hiddenFlagFolders, "\n\nFolders with ambiguous hidden attribute:\n",
                 "Unable to write the header of the ambiguous attributes dir list in log file %s",
                 "Unable to write the path of ambiguous attributes dir %s"))
        return false;
    if (!folders(findings.securityFolders, "\n\nFolders with ambiguous security settings:\n",
                 "Unable to write the header of the ambiguous security dir list in log file %s",
                 "Unable to write the path of ambiguous security dir %s"))
        return false;
    return report.Close();
}

} // namespace VP_UI
