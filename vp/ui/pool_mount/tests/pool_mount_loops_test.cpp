// The mount and dismount loops over scripted service answers and user
// answers, the texts of the outcomes and the animation.
#include <gtest/gtest.h>

#include <wx/defs.h>

#include <deque>
#include <optional>
#include <vector>

#include "vpui/pool_mount/pool_mount_loops.h"

namespace VP_UI {
namespace {

// Runs the mount and dismount loop without a thread, a service or a window. RunMountLoop gets two
// lambdas, one that plays the service and one that plays the user, and both take their replies
// from queues filled from a table row. What the loop asked for, in flags and questions, and the
// result it ended with are then compared with the row. The later tests call the pieces around the
// loop directly: the step after an answer, the check for a declined dismount, the box chosen for
// an outcome and the animated status text.
constexpr qx_result Fail(std::uint32_t code, std::uint32_t space = QX_SPACE_INTERNAL)
{
    return qx_make_result(true, space, 0x00070000u, code);
}
// A success can carry a code of its own: Ok(193) is still a success, and that code is what later
// selects a warning box.
constexpr qx_result Ok(std::uint32_t code = 0)
{
    return qx_make_result(false, QX_SPACE_INTERNAL, 0x00070000u, code);
}

// The texts are spelled out here, so a changed word or line break in the loop's own text fails the
// string comparison.
constexpr const char* kMissing =
    "Not all pool members are available and online.\n\nDo you want to mount the pool anyway?";
constexpr const char* kMountInUse =
    "An application is using files on some of the pool members.\n\nDo you want to mount it anyway?";
constexpr const char* kDismountInUse =
    "An application is using files on the pool.\n\nDo you want to dismount it anyway?";

// One scripted run and what it must lead to. The first four fields are the input, the rest the
// expected behaviour.
struct LoopRun {
    const char* name;
    MountOperation op;
    std::vector<qx_result> service; // each call's answer; a success ends the calls
    std::vector<bool> answers;      // each question's answer
    // What the loop did.
    std::vector<unsigned> flags;
    std::vector<const char*> questions;
    // What RunMountLoop returns. A question answered No also ends in true, so the code below is
    // needed to tell "mounted" (0) from "declined" (189, or 188 for a dismount).
    bool success;
    std::uint32_t code; // of the result it ended with
    // Kept apart from the code because the same number can come with either outcome.
    bool failed;        // that result is a failure
};

TEST(PoolMountLoops, RunsFollowTheServiceAndTheUser)
{
    const auto M = MountOperation::kMount;
    const auto D = MountOperation::kDismount;
    // Flags show how a Yes changes the next call. A mount starts with 1; Yes to missing members
    // turns 1 into 2, and Yes to files in use adds 4, so 2 becomes 6 and 1 becomes 5. A dismount
    // starts with 4, and Yes adds 2, giving 6. In the row with two Yes answers, failure 50 leads
    // from 1 to 2, failure 141 from 2 to 6, and the third call succeeds.
    const LoopRun runs[] = {
        {"mounts at once", M, {Ok()}, {}, {1}, {}, true, 0, false},
        {"members dropped", M, {Ok(193)}, {}, {1}, {}, true, 193, false},
        {"missing, Yes", M, {Fail(50), Ok()}, {true}, {1, 2}, {kMissing}, true, 0, false},
        {"missing, No", M, {Fail(50)}, {false}, {1}, {kMissing}, true, 189, false},
        {"missing, Yes, then in use, Yes",
         M,
         {Fail(50), Fail(141), Ok()},
         {true, true},
         {1, 2, 6},
         {kMissing, kMountInUse},
         true,
         0,
         false},
        {"in use, No", M, {Fail(141)}, {false}, {1}, {kMountInUse}, true, 189, false},
        // After Yes the flags no longer allow the same question.
        {"missing twice", M, {Fail(50), Fail(50)}, {true}, {1, 2}, {kMissing}, false, 50, true},
        {"in use, forced still in use",
         M,
         {Fail(141), Fail(141)},
         {true},
         {1, 5},
         {kMountInUse},
         false,
         141,
         true},
        {"in use outside the internal space", M, {Fail(141, QX_SPACE_ERRNO)}, {}, {1}, {}, false, 141, true},
        {"wrong password", M, {Fail(113)}, {}, {1}, {}, false, 113, true},
        {"all missing", M, {Fail(194)}, {}, {1}, {}, false, 194, true},
        {"empty", M, {Fail(195)}, {}, {1}, {}, false, 195, true},
        {"dismounts at once", D, {Ok()}, {}, {4}, {}, true, 0, false},
        {"open files, Yes", D, {Fail(126), Ok()}, {true}, {4, 6}, {kDismountInUse}, true, 0, false},
        {"busy in any space, No",
         D,
         {Fail(141, QX_SPACE_ERRNO)},
         {false},
         {4},
         {kDismountInUse},
         true,
         188,
         false},
        {"forced and failing: asked once",
         D,
         {Fail(126), Fail(141)},
         {true},
         {4, 6},
         {kDismountInUse},
         false,
         141,
         true},
        {"126 outside the internal space", D, {Fail(126, QX_SPACE_ERRNO)}, {}, {4}, {}, false, 126, true},
        {"optimizing", D, {Fail(190)}, {}, {4}, {}, false, 190, true},
        {"releasing", D, {Fail(192)}, {}, {4}, {}, false, 192, true},
    };
    for (const LoopRun& run : runs) {
        SCOPED_TRACE(run.name);
        // Working copies, because the lambdas consume the replies while the row stays const for
        // the comparisons below.
        std::deque<qx_result> service(run.service.begin(), run.service.end());
        std::deque<bool> answers(run.answers.begin(), run.answers.end());
        std::vector<unsigned> flags;
        std::vector<const char*> questions;
        qx_result result = 0;
        const bool success = RunMountLoop(
            run.op,
            [&](unsigned f, qx_result& r) {
                // Recorded before the script is checked, so a surplus call also shows up in the
                // flags comparison.
                flags.push_back(f);
                if (service.empty()) {
                    ADD_FAILURE() << "a call after the script";
                    // A failure with code 0, which no row pairs with a question, so a surplus call
                    // is reported without inviting another.
                    r = Fail(0);
                    return false;
                }
                r = service.front();
                service.pop_front();
                // The returned bool is derived from the result, so the loop cannot be given a
                // success flag that contradicts its code.
                return qx_succeeded(r);
            },
            [&](const MountQuestion& q) {
                questions.push_back(q.text);
                EXPECT_EQ(q.style, wxYES_NO | wxICON_QUESTION);
                // The dismount's title says "Unmount" although its question says "dismount"; the
                // two wordings are checked separately.
                EXPECT_STREQ(q.title, run.op == M ? "Mount Confirmation" : "Unmount Confirmation");
                if (answers.empty()) {
                    ADD_FAILURE() << "a question after the script";
                    // A surplus question is answered No, the answer that ends the loop in the
                    // scripted rows.
                    return false;
                }
                const bool yes = answers.front();
                answers.pop_front();
                return yes;
            },
            result);
        EXPECT_EQ(flags, run.flags);
        // Must stop the test on a mismatch, since the loop below uses the same index for both
        // vectors.
        ASSERT_EQ(questions.size(), run.questions.size());
        // The entries are C string pointers, so comparing the vectors directly would compare
        // addresses instead of texts.
        for (std::size_t i = 0; i < questions.size(); ++i)
            EXPECT_STREQ(questions[i], run.questions[i]);
        EXPECT_EQ(success, run.success);
        EXPECT_EQ(qx_result_code(result), run.code);
        EXPECT_EQ(qx_failed(result), run.failed);
        // A reply left in either queue means the loop ended before it had used up its script.
        EXPECT_TRUE(service.empty());
        EXPECT_TRUE(answers.empty());
    }
}

TEST(PoolMountLoops, ADeclinedMountEndsAsTheProgramsSuccess189)
{
    const MountLoopStep step = MountLoopAfterAnswer(MountOperation::kMount, 1, Fail(50), false);
    EXPECT_EQ(step.kind, MountLoopStep::Kind::kEnd);
    EXPECT_TRUE(step.success);
    // Compares the whole result value, where the table above looks at the code and the failure
    // state separately.
    EXPECT_EQ(step.result, qx_success(189));
    EXPECT_EQ(MountLoopAfterAnswer(MountOperation::kDismount, 4, Fail(126), false).result, qx_success(188));
}

// Only a dismount the user declined to force leaves the pool mounted with
// its failure unwritten: the worker writes it then, and at no other end.
TEST(PoolMountLoops, OnlyADeclinedDismountIsTheCallersToLog)
{
    const auto D = MountOperation::kDismount;
    // The one combination that counts. The lines below depart from it by another success code, by
    // a failure, by a failure that carries the same 188, and by the same result from a mount.
    EXPECT_TRUE(MountLoopDeclinedDismount(D, true, qx_success(188)));
    EXPECT_FALSE(MountLoopDeclinedDismount(D, true, Ok()));
    EXPECT_FALSE(MountLoopDeclinedDismount(D, false, Fail(141)));
    EXPECT_FALSE(MountLoopDeclinedDismount(D, false, Fail(188)));
    EXPECT_FALSE(MountLoopDeclinedDismount(MountOperation::kMount, true, qx_success(188)));
}

TEST(PoolMountOutcome, BoxesFollowTheOperationAndTheCode)
{
    const long error = wxOK | wxICON_ERROR;
    struct Row {
        MountOperation op;
        bool success;
        qx_result result;
        // Empty when the outcome shows no box, as after a plain success or a No from the user.
        std::optional<MountOutcomeBox> box;
    };
    const auto M = MountOperation::kMount;
    const auto D = MountOperation::kDismount;
    // The code picks the text only together with its operation and space: Fail(190) on a dismount
    // names the optimization, while 190 in the errno space gets the general dismount text. Codes
    // without a text of their own, such as 50 on a mount, get the general one too. A success can
    // still have a box, as 193 shows.
    const Row rows[] = {
        {M, false, Fail(113), MountOutcomeBox{"Error", "Wrong username or password provided.", error}},
        {M, false, Fail(165),
         MountOutcomeBox{"Error", "There is no free drive letter left. Unable to mount the pool.", error}},
        {M, false, Fail(194),
         MountOutcomeBox{"Error", "Pool will not mount because all members are missing.", error}},
        {M, false, Fail(195),
         MountOutcomeBox{"Error",
                         "The pool cannot be mounted because it is empty. You must add some volumes to the "
                         "pool before you can mount it.",
                         error}},
        {M, false, Fail(50), MountOutcomeBox{"Error", "Error mounting pool", error}},
        {M, true, Ok(193),
         MountOutcomeBox{
             "Warning",
             "Some of the members of the mounted pool have been added to another pool (possibly "
             "on another machine).\nThose members have been removed from the pool and it has been "
             "mounted without them.",
             wxOK | wxICON_EXCLAMATION}},
        {M, true, Ok(), std::nullopt},
        {M, true, Ok(189), std::nullopt},
        {D, false, Fail(190),
         MountOutcomeBox{
             "Incorrect Command",
             "The selected pool is being optimized. You cannot dismount pools during optimization.", error}},
        {D, false, Fail(192),
         MountOutcomeBox{
             "Incorrect Command",
             "A member is being released from the selected pool.\nYou cannot dismount pools while "
             "a release operation is in progress.",
             error}},
        {D, false, Fail(190, QX_SPACE_ERRNO), MountOutcomeBox{"Error", "Error dismounting pool.", error}},
        {D, false, Fail(141), MountOutcomeBox{"Error", "Error dismounting pool.", error}},
        {D, true, Ok(188), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.op) << " " << std::hex << row.result);
        const auto box = MountOutcomeFor(row.op, row.success, row.result);
        // Must stop the test on a mismatch, because the comparisons below dereference both
        // optionals.
        ASSERT_EQ(box.has_value(), row.box.has_value());
        if (!box)
            continue;
        EXPECT_EQ(box->title, row.box->title);
        EXPECT_EQ(box->text, row.box->text);
        EXPECT_EQ(box->style, row.box->style);
    }
}

TEST(PoolMountAnimation, CyclesThroughZeroToThreeDots)
{
    const char* const mounting[] = {"Mounting",    "Mounting.", "Mounting..",
                                    "Mounting...", "Mounting",  "Mounting."};
    // The dots repeat with a period of four: steps 0 to 3 show zero to three dots, and step 4
    // starts again with none.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(MountingStatusText(MountOperation::kMount, i), mounting[i]);
    EXPECT_EQ(MountingStatusText(MountOperation::kDismount, 0), "Dismounting");
    // A step beyond the first cycle: 7 modulo 4 is 3, hence three dots.
    EXPECT_EQ(MountingStatusText(MountOperation::kDismount, 7), "Dismounting...");
}

} // namespace
} // namespace VP_UI
