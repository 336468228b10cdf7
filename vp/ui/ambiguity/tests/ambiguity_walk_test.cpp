// The walk and the report on three tmpfs members in this program's own
// mount namespace: what counts as ambiguous, which folders are compared and
// entered, what is left out, and the report's bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/thread.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ambiguity_fixture.h"
#include "log_capture.h"
#include "private/ambiguity_report.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_path_bytes.h"
#include "vpui/ambiguity/ambiguity_walk.h"

namespace {

using namespace VP_UI;
using VP_UI::testing::AmbiguityMembers;

// Each finding as one line: "path: member member", "hidden: path", "security: path".
std::vector<std::string> Lines(const AmbiguityFindings& findings)
{
    std::vector<std::string> lines;
    for (const Ambiguity& a : findings.ambiguities) {
        std::string line = VP::BytesFromPath(a.path) + ":";
        for (const wxString& m : a.members)
            line += " " + m.utf8_string();
        lines.push_back(line);
    }
    for (const wxString& p : findings.hiddenFlagFolders)
        lines.push_back("hidden: " + VP::BytesFromPath(p));
    for (const wxString& p : findings.securityFolders)
        lines.push_back("security: " + VP::BytesFromPath(p));
    return lines;
}

TEST_F(AmbiguityMembers, ListsNamesOnTwoOrMoreMembersInOrder)
{
    // The members in pool order are named so that the order is not ascending.
    Write(0, "Photo.JPG");
    Write(1, "photo.jpg"); // exact comparison: not the same name
    Write(0, "shared.txt");
    Write(1, "shared.txt");
    Write(2, "shared.txt");
    Write(0, "a");
    Folder(1, "a"); // a file on one, a folder on another
    Write(1, "a/inside");
    Write(0, ".hidden");
    Write(2, ".hidden");
    Write(0, "sub/x");
    Write(2, "sub/x");
    Write(0, "sub/deeper/y");
    Write(2, "sub/deeper/y");
    Write(2, "sub/only3");
    for (int i = 0; i < 2; ++i) {
        // Reserved names never appear, at the root or below.
        Write(i, ".DS_Store");
        Write(i, "System");
        Write(i, "sub/.DS_Store");
        // A link loop on two members is a file, not a folder to enter.
        ASSERT_EQ(::symlink(".", on(i, "loop").c_str()), 0);
        ASSERT_EQ(::symlink("sub", on(i, "lnk").c_str()), 0);
    }
    Write(2, "sub/.DS_Store");
    // Not UTF-8: kept byte for byte.
    Write(1, "caf\xE9");
    Write(2, "caf\xE9");

    AmbiguityFindings findings;
    ASSERT_TRUE(GetAmbiguitiesForPaths(Names(), Roots(), findings, nullptr));
    EXPECT_EQ(Lines(findings), (std::vector<std::string>{
                                   ".hidden: alpha zeta",
                                   "a (file and folder): mid zeta",
                                   "caf\xE9: alpha mid",
                                   "lnk: mid zeta",
                                   "loop: mid zeta",
                                   "shared.txt: alpha mid zeta",
                                   "sub/x: alpha zeta",
                                   "sub/deeper/y: alpha zeta",
                               }));
}

TEST_F(AmbiguityMembers, ComparesSharedFoldersHiddenFlagAndSecurity)
{
    for (int i = 0; i < 3; ++i) {
        Folder(i, "h");
        Folder(i, "mode");
        Folder(i, "owner");
        Folder(i, "same");
    }
    ASSERT_TRUE(qx_succeeded(VP::WriteFileFlags(on(2, "h").c_str(), VP::FILE_FLAG_HIDDEN)));
    ASSERT_EQ(::chmod(on(1, "mode").c_str(), 0700), 0);
    ASSERT_EQ(::chown(on(2, "owner").c_str(), 1234, 1234), 0);
    // Both kinds on one folder: it is in both lists.
    Folder(0, "both");
    Folder(1, "both");
    ASSERT_TRUE(qx_succeeded(VP::WriteFileFlags(on(1, "both").c_str(), VP::FILE_FLAG_HIDDEN)));
    ASSERT_EQ(::chmod(on(1, "both").c_str(), 0711), 0);

    AmbiguityFindings findings;
    ASSERT_TRUE(GetAmbiguitiesForPaths(Names(), Roots(), findings, nullptr));
    EXPECT_EQ(Lines(findings), (std::vector<std::string>{"hidden: both", "hidden: h", "security: both",
                                                         "security: mode", "security: owner"}));
}

TEST_F(AmbiguityMembers, EntersOnlyFoldersHeldByTwoMembers)
{
    Folder(0, "solo");
    Write(0, "solo/file");
    Folder(0, "pair");
    Folder(1, "pair");
    // An open of a folder (its listing) shows as IN_OPEN on it.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const int solo = ::inotify_add_watch(watch, on(0, "solo").c_str(), IN_OPEN);
    const int pair = ::inotify_add_watch(watch, on(0, "pair").c_str(), IN_OPEN);
    ASSERT_GE(solo, 0);
    ASSERT_GE(pair, 0);

    AmbiguityFindings findings;
    ASSERT_TRUE(GetAmbiguitiesForPaths(Names(), Roots(), findings, nullptr));
    bool soloOpened = false, pairOpened = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            soloOpened = soloOpened || e->wd == solo;
            pairOpened = pairOpened || e->wd == pair;
            p += sizeof(inotify_event) + e->len;
        }
    ::close(watch);
    EXPECT_TRUE(pairOpened);
    EXPECT_FALSE(soloOpened);
}

