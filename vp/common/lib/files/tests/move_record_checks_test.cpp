// The checks of a move's record (R1, R3) fail on the fault each names: a
// record not synced by its move, or naming another copy; a record removed
// while the source is still under its name, or while the copy still has one.
// First the checks on what a crash or a fault leaves, then the assertions in
// the move itself, with the fault planted at a step of the move.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "../move_intent.h"
#include "scratch_volumes.h"
#include "vplib/vp_file_helpers.h"
#include "vplib_files_testing/move_step_hook.h"

namespace {

using namespace vpfiles_test;
using VP::files_internal::MoveIntent;
using VP::files_testing::MoveStep;

class MoveRecordChecks : public SourceAndDestinationTest {
  protected:
    // The record of a move of `name` whose copy is `copy` (its identity read).
    MoveIntent Intent(const std::string& name, const std::string& copy)
    {
        MoveIntent intent;
        intent.source_path = src_ + "/" + name;
        intent.destination_path = dst_ + "/" + name;
        intent.copy.temp_path = dst_ + "/" + VP::files_internal::TemporaryName();
        EXPECT_TRUE(VP::files_internal::ReadSourceState(intent.source_path.c_str(), intent.source));
        struct stat st;
        EXPECT_EQ(::lstat(copy.c_str(), &st), 0);
        intent.copy.dev = st.st_dev;
        intent.copy.ino = st.st_ino;
        return intent;
    }
};

TEST_F(MoveRecordChecks, R1TellsASyncedRecordOfTheCopyFromOneNotSyncedOrNamingAnother)
{
    WriteFile(src_ + "/f", "F");
    WriteFile(dst_ + "/f", "F");
    const MoveIntent intent = Intent("f", dst_ + "/f");
    std::string record;
    ASSERT_FALSE(qx_failed(VP::files_internal::WriteMoveIntent(intent, record)));
    EXPECT_TRUE(VP::files_internal::RecordIsSyncedFor(record, intent.copy));

    // Another copy: another inode, or the same one under another hidden name.
    auto other = intent.copy;
    ++other.ino;
    EXPECT_FALSE(VP::files_internal::RecordIsSyncedFor(record, other));
    other = intent.copy;
    other.temp_path += "x";
    EXPECT_FALSE(VP::files_internal::RecordIsSyncedFor(record, other));

    // The file on disk changed under the record's name: it names another copy.
    MoveIntent changed = intent;
    ++changed.copy.ino;
    const auto bytes = VP::files_internal::EncodeMoveIntent(changed);
    WriteFile(record, std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(VP::files_internal::RecordIsSyncedFor(record, intent.copy));

    // Bytes that name the copy, never synced by a move of this process.
    const auto right = VP::files_internal::EncodeMoveIntent(intent);
    const std::string by_hand = VP::files_internal::MoveIntentFolder() + "/by-hand.move";
    WriteFile(by_hand, std::string(right.begin(), right.end()));
    EXPECT_FALSE(VP::files_internal::RecordIsSyncedFor(by_hand, intent.copy));
    WriteFile(record, std::string(right.begin(), right.end()));
    EXPECT_TRUE(VP::files_internal::RecordIsSyncedFor(record, intent.copy));
    // A record its move let go is no longer its move's.
    VP::files_internal::ReleaseMoveIntent(record);
    EXPECT_FALSE(VP::files_internal::RecordIsSyncedFor(record, intent.copy));
}

TEST_F(MoveRecordChecks, R3TellsAFinishedOrUndoneMoveFromOneWithBothItems)
{
    using VP::files_internal::MoveCopyIsGone;
    using VP::files_internal::MoveSourceIsGone;
    WriteFile(src_ + "/f", "F");
    WriteFile(dst_ + "/f", "F");
    MoveIntent intent = Intent("f", dst_ + "/f");
    // Both named: neither finished nor undone.
    EXPECT_FALSE(MoveSourceIsGone(intent));
    EXPECT_FALSE(MoveCopyIsGone(intent));
    // The copy still under its hidden name is a copy too.
    ASSERT_EQ(::rename(intent.destination_path.c_str(), intent.copy.temp_path.c_str()), 0);
    EXPECT_FALSE(MoveCopyIsGone(intent));
    // Another item under the destination's name is not the copy.
    ASSERT_EQ(::unlink(intent.copy.temp_path.c_str()), 0);
    WriteFile(intent.destination_path, "another");
    EXPECT_TRUE(MoveCopyIsGone(intent));
    // The source gone, or another item under its name: finished.
    ASSERT_EQ(::rename(intent.source_path.c_str(), (src_ + "/kept").c_str()), 0);
    EXPECT_TRUE(MoveSourceIsGone(intent));
    WriteFile(intent.source_path, "F");
    EXPECT_TRUE(MoveSourceIsGone(intent));
    ASSERT_EQ(::rename((src_ + "/kept").c_str(), intent.source_path.c_str()), 0);
    EXPECT_FALSE(MoveSourceIsGone(intent));

    // Recorded before the copy had an identity: undone once nothing is under
    // its hidden name; never finished, as the source was not read.
    MoveIntent provisional;
    provisional.source_path = intent.source_path;
    provisional.copy.temp_path = intent.copy.temp_path;
    EXPECT_TRUE(MoveCopyIsGone(provisional));
    WriteFile(provisional.copy.temp_path, "partial");
    EXPECT_FALSE(MoveCopyIsGone(provisional));
    ASSERT_EQ(::unlink(intent.source_path.c_str()), 0);
    EXPECT_FALSE(MoveSourceIsGone(provisional));
}

// The faults planted in a move, through its step hook (a plain function).
std::string g_source, g_kept;

// The source's removal answers success but the source is back under its
// name, as a removal that did not happen.
void SourceStaysAfterItsRemoval(MoveStep step)
{
    if (step == MoveStep::BeforeSourceRemoval)
        (void)::link(g_source.c_str(), g_kept.c_str());
    else if (step == MoveStep::AfterSourceRemoval)
        (void)::link(g_kept.c_str(), g_source.c_str());
}

// The record written while the copy went on names another copy on disk by
// the time the copy is to take its name.
void EarlyRecordNamesAnotherCopy(MoveStep step)
{
    if (step != MoveStep::CopySynced)
        return;
    const std::string folder = VP::files_internal::MoveIntentFolder();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        for (const std::string& name : Names(folder)) {
            if (name.size() < 5 || name.compare(name.size() - 5, 5, ".move") != 0)
                continue;
            const std::string record = folder + "/" + name;
            const std::string bytes = ReadFile(record);
            MoveIntent intent;
            if (!VP::files_internal::DecodeMoveIntent({bytes.begin(), bytes.end()}, intent))
                continue;
            ++intent.copy.ino;
            const auto changed = VP::files_internal::EncodeMoveIntent(intent);
            WriteFile(record + ".new", std::string(changed.begin(), changed.end()));
            (void)::rename((record + ".new").c_str(), record.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class MoveRecordAssertions : public SourceAndDestinationTest {
  protected:
    void SetUp() override
    {
#ifdef NDEBUG
        GTEST_SKIP() << "the record's checks are assertions, which this build leaves out";
#endif
        SourceAndDestinationTest::SetUp();
        // The child forked for the death shares these volumes, so it leaves
        // no mount behind.
        GTEST_FLAG_SET(death_test_style, "fast");
    }
    void TearDown() override
    {
        VP::files_testing::SetMoveStepHook(nullptr);
    }
};

TEST_F(MoveRecordAssertions, R3StopsAMoveThatWouldDropTheRecordWhileTheSourceIsThere)
{
    g_source = src_ + "/f";
    g_kept = src_ + "/kept";
    WriteFile(g_source, "F");
    EXPECT_DEATH(
        {
            VP::files_testing::SetMoveStepHook(&SourceStaysAfterItsRemoval);
            (void)VP::MoveFile(wxString::FromUTF8(g_source), wxString::FromUTF8(dst_ + "/f"), 0, nullptr,
                               nullptr);
        },
        "MoveSourceIsGone");
    // Without the fault the same move goes through.
    ASSERT_EQ(::unlink((dst_ + "/f").c_str()), 0);
    EXPECT_EQ(
        VP::MoveFile(wxString::FromUTF8(g_source), wxString::FromUTF8(dst_ + "/f"), 0, nullptr, nullptr),
        qx_success());
}

TEST_F(MoveRecordAssertions, R1StopsAMoveWhoseEarlyRecordNamesAnotherCopy)
{
    const std::string source = src_ + "/big";
    WriteFile(source, std::string(3 << 20, 'b')); // large enough for the record written during the copy
    EXPECT_DEATH(
        {
            VP::files_testing::SetMoveStepHook(&EarlyRecordNamesAnotherCopy);
            (void)VP::MoveFile(wxString::FromUTF8(source), wxString::FromUTF8(dst_ + "/big"), 0, nullptr,
                               nullptr);
        },
        "RecordIsSyncedFor");
    EXPECT_EQ(ReadFile(source).size(), std::size_t{3} << 20);
}

} // namespace
