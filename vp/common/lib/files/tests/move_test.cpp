#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "../copy_engine.h"
#include "../move_intent.h"
#include "plain_user.h"
#include "scratch_volumes.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_move_recovery.h"

namespace {

using namespace vpfiles_test;

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s);
}

class MoveTest : public SourceAndDestinationTest {
  protected:
    std::set<std::string> Records() { return Names(VP::files_internal::MoveIntentFolder()); }
};

TEST_F(MoveTest, MovesFileAndPackageAndLeavesNoRecord)
{
    WriteFile(src_ + "/f", "file");
    SetFlags(src_ + "/f", VP::FILE_FLAG_LOCKED); // a locked source still moves
    ASSERT_EQ(::mkdir((src_ + "/Doc.rtfd").c_str(), 0755), 0);
    WriteFile(src_ + "/Doc.rtfd/TXT.rtf", "text");

    EXPECT_EQ(VP::MoveFile(W(src_ + "/f"), W(dst_ + "/f"), 1, nullptr, nullptr), qx_success());
    EXPECT_EQ(VP::MoveFile(W(src_ + "/Doc.rtfd"), W(dst_ + "/Doc.rtfd"), 1, nullptr, nullptr), qx_success());
    EXPECT_TRUE(Names(src_).empty());
    EXPECT_EQ(ReadFile(dst_ + "/f"), "file");
    EXPECT_EQ(ReadFile(dst_ + "/Doc.rtfd/TXT.rtf"), "text");
    EXPECT_TRUE(Records().empty());
}

TEST_F(MoveTest, LockedDestinationIsReplacedOnlyWithOverwrite)
{
    WriteFile(src_ + "/f", "new");
    WriteFile(dst_ + "/f", "old");
    SetFlags(dst_ + "/f", VP::FILE_FLAG_LOCKED);
    qx_result r = VP::CopyFile(W(src_ + "/f"), W(dst_ + "/f"), 0, nullptr, nullptr);
    EXPECT_TRUE(qx_failed(r));
    EXPECT_EQ(ReadFile(dst_ + "/f"), "old");
    r = VP::CopyFile(W(src_ + "/f"), W(dst_ + "/f"), VP::COPY_FILE_OVERWRITE, nullptr, nullptr);
    EXPECT_EQ(r, qx_success(QX_CODE_REPLACED_EXISTING));
    EXPECT_EQ(ReadFile(dst_ + "/f"), "new");
    EXPECT_EQ(Names(dst_), (std::set<std::string>{"f"}));
}

TEST_F(MoveTest, CancelledMoveRemovesCreatedFoldersAndAnswersSuccess96)
{
    WriteFile(src_ + "/f", std::string(1 << 20, 'x'));
    ASSERT_EQ(::mkdir((src_ + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((src_ + "/a/b").c_str(), 0755), 0);
    auto cancel = [](qx_ui64, qx_ui64, void*) { return false; };
    qx_result r = VP::MoveFilePreservingPathAttributes(W(src_ + "/f"), W(dst_ + "/a/b/f"), W(src_ + "/a/b"),
                                                       VP::COPY_FILE_OVERWRITE, cancel, nullptr);
    EXPECT_EQ(r, qx_success(QX_CODE_CANCELLED));
    EXPECT_TRUE(Names(dst_).empty());
    EXPECT_TRUE(Exists(src_ + "/f"));
    EXPECT_TRUE(Records().empty());
}

TEST_F(MoveTest, FailedMovesKeepTheSourceAndRemoveTheCopy)
{
    const std::string small = volumes_.Tmpfs("Small", "size=64k");
    WriteFile(src_ + "/big", std::string(1 << 20, 'b'));
    qx_result r = VP::MoveFile(W(src_ + "/big"), W(small + "/big"), 1, nullptr, nullptr);
    EXPECT_TRUE(qx_is_code(r, QX_CODE_NO_SPACE)) << std::hex << r;
    EXPECT_EQ(ReadFile(src_ + "/big").size(), 1u << 20);
    EXPECT_TRUE(Names(small).empty());

    // The source is rewritten while it is copied.
    WriteFile(src_ + "/busy", std::string(1 << 20, 'o'));
    std::string busy = src_ + "/busy";
    auto rewrite = [](qx_ui64, qx_ui64 done, void* p) {
        if (done == 0)
            WriteFile(*static_cast<std::string*>(p), "rewritten");
        return true;
    };
    r = VP::MoveFile(W(busy), W(dst_ + "/busy"), 1, rewrite, &busy);
    EXPECT_TRUE(qx_is_code(r, QX_CODE_BUSY)) << std::hex << r;
    EXPECT_EQ(ReadFile(busy), "rewritten");
    EXPECT_TRUE(Names(dst_).empty());

    // The source lies on a read-only bind mount: it cannot be removed.
    WriteFile(src_ + "/ro", "stays");
    const std::string ro = volumes_.Root().join("ro");
    volumes_.Bind(src_, ro, true);
    r = VP::MoveFile(W(ro + "/ro"), W(dst_ + "/ro"), 1, nullptr, nullptr);
    EXPECT_TRUE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_SOURCE_NOT_REMOVED)) << std::hex << r;
    EXPECT_EQ(ReadFile(ro + "/ro"), "stays");
    EXPECT_TRUE(Names(dst_).empty());
    EXPECT_TRUE(Records().empty());
}

