// Placement as a table: members described by their facts (space, flag, soft
// limit, affinity, whether they hold the parent folder) and the member each
// strategy picks for a new file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpcore_placement.h"

namespace {

// Checks which table index vpcore_place_file and vpcore_place_folder choose, with no pool or
// storage behind them. A request carries the members' facts but no sizes; free space comes through
// a callback the test supplies, so a test can also see which members were asked, or make one fail.
// run() turns a Case into a request with such a callback, and the big table feeds it row by row.
// Further tests pin the fill arithmetic and which strategies need the parent folder.
struct Member {
    std::uint64_t total = 1000;
    std::uint64_t free = 500;
    std::uint32_t soft_limit = 90;
    bool no_new_files = false;
    std::string affinity;
};

// Rows use designated initializers, which C++ wants in declaration order, and one later test fills
// the first four fields by position. Add a new field at the end with a default, so that existing
// rows keep their meaning.
struct Case {
    const char* what;
    std::uint32_t strategy;
    std::vector<Member> members;
    std::string name = "file.txt";
    std::vector<std::uint32_t> parent = {}; // table indexes holding the parent folder
    bool parent_is_root = false;
    std::uint32_t secondary = 0;
    std::uint32_t expected = 0;
    // Zero means success is expected and `expected` is compared; any other value makes the row a
    // refusal and `expected` is ignored.
    std::uint32_t code = 0; // failure code instead of an index
};

// Space helpers: a member at `fill` percent of 1000 bytes.
Member at(std::uint32_t fill, std::uint32_t limit = 90)
{
    // The arithmetic is unsigned, so fill must stay within 0 to 100: at(95) leaves 50 bytes free,
    // but 101 would wrap to about four billion.
    return {1000, 1000 - 10 * fill, limit, false, {}};
}
// Raw sizes express what whole percents of 1000 can't: 5 of 1000 free, unequal totals, a total of
// 0, or more free than total.
Member space(std::uint64_t total, std::uint64_t free, std::uint32_t limit)
{
    return {total, free, limit, false, {}};
}
Member flagged(Member m)
{
    m.no_new_files = true;
    return m;
}
Member with(Member m, const char* affinity)
{
    m.affinity = affinity;
    return m;
}

// Hands back the placement's result unchecked, so refusals can be tested too. `asked`, when given,
// receives the queried member indexes in call order.
qx_result run(const Case& c, std::uint32_t* index, std::vector<std::uint32_t>* asked = nullptr)
{
    std::vector<vpcore_member_facts> facts;
    // Table order is kept, so position i here is both the index the callback gets and the index
    // the placement returns.
    for (const auto& m : c.members)
        facts.push_back({m.no_new_files ? 1u : 0u, m.soft_limit, m.affinity});
    vpcore_placement_request request;
    request.strategy = c.strategy;
    request.secondary_strategy = c.secondary;
    request.members = facts;
    request.parent_is_root = c.parent_is_root;
    request.parent_members = c.parent;
    request.name = c.name;
    auto space = [&](std::uint32_t i, std::uint64_t* total, std::uint64_t* free) {
        if (asked != nullptr)
            asked->push_back(i);
        *total = c.members[i].total;
        *free = c.members[i].free;
        return qx_success();
    };
    return vpcore_place_file(request, space, index);
}

constexpr std::uint32_t H = VPCORE_STRATEGY_HARMONIZE, S = VPCORE_STRATEGY_SEQUENTIAL,
                        A = VPCORE_STRATEGY_AFFINITY, N = VPCORE_STRATEGY_NEARLINE;

// The fill-up rows separate two rules. Among usable members the first wins, not the emptiest:
// fills 95, 40 and 10 with limit 90 give index 1. When none is usable, the most free bytes win,
// not the lowest fill: 40 of 1000, 60 of 2000 and 60 of 1000 have fills 96, 97 and 94, yet index 1
// is expected, because 60 bytes beat 40 and the tie goes to the earlier member.
TEST(Placement, EveryStrategyAndFallback)
{
    // In affinity rows with secondary 0, a miss takes one of two paths. If a list matches but its
    // member is unusable, the first unflagged member without a list is taken: for a.mov with fills
    // 20 (.txt), 95 (.mov), 99 and 10 that is index 2, not the nearly empty 3. If no list matches,
    // or no member is without one, the parent's members decide, and a root parent then doesn't
    // switch to the most free member as it does under plain harmonize.
    const std::vector<Case> cases = {
        // Sequential fill-up.
        {.what = "fill-up: first member under its limit",
         .strategy = S,
         .members = {at(95), at(40), at(10)},
         .expected = 1},
        {.what = "fill-up: none usable, most free",
         .strategy = S,
         .members = {at(95), at(96), at(95)},
         .expected = 0},
        {.what = "fill-up: most free, ties to the earlier",
         .strategy = S,
         .members = {space(1000, 40, 90), space(2000, 60, 90), space(1000, 60, 90)},
         .expected = 1},
        {.what = "fill-up: exactly at the limit is usable",
         .strategy = S,
         .members = {at(95), at(90)},
         .expected = 1},
        {.what = "fill-up: 0.5% free is a fill of 100",
         .strategy = S,
         .members = {space(1000, 5, 99), space(1000, 5, 100)},
         .expected = 1},
        {.what = "fill-up: flagged members are skipped",
         .strategy = S,
         .members = {flagged(at(10)), at(50)},
         .expected = 1},
        {.what = "fill-up: all flagged gives index 0",
         .strategy = S,
         .members = {flagged(at(10)), flagged(at(5))},
         .expected = 0},
        {.what = "fill-up: most free ignores flagged members",
         .strategy = S,
         .members = {at(99), flagged(space(1000, 900, 90)), space(1000, 20, 90)},
         .expected = 2},
        {.what = "fill-up: a member of total size 0 is full",
         .strategy = S,
         .members = {space(0, 0, 100), at(50)},
         .expected = 1},
        {.what = "fill-up: free larger than total counts as empty",
         .strategy = S,
         .members = {space(100, 200, 0)},
         .expected = 0},
        {.what = "near-line places as fill-up",
         .strategy = N,
         .members = {at(95), at(40), at(10)},
         .expected = 1},
        // Harmonize.
        {.what = "harmonize: root goes to the most free",
         .strategy = H,
         .members = {at(10), space(1000, 950, 90), at(50)},
         .parent = {0, 1, 2},
         .parent_is_root = true,
         .expected = 1},
        {.what = "harmonize: with the folder's first member",
         .strategy = H,
         .members = {at(10), at(50), at(60)},
         .parent = {1, 2},
         .expected = 1},
        {.what = "harmonize: folder's member full, the next one",
         .strategy = H,
         .members = {at(10), at(95), at(60)},
         .parent = {1, 2},
         .expected = 2},
        {.what = "harmonize: folder's member flagged, the next one",
         .strategy = H,
         .members = {at(10), flagged(at(20)), at(60)},
         .parent = {1, 2},
         .expected = 2},
        {.what = "harmonize: folder's members unusable, first usable of the table",
         .strategy = H,
         .members = {at(95), at(95), at(95), at(30)},
         .parent = {1, 2},
         .expected = 3},
        {.what = "harmonize: nothing usable, most free",
         .strategy = H,
         .members = {at(95), space(1000, 80, 90), at(99)},
         .parent = {1, 2},
         .expected = 1},
        {.what = "harmonize: a parent member gone from the table",
         .strategy = H,
         .members = {at(10), at(20)},
         .parent = {VPCORE_PLACEMENT_NOT_IN_TABLE},
         .code = QX_CODE_VOLUME_NOT_FOUND},
        // Affinity.
        {.what = "affinity: a matching member, case ignored",
         .strategy = A,
         .members = {at(10), with(at(50), ".mov .mp4")},
         .name = "clip.MOV",
         .expected = 1},
        {.what = "affinity: the last extension only",
         .strategy = A,
         .members = {with(at(10), ".tar"), with(at(50), ".gz")},
         .name = "archive.tar.gz",
         .secondary = 2,
         .expected = 1},
        {.what = "affinity: whole tokens only (.jp is not .jpg)",
         .strategy = A,
         .members = {with(at(10), ".jpg"), at(50)},
         .name = "photo.jp",
         .secondary = 2,
         .expected = 0},
        {.what = "affinity: matching member full, fill-up as secondary",
         .strategy = A,
         .members = {at(95), with(at(95), ".mov"), at(30)},
         .name = "a.mov",
         .secondary = 2,
         .expected = 2},
        {.what = "affinity: matching member full, first member without affinity even over its limit",
         .strategy = A,
         .members = {with(at(20), ".txt"), with(at(95), ".mov"), at(99), at(10)},
         .name = "a.mov",
         .expected = 2},
        {.what = "affinity: matching member flagged, first free member without affinity",
         .strategy = A,
         .members = {flagged(at(10)), with(flagged(at(10)), ".mov"), at(50)},
         .name = "a.mov",
         .expected = 2},
        {.what = "affinity: every member has a list, harmonize with the flag (root folder too)",
         .strategy = A,
         .members = {with(at(20), ".txt"), with(at(95), ".mov"), with(at(30), ".doc")},
         .name = "a.mov",
         .parent = {2, 0},
         .parent_is_root = true,
         .expected = 2},
        {.what = "affinity: no list matches, fill-up as secondary",
         .strategy = A,
         .members = {with(at(95), ".txt"), with(at(40), ".doc")},
         .name = "a.mov",
         .secondary = 2,
         .expected = 1},
        {.what = "affinity: no list matches, harmonize with the flag",
         .strategy = A,
         .members = {at(10), with(at(40), ".doc")},
         .name = "a.mov",
         .parent = {1},
         .expected = 1},
        {.what = "affinity: a name without a dot matches nothing",
         .strategy = A,
         .members = {with(at(10), ".txt"), at(50)},
         .name = "notes",
         .parent = {1},
         .expected = 1},
        {.what = "affinity: a name ending in a dot matches nothing",
         .strategy = A,
         .members = {with(at(10), "."), at(50)},
         .name = "file.",
         .parent = {1},
         .expected = 1},
        {.what = "affinity: the last dot in a folder's name",
         .strategy = A,
         .members = {with(at(10), ".b"), at(50)},
         .name = "a.b\x01readme",
         .parent = {1},
         .expected = 1},
        // Refusals.
        {.what = "no members", .strategy = S, .members = {}, .code = QX_CODE_VOLUME_NOT_FOUND},
        {.what = "strategy 0", .strategy = 0, .members = {at(10)}, .code = QX_CODE_INVALID_ARGUMENT},
        {.what = "strategy 5", .strategy = 5, .members = {at(10)}, .code = QX_CODE_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No row has anywhere near 78 members, so 77 can't be mistaken for a pick.
        std::uint32_t index = 77;
        const qx_result r = run(c, &index);
        if (c.code != 0) {
            EXPECT_TRUE(qx_failed(r));
            EXPECT_TRUE(qx_is_code(r, c.code)) << std::hex << r;
            EXPECT_EQ(index, 77u); // never written on failure
        } else {
            EXPECT_FALSE(qx_failed(r)) << std::hex << r;
            EXPECT_EQ(index, c.expected);
        }
    }
}

// Member 0 has 50 of 100 free under a limit of 90 and would be a valid pick, yet member 1 is
// expected to be asked too: fill-up doesn't settle on the first usable member before querying on.
// The error from member 1 then ends the placement with that same code, instead of counting the
// member as full.
TEST(Placement, FailedSpaceQueryFailsThePlacementAndNothingElseIsAsked)
{
    std::vector<vpcore_member_facts> facts = {{0, 90, {}}, {0, 90, {}}, {0, 90, {}}};
    vpcore_placement_request request;
    request.strategy = S;
    request.members = facts;
    std::vector<std::uint32_t> asked;
    auto space = [&](std::uint32_t i, std::uint64_t* total, std::uint64_t* free) {
        asked.push_back(i);
        if (i == 1)
            return qx_error(QX_CODE_IO_ERROR);
        *total = 100;
        *free = 50;
        return qx_success();
    };
    std::uint32_t index = 77;
    EXPECT_TRUE(qx_is_code(vpcore_place_file(request, space, &index), QX_CODE_IO_ERROR));
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, 1}));
}

