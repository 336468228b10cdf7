// The user log's parser, its readers (whole, from the end, from an offset)
// and the dialog's periods, on real files of a private root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <wx/arrstr.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "log_stamps.h"
#include "temp_root.h"
#include "vpui/event_log/log_messages.h"
#include "vpui/event_log/log_reader.h"

namespace {

using namespace VP_UI;
using VP_UI::testing::LocalTime;
using VP_UI::testing::Stamp;

// Writes log bytes to a file, reads them back through the log reader and compares the entries by
// time and text. The fixture gives its tests a root, a captured debug log and the log's path; they
// set the file's bytes, parse them, and turn the result into values that gtest can compare and
// print. Further tests read from the end, through a window that carries its position from call to
// call, or through a snapshot. The last ones need no file and check read sizes and the dialog's
// periods.
struct Shown {
    std::time_t time;
    std::string message;
    bool operator==(const Shown& other) const = default;
};

// Copies the texts out of `messages` and keeps the order of At(), so comparing two results checks
// the order of the entries too.
std::vector<Shown> EntriesOf(const LogMessages& messages)
{
    std::vector<Shown> out;
    for (std::size_t i = 0; i < messages.Count(); ++i)
        out.push_back({messages.At(i).time, std::string(messages.Message(messages.At(i)))});
    return out;
}

// gtest finds this function by its name and argument type and uses it to print the values of a
// failed comparison.
void PrintTo(const Shown& s, std::ostream* os)
{
    *os << "{" << s.time << ", \"" << s.message << "\"}";
}

class LogReader : public ::testing::Test {
  protected:
    // Replaces the file unless `append` is set. The stream is a temporary, so it is flushed and
    // closed before the next statement reads the file.
    void Write(const std::string& bytes, bool append = false)
    {
        std::ofstream(path_, append ? std::ios::binary | std::ios::app : std::ios::binary) << bytes;
    }
    // Returns the messages even when the read fails, so a caller can check that a failure leaves
    // no entries.
    LogMessages ReadWhole(bool expectOk = true)
    {
        LogMessages messages;
        EXPECT_EQ(GetLogMessages(path_, messages), expectOk);
        return messages;
    }

