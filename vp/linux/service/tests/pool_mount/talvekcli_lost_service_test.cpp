// talvekcli's commands that change something, run against the real service
// killed (kill -9) once it has carried the command's request out and before
// it answers (talvekd_answer_kill, the stubs' test hook): the tool cannot
// know the outcome and says so, with where to see it, rather than that the
// service is not running, which would tell the user nothing was done. The
// service started again shows the change that was made.
#include <cstdint>
#include <fstream>

#include "child_program.h"
#include "pool_mount_fixture.h"

namespace talvek::testing::pool_mount {
namespace {

struct LostCase {
    const char* name;
    std::uint32_t dies_after; // the operation the service carries out, then dies
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> args;
    std::string heading; // the failure's first line
    // What /poolinfo Q shows once the service is back (the change was
    // made), or nothing to look for.
    std::string made;
};

void PrintTo(const LostCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kUnknown =
    "- The Talvek service (talvekd) ended before it answered, so whether the command "
    "was carried out is unknown: see talvekcli /list and /poolinfo once the service "
    "runs again\n";

class TalvekcliLostService : public PoolMountFixture, public ::testing::WithParamInterface<LostCase> {
  protected:
    TalvekcliLostService() { talvekd_program_ = TALVEKD_ANSWER_KILL_PROGRAM; }

    // Members and files named as the table names them.
    std::string placed(std::string text) const
    {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const std::string mark = "<m" + std::to_string(i + 1) + ">";
            for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, mark.size(), members_[i]);
        }
        const std::string file = "<file>";
        if (const std::size_t at = text.find(file); at != std::string::npos)
            text.replace(at, file.size(), root_.join("Q.pool"));
        return text;
    }
    ProgramRun cli(std::vector<std::string> args) const
    {
        for (std::string& arg : args)
            arg = placed(arg);
        args.insert(args.begin(), TALVEKCLI_PROGRAM);
        return run_program(args, root_.path(), std::chrono::seconds(120));
    }
};

TEST_P(TalvekcliLostService, TheOutcomeIsUnknownAndTheToolSaysWhereToSeeIt)
{
    const LostCase& c = GetParam();
    std::vector<std::vector<std::string>> before{
        {"/create", "Q"}, {"/volumeadd", "Q", "<m1>"}, {"/volumeadd", "Q", "<m2>"}};
    before.insert(before.end(), c.before.begin(), c.before.end());
    for (const std::vector<std::string>& step : before) {
        const ProgramRun r = cli(step);
        ASSERT_EQ(r.status, 0) << step.front() << ": " << r.err;
    }
    std::ofstream(root_.join("run/talvek/answer-kill")) << c.dies_after;

    const ProgramRun r = cli(c.args);
    EXPECT_EQ(r.err, placed(c.heading) + kUnknown);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(root_.join("run/talvek/answer-kill"))) << "the service did not die";

    stop_service();
    ASSERT_NO_FATAL_FAILURE(start_service());
    if (!c.made.empty()) {
        const ProgramRun info = cli({"/poolinfo", "Q"});
        EXPECT_NE((info.out + info.err).find(placed(c.made)), std::string::npos) << info.out << info.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TalvekcliLostService,
    ::testing::Values(
        LostCase{"Create", VP_RPC_CreatePool, {}, {"/create", "New"}, "Cannot create pool New\n", ""},
        LostCase{"Delete",
                 VP_RPC_RemovePool,
                 {},
                 {"/delete", "Q"},
                 "Cannot delete pool Q\n",
                 "- No pool with such name exists\n"},
        LostCase{
            "DeleteAll", VP_RPC_UmountPool, {}, {"/deleteall"}, "Error deleting some of the pools\n", ""},
        LostCase{"Import",
                 VP_RPC_ImportVPD,
                 {{"/export", "Q", "<file>"}, {"/delete", "Q"}},
                 {"/import", "<file>"},
                 "Cannot import pool <file>\n",
                 ""},
        LostCase{"VolumeAdd",
                 VP_RPC_AddVolumeToPool,
                 {},
                 {"/volumeadd", "Q", "<m3>"},
                 "Cannot add volume <m3> to pool Q\n",
                 "Mount location:  <m3>\n"},
        LostCase{"VolumeRemove",
                 VP_RPC_RemoveMemberFromPool,
                 {},
                 {"/volumeremove", "Q", "1"},
                 "Cannot remove volume 1 from pool Q\n",
                 "Members:\n\nName:            m2\n"}, // m1 would come first
        LostCase{"VolumePriority",
                 VP_RPC_SetMemberPriority,
                 {},
                 {"/volumepriority", "Q", "2", "1"},
                 "Cannot change priority of volume 2 in pool Q to 1\n",
                 ""},
        LostCase{"Mount",
                 VP_RPC_MountPool,
                 {},
                 {"/mount", "Q"},
                 "Cannot mount pool \"Q\"\n",
                 "Status:                   mounted\n"},
        LostCase{"Dismount",
                 VP_RPC_UmountPool,
                 {{"/mount", "Q"}},
                 {"/dismount", "Q"},
                 "Cannot dismount pool \"Q\"\n",
                 "Status:                   dismounted\n"},
        LostCase{"MountAll",
                 VP_RPC_MountPool,
                 {},
                 {"/mountall"},
                 "Error mounting all pools\n",
                 "Status:                   mounted\n"},
        LostCase{"DismountAll",
                 VP_RPC_UmountPool,
                 {{"/mount", "Q"}},
                 {"/dismountall"},
                 "Error dismounting all pools\n",
                 "Status:                   dismounted\n"}),
    [](const ::testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace talvek::testing::pool_mount