// Member 1 matches the name and its fill of 50 is under the limit of 90, so no fallback runs and
// the sizes of members 0 and 2 are not needed.
TEST(Placement, AffinityReadsOnlyMatchingMembers)
{
    Case c{"", A, {with(at(10), ".txt"), with(at(50), ".mov"), at(20)}, "x.mov"};
    std::vector<std::uint32_t> asked;
    std::uint32_t index = 0;
    ASSERT_FALSE(qx_failed(run(c, &index, &asked)));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{1}));
}

// The fill is 100 minus the whole percents free, so rounding makes a member look fuller, not
// emptier: 1 of 3 free is 33.3, cut to 33, giving 67. A total of 0 has no share to compute and
// yields VPCORE_FILL_FULL; the placement table passes over such a member even at limit 100, which
// a computed fill of 100 satisfies.
TEST(Placement, FillPercentageRoundsTheFreeShareDown)
{
    struct F {
        std::uint64_t total, free;
        std::uint32_t fill;
    };
    // The last row covers overflow: free times 100 doesn't fit in 64 bits there. Just under 50
    // percent is free, cut to 49, hence 51.
    for (const F& f : std::vector<F>{{1000, 1000, 0},
                                     {1000, 0, 100},
                                     {1000, 5, 100},
                                     {1000, 10, 99},
                                     {1000, 999, 1},
                                     {3, 1, 67},
                                     {0, 0, VPCORE_FILL_FULL},
                                     {~0ull, ~0ull / 2, 51}})
        EXPECT_EQ(vpcore_fill_percentage(f.total, f.free), f.fill) << f.total << " " << f.free;
}