    // Members are built in the order they are declared: log_ takes the root's path, and path_ is
    // asked for once the root exists.
    talvek::testing::TempRoot root_{std::initializer_list<std::string_view>{"var/log"}};
    VP_UI::testing::LogCapture log_{root_.path()};
    const std::string path_ = UserLogPath();
};

// The same moment as the stamp "130501 14:05:09" in the local time zone. It is computed once at
// program start, so a test that changes TZ has to put it back.
const std::time_t kMay2013 = LocalTime(2013, 5, 1, 14, 5, 9);

TEST_F(LogReader, UserLogLivesUnderTheRoot)
{
    EXPECT_EQ(path_, root_.join("var/log/talvek.log"));
}

// What one line of the file becomes, and what the debug log says of it.
TEST_F(LogReader, LinesBecomeEntriesOrAreDropped)
{
    const std::string stamp = "130501 14:05:09";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Shown> entries;
        std::string logged; // a part of the debug log that must be there
    };
    // 599 characters and the newline added below make the 600 bytes of the case's name.
    const std::string longText(600 - 1, 'x');
    // The length limit counts the stamp and its separator, 15 + 1 = 16 bytes. So 495 letters make
    // a line of 511 characters, which is kept, and 496 make one of 512, which is dropped. A
    // dropped line must not take the next one with it, which is why the cases with overlong lines
    // end in a good line.
    const std::vector<Case> cases = {
        {"the 2013 line", stamp + " Pool Media was mounted\n", {{kMay2013, "Pool Media was mounted"}}, ""},
        {"no stamp", "hello\n", {}, "Unable to parse the timestamp from log message hello"},
        {"a stamp alone", stamp + "\n", {}, ""},
        {"a stamp and its separator", stamp + " \n", {}, ""},
        {"511 characters and a newline",
         stamp + " " + std::string(511 - 16, 'm') + "\n",
         {{kMay2013, std::string(511 - 16, 'm')}},
         ""},
        {"512 characters and a newline", stamp + " " + std::string(512 - 16, 'm') + "\n", {}, ""},
        {"600 bytes, then a line", longText + "\n" + stamp + " next\n", {{kMay2013, "next"}}, ""},
        {"3 MiB, longer than a read, then a line",
         std::string(3 << 20, 'x') + "\n" + stamp + " next\n",
         {{kMay2013, "next"}},
         ""},
        {"a NUL at the start", std::string(1, '\0') + stamp + " after nul\n", {{kMay2013, "after nul"}}, ""},
        {"a separator of any kind", stamp + "\tx\n", {{kMay2013, "x"}}, ""},
        {"a month that is none", "131301 14:05:09 x\n", {}, "Unable to parse the timestamp"},
        {"a last line still being written", stamp + " whole\n" + stamp + " half", {{kMay2013, "whole"}}, ""},
        {"bytes that are not UTF-8 kept",
         stamp + " Pool \xff\xfe mounted\n",
         {{kMay2013, "Pool \xff\xfe mounted"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.bytes);
        EXPECT_EQ(EntriesOf(ReadWhole()), c.entries);
        // An empty `logged` means that the case makes no claim about the debug log.
        if (!c.logged.empty()) {
            EXPECT_TRUE(log_.has(c.logged)) << log_.text();
        }
    }
}

TEST_F(LogReader, EqualStampsKeepTheFileOrderAndShowTheLaterFirst)
{
    const std::string stamp = Stamp(kMay2013);
    // The earliest stamp comes last in the file, so the entries only match if the reader sorts by
    // time and leaves equal stamps in file order.
    Write(stamp + " first\n" + stamp + " second\n" + Stamp(kMay2013 - 60) + " earlier\n");
    const LogMessages messages = ReadWhole();
    EXPECT_EQ(EntriesOf(messages),
              (std::vector<Shown>{{kMay2013 - 60, "earlier"}, {kMay2013, "first"}, {kMay2013, "second"}}));
    // The start passed here is exactly the time of "earlier", which is left out because only
    // strictly later entries show. The other two appear in reverse, each under its own heading.
    const wxString when = wxDateTime(kMay2013).Format();
    EXPECT_EQ(messages.DisplayText(wxDateTime(kMay2013 - 60)),
              "=== " + when + " ===\nsecond\n=== " + when + " ===\nfirst\n");
}

// Summer time begins and ends: each stamp is its own local time, though
// the reader keeps the offset of the hour before.
TEST_F(LogReader, StampsAcrossSummerTimeChangesAreTheirLocalTimes)
{
    const char* const old = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the text that getenv returned; afterwards
    // `old` is only compared with null.
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Berlin skips from 02:00 to 03:00 on 31 March and repeats the hour from 02:00 on 27 October.
    // The October times lie on both sides of the repeated hour, as a stamp inside it would name
    // two moments. From 01:30 to 04:00 that night 3.5 hours pass, not 2.5, so an offset kept from
    // the earlier stamp would be an hour off.
    const std::vector<std::vector<int>> times = {{2013, 3, 31, 1, 59, 59}, {2013, 3, 31, 3, 0, 0},
                                                 {2013, 3, 31, 4, 10, 0},  {2013, 10, 27, 1, 30, 0},
                                                 {2013, 10, 27, 4, 0, 0},  {2013, 12, 31, 23, 59, 59}};
    std::string bytes;
    std::vector<Shown> expected;
    for (const auto& t : times) {
        const std::time_t when = LocalTime(t[0], t[1], t[2], t[3], t[4], t[5]);
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "%02d%02d%02d %02d:%02d:%02d", t[0] % 100, t[1], t[2], t[3], t[4],
                      t[5]);
        bytes += std::string(stamp) + " e" + std::to_string(expected.size()) + "\n";
        // The number is the count before this push, the same one used in the line above, so texts
        // and entries both run from e0 to e5.
        expected.push_back({when, "e" + std::to_string(expected.size())});
    }
    Write(bytes);
    const std::vector<Shown> read = EntriesOf(ReadWhole());
    // The zone is restored before any check, so that a failed ASSERT, which leaves the test at
    // once, cannot pass it on to later tests.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(read, expected);
    ASSERT_EQ(read.size(), times.size());
    EXPECT_EQ(read[1].time - read[0].time, 1); // 02:00 to 03:00 does not exist
}

TEST_F(LogReader, NamesThatAreNotUtf8ShowWithReplacementCharacters)
{
    // The byte 0xff never occurs in UTF-8. The entry keeps it as it is, and only the display text
    // turns it into U+FFFD, the three bytes EF BF BD.
    Write(Stamp(kMay2013) + " Pool \xff mounted\n");
    EXPECT_EQ(ReadWhole().DisplayText().utf8_string(),
              "=== " + wxDateTime(kMay2013).Format().utf8_string() + " ===\nPool \xEF\xBF\xBD mounted\n");
}

TEST_F(LogReader, AMissingLogHoldsNoEntriesAndAFolderIsAReadError)
{
    EXPECT_TRUE(ReadWhole().IsEmpty());
    // A folder under the log's own name can be opened for reading, but read(2) on it fails with
    // EISDIR, which is 21 on Linux.
    std::filesystem::create_directories(path_);
    EXPECT_TRUE(ReadWhole(false).IsEmpty());
    EXPECT_TRUE(log_.has("Unable to read from log file, errno = 21")) << log_.text();
}

// A log of many reads' worth: lines of every length around the reads' edges.
std::string LongLog(std::vector<Shown>& expected, int lines, std::time_t first)
{
    std::string bytes;
    for (int i = 0; i < lines; ++i) {
        const std::time_t t = first + i;
        // Hits 50, 147, 244 and so on: 31 of 3000 lines, each with at least 700 letters and so
        // over the limit. They are not put in `expected`.
        if (i % 97 == 50) {
            bytes += Stamp(t) + " " + std::string(700 + i % 300, 'L') + "\n"; // too long: dropped
            continue;
        }
        // The padding runs from 0 to 199 letters, so line ends fall at shifting places in the
        // reader's buffer while the lines stay well under the limit.
        const std::string message = "entry " + std::to_string(i) + " " + std::string(i % 200, 'a' + i % 26);
        bytes += Stamp(t) + " " + message + "\n";
        expected.push_back({t, message});
    }
    return bytes;
}

TEST_F(LogReader, LinesAcrossTheEdgesOfReadsAreReadWhole)
{
    std::vector<Shown> expected;
    Write(LongLog(expected, 3000, kMay2013));
    EXPECT_EQ(EntriesOf(ReadWhole()), expected);
}

// From the end: the same entries as the newest of a whole read, however
// the last lines lie.
TEST_F(LogReader, TheLastEntriesFromTheEndEqualTheNewestOfAWholeRead)
{
    const std::string stamp = Stamp(kMay2013);
    std::vector<Shown> ignored;
    const std::string many = LongLog(ignored, 3000, kMay2013);
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += Stamp(kMay2013 + i) + " entry " + std::to_string(i) + "\n";
    // The lines of `many` end at kMay2013 + 2999. A later stamp keeps the order by time equal to
    // the order in the file; otherwise the newest entries would not be the last ones.
    const std::string late = Stamp(kMay2013 + 5000); // after every line of `many`
    const std::string tooLong = late + " " + std::string(100000, 'T') + "\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t count;
    };
    // Four entries are asked for, and lines that yield none must not count towards them. In "bad
    // lines among the last" only "x" is an entry, so the reader has to go further back for three
    // more from `many`. The lines of 70,000 and 100,000 bytes make it search far back for a
    // newline.
    const std::vector<Case> cases = {
        {"empty", "", 0},
        {"three entries", stamp + " a\n" + stamp + " b\n" + stamp + " c\n", 3},
        {"ten entries", ten, 4},
        {"a line still being written", many + late + " half", 4},
        {"bad lines among the last", many + "hello\n" + late + "\n" + late + " x\n\n", 4},
        {"a line of 100,000 bytes among the last", many + late + " y\n" + tooLong + late + " z\n", 4},
        {"a line of 100,000 bytes at the start", tooLong + late + " only\n", 1},
        {"only a line being written", std::string(70000, 'h'), 0},
        {"a NUL at the start of the first line", std::string(1, '\0') + stamp + " first\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.bytes);
        LogMessages last;
        ASSERT_TRUE(ReadLastLogEntries(path_, 4, last));
        EXPECT_EQ(last.Count(), c.count);
        // The invalid date sets no start, and 4 limits the text to the newest four entries.
        EXPECT_EQ(last.DisplayText(), ReadWhole().DisplayText(wxDateTime(), 4));
    }
}

TEST_F(LogReader, AWindowedReadTakesWholeLinesOnly)
{
    const std::string stamp = Stamp(kMay2013);
    Write(stamp + " first half");
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Starts at offset 0 with no limit and not inside an overlong line. The same window goes
    // through all the reads below, so each one continues where the last stopped.
    ReadWindow window{fd, 0, 0, false};
    LogMessages messages;
    ASSERT_TRUE(GetLogMessages(path_, messages, &window));
    EXPECT_TRUE(messages.IsEmpty());
    // The offset stays at the start of the unfinished line, so that the next read sees the line
    // from its beginning.
    EXPECT_EQ(window.offset, 0);

    // The rest arrives: the line is read whole, once.
    Write(" and the rest\n", true);
    ASSERT_TRUE(GetLogMessages(path_, messages, &window));
    EXPECT_EQ(EntriesOf(messages), (std::vector<Shown>{{kMay2013, "first half and the rest"}}));
    // The stamp is followed by " first half", 11 bytes, and " and the rest" with its newline, 14
    // bytes: 15 + 25 = 40.
    EXPECT_EQ(window.offset, static_cast<std::int64_t>(stamp.size() + 25));

    // A limit that ends inside a line leaves that line for later.
    const std::int64_t before = window.offset;
    Write(stamp + " two\n" + stamp + " three\n", true);
    // The limit counts from the window's offset, not from the start of the file. " two" and its
    // newline take 5 bytes after the stamp, so the read ends 3 bytes into the next line and the
    // offset moves by 20, from 40 to 60.
    window.limit = static_cast<std::int64_t>(stamp.size() + 5 + 3);
    messages.Clear();
    ASSERT_TRUE(GetLogMessages(path_, messages, &window));
    EXPECT_EQ(EntriesOf(messages), (std::vector<Shown>{{kMay2013, "two"}}));
    EXPECT_EQ(window.offset, before + static_cast<std::int64_t>(stamp.size() + 5));

    // A line already too long is dropped up to its newline, across reads.
    window.limit = 0;
    // From here `messages` is not cleared again. Reads add to it, so the last check sees "three"
    // from the next read together with "after".
    messages.Clear();
    ASSERT_TRUE(GetLogMessages(path_, messages, &window));
    Write(stamp + " " + std::string(600, 'p'), true);
    ASSERT_TRUE(GetLogMessages(path_, messages, &window));
    // The line has 616 bytes so far and no newline. The flag tells the next read that it starts
    // inside a line to be dropped; without it "ppp" would be taken for a line of its own.
    EXPECT_TRUE(window.skipping);
    Write("ppp\n" + stamp + " after\n", true);
    ASSERT_TRUE(GetLogMessages(path_, messages, &window));
    EXPECT_EQ(EntriesOf(messages), (std::vector<Shown>{{kMay2013, "three"}, {kMay2013, "after"}}));
    ::close(fd);
}

// The dialog's read: the log as it was when opened, a period at a time,
// whatever happened to the path since; a log cut shorter is a read failure.
TEST_F(LogReader, ASnapshotShowsTheLogAsItWasWhenOpened)
{
    // Entries lie an hour apart, so a start time picks out an exact number of them.
    const auto at = [](int i) { return kMay2013 + i * 3600; };
    // Lines too long around every read's edge, between the entries.
    std::string bytes;
    std::vector<Shown> all;
    for (int i = 0; i < 3000; ++i) {
        // The run of letters alone is 513 to 1512 long, always over the limit. Stepping by 37
        // varies it from line to line: 513 for i = 0, 550 for i = 1, 549 for i = 28.
        bytes += Stamp(at(i)) + " " + std::string(513 + i * 37 % 1000, 'L') + "\n";
        all.push_back({at(i), "entry " + std::to_string(i)});
        bytes += Stamp(at(i)) + " " + all.back().message + "\n";
    }
    Write(bytes + Stamp(at(3000)) + " half written");
    LogSnapshot snapshot;
    ASSERT_TRUE(snapshot.Open(path_));
    const auto read = [&](const wxDateTime& after) {
        LogMessages messages;
        EXPECT_TRUE(snapshot.Read(after, messages));
        return EntriesOf(messages);
    };
    const std::vector<Shown> later(all.end() - 10, all.end());
    // Entry 2989 itself is excluded, which leaves 2990 to 2999.
    const wxDateTime tenth(at(2989)); // strictly later: the last ten

    // Completes the half-written line and adds another. Neither may show, since both ended after
    // the snapshot was opened.
    Write(" and finished\n" + Stamp(at(3001)) + " grown\n", true);
    EXPECT_EQ(read(wxDateTime()), all);
    EXPECT_EQ(read(tenth), later);

    // Replaced at its path (rotation): the dialog still shows what it opened.
    const std::string other = path_ + ".new";
    std::ofstream(other, std::ios::binary) << Stamp(at(5000)) + " another log\n";
    // The rename puts a different file at the path, while the old one lives on as long as it is
    // held open. A read that opened the path again would show "another log".
    ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);
    EXPECT_EQ(read(tenth), later);
    EXPECT_EQ(read(wxDateTime()), all);

