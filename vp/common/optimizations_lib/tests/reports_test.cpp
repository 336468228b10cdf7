// Reports, warnings and the completion steps on small hand-built pools.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "policy_fixture.h"
#include "vplib/vp_paths.h"
#include "vpopt/vpopt_reports.h"

namespace {

using namespace vpopt_test;
namespace fs = std::filesystem;
using Status = VP_OPT::PoolContents::FileStatus;

// Reads in binary mode so that line ends and the byte order mark are compared as written. A file
// that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReportsFolder()
{
    return std::string(VP::GetOptimizationReportsDirPathAsWxString().ToUTF8());
}

// A missing folder gives an empty list, the same as a folder without reports. The order of the
// names is not defined, so tests look at the number alone.
std::vector<std::string> ReportFiles()
{
    std::vector<std::string> names;
    if (fs::exists(ReportsFolder()))
        for (const auto& entry : fs::directory_iterator(ReportsFolder()))
            names.push_back(entry.path().filename().string());
    return names;
}

// Adds to the policy fixture what the report tests need: finding a file by path, giving it a
// planned move and status by hand, and reading a report without its changing first line.
class ReportsTest : public PolicyTest {
  protected:
    // The system folder holding the support folder exists on a real system.
    ReportsTest()
    {
        // Creates the parent alone; the support folder itself is not made here.
        fs::create_directories(fs::path(talvek::path_of(talvek::PathKind::Support)).parent_path());
    }
    // Searches by walking all files from the start and comparing full paths. The entry returned is
    // a copy, which goes stale once the row is changed.
    VP_OPT::PoolContents::FileEntry Entry(const std::string& relative)
    {
        VP_OPT::PoolContents& contents = *image->Contents;
        std::string wanted = contents.GetDirFullPath(contents.GetRootDirID()) + relative;
        VP_OPT::PoolContents::FileEntry entry;
        for (auto r = contents.GetFirstFile(entry, VP_OPT::PoolContents::SORT_MOD_TIME_DESCENDING);
             r == VP_OPT::OPT_SUCCESS; r = contents.GetNextFile(entry))
            if (contents.GetFileFullPath(entry) == wanted)
                return entry;
        // Nobody catches this, so a misspelt path fails the test instead of going on with an empty
        // entry.
        throw std::runtime_error("no file " + relative);
    }
    // Re-points a file to member `to` with `status`.
    void Plan(const std::string& relative, int to, std::int32_t status)
    {
        VP_OPT::PoolContents::FileEntry entry = Entry(relative);
        // Has to come before the status is set, because a move leaves the row as scheduled and
        // would overwrite it.
        ASSERT_EQ(image->Contents->MoveFileToMember(entry, H(to), 1, nullptr, nullptr), VP_OPT::OPT_SUCCESS);
        // Fetches the row again, as the copy from before the move still names the old member.
        ASSERT_EQ(image->Contents->GetFileByID(entry.ID, entry), VP_OPT::OPT_SUCCESS);
        ASSERT_EQ(image->Contents->SetFileStatus(entry, status), VP_OPT::OPT_SUCCESS);
    }
    // The report without its first line (which holds the local time).
    static std::string Body(const std::string& text, const std::string& header_start)
    {
        // The first line is checked up to the point where the time begins; the caller compares the
        // rest in full.
        EXPECT_EQ(text.compare(0, header_start.size(), header_start), 0) << text.substr(0, 80);
        std::size_t end = text.find('\n');
        // Text without a line break has no body, so an empty string is returned.
        return end == std::string::npos ? std::string() : text.substr(end + 1);
    }
    // Ends with a slash, so a relative name can be appended directly.
    std::string Mount() { return image->Contents->GetDirFullPath(image->Contents->GetRootDirID()); }
};

// Compares the whole text, so a change of wording, spacing or order shows up. a and d/e will be
// moved, two files are excluded, and "same" is in neither list.
TEST_F(ReportsTest, AnalysisReportGolden)
{
    service.members.resize(0);
    members.Add(service, 2);
    // The tab has to come out as \t in the report, so that a member name cannot break the layout.
    service.members[0].name = "A\tB";
    WriteFile(service.members[0].mount + "/a", 1024);
    WriteFile(service.members[0].mount + "/same", 1024);
    WriteFile(service.members[0].mount + "/bad\nname", 1024);
    // A byte that is not valid UTF-8; the report shows the replacement character in its place.
    WriteFile(service.members[0].mount + "/\xff", 1024);
    WriteFile(service.members[1].mount + "/d/e", 1024);
    // Built after the names and files are in place, since the image reads them while it is
    // constructed.
    image = std::make_unique<VP_OPT::PoolImage>(service.pool, service.pool_mount, &thread, service);
    Plan("a", 1, Status::STATUS_SCHEDULED);
    Plan("same", 0, Status::STATUS_SCHEDULED); // onto the member it is on: not listed
    // In an analysis this status has no sentence of its own and is listed with "Unknown reason".
    Plan("bad\nname", 0, Status::STATUS_MOVE_FAILED);
    Plan("\xff", 0, Status::STATUS_AMBIGUOUS);
    Plan("d/e", 0, Status::STATUS_SCHEDULED);

    wxString path;
    ASSERT_EQ(VP_OPT::MakeAnalysisReport(*image, 2, 2, path, &thread), VP_OPT::OPT_SUCCESS);
    ASSERT_FALSE(path.empty());
    std::string text = ReadAll(std::string(path.ToUTF8()));
    std::string m = Mount();
    EXPECT_EQ(
        Body(text, "\xEF\xBB\xBFOptimization analysis report for pool Pool : "),
        "\n"
        "**************\n*  Summary:  *\n**************\n"
        "  o Number of files that will be moved by the optimization: 2\n"
        "  o Number of files that have been excluded from the optimization and will not be moved: 2\n"
        "\n\n********************\n*  Excluded files  *\n********************\n\n"
        "The following files had to be excluded from the optimization because of exceptional "
        "circumstances:\n\n"
        "o " +
            m +
            "bad\\nname\n  [ Unknown reason ]\n"
            "o " +
            m +
            "\xEF\xBF\xBD\n  [ The file exists on more than one pool member and creates an ambiguity ]\n"
            "\n\n*********************\n*  Optimized files  *\n*********************\n\n"
            "The following files will be moved by the optimization algorithm:\n\n"
            "o " +
            m +
            "a\n  [ From <A\\tB> to <m2> ]\n"
            "o " +
            m + "d/e\n  [ From <m2> to <A\\tB> ]\n");
    EXPECT_EQ(thread.last_item, "Finalizing analysis...");

    // Stopped at the first entry: no path.
    ThreadDouble stopping;
    stopping.stop_after = 0;
    EXPECT_EQ(VP_OPT::MakeAnalysisReport(*image, 2, 2, path, &stopping), VP_OPT::OPT_USER_ABORT);
    // `path` still held the name of the first report, so being empty here means that the failed
    // call cleared it.
    EXPECT_TRUE(path.empty());
}

TEST_F(ReportsTest, OptimizationReportGoldenWithEveryStatus)
{
    // The slashes would lead out of the reports folder if the name were used as it is.
    service.pool_name = "../../x";
    Build(2, {{0, "moved", 1024},
              {0, "s3", 1024},
              {0, "s4", 1024},
              {0, "s5", 1024},
              {0, "s6", 1024},
              {0, "s7", 1024},
              {0, "s8", 1024},
              {1, "kept", 1024}});
    // Changed in the finished image, as the report takes names from there; an empty name is shown
    // as "Unnamed pool member".
    image->Members[1].Name.clear(); // unnamed
    Plan("moved", 1, Status::STATUS_MOVED);
    Plan("kept", 1, Status::STATUS_MOVED); // moved onto itself: not counted
    // Files s3 to s8 get the status of their number, which gives one entry for each kind of
    // failure.
    for (int status = 3; status <= 8; ++status)
        Plan(Cat("s", status), 1, status);

    VP_OPT::SummaryInfo summary;
    // The file name carries the end of the run, that is the start time plus these 5 seconds.
    summary.Duration = 5;
    wxString path = VP_OPT::MakeOptimizationReport(*image, VP_OPT::OPT_NOT_ENOUGH_SPACE, summary);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(summary.ReportPath, path);
    EXPECT_EQ(summary.Files, 1u);
    // The six files s3 to s8. "kept" is in neither count, because it was moved onto the member it
    // was on.
    EXPECT_EQ(summary.OtherFiles, 6u);
    // The pool name cannot lead out of the folder.
    std::string file_path(path.ToUTF8());
    EXPECT_EQ(fs::path(file_path).parent_path(), fs::path(ReportsFolder()));
    // Each slash of "../../x" becomes an underscore. The dots can stay, since without a slash they
    // are part of one plain file name.
    EXPECT_EQ(fs::path(file_path).filename().string().rfind(".._.._x-Optimization-", 0), 0u);
    EXPECT_EQ(
        fs::path(file_path).filename().string(),
        ".._.._x-Optimization-" +
            std::string((summary.StartTime + wxTimeSpan::Seconds(5)).Format("%Y-%m-%d_%H-%M-%S").ToUTF8()) +
            ".txt");

    std::string m = Mount();
    // The lines that statuses 3 to 6 share. 4, 5 and 6 add a reason, 3 has none, and 7 and 8 use a
    // sentence without the members.
    auto couldnt = [&](const char* name) {
        return "o " + m + name + "\n  [ Couldn't move file from <m1> to <Unnamed pool member> ]\n";
    };
    // The heading shows the pool name unchanged; it is replaced in the file name alone.
    EXPECT_EQ(Body(ReadAll(file_path), "\xEF\xBB\xBFOptimization report for pool ../../x : "),
              "\n"
              "**************\n*  Summary:  *\n**************\n"
              "  o Optimization failed, there is not enough space on the pool members\n"
              "  o Number of files moved by the optimization: 1\n"
              "  o Number of files that the optimization has been unable to move: 6\n"
              "\n\n***********************************\n*  Files that were not optimized  *\n"
              "***********************************\n\n"
              "The optimization was unable to move the following files to their intended destination:\n" +
                  couldnt("s3") + couldnt("s4") + "  [ Access is denied ]\n" + couldnt("s5") +
                  "  [ Cannot modify the security attributes on the target file ]\n" + couldnt("s6") +
                  "  [ File is in use ]\n"
                  "o " +
                  m +
                  "s7\n  [ Failed, operation cancelled by user ]\n"
                  "o " +
                  m +
                  "s8\n  [ The file exists on more than one pool member and creates an ambiguity ]\n"
                  "\n\n*********************\n*  Optimized files  *\n*********************\n\n"
                  "The following files have been moved by the optimization:\n"
                  "o " +
                  m + "moved\n  [ Moved from <m1> to <Unnamed pool member> ]\n");
}

// A name must stay on one line and leave the report valid UTF-8, while readable text, accents and
// emoji included, is not touched.
TEST(ReportText, EscapesControlsAndInvalidUtf8Only)
{
    // Line break and tab get their short forms, other control bytes two hex digits, as in \x0D.
    // Invalid input gives one replacement character per byte, so the five bytes of the overlong
    // and surrogate case give five. A backslash passes unchanged.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"line\nbreak\ttab\r\x01\x7f", "line\\nbreak\\ttab\\x0D\\x01\\x7F"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xff\xC3", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF\xED\xA0\x80",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong, surrogate
        {"back\\slash", "back\\slash"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VP_OPT::ReportText(c.in), c.out);
}

TEST(ReportText, SentencesByCode)
{
    std::set<std::string> seen;
    for (int code :
         {0, 1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 24, 25, 26, 27, 28}) {
        std::string sentence = VP_OPT::GetOptimizationResultSentence(code);
        EXPECT_NE(sentence, "Optimization failed, unknown reason") << code;
        // insert reports false when the sentence is already in the set, which would mean that two
        // codes read the same to the user.
        EXPECT_TRUE(seen.insert(sentence).second) << code;
    }
    // Codes without a sentence of their own, and values outside the range, fall back to the
    // general one.
    for (int code : {2, 4, 22, 29, -1})
        EXPECT_STREQ(VP_OPT::GetOptimizationResultSentence(code), "Optimization failed, unknown reason");
    EXPECT_STREQ(VP_OPT::GetOptimizationResultSentence(16), "Optimization failed, pool cannot be harmonized");
}

// A report that cannot be written is not a failure of the analysis or the optimization: the call
// succeeds and the empty path tells the caller.
TEST_F(ReportsTest, ReportNeverFollowsALinkAndAMissingFolderLeavesNoPath)
{
    Build(1, {{0, "a", 1024}});
    // Links at the names the next seconds would give.
    fs::create_directories(ReportsFolder());
    // Does not exist, so an open that followed one of the links would create it and be noticed
    // below.
    std::string target = members.Root().join("target");
    wxDateTime now = wxDateTime::Now();
    // Report names hold the time to the second. Links for now and the next three seconds make sure
    // that the report meets one even if the clock moves on.
    for (int s = 0; s < 4; ++s)
        fs::create_symlink(target, VP_OPT::GetReportFilePath(ReportsFolder(), "Pool", "Analysis",
                                                             now + wxTimeSpan::Seconds(s)));
    wxString path;
    EXPECT_EQ(VP_OPT::MakeAnalysisReport(*image, 0, 0, path, &thread), VP_OPT::OPT_SUCCESS);
    EXPECT_TRUE(path.empty());
    EXPECT_FALSE(fs::exists(target));

    // The reports folder's name taken by a file.
    fs::remove_all(ReportsFolder());
    WriteFile(ReportsFolder(), 1);
    thread.from_ui = true;
    EXPECT_EQ(VP_OPT::OnOptimizationCompletion(thread, *image, {}, wxDateTime::Now(), 0, 0),
              VP_OPT::OPT_SUCCESS);
    ASSERT_EQ(thread.shown.size(), 1u);
    // The dialog is still shown, with no report to offer.
    EXPECT_TRUE(thread.shown[0].ReportPath.empty());
    EXPECT_EQ(thread.stages, std::vector<int>{3});
}

TEST_F(ReportsTest, AnalysisCompletion)
{
    Build(2, {{0, "a", 4096}, {1, "b", 1024}});
    // The sizes before any planning; the completion step compares them with the planned state to
    // project each member's free space.
    std::map<VP_MEMBER_HANDLE, std::uint64_t> before;
    ASSERT_EQ(VP_OPT::GetFilesSizeOnMembers(*image, before), VP_OPT::OPT_SUCCESS);
    EXPECT_EQ(before[H(0)], 4096u);

    // Without a dialog: nothing written, nothing asked.
    EXPECT_EQ(VP_OPT::OnAnalyzeCompletion(thread, *image, before, service, 30), VP_OPT::OPT_SUCCESS);
    EXPECT_TRUE(ReportFiles().empty());
    EXPECT_TRUE(thread.asked.empty());

    // Nothing scheduled: 2 when the user goes on, 1 when not.
    thread.from_ui = true;
    EXPECT_EQ(VP_OPT::OnAnalyzeCompletion(thread, *image, before, service, 30), VP_OPT::OPT_NOTHING_TO_MOVE);
    ASSERT_EQ(thread.asked.size(), 1u);
    EXPECT_EQ(thread.asked[0].Files, 0u);
    EXPECT_EQ(thread.asked[0].EstimatedDuration, 0u);
    std::string empty_report = ReadAll(std::string(thread.asked[0].ReportPath.ToUTF8()));
    // With nothing to list, the report ends after the summary and leaves out the headings of the
    // empty sections.
    EXPECT_EQ(Body(empty_report, "\xEF\xBB\xBFOptimization analysis report for pool Pool : "),
              "\n**************\n*  Summary:  *\n**************\n"
              "  o Number of files that will be moved by the optimization: 0\n"
              "  o Number of files that have been excluded from the optimization and will not be moved: 0\n");
    thread.answer_continue = false;
    EXPECT_EQ(VP_OPT::OnAnalyzeCompletion(thread, *image, before, service, 30), VP_OPT::OPT_USER_ABORT);

    // a moves from m1 to m2: the rows' projected free space follows.
    Plan("a", 1, Status::STATUS_SCHEDULED);
    thread.answer_continue = true;
    // Emptied so that index 0 is the summary of the next call.
    thread.asked.clear();
    EXPECT_EQ(VP_OPT::OnAnalyzeCompletion(thread, *image, before, service, 30), VP_OPT::OPT_SUCCESS);
    ASSERT_EQ(thread.asked.size(), 1u);
    const VP_OPT::SummaryInfo& s = thread.asked[0];
    EXPECT_EQ(s.Files, 1u);
    EXPECT_EQ(s.BytesToMove, 4096u);
    ASSERT_EQ(s.Members.size(), 2u);
    EXPECT_EQ(s.Members[0].MemberName, "m1");
    // a has 4096 bytes: m1's files shrink from 4096 to 0 and m2's grow from 1024 to 5120, and free
    // space changes the other way.
    EXPECT_EQ(s.Members[0].FreeAfter, s.Members[0].FreeBefore + 4096);
    EXPECT_EQ(s.Members[1].FreeAfter, s.Members[1].FreeBefore - 4096);
    // Equality has to look at the fields: an exact copy is equal, and a different name alone makes
    // it unequal.
    VP_OPT::OptimizedVolumesInfo copy = s.Members[1];
    EXPECT_TRUE(copy == s.Members[1]);
    copy.MemberName = "other";
    EXPECT_FALSE(copy == s.Members[1]);

    // Stopped during the speed test.
    thread.stop_after = 3;
    thread.stop_tests = 0;
    EXPECT_EQ(VP_OPT::OnAnalyzeCompletion(thread, *image, before, service, 30), VP_OPT::OPT_USER_ABORT);
    // The speed test writes its own files on the members. After a stop none of them may be left in
    // the user's pool.
    for (const auto& m : service.members)
        for (const auto& entry : fs::directory_iterator(m.mount))
            EXPECT_EQ(entry.path().filename().string().find("~talvekspeedtest"), std::string::npos);
}

// The estimate adds two parts, each rounded down: twice the KiB divided by the rate, and four
// times the creation time in microseconds for each file.
TEST(Estimate, EdgeValuesOfRateAndCreationTime)
{
    // 1023 bytes are 0 whole KiB, and that rounding comes before the doubling; doubled first, 2046
    // bytes would give 1. In the fifth case ~0 bytes are 2^54 - 1 KiB, doubled 36028797018963966,
    // and 0.008 seconds for each of ~0 files give 147573952589676412.
    struct Case {
        std::uint64_t bytes, files;
        int rate, creation;
        std::uint64_t seconds;
    } cases[] = {
        {1024 * 1024, 10, 1024, 250000, 2 + 10}, // 2048 / 1024 + 4 x 0.25 x 10
        {1024 * 1024, 10, 0, 250000, 10},        // no rate: only the creations
        {1024 * 1024, 10, 1024, 0, 2},
        {1023, 1, 1, 0, 0}, // rounds down
        {~0ULL, ~0ULL, 1, 2000, 36028797018963966ULL + 147573952589676412ULL},
        {0, ~0ULL, 1, 2147483647, ~0ULL}, // saturates
        {0, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VP_OPT::EstimateDuration(c.bytes, c.files, c.rate, c.creation), c.seconds)
            << c.bytes << " " << c.rate;
}

class WarningsTest : public ReportsTest {
  protected:
    // `analysis` picks the tense: true speaks of what will happen, false of what has been done.
    // Converting to std::string lets the tests compare plain lists.
    std::vector<std::string> Warnings(bool analysis)
    {
        std::vector<std::string> out;
        for (const wxString& w : VP_OPT::PopulateWarningMessages(*image, analysis))
            out.emplace_back(w.ToUTF8());
        return out;
    }
};

TEST_F(WarningsTest, OutOfSpaceAffinityMembersAreNamedInOrder)
{
    // No files and no moves, so that no other warning joins the one tested.
    Build(1, {});
    const std::string one_tail =
        ", which has file type affinities defined, has run out of space. Files with types that ";
    const std::string many_tail =
        ", which have file type affinities defined, have run out of space. Files with types that ";
    struct Case {
        // "A%s" must come out letter for letter, which fails if a name is used as part of a format
        // string. C, A, B keep the given order and are not sorted.
        std::vector<std::string> names;
        bool analysis;
        std::string sentence;
    } cases[] = {
        {{"A%s"},
         true,
         "The volume A%s" + one_tail +
             "would normally be distributed there will be distributed to other volumes instead."},
        {{"A", "B"},
         false,
         "The volumes A and B" + many_tail +
             "would have normally been distributed there have been distributed to other volumes instead."},
        {{"C", "A", "B"},
         true,
         "The volumes C, A and B" + many_tail +
             "would normally be distributed there will be distributed to other volumes instead."},
    };
    for (const Case& c : cases) {
        // Set on the finished image, where the warnings read it; each case replaces the names of
        // the one before.
        image->OutOfSpaceAffinityMembers = c.names;
        EXPECT_EQ(Warnings(c.analysis), std::vector<std::string>{c.sentence});
    }
}

TEST_F(WarningsTest, MajorityAndSplitFoldersUnderHarmonize)
{
    // Must be set before Build, because the image reads the strategy when it is constructed.
    service.strategy = 1; // harmonize
    // f and g hold 100 KiB each, 60 on m1 and 40 on m2. Moving 20 KiB turns the majority over,
    // moving 10 KiB leaves a tie.
    Build(2, {{0, "f/a", 40 * KiB},
              {0, "f/b", 20 * KiB},
              {1, "f/c", 40 * KiB},
              {0, "g/a", 50 * KiB},
              {0, "g/b", 10 * KiB},
              {1, "g/c", 40 * KiB},
              {0, "h/a", 10 * KiB}});
    // The warnings below belong to this policy, so the test stops here if the strategy was not
    // taken over.
    ASSERT_EQ(image->PrimaryPolicy, VP_OPT::POLICY_HARMONIZE);
    Plan("f/b", 1, Status::STATUS_SCHEDULED); // 60/40 -> 40/60
    Plan("g/b", 1, Status::STATUS_SCHEDULED); // 60/40 -> 50/50
    std::string m = Mount();
    EXPECT_EQ(Warnings(true), (std::vector<std::string>{
                                  "Volume m1 will no longer contain the majority of the files in folder " +
                                      m + "f. The majority of its files will be located on volume m2.",
                                  "Volume m1 will no longer contain the majority of the files in folder " +
                                      m + "g. No single volume will contain the majority of its files."}));

    // No member can hold 100 KiB: f and g are split; h (10 KiB) is not.
    for (auto& member : image->Members) {
        // 100 percent of 90 KiB is less than the 100 KiB of f and g but enough for the 10 KiB of
        // h.
        member.TotalBytes = 90 * KiB;
        member.OptimizationLimitPercent = 100;
    }
    std::vector<std::string> after = Warnings(false);
    // Two folders that lost their majority, then two that are split; the majority warnings come
    // first.
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0], "Volume m1 no longer contains the majority of the files in folder " + m +
                            "f. The majority of its files are now located on volume m2.");
    EXPECT_EQ(after[1], "Volume m1 no longer contains the majority of the files in folder " + m +
                            "g. No single volume contains the majority of its files now.");
    EXPECT_EQ(after[2], "Folder " + m +
                            "f cannot be kept on a single volume, because no volume in the pool is "
                            "large enough to contain it. The folder has been split on volumes m1 and m2.");
    EXPECT_EQ(after[3].rfind("Folder " + m + "g cannot", 0), 0u);
}