TEST_F(MoveTest, AttributesThatCannotBeKeptAnswer107WithoutCopy)
{
    WriteFile(src_ + "/theirs", "data");
    ASSERT_EQ(::chown((src_ + "/theirs").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod((src_ + "/theirs").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dst_.c_str(), 0777), 0);
    const std::string s = src_ + "/theirs", d = dst_ + "/theirs";
    // A plain user may copy the data but not give the copy another owner.
    int status = talvek::testing::run_as_plain_user([&] {
        qx_result keep = VP::CopyFile(W(s), W(d), VP::COPY_FILE_KEEP_ATTRIBUTES, nullptr, nullptr);
        if (!qx_is_code(keep, QX_CODE_ATTRIBUTES_NOT_PRESERVED) || !qx_failed(keep) || Exists(d))
            return 1;
        return qx_failed(VP::CopyFile(W(s), W(d), 0, nullptr, nullptr)) ? 2 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(d), "data");
    EXPECT_TRUE(Names(dst_) == (std::set<std::string>{"theirs"}));
}

// Sets or clears the append-only flag of a folder: names may be made in it,
// none removed.
void SetAppendOnly(const std::string& folder, bool on)
{
    VP::FileDescriptor fd(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
}

// The copy takes the item's name in a folder its mover cannot sync (a plain
// user cannot open a folder of mode 0333 to sync it) and cannot be removed
// again (append-only): the record stays, and no recovery removes the source
// until the copy's name is durable. Once the folder can be synced, recovery
// finishes the move.
TEST_F(MoveTest, ACopyNamedInAFolderThatCannotBeSyncedLeavesItsRecordToRecovery)
{
    const uid_t plain = talvek::testing::TestUser{}.uid;
    const std::string source = src_ + "/f", folder = dst_ + "/d", copy = folder + "/f";
    WriteFile(source, "only copy");
    ASSERT_EQ(::chown(source.c_str(), plain, plain), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0333), 0);
    SetAppendOnly(folder, true);
    const std::string records = VP::files_internal::MoveIntentFolder();
    ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
    ASSERT_EQ(::chown(records.c_str(), plain, plain), 0);

    const int status = talvek::testing::run_as_plain_user([&] {
        // A process that changed its user may not reach its own /proc/self/fd
        // (where an unprivileged copy takes its name) until it says so.
        ::prctl(PR_SET_DUMPABLE, 1);
        const qx_result r = VP::MoveFile(W(source), W(copy), 0, nullptr, nullptr);
        if (!qx_failed(r) || qx_result_to_errno(r) != EACCES)
            return 1;
        return qx_failed(VP::RecoverInterruptedMoves()) ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(source), "only copy");
    EXPECT_EQ(ReadFile(copy), "only copy");
    EXPECT_EQ(Records().size(), 1u);

    SetAppendOnly(folder, false);
    std::vector<VP::InterruptedMove> handled;
    EXPECT_EQ(VP::RecoverInterruptedMoves(&handled), qx_success());
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_TRUE(handled[0].Finished);
    EXPECT_FALSE(Exists(source));
    EXPECT_EQ(ReadFile(copy), "only copy");
    EXPECT_TRUE(Records().empty());
}

// A caller that gives the moved copy its final name itself (the release)
// drops the record only once that name's folder is synced; one it cannot
// sync (a plain user's own folder of mode 0333) leaves the record, and
// recovery then finds the move done.
TEST_F(MoveTest, ARecordGoesOnlyOnceTheFinalNameIsSynced)
{
    const uid_t plain = talvek::testing::TestUser{}.uid;
    const std::string source = src_ + "/f", folder = dst_ + "/d", final_name = folder + "/f";
    WriteFile(source, "moved");
    ASSERT_EQ(::chown(source.c_str(), plain, plain), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), plain, plain), 0);
    const std::string records = VP::files_internal::MoveIntentFolder();
    ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
    ASSERT_EQ(::chown(records.c_str(), plain, plain), 0);

    const int status = talvek::testing::run_as_plain_user([&] {
        ::prctl(PR_SET_DUMPABLE, 1); // as above
        const std::string temporary = folder + "/.moving.f";
        std::string record;
        if (VP::MoveFilePreservingPathAttributes(W(source), W(temporary), W(src_), 0, nullptr, nullptr,
                                                 W(final_name), record) != qx_success() ||
            record.empty())
            return 1;
        if (::rename(temporary.c_str(), final_name.c_str()) != 0 || ::chmod(folder.c_str(), 0333) != 0)
            return 2;
        return VP::ForgetMoveRecordOnceNamed(record, final_name) == EACCES ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Records().size(), 1u);

    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(VP::RecoverInterruptedMoves(), qx_success());
    EXPECT_FALSE(Exists(source));
    EXPECT_EQ(ReadFile(final_name), "moved");
    EXPECT_TRUE(Records().empty());
}

// Records as a crash would leave them, at each point of a move.
class RecoveryTest : public MoveTest {
  protected:
    VP::files_internal::MoveIntent Intent(const std::string& name)
    {
        VP::files_internal::MoveIntent intent;
        intent.source_path = src_ + "/" + name;
        intent.destination_path = dst_ + "/" + name;
        intent.pool_path = VP::files_internal::SharedTail(intent.source_path, intent.destination_path);
        intent.copy.temp_path = dst_ + "/" + VP::files_internal::TemporaryName();
        EXPECT_TRUE(VP::files_internal::ReadSourceState(intent.source_path.c_str(), intent.source));
        return intent;
    }
    void Identify(VP::files_internal::MoveIntent& intent, const std::string& copy)
    {
        struct stat st;
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
        intent.copy.dev = st.st_dev;
        intent.copy.ino = st.st_ino;
    }
    // A move stopped after its copy took the item's name: `name` with
    // `content` whole in both folders, not recorded yet.
    VP::files_internal::MoveIntent Linked(const std::string& name, const std::string& content)
    {
        WriteFile(src_ + "/" + name, content);
        auto intent = Intent(name);
        EXPECT_FALSE(qx_failed(VP::OSXCopyFile(intent.source_path.c_str(), intent.destination_path.c_str(), 0,
                                               nullptr, nullptr)));
        Identify(intent, intent.destination_path);
        return intent;
    }
    // A record as its mover's crash leaves it (the mover's lock gone).
    void Record(const VP::files_internal::MoveIntent& intent)
    {
        std::string path;
        ASSERT_FALSE(qx_failed(VP::files_internal::WriteMoveIntent(intent, path)));
        VP::files_internal::ReleaseMoveIntent(path);
    }
};

TEST_F(RecoveryTest, FinishesLinkedMovesAndUndoesTheOthers)
{
    // Crashed after the link: both whole copies exist.
    Record(Linked("linked", "L"));
    // Crashed before the link, the copy under its hidden name.
    WriteFile(src_ + "/unlinked", "U");
    auto unlinked = Intent("unlinked");
    WriteFile(unlinked.copy.temp_path, "U");
    Identify(unlinked, unlinked.copy.temp_path);
    Record(unlinked);
    // Crashed after the link, and the source was written to since.
    Record(Linked("changed", "C"));
    WriteFile(src_ + "/changed", "C, newer");
    // A destination that existed before, never replaced.
    WriteFile(src_ + "/kept", "K");
    WriteFile(dst_ + "/kept", "older");
    auto kept = Intent("kept");
    kept.copy.dev = 1;
    kept.copy.ino = 1;
    Record(kept);
    // A record cut short.
    WriteFile(VP::files_internal::MoveIntentFolder() + "/cut.move", "TVMV\x01");

    std::vector<VP::InterruptedMove> handled;
    qx_result r = VP::RecoverInterruptedMoves(&handled);
    EXPECT_TRUE(qx_is_code(r, QX_CODE_CORRUPTED));
    EXPECT_EQ(Names(src_), (std::set<std::string>{"unlinked", "changed", "kept"}));
    EXPECT_EQ(Names(dst_), (std::set<std::string>{"linked", "kept"}));
    EXPECT_EQ(ReadFile(src_ + "/changed"), "C, newer");
    EXPECT_EQ(ReadFile(dst_ + "/kept"), "older");
    ASSERT_EQ(handled.size(), 4u);
    for (const VP::InterruptedMove& m : handled) {
        EXPECT_EQ(m.Finished, m.PoolPath == "/linked") << m.PoolPath;
        EXPECT_TRUE(m.Source.EndsWith(m.PoolPath));
    }
    EXPECT_EQ(Records(), (std::set<std::string>{"cut.move"}));
    // Nothing is left to do a second time.
    handled.clear();
    EXPECT_TRUE(qx_is_code(VP::RecoverInterruptedMoves(&handled), QX_CODE_CORRUPTED));
    EXPECT_TRUE(handled.empty());
}

// Killed after the source went, the copy under its temporary name: while a
// folder of the move cannot be looked at (a self-looping link here; a pool
// folder locked for a moment answers EAGAIN the same way) nothing is decided
// and the record stays, and a later recovery gives the copy the item's name.
TEST_F(RecoveryTest, AMoveWhoseFolderCannotBeLookedAtIsLeftForALaterRecovery)
{
    for (const std::string blocked : {"k", "f"}) {
        SCOPED_TRACE("blocked folder " + blocked);
        for (const char* folder : {"k", "f"})
            ASSERT_EQ(::mkdir((dst_ + "/" + folder).c_str(), 0755), 0);
        WriteFile(src_ + "/b.bin", "B");
        auto intent = Intent("b.bin");
        intent.destination_path = dst_ + "/k/.temporary.b.bin";
        intent.copy.temp_path = dst_ + "/k/" + VP::files_internal::TemporaryName();
        // "k" holds the copy, "f" the item's name.
        intent.final_path = dst_ + "/" + (blocked == "f" ? "f" : "k") + "/b.bin";
        WriteFile(intent.destination_path, "B");
        Identify(intent, intent.destination_path);
        Record(intent);
        ASSERT_EQ(::unlink(intent.source_path.c_str()), 0);

        const std::string held = dst_ + "/" + blocked, away = held + ".away";
        ASSERT_EQ(::rename(held.c_str(), away.c_str()), 0);
        ASSERT_EQ(::symlink(blocked.c_str(), held.c_str()), 0);
        std::vector<VP::InterruptedMove> handled;
        EXPECT_TRUE(qx_failed(VP::RecoverInterruptedMoves(&handled)));
        EXPECT_TRUE(handled.empty());
        EXPECT_EQ(Records().size(), 1u);

        ASSERT_EQ(::unlink(held.c_str()), 0);
        ASSERT_EQ(::rename(away.c_str(), held.c_str()), 0);
        EXPECT_EQ(VP::RecoverInterruptedMoves(&handled), qx_success());
        ASSERT_EQ(handled.size(), 1u);
        EXPECT_TRUE(handled[0].Finished);
        EXPECT_EQ(ReadFile(intent.final_path), "B");
        EXPECT_FALSE(Exists(intent.destination_path));
        EXPECT_TRUE(Records().empty());
        for (const char* folder : {"k", "f"})
            EXPECT_EQ(VP::DeleteDirTree(W(dst_ + "/" + folder)), qx_success());
    }
}

// A recovery started while a move runs (another program's start, a release
// beside a move of the optimizer) leaves that move alone: it would remove
// the source the mover is about to remove, and the mover, finding it gone,
// would undo its move by removing the only copy left. So would a record
// being written. Once the mover is gone its record is recovered.
TEST_F(RecoveryTest, AMoveStillRunningIsLeftAloneUntilItsMoverIsGone)
{
    const auto live = Linked("live", "L");
    std::string record;
    ASSERT_FALSE(qx_failed(VP::files_internal::WriteMoveIntent(live, record)));
    // A record being written by a live process, and one a dead writer left.
    const std::string folder = VP::files_internal::MoveIntentFolder();
    const std::string writing = folder + "/.w.move.tmp-" + std::to_string(::getpid()) + "-1";
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string cut = folder + "/.c.move.tmp-" + std::to_string(dead) + "-1";
    WriteFile(writing, "TVMV");
    WriteFile(cut, "TVMV");

    std::vector<VP::InterruptedMove> handled;
    EXPECT_EQ(VP::RecoverInterruptedMoves(&handled), qx_success());
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(ReadFile(live.source_path), "L");
    EXPECT_EQ(ReadFile(live.destination_path), "L");
    EXPECT_EQ(Records(), (std::set<std::string>{record.substr(record.rfind('/') + 1),
                                                ".w.move.tmp-" + std::to_string(::getpid()) + "-1"}));

    // The mover ends without a word (as a crash): its move is finished.
    VP::files_internal::ReleaseMoveIntent(record);
    ASSERT_EQ(::unlink(writing.c_str()), 0);
    EXPECT_EQ(VP::RecoverInterruptedMoves(&handled), qx_success());
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_TRUE(handled[0].Finished);
    EXPECT_FALSE(Exists(live.source_path));
    EXPECT_EQ(ReadFile(live.destination_path), "L");
    EXPECT_TRUE(Records().empty());
}

TEST(MoveRecordTest, SharedTailAndDecodingRefusals)
{
    using VP::files_internal::SharedTail;
    EXPECT_EQ(SharedTail("/Volumes/M1/a/b.txt", "/Volumes/M2/a/b.txt"), "/a/b.txt");
    EXPECT_EQ(SharedTail("/m/xb", "/n/yb"), "");
    EXPECT_EQ(SharedTail("/m/b", "/m/b"), "/m/b");

    VP::files_internal::MoveIntent intent;
    intent.source_path = "/s";
    intent.destination_path = "/d";
    intent.copy.temp_path = "/t";
    auto bytes = VP::files_internal::EncodeMoveIntent(intent);
    VP::files_internal::MoveIntent back;
    ASSERT_TRUE(VP::files_internal::DecodeMoveIntent(bytes, back));
    EXPECT_EQ(back.destination_path, "/d");
    auto longer = bytes;
    longer.push_back(0);
    auto cut = bytes;
    cut.pop_back();
    auto huge = bytes;
    huge[84] = 0xFF; // source length far past the end
    auto relative = bytes;
    relative[bytes.size() - 2] = 'x'; // temp path "/t" becomes "xt", not absolute
    for (const auto& bad : {longer, cut, huge, relative})
        EXPECT_FALSE(VP::files_internal::DecodeMoveIntent(bad, back));
}

} // namespace
