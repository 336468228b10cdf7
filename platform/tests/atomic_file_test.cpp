// Whole-file replacement: what a failed commit leaves and reports, and the
// temporary names (what open makes is read back to its target and writer,
// and nothing else is taken for one).
#include "platform/atomic_file.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "plain_user.h"
#include "temp_root.h"

namespace {

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int EntriesIn(const std::string& folder)
{
    int n = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir))
            n += e->d_name[0] != '.' || (e->d_name[1] != 0 && (e->d_name[1] != '.' || e->d_name[2] != 0));
        ::closedir(dir);
    }
    return n;
}

// A plain user may write and rename in a folder of mode 0333 but not open it
// to sync it: the rename happened, its durability is not known, and commit
// says so. A refused rename leaves the target as it was.
TEST(AtomicFileCommit, AFailureSaysWhetherTheTargetWasReplaced)
{
    talvek::testing::TempRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const struct {
        const char* why;
        const char* target; // in a fresh folder of mode 0333, holding "old" (a folder when it ends in /)
        int error;
        bool replaced;
    } cases[] = {
        {"the folder cannot be synced", "file", EACCES, true},
        {"the target is a folder", "folder/", EISDIR, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string folder = root.join("f" + std::to_string(n++));
        std::string target = folder + "/" + c.target;
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        if (target.back() == '/') {
            target.pop_back();
            ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        } else {
            std::ofstream(target) << "old";
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0333), 0);
        const int status = talvek::testing::run_as_plain_user([&] {
            talvek::AtomicFile file;
            if (file.open(target) != 0 || file.write_all("new") != 0)
                return 1;
            if (file.commit() != c.error)
                return 2;
            return file.target_replaced() == c.replaced ? 0 : 3;
        });
        EXPECT_EQ(status, 0);
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode) ? "<folder>" : ReadWhole(target), c.replaced ? "new" : "<folder>");
        EXPECT_EQ(EntriesIn(folder), 1) << "the temporary file is gone";
    }
}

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