// A worker stand-in whose stop request arrives at its `after`-th check.
class StopAfter : public wxThread {
  public:
    explicit StopAfter(int after) : wxThread(wxTHREAD_JOINABLE), m_left(after) {}
    bool TestDestroy() override { return --m_left < 0; }

  protected:
    ExitCode Entry() override { return nullptr; }

  private:
    int m_left;
};

// A member whose folder is gone (its volume went after the members were
// read): the listing says why, the walk names the folder, and the others
// are still compared.
TEST_F(AmbiguityMembers, AFolderThatCannotBeOpenedIsLoggedAndLeftOut)
{
    Write(0, "same");
    Write(1, "same");
    wxArrayString roots = Roots();
    const std::string gone = root_.join("gone");
    roots[2] = VP::PathFromBytes(gone);
    VP_UI::testing::LogCapture log(root_.path());
    AmbiguityFindings findings;
    ASSERT_TRUE(GetAmbiguitiesForPaths(Names(), roots, findings, nullptr));
    EXPECT_EQ(Lines(findings), std::vector<std::string>{"same: mid zeta"});
    const std::string logged = log.text();
    EXPECT_NE(logged.find("Unable to open a directory, error message is No such file or directory"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Unable to open dir " + gone + " for traversing"), std::string::npos) << logged;
}

TEST_F(AmbiguityMembers, StopRequestEndsTheWalkEarlyAsSuccess)
{
    for (int f = 0; f < 20; ++f)
        for (int i = 0; i < 2; ++i)
            Write(i, "d" + std::to_string(f) + "/file");
    AmbiguityFindings all;
    ASSERT_TRUE(GetAmbiguitiesForPaths(Names(), Roots(), all, nullptr));
    ASSERT_EQ(all.ambiguities.size(), 20u);
    for (int after : {0, 1, 30, 100}) {
        StopAfter stop(after);
        AmbiguityFindings some;
        EXPECT_TRUE(GetAmbiguitiesForPaths(Names(), Roots(), some, &stop)) << after;
        EXPECT_LT(some.ambiguities.size(), all.ambiguities.size()) << after;
    }
}

TEST(AmbiguityNames, CompareExactlyOrFoldingAsciiCase)
{
    struct Case {
        const char* a;
        const char* b;
        bool fold;
        int sign;
    } const cases[] = {
        {"Photo.JPG", "photo.jpg", false, -1},
        {"Photo.JPG", "photo.jpg", true, 0},
        {"a", "B", false, 1},
        {"a", "B", true, -1},
        {"ab", "abc", true, -1},
        {"\xC3\x89", "\xC3\xA9", true, -1},
    };
    for (const Case& c : cases) {
        const int r = CompareFileNames(wxString::FromUTF8(c.a), wxString::FromUTF8(c.b), c.fold);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b << " " << c.fold;
    }
}

TEST_F(AmbiguityMembers, ReportBytesUnderAFixedClockZoneAndLocale)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::setlocale(LC_ALL, "C");
    AmbiguityFindings findings;
    const auto members = [](const char* a, const char* b) {
        wxArrayString both;
        both.push_back(a);
        both.push_back(b);
        return both;
    };
    findings.ambiguities.push_back({"a (file and folder)", members("m1", "m2")});
    findings.ambiguities.push_back({VP::PathFromBytes("sub/caf\xE9"), members("m1", "m3")});
    findings.hiddenFlagFolders.push_back("h");
    findings.securityFolders.push_back("s/t");
    const wxDateTime when(13, wxDateTime::Dec, 2026, 20, 5, 9);
    wxString path;
    ASSERT_TRUE(LogAmbiguities(findings, "../x", "../x", path, when));

    // A "/" in the pool's name stays inside the reports folder.
    const std::string folder = root_.join("var/lib/talvek/Ambiguity Reports");
    EXPECT_EQ(VP::BytesFromPath(path), folder + "/..:x-2026-12-13_20-05-09.txt");
    EXPECT_EQ(
        Read(VP::BytesFromPath(path)),
        "\xEF\xBB\xBF"
        "Ambiguity Report for ../x : Sun Dec 13 20:05:09 2026\n\n"
        "This report lists all files with the same name that are found in the same path on different pool "
        "members.\nIt also lists all folders that are found in the same path on different pool members "
        "and have different attributes.\n\n"
        "List of ambiguous files:\n"
        "\n   -   a (file and folder)\n          o   m1\n          o   m2\n"
        "\n   -   sub/caf\xE9\n          o   m1\n          o   m3\n"
        "\n\nFolders with ambiguous hidden attribute:\n          o   h\n"
        "\n\nFolders with ambiguous security settings:\n          o   s/t\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

} // namespace
