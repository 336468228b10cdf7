// A service that ends in the middle of a command (a stand-in that ends at a
// chosen call, as talvekd killed there): ended before any request that
// changes something, the command fails with the reason that the service is
// not running, never with a reason the lost answers would make up (a volume
// that "does not exist", an empty reason); ended once such a request went
// out, the reason says the outcome is unknown. (The real service killed
// after it carried a request out: talvekcli_lost_service_test.cpp.)
#include "cli_fixture.h"

namespace talvek::cli::test {
namespace {

struct LostCase {
    const char* name;
    const char* dies_at; // the service operation during which the service ends
    std::vector<std::string> args;
    std::string err;
};

void PrintTo(const LostCase& c, std::ostream* os)
{
    *os << c.name;
}

class LostService : public CliTest, public ::testing::WithParamInterface<LostCase> {
  protected:
    void TearDown() override
    {
        stop_stand_in(&service_);
        CliTest::TearDown();
    }
    void start_service(const char* dies_at)
    {
        const std::string ready = root_.join("service.ready");
        start_stand_in({DYING_SERVICE_PROGRAM, ready, dies_at, root_.join("Volumes/V")}, ready, &service_);
    }

    pid_t service_ = -1;
};

TEST_P(LostService, TheCommandSaysWhatItKnows)
{
    const LostCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_service(c.dies_at));
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
        if (arg == "<volume>")
            arg = root_.join("Volumes/V");
    std::string err = c.err;
    if (const auto at = err.find("<volume>"); at != std::string::npos)
        err.replace(at, 8, root_.join("Volumes/V"));
    const ProgramRun r = run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, 1);
    int status = 0;
    ASSERT_EQ(waitpid(service_, &status, 0), service_);
    service_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the service did not end at " << c.dies_at;
}

const std::string kNotRunning = "- The Talvek service (talvekd) is not running\n";
const std::string kUnknown =
    "- The Talvek service (talvekd) ended before it answered, so whether the command "
    "was carried out is unknown: see talvekcli /list and /poolinfo once the service "
    "runs again\n";
const std::string kVolumeNotAdded = "Cannot add volume <volume> to pool Media\n" + kNotRunning;

INSTANTIATE_TEST_SUITE_P(
    Commands, LostService,
    ::testing::Values(
        // Ended while the volumes' pooled states were asked: the list is not
        // short of the volume, it is no list.
        LostCase{"VolumeAddAskingWhetherTheVolumeIsPooled",
                 "VolumeIsAlreadyPooled",
                 {"/volumeadd", "Media", "<volume>"},
                 kVolumeNotAdded},
        LostCase{"VolumeAddListingTheVolumes",
                 "GetPoolableVolumes",
                 {"/volumeadd", "Media", "<volume>"},
                 kVolumeNotAdded},
        LostCase{"VolumeAddReadingThePool",
                 "GetPoolStrategy",
                 {"/volumeadd", "Media", "<volume>"},
                 kVolumeNotAdded},
        // Ended with the request that changes something in hand.
        LostCase{"Mount", "MountPool", {"/mount", "Media"}, "Cannot mount pool \"Media\"\n" + kUnknown},
        LostCase{"Create", "CreatePool", {"/create", "New"}, "Cannot create pool New\n" + kUnknown},
        // Ended while the pool was looked up: nothing was asked of it yet.
        LostCase{"MountFindingThePool",
                 "GetPool",
                 {"/mount", "Media"},
                 "Cannot mount pool \"Media\"\n" + kNotRunning},
        LostCase{"PoolInfo",
                 "GetPoolStrategy",
                 {"/poolinfo", "Media"},
                 "Cannot display information about pool Media\n" + kNotRunning}),
    [](const ::testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace talvek::cli::test