TEST(FreeSpaceWarning, AgainstTheDefaultThresholds)
{
    // Of 1024 KiB, filling 900 leaves 124 KiB or about 12 percent free, and filling 700 leaves 324
    // KiB or about 32 percent. The threshold lies between them.
    struct Case {
        std::size_t fill; // bytes written on a 1 MiB member
        bool warned;
    } cases[] = {{900 * 1024, true}, {700 * 1024, false}};
    for (const Case& c : cases) {
        // Made anew for each case, so the second starts with an empty member.
        Members members;
        FakeService service;
        ThreadDouble thread;
        members.Add(service, 1, "size=1m");
        // Real data is needed, as a sparse file would leave the free space unchanged.
        WriteData(service.members[0].mount + "/fill", c.fill);
        VP_OPT::PoolImage image(service.pool, service.pool_mount, &thread, service);
        wxArrayString warnings = VP_OPT::PopulateWarningMessages(image, false);
        // An assertion, because the line below reads the first warning and needs it to exist.
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.fill;
        if (c.warned) {
            EXPECT_TRUE(warnings[0].StartsWith("The pool is running out of space - there are only "))
                << warnings[0];
        }
    }
}

TEST_F(ReportsTest, OptimizationCompletionWarnsAndWritesWithoutADialog)
{
    Build(2, {{0, "a", 1024}, {0, "b", 1024}});
    // a could not be moved. b was never planned, so it stays out of the count of 1 below.
    Plan("a", 1, Status::STATUS_IN_USE);
    std::vector<VP_OPT::OptimizedVolumesInfo> rows(1);
    rows[0].MemberName = "m1";
    EXPECT_EQ(VP_OPT::OnOptimizationCompletion(thread, *image, rows, wxDateTime::Now(), 3, 0),
              VP_OPT::OPT_SUCCESS);
    EXPECT_TRUE(thread.shown.empty());
    // Unlike the analysis, which writes nothing without a dialog, a finished optimization leaves
    // its report in any case.
    EXPECT_EQ(ReportFiles().size(), 1u);

    thread.from_ui = true;
    EXPECT_EQ(VP_OPT::OnOptimizationCompletion(thread, *image, rows, wxDateTime::Now(), 0, 0),
              VP_OPT::OPT_SUCCESS);
    ASSERT_EQ(thread.shown.size(), 1u);
    // The rows measured by the caller are handed to the dialog as they are.
    EXPECT_EQ(thread.shown[0].Members, rows);
    EXPECT_EQ(thread.shown[0].OtherFiles, 1u);
    ASSERT_EQ(thread.shown[0].Warnings.size(), 1u);
    EXPECT_EQ(thread.shown[0].Warnings[0],
              "Some of the files could not be moved. Please check the detailed report.");

    EXPECT_EQ(VP_OPT::OnOptimizationCompletion(thread, *image, rows, wxDateTime::Now(), 0, 1),
              VP_OPT::OPT_SUCCESS);
    ASSERT_EQ(thread.shown.size(), 2u);
    // a is still marked as in use, yet the abort warning stands alone and takes the place of the
    // one about files that could not be moved.
    ASSERT_EQ(thread.shown[1].Warnings.size(), 1u);
    EXPECT_EQ(thread.shown[1].Warnings[0], "Optimization aborted by user");
}

} // namespace
