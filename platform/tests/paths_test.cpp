/*
 * Checks how the environment shifts the program's file paths and its port. Both are looked up anew
 * after each change of the environment, so the tests set a variable, ask, and compare.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Unsets the variable when the test ends, even after a failure; an earlier value is not restored.
// It keeps just the pointer, so the name must outlive it.
struct EnvGuard {
    explicit EnvGuard(const char* name) : name_(name) {}
    ~EnvGuard() { unsetenv(name_); }
    const char* name_;
};

TEST(Paths, RootDefaultsToSlash)
{
    unsetenv("TALVEK_ROOT");
    EXPECT_EQ(talvek::path_of(talvek::PathKind::Root), "/");
    EXPECT_EQ(talvek::path_of(talvek::PathKind::Settings, "talvek.conf"), "/etc/talvek/talvek.conf");
    EXPECT_EQ(talvek::path_of(talvek::PathKind::PoolDefinitions), "/var/lib/talvek/Pool Definitions");
}

TEST(Paths, EveryKindLivesUnderTheRoot)
{
    EnvGuard guard("TALVEK_ROOT");
    setenv("TALVEK_ROOT", "/tmp/t1/", 1);
    // The final slash of the setting is dropped, so joined paths have no doubled slash.
    EXPECT_EQ(talvek::path_of(talvek::PathKind::Root), "/tmp/t1");
    EXPECT_EQ(talvek::path_of(talvek::PathKind::Run, "talvek_fs.lpc"), "/tmp/t1/run/talvek/talvek_fs.lpc");
    EXPECT_EQ(talvek::path_of(talvek::PathKind::Volumes, "Pool A"), "/tmp/t1/Volumes/Pool A");
    EXPECT_EQ(talvek::path_of(talvek::PathKind::Log, "vpcli.log"), "/tmp/t1/var/log/vpcli.log");
    EXPECT_EQ(talvek::path_of(talvek::PathKind::Nvram, "k"), "/tmp/t1/etc/talvek/nvram/k");
}

TEST(Paths, PortOffset)
{
    EnvGuard guard("TALVEK_PORT_OFFSET");
    struct Case {
        const char* offset;
        std::uint16_t expected;
    };
    // An offset of 100 gives 8555 + 100 = 8655. Text that is no number, a negative offset, and
    // 60000, whose sum 68555 exceeds 65535, leave the base port.
    for (const Case& c :
         {Case{nullptr, 8555}, Case{"100", 8655}, Case{"x1", 8555}, Case{"-5", 8555}, Case{"60000", 8555}}) {
        if (c.offset)
            setenv("TALVEK_PORT_OFFSET", c.offset, 1);
        else
            unsetenv("TALVEK_PORT_OFFSET");
        EXPECT_EQ(talvek::port_of(talvek::kServicePort), c.expected) << (c.offset ? c.offset : "(unset)");
    }
}

} // namespace
