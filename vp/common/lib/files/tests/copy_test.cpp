/*
 * Copies real files, links and packages from src_ to dst_ with VP::OSXCopyFile and checks what the
 * destination then holds. Each test prepares a source, calls the copy with flags, a progress
 * callback and the pointer handed to that callback, and compares contents, attributes or the
 * folder's whole listing. The callback steers the copy as well as reporting on it: returning false
 * cancels, and one test rewrites the source from inside it. Setting owners needs root; the last
 * test makes its copy as a plain user.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "plain_user.h"
#include "scratch_volumes.h"
#include "vplib/vp_copy.h"
#include "vplib/vp_file_attributes.h"

namespace {

using namespace vpfiles_test;

class CopyTest : public SourceAndDestinationTest {};

TEST_F(CopyTest, FileKeepsDataModeTimesOwnerAndUserAttributes)
{
    const std::string s = src_ + "/f.bin", d = dst_ + "/f.bin";
    std::string data(3 << 20, '\0');
    // Since 7 is odd, i * 7 runs through all 256 byte values before repeating, so data shifted by
    // one byte or left as zeros does not compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    WriteFile(s, data);
    ASSERT_EQ(::chmod(s.c_str(), 0751), 0);
    ASSERT_EQ(::chown(s.c_str(), 1234, 5678), 0);
    SetXattr(s, "user.empty", "");
    SetXattr(s, "user.tag", "blue");
    // The first entry is the access time, the second the modification time; they are set after the
    // write, which would move the latter.
    struct timespec times[2] = {{1500000000, 111}, {1600000000, 222}};
    ASSERT_EQ(::utimensat(AT_FDCWD, s.c_str(), times, 0), 0);

    std::vector<std::pair<qx_ui64, qx_ui64>> calls;
    // With no captures, the lambda finds its vector through the pointer given as the last
    // argument; true lets the copy go on.
    auto record = [](qx_ui64 total, qx_ui64 done, void* p) {
        static_cast<std::vector<std::pair<qx_ui64, qx_ui64>>*>(p)->emplace_back(total, done);
        return true;
    };
    ASSERT_FALSE(qx_failed(VP::OSXCopyFile(s.c_str(), d.c_str(), 0, record, &calls)));
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0); // before a read moves the access time
    EXPECT_EQ(ReadFile(d), data);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222);
    EXPECT_EQ(GetXattr(d, "user.empty"), "");
    EXPECT_EQ(GetXattr(d, "user.tag"), "blue");
    ASSERT_GE(calls.size(), 2u); // at the start and at the end
    EXPECT_EQ(calls.front(), std::make_pair(qx_ui64{data.size()}, qx_ui64{0}));
    EXPECT_EQ(calls.back(), std::make_pair(qx_ui64{data.size()}, qx_ui64{data.size()}));
    EXPECT_EQ(Names(dst_), (std::set<std::string>{"f.bin"})); // no temporary left over
}

TEST_F(CopyTest, DanglingLinkKeepsItsWholeTarget)
{
    // 9 + 400 + 4 = 413 bytes, enough to show a short fixed buffer cutting the target. It need not
    // exist, because symlink() stores it as text.
    const std::string target = "/nowhere/" + std::string(400, 'x') + "/end";
    ASSERT_EQ(::symlink(target.c_str(), (src_ + "/link").c_str()), 0);
    ASSERT_FALSE(
        qx_failed(VP::OSXCopyFile((src_ + "/link").c_str(), (dst_ + "/link").c_str(), 0, nullptr, nullptr)));
    char buffer[1024];
    ssize_t n = ::readlink((dst_ + "/link").c_str(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    // readlink() adds no terminating zero, so the length comes from n.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), target);
}

TEST_F(CopyTest, RefusalsLeaveNothingBehind)
{
    WriteFile(src_ + "/f", "new");
    WriteFile(dst_ + "/f", "old");
    ASSERT_EQ(::mkfifo((src_ + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((src_ + "/plain").c_str(), 0755), 0);
    struct Case {
        std::string source, destination;
        qx_ui32 code;
    } cases[] = {
        {src_ + "/f", dst_ + "/f", QX_CODE_ALREADY_EXISTS},
        {src_ + "/fifo", dst_ + "/fifo", QX_CODE_REGULAR_FILE_REQUIRED},   // would block an open forever
        {src_ + "/plain", dst_ + "/plain", QX_CODE_REGULAR_FILE_REQUIRED}, // a folder that is not a package
        {src_ + "/f", dst_ + "/missing/f", QX_CODE_UNEXPECTED},
        {src_ + "/none", dst_ + "/none", QX_CODE_DOES_NOT_EXIST},
    };
    for (const Case& c : cases) {
        // Flags are 0, so the existing dst_/f in the first case is a refusal and not a
        // replacement.
        qx_result r = VP::OSXCopyFile(c.source.c_str(), c.destination.c_str(), 0, nullptr, nullptr);
        EXPECT_TRUE(qx_failed(r)) << c.source;
        EXPECT_TRUE(qx_is_code(r, c.code)) << c.source << " gave " << std::hex << r;
    }
    EXPECT_EQ(ReadFile(dst_ + "/f"), "old");
    EXPECT_EQ(Names(dst_), (std::set<std::string>{"f"}));
}

TEST_F(CopyTest, CancelAndChangedSourceFailWithoutPartialCopy)
{
    WriteFile(src_ + "/f", std::string(1 << 20, 'a'));
    auto cancel = [](qx_ui64, qx_ui64, void*) { return false; };
    qx_result r = VP::OSXCopyFile((src_ + "/f").c_str(), (dst_ + "/f").c_str(), 0, cancel, nullptr);
    EXPECT_TRUE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_CANCELLED));

    // The source is rewritten while it is read: the copy must not pass for it.
    auto rewrite = [](qx_ui64, qx_ui64 done, void* p) {
        // At the opening report the total is already known, so the 1000 new bytes contradict the
        // 1048576 the copy started with.
        if (done == 0)
            WriteFile(*static_cast<std::string*>(p), std::string(1000, 'b'));
        return true;
    };
    std::string source = src_ + "/f";
    // The destination name is the one just cancelled: had that copy left a file, this call would
    // give QX_CODE_ALREADY_EXISTS instead of QX_CODE_BUSY.
    r = VP::OSXCopyFile(source.c_str(), (dst_ + "/f").c_str(), 0, rewrite, &source);
    EXPECT_TRUE(qx_is_code(r, QX_CODE_BUSY)) << std::hex << r;
    EXPECT_TRUE(Names(dst_).empty());
}

TEST_F(CopyTest, PackageIsCopiedWholeAndReplacesAnOldOne)
{
    const std::string p = src_ + "/Tool.app";
    ASSERT_EQ(::mkdir(p.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((p + "/Contents").c_str(), 0700), 0);
    WriteFile(p + "/Contents/bin", "binary");
    // A relative target resolves inside whichever package holds the link, so reading run in the
    // copy reads the copied bin.
    ASSERT_EQ(::symlink("Contents/bin", (p + "/run").c_str()), 0);
    SetXattr(p, "user.kind", "pkg");
    SetXattr(p + "/Contents/bin", "user.empty", "");
    // An old package with other contents at the destination.
    ASSERT_EQ(::mkdir((dst_ + "/Tool.app").c_str(), 0755), 0);
    WriteFile(dst_ + "/Tool.app/stale", "old");

    EXPECT_TRUE(qx_is_code(VP::OSXCopyFile(p.c_str(), (dst_ + "/Tool.app").c_str(), 0, nullptr, nullptr),
                           QX_CODE_ALREADY_EXISTS));
    ASSERT_FALSE(qx_failed(
        VP::OSXCopyFile(p.c_str(), (dst_ + "/Tool.app").c_str(), VP::COPY_FILE_OVERWRITE, nullptr, nullptr)));
    const std::string d = dst_ + "/Tool.app";
    // stale is gone: overwriting replaces the package and does not merge into it.
    EXPECT_EQ(Names(d), (std::set<std::string>{"Contents", "run"}));
    EXPECT_EQ(ReadFile(d + "/run"), "binary");
    EXPECT_EQ(GetXattr(d, "user.kind"), "pkg");
    EXPECT_EQ(GetXattr(d + "/Contents/bin", "user.empty"), "");
    struct stat st;
    ASSERT_EQ(::stat((d + "/Contents").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(Names(dst_), (std::set<std::string>{"Tool.app"}));

    // Cancelled half-way: the old copy stays as it was, nothing else appears.
    auto cancel_late = [](qx_ui64, qx_ui64 done, void*) { return done == 0; };
    // The extra file tells the new source from the old copy; cancel_late lets the report with done
    // == 0 pass and refuses the first one above it.
    WriteFile(p + "/Contents/more", "more");
    EXPECT_TRUE(
        qx_is_code(VP::OSXCopyFile(p.c_str(), d.c_str(), VP::COPY_FILE_OVERWRITE, cancel_late, nullptr),
                   QX_CODE_CANCELLED));
    EXPECT_EQ(Names(d + "/Contents"), (std::set<std::string>{"bin"}));
    EXPECT_EQ(Names(dst_), (std::set<std::string>{"Tool.app"}));
}

TEST_F(CopyTest, PlainUserCopyWarnsAboutOwnerAndSucceeds)
{
    WriteFile(src_ + "/root_owned", "data");
    ASSERT_EQ(::chmod((src_ + "/root_owned").c_str(), 0644), 0);
    SetXattr(src_ + "/root_owned", "user.tag", "t");
    // Lets the plain user create a file in a folder it does not own.
    ASSERT_EQ(::chmod(dst_.c_str(), 0777), 0);
    const std::string s = src_ + "/root_owned", d = dst_ + "/copy";
    int status = talvek::testing::run_as_plain_user([&] {
        qx_result r = VP::OSXCopyFile(s.c_str(), d.c_str(), 0, nullptr, nullptr);
        // A result that only warns is not a failure, so a copy that could not keep its owner still
        // gives 0.
        return qx_failed(r) ? 1 : 0;
    });
    ASSERT_EQ(status, 0);
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // A plain user cannot give files away, so the copy belongs to uid 65534, which made it, and
    // not to the source's owner.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(ReadFile(d), "data");
    EXPECT_EQ(GetXattr(d, "user.tag"), "t");
}

} // namespace