// Affinity needs the parent as harmonize does, because it can end in harmonize when no list
// matches. The answer is a result code, so YES and NO are checked exactly, and strategy 0 fails
// rather than answering no.
TEST(Placement, ParentRequirementAndFolders)
{
    EXPECT_TRUE(qx_is_code(vpcore_strategy_manager_does_strategy_require_parent(H), QX_CODE_YES));
    EXPECT_TRUE(qx_is_code(vpcore_strategy_manager_does_strategy_require_parent(A), QX_CODE_YES));
    EXPECT_TRUE(qx_is_code(vpcore_strategy_manager_does_strategy_require_parent(S), QX_CODE_NO));
    EXPECT_TRUE(qx_is_code(vpcore_strategy_manager_does_strategy_require_parent(N), QX_CODE_NO));
    EXPECT_TRUE(qx_failed(vpcore_strategy_manager_does_strategy_require_parent(0)));

    // A folder under affinity places as fill-up, whatever the lists say.
    std::vector<vpcore_member_facts> facts = {{0, 90, ".mov"}, {0, 90, {}}};
    vpcore_placement_request request;
    request.strategy = A;
    request.members = facts;
    // Member 0 has 5 of 100 free, a fill of 95 over its limit of 90, and member 1 has a fill of
    // 50, so fill-up takes index 1.
    auto space = [](std::uint32_t i, std::uint64_t* total, std::uint64_t* free) {
        *total = 100;
        *free = i == 0 ? 5 : 50;
        return qx_success();
    };
    std::uint32_t index = 9;
    ASSERT_FALSE(qx_failed(vpcore_place_folder(request, space, &index)));
    EXPECT_EQ(index, 1u);
}

} // namespace
