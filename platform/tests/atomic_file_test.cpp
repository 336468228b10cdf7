// The temporary names of whole-file replacement: what open makes is read
// back to its target and writer, and nothing else is taken for one.
#include "platform/atomic_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "temp_root.h"

namespace {

TEST(TemporaryName, WhatOpenMakesNamesItsTargetAndWriter)
{
    talvek::testing::TempRoot root;
    for (const char* target : {"0123456789ABCDEF0123456789ABCDEF.vpd", ".VolumeGUID.vpg", "a.tmp-1-1"}) {
        talvek::AtomicFile file;
        ASSERT_EQ(file.open(root.join(target)), 0) << target;
        const std::string name = file.temp_path().substr(file.temp_path().rfind('/') + 1);
        const auto parsed = talvek::parse_temporary_name(name);
        ASSERT_TRUE(parsed.has_value()) << name;
        EXPECT_EQ(parsed->target, target);
        EXPECT_EQ(parsed->writer, getpid());
    }
}

TEST(TemporaryName, LookAlikesAreNotTemporaryNames)
{
    const struct {
        const char* why;
        const char* name;
    } cases[] = {
        {"not hidden", "A.vpd.tmp-12-0"},
        {"no counter", ".A.vpd.tmp-12"},
        {"no writer", ".A.vpd.tmp--0"},
        {"a letter in the counter", ".A.vpd.tmp-12-0x"},
        {"a sign", ".A.vpd.tmp-+12-0"},
        {"a negative writer", ".A.vpd.tmp--12-0"},
        {"writer zero", ".A.vpd.tmp-0-0"},
        {"a leading zero", ".A.vpd.tmp-012-0"},
        {"a third number", ".A.vpd.tmp-12-0-1"},
        {"a writer too large", ".A.vpd.tmp-99999999999-0"},
        {"no target", "..tmp-12-0"},
        {"another mark", ".A.vpd.temp-12-0"},
        {"a definition", "A.vpd"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(talvek::parse_temporary_name(c.name).has_value()) << c.why << ": " << c.name;
}

} // namespace