    // Cut shorter: what it held is gone, and the read says so.
    LogSnapshot cut;
    ASSERT_TRUE(cut.Open(path_));
    // The path now names the 28-byte replacement file, so this cut does not touch what `snapshot`
    // reads.
    ASSERT_EQ(::truncate(path_.c_str(), 5), 0);
    LogMessages none;
    EXPECT_FALSE(cut.Read(wxDateTime(), none));
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_TRUE(log_.has("The log file was cut shorter since it was opened")) << log_.text();

    // An empty log holds nothing, even once it has grown.
    Write("");
    // The size at opening is 0. In a read window a limit of 0 means no limit, so an empty snapshot
    // must not be read in that way, or the line written next would show.
    LogSnapshot empty;
    ASSERT_TRUE(empty.Open(path_));
    Write(Stamp(kMay2013) + " after\n");
    EXPECT_TRUE(empty.Read(wxDateTime(), none));
    EXPECT_TRUE(none.IsEmpty());
}

TEST(LogReadSize, TheLimitCutsTheLastRead)
{
    // The arguments are the buffer size, the bytes already read and the limit. With 100 of 300
    // bytes read, 200 remain, less than the buffer of 512; at 300 of 300 nothing is left. A limit
    // of 0 leaves the full buffer size.
    EXPECT_EQ(CalculateReadSize(512, 0, 0), 512u);
    EXPECT_EQ(CalculateReadSize(512, 100, 300), 200u);
    EXPECT_EQ(CalculateReadSize(512, 0, 512), 512u);
    EXPECT_EQ(CalculateReadSize(512, 300, 300), 0u);
}

