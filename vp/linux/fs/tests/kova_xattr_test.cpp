// Extended attributes on a mounted pool of three tmpfs members (user
// attributes on tmpfs need kernel 6.6 or later): set, get, list and remove
// with their size queries and errors, the create and replace options, other
// namespaces, links, the Finder information rules and folders whose copies
// span members.
#include <sys/xattr.h>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

// Parent folders are made first because an ofstream does not create them. An existing file is
// replaced, and a failed open goes unreported here, so it shows only in the checks that follow.
void write_file(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Answers an error as text, so one comparison covers both a value and a refusal: a missing
// attribute gives "<errno 61>" (ENODATA). A value over 256 bytes gives the ERANGE text instead.
std::string value_of(const std::string& path, const char* name)
{
    char buffer[256];
    // The l variant reads the entry itself and never follows a link. The returned length builds
    // the string, so NUL bytes inside a value are kept.
    const ssize_t got = lgetxattr(path.c_str(), name, buffer, sizeof buffer);
    return got < 0 ? "<errno " + std::to_string(errno) + ">"
                   : std::string(buffer, static_cast<std::size_t>(got));
}

// Files are written straight into the member folders, then the pool is mounted over them. Tests
// act through `point` and look at the members' own paths to see where an attribute really landed.
class PoolXattr : public KovaProcess {
  protected:
    void SetUp() override
    {
        KovaProcess::SetUp();
        for (int i = 0; i < 3; ++i)
            members.push_back(&member(16));
        // Only the second member holds x.txt, so the tests know which member must store its
        // attributes.
        write_file(members[1]->at("x.txt"), "x");
        // One file per member (span/f0, span/f1, span/f2) gives the folder span a copy on all
        // three.
        for (std::size_t i = 0; i < members.size(); ++i)
            write_file(members[i]->at("span/f" + std::to_string(i)), "x");
        // The target is relative and absent from the third member, so the link dangles there and
        // leads to x.txt only through the pool.
        ASSERT_EQ(symlink("x.txt", members[2]->at("link").c_str()), 0);
        point = mount_point();
        ASSERT_EQ(send(outline(members), point), 0u);
        // at() builds on `point`, so this has to come after the mount point is set.
        file = at("x.txt");
    }
    std::string at(const std::string& name) const { return point + "/" + name; }

    std::vector<Member*> members;
    std::string point;
    std::string file;
};

TEST_F(PoolXattr, SetGetListAndRemove)
{
    ASSERT_EQ(setxattr(file.c_str(), "user.colour", "blue", 4, 0), 0) << errno;
    EXPECT_EQ(value_of(members[1]->at("x.txt"), "user.colour"), "blue") << "stored on the member";
    EXPECT_EQ(value_of(file, "user.colour"), "blue");
    EXPECT_EQ(getxattr(file.c_str(), "user.colour", nullptr, 0), 4) << "a size query";
    char small[2];
    EXPECT_EQ(getxattr(file.c_str(), "user.colour", small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);
    // An empty value is still present: the size query answers 0, not -1 with ENODATA.
    ASSERT_EQ(setxattr(file.c_str(), "user.empty", "", 0, 0), 0) << errno;
    EXPECT_EQ(getxattr(file.c_str(), "user.empty", nullptr, 0), 0);

    const ssize_t list_size = listxattr(file.c_str(), nullptr, 0);
    // Listed names each end in a NUL, which sizeof counts too: 12 + 11 = 23 bytes. The exact match
    // also shows that no further name is listed.
    EXPECT_EQ(list_size, static_cast<ssize_t>(sizeof "user.colour" + sizeof "user.empty"));
    // A failed listing answers -1, which would turn into an enormous size; the clamp leaves an
    // empty buffer and a failed check instead.
    std::string names(static_cast<std::size_t>(std::max<ssize_t>(list_size, 0)), '\0');
    EXPECT_EQ(listxattr(file.c_str(), names.data(), names.size()), list_size);
    EXPECT_NE(names.find("user.colour"), std::string::npos);
    EXPECT_EQ(listxattr(file.c_str(), small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);

    // The rows run in order on one file and rely on what it holds by then: user.colour present,
    // user.missing and user.new absent.
    const struct {
        const char* what;
        const char* name;
        int flags;
        int error;
    } options[] = {
        {"create of a present one", "user.colour", XATTR_CREATE, EEXIST},
        {"replace of a missing one", "user.missing", XATTR_REPLACE, ENODATA},
        {"create of a new one", "user.new", XATTR_CREATE, 0},
        {"replace of a present one", "user.colour", XATTR_REPLACE, 0},
    };
    for (const auto& o : options) {
        // A successful call leaves errno as it was, so it is cleared for the rows that expect 0.
        errno = 0;
        EXPECT_EQ(setxattr(file.c_str(), o.name, "red", 3, o.flags), o.error == 0 ? 0 : -1) << o.what;
        EXPECT_EQ(errno, o.error) << o.what;
    }
    EXPECT_EQ(value_of(file, "user.colour"), "red");
    // The refused replace must not have created the attribute.
    EXPECT_EQ(value_of(file, "user.missing"), "<errno " + std::to_string(ENODATA) + ">");

    ASSERT_EQ(removexattr(file.c_str(), "user.colour"), 0) << errno;
    EXPECT_EQ(value_of(members[1]->at("x.txt"), "user.colour"), "<errno " + std::to_string(ENODATA) + ">");
    EXPECT_EQ(removexattr(file.c_str(), "user.colour"), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(PoolXattr, OtherNamespacesLinksAndLimits)
{
    for (const char* name : {"trusted.x", "security.x", "system.x"}) {
        EXPECT_EQ(lsetxattr(file.c_str(), name, "1", 1, 0), -1) << name;
        EXPECT_EQ(errno, EOPNOTSUPP) << name;
        EXPECT_EQ(lgetxattr(file.c_str(), name, nullptr, 0), -1) << name;
        EXPECT_EQ(errno, EOPNOTSUPP) << name;
    }
    // The prefix alone names nothing: the member's own refusal.
    errno = 0;
    // The expected errno is taken from the member itself rather than written as a constant, and is
    // saved before the next call can overwrite it.
    EXPECT_EQ(setxattr(members[1]->at("x.txt").c_str(), "user.", "1", 1, 0), -1);
    const int bare_errno = errno;
    EXPECT_EQ(setxattr(file.c_str(), "user.", "1", 1, 0), -1);
    EXPECT_EQ(errno, bare_errno);
    EXPECT_EQ(getxattr(file.c_str(), "user.", nullptr, 0), -1);
    EXPECT_EQ(errno, bare_errno);
    // A write asks for security.capability first: it must still work.
    std::ofstream(file, std::ios::app) << "more";
    // The temporary stream closes at the end of its statement, so the size is final: "x" and
    // "more" make 5 bytes.
    EXPECT_EQ(std::filesystem::file_size(members[1]->at("x.txt")), 5u);

    // Linux keeps no user attributes on links: the member's answer.
    errno = 0;
    // The l variant addresses the link; setxattr would follow it to its target.
    const int direct = lsetxattr(members[2]->at("link").c_str(), "user.a", "1", 1, 0);
    const int direct_errno = errno;
    EXPECT_EQ(direct, -1);
    EXPECT_EQ(lsetxattr(at("link").c_str(), "user.a", "1", 1, 0), -1);
    EXPECT_EQ(errno, direct_errno);

    // Beyond what one attribute may hold.
    const std::string huge(70000, 'v');
    // Linux caps a value at 65536 bytes, so 70000 is refused whatever the member could store.
    EXPECT_EQ(setxattr(file.c_str(), "user.huge", huge.data(), huge.size(), 0), -1);
    EXPECT_EQ(errno, E2BIG);
    // The resource fork is an ordinary attribute here.
    ASSERT_EQ(setxattr(file.c_str(), "user.com.apple.ResourceFork", "fork", 4, 0), 0) << errno;
    EXPECT_EQ(value_of(members[1]->at("x.txt"), "user.com.apple.ResourceFork"), "fork");
}

TEST_F(PoolXattr, FinderInfo)
{
    constexpr const char* kName = "user.com.apple.FinderInfo";
    EXPECT_EQ(getxattr(file.c_str(), kName, nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);
    // The first byte starts as 1, so a call that reports 32 without filling the buffer fails the
    // comparison with zeros.
    char root[64] = {1};
    EXPECT_EQ(getxattr(point.c_str(), kName, root, sizeof root), 32) << "the root answers zeros";
    EXPECT_EQ(std::string(root, 32), std::string(32, '\0'));

    const std::string info(32, 'F');
    // One byte either side of the only accepted length, 32.
    for (std::size_t wrong : {31, 33}) {
        EXPECT_EQ(setxattr(file.c_str(), kName, std::string(wrong, 'F').data(), wrong, 0), -1) << wrong;
        EXPECT_EQ(errno, ERANGE) << wrong;
    }
    // ENODATA here also shows that the two refused sizes stored nothing. The create after it needs
    // the attribute still absent.
    EXPECT_EQ(setxattr(file.c_str(), kName, info.data(), info.size(), XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    ASSERT_EQ(setxattr(file.c_str(), kName, info.data(), info.size(), XATTR_CREATE), 0) << errno;
    EXPECT_EQ(value_of(members[1]->at("x.txt"), kName), info);
    EXPECT_EQ(value_of(file, kName), info);
    EXPECT_EQ(setxattr(file.c_str(), kName, info.data(), info.size(), XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    char small[16];
    EXPECT_EQ(getxattr(file.c_str(), kName, small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(removexattr(file.c_str(), kName), 0) << errno;
    EXPECT_EQ(getxattr(file.c_str(), kName, nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);

    // Set on the member behind the pool's back: a removal before any read
    // through the pool still reaches it.
    write_file(members[0]->at("fresh.txt"), "");
    ASSERT_EQ(setxattr(members[0]->at("fresh.txt").c_str(), kName, info.data(), info.size(), 0), 0);
    EXPECT_EQ(removexattr(at("fresh.txt").c_str(), kName), 0) << errno;
    EXPECT_EQ(value_of(members[0]->at("fresh.txt"), kName), "<errno " + std::to_string(ENODATA) + ">");
}

TEST_F(PoolXattr, AFolderAttributeIsSetOnEveryMemberThatHoldsIt)
{
    ASSERT_EQ(setxattr(at("span").c_str(), "user.tag", "t", 1, 0), 0) << errno;
    for (Member* m : members)
        EXPECT_EQ(value_of(m->at("span"), "user.tag"), "t") << m->path();
    EXPECT_EQ(value_of(at("span"), "user.tag"), "t");
    ASSERT_EQ(removexattr(at("span").c_str(), "user.tag"), 0) << errno;
    // Each copy is checked, since one that kept the tag might not show through the pool.
    for (Member* m : members)
        EXPECT_EQ(value_of(m->at("span"), "user.tag"), "<errno " + std::to_string(ENODATA) + ">")
            << m->path();
}

// An ext4 member with 1 KiB blocks: an attribute value must fit in one
// block there.
class Ext4Xattr : public KovaProcess {};

TEST_F(Ext4Xattr, AValuePastTheMembersLimitAnswersTheMembersErrno)
{
    LoopExt4 ext4(root_->join("ext4.img"), root_->join("members/ext4"));
    ASSERT_TRUE(ext4.mounted());
    write_file(ext4.at("f"), "x");
    // The direct attempt gets its own file, so it cannot affect the one used through the pool.
    write_file(ext4.at("direct"), "x");
    const std::string point = mount_point();
    vpcore_pool_outline o;
    o.pool_guid = numbered(0xC7);
    o.name = "Pool";
    vpcore_member_outline mo;
    mo.guid = numbered(1);
    mo.mount_path = root_->join("members/ext4");
    mo.priority = 1;
    o.members.push_back(mo);
    ASSERT_EQ(send(o, point), 0u);

    // 3000 bytes exceed the 1024-byte block but stay far below the kernel's 65536, so the refusal
    // comes from ext4 itself.
    const std::string big(3000, 'b');
    errno = 0;
    EXPECT_EQ(setxattr(ext4.at("direct").c_str(), "user.big", big.data(), big.size(), 0), -1);
    const int member_errno = errno;
    // Had the direct call succeeded, errno would still be 0 and the comparison below would prove
    // nothing.
    EXPECT_NE(member_errno, 0);
    EXPECT_EQ(setxattr((point + "/f").c_str(), "user.big", big.data(), big.size(), 0), -1);
    EXPECT_EQ(errno, member_errno);
    // A small value still goes through, so the refusal was about size.
    ASSERT_EQ(setxattr((point + "/f").c_str(), "user.small", "s", 1, 0), 0) << errno;
    EXPECT_EQ(value_of(ext4.at("f"), "user.small"), "s");
    // `ext4` is destroyed when this body ends, before the fixture's tear-down, so the pool is
    // unmounted by hand.
    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << errno; // the member goes only after the pool
    EXPECT_TRUE(eventually([&] { return own_mounts().empty(); }));
}

} // namespace
} // namespace talvek::kova::test