// The dialog's periods with a clock of the test's choosing.
TEST(LogPeriods, EachPeriodShowsTheEntriesStrictlyLaterThanItsStartNewestFirst)
{
    const std::time_t now = LocalTime(2026, 3, 15, 12, 0, 0);
    const wxDateTime clock(now);
    const std::time_t monthAgo = LocalTime(2026, 2, 15, 12, 0, 0); // 28 days: a calendar month
    const std::time_t dayAgo = LocalTime(2026, 3, 14, 12, 0, 0);
    LogMessages messages;
    // The entries sit exactly on a period's start or one second after it, so a comparison that let
    // equal times in would add a line to the lists below. The month goes back to the same day of
    // February, 28 days here, not 30.
    for (auto [time, text] : std::vector<std::pair<std::time_t, const char*>>{
             {LocalTime(2026, 2, 14, 12, 0, 0), "29 days"},
             {monthAgo, "a month to the second"},
             {monthAgo + 1, "a month less a second"},
             {LocalTime(2026, 3, 8, 12, 0, 1), "a week less a second"},
             {LocalTime(2026, 3, 12, 12, 0, 0), "3 days to the second"},
             {dayAgo, "a day to the second"},
             {dayAgo + 1, "a day less a second"},
             {now, "now"}})
        messages.Add(time, text);

    // Drops the "===" headings and empty lines, so that only the texts are compared, in the order
    // they are displayed.
    const auto shown = [&](LogPeriod period) {
        std::vector<std::string> out;
        const wxString text = messages.DisplayText(LogPeriodStart(period, clock));
        for (const wxString& line : wxSplit(text, '\n'))
            if (!line.empty() && !line.StartsWith("==="))
                out.push_back(line.utf8_string());
        return out;
    };
    using Lines = std::vector<std::string>;
    EXPECT_EQ(shown(LogPeriod::LastDay), (Lines{"now", "a day less a second"}));
    EXPECT_EQ(shown(LogPeriod::Last3Days), (Lines{"now", "a day less a second", "a day to the second"}));
    EXPECT_EQ(shown(LogPeriod::LastWeek), (Lines{"now", "a day less a second", "a day to the second",
                                                 "3 days to the second", "a week less a second"}));
    EXPECT_EQ(shown(LogPeriod::LastMonth),
              (Lines{"now", "a day less a second", "a day to the second", "3 days to the second",
                     "a week less a second", "a month less a second"}));
    EXPECT_EQ(shown(LogPeriod::All).size(), 8u);
    EXPECT_EQ(shown(LogPeriod::All).back(), "29 days");
}

TEST(LogPeriods, ChoiceTextsNameThePeriodsAndAnyOtherShowsAll)
{
    // In the order of the enumerators, since the loop casts the index to a LogPeriod. A new period
    // needs its text here, or the loop would run past the array.
    const char* texts[] = {"Last day", "Last 3 days", "Last week", "Last month", "All"};
    for (std::size_t i = 0; i < kLogPeriodCount; ++i) {
        EXPECT_EQ(LogPeriodText(static_cast<LogPeriod>(i)), texts[i]);
        EXPECT_EQ(LogPeriodOfText(texts[i]), static_cast<LogPeriod>(i));
    }
    EXPECT_EQ(LogPeriodOfText("Last year"), LogPeriod::All);
    // The invalid date is how "no start" is passed to DisplayText, which then shows entries of any
    // age.
    EXPECT_FALSE(LogPeriodStart(LogPeriod::All, wxDateTime::Now()).IsValid());
}

} // namespace
