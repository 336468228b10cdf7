// A pool seen by a user other than root: a forked child drops to that user
// with setresuid and reports the errno of each step; objects it makes are
// its own on the member, others' files and sticky folders hold.
#include <fcntl.h>
#include <sys/xattr.h>

#include <functional>

#include "kova_fixture.h"
#include "plain_user.h"

namespace talvek::kova::test {
namespace {

// Runs file operations on a mounted pool as an unprivileged user and checks the errno of each,
// then looks at the members' own directories to see what really happened there. Root lays out
// files and folders straight on the members before the pool is sent, so ownership and modes are
// known from the start. One test expects root's objects to be refused, the other follows objects
// the user makes from creation to removal. The steps run in a child while the checks run in the
// test process, so only an errno comes back.
constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4242;

// Runs `step` in a child as kUser:kGroup; answers the errno it reports (0
// for success).
int as_user(const std::function<int()>& step)
{
    return talvek::testing::run_as_user({.uid = kUser, .gid = kGroup, .groups = {kGroup}}, step);
}

int result(int rc)
{
    // Must directly wrap the system call, since errno holds only until the next one. A descriptor
    // from open counts as success and is not closed here.
    return rc < 0 ? errno : 0;
}

class PoolPermissions : public KovaProcess {
  protected:
    void SetUp() override
    {
        KovaProcess::SetUp();
        a = &member(8);
        b = &member(8);
        // Root's private file, a shared sticky folder on both members and a
        // file of root's in it.
        std::filesystem::create_directories(a->at("docs"));
        std::ofstream(a->at("docs/secret.txt")) << "secret";
        ASSERT_EQ(chmod(a->at("docs/secret.txt").c_str(), 0600), 0);
        // Others may enter docs, so a refused read of secret.txt comes from the file's own 0600
        // and not from the folder.
        ASSERT_EQ(chmod(a->at("docs").c_str(), 0755), 0);
        // Made on both members, so the folder has the same mode whichever of them takes a new
        // object.
        for (Member* m : {a, b}) {
            std::filesystem::create_directories(m->at("shared"));
            ASSERT_EQ(chmod(m->at("shared").c_str(), 01777), 0);
        }
        std::ofstream(b->at("shared/roots.txt")) << "root";
        // World-writable on purpose: writing is open to others, while chmod, chown and removal
        // from the sticky folder stay with the owner.
        ASSERT_EQ(chmod(b->at("shared/roots.txt").c_str(), 0666), 0);
        point = mount_point_for_all_users();
        ASSERT_EQ(send(outline({a, b}), point), 0u);
    }
    // A path through the pool; a->at() and b->at() name the same object on a member underneath.
    std::string at(const std::string& name) const { return point + "/" + name; }

    Member* a = nullptr;
    Member* b = nullptr;
    std::string point;
};

TEST_F(PoolPermissions, OthersObjectsAreRefused)
{
    struct Case {
        const char* what;
        std::function<int()> step;
        int expected;
    };
    const std::string secret = at("docs/secret.txt"), roots = at("shared/roots.txt");
    // EACCES stands for missing permission bits, EPERM for an act kept to the owner or a
    // privileged process. The cases share roots.txt and run in order, so a step wrongly let
    // through, such as the unlink, would upset those after it.
    const Case cases[] = {
        {"read another's private file", [&] { return result(open(secret.c_str(), O_RDONLY)); }, EACCES},
        {"create in root's folder",
         [&] { return result(open(at("docs/mine").c_str(), O_CREAT | O_WRONLY, 0644)); }, EACCES},
        {"mkdir in root's folder", [&] { return result(mkdir(at("docs/sub").c_str(), 0755)); }, EACCES},
        {"chmod another's file", [&] { return result(chmod(roots.c_str(), 0777)); }, EPERM},
        {"chown to oneself", [&] { return result(chown(roots.c_str(), kUser, kGroup)); }, EPERM},
        {"utimes of another's file to a set time",
         [&] {
             // A set time needs ownership. Null times would need only write permission, which 0666
             // grants, and the call would succeed.
             const timespec times[2] = {{1, 0}, {1, 0}};
             return result(utimensat(AT_FDCWD, roots.c_str(), times, 0));
         },
         EPERM},
        {"unlink another's file in a sticky folder", [&] { return result(unlink(roots.c_str())); }, EPERM},
        {"rename another's file in a sticky folder",
         [&] { return result(rename(roots.c_str(), at("shared/moved.txt").c_str())); }, EPERM},
        {"trusted xattr", [&] { return result(setxattr(roots.c_str(), "trusted.x", "1", 1, 0)); }, EPERM},
        {"write another's world-writable file",
         [&] {
             // The one step expected to succeed; it shows that the refusals are not a mount
             // turning this user away altogether.
             const int fd = open(roots.c_str(), O_WRONLY | O_APPEND);
             return fd < 0 ? errno : (write(fd, "+", 1) == 1 && close(fd) == 0 ? 0 : errno);
         },
         0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(as_user(c.step), c.expected) << c.what;
    EXPECT_TRUE(std::filesystem::exists(b->at("shared/roots.txt")));
    EXPECT_FALSE(std::filesystem::exists(a->at("docs/mine")));
    struct stat st {};
    ASSERT_EQ(stat(b->at("shared/roots.txt").c_str(), &st), 0);
    // Still 0666, not the 0777 of the refused chmod.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(PoolPermissions, NewObjectsBelongToTheirMakerWhoManagesThem)
{
    const std::string file = at("shared/mine.txt"), folder = at("shared/mine.d");
    EXPECT_EQ(as_user([&] {
                  const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
                  if (fd < 0 || write(fd, "mine", 4) != 4 || close(fd) != 0)
                      return errno;
                  if (mkdir(folder.c_str(), 0700) != 0 || symlink("mine.txt", at("shared/link").c_str()) != 0)
                      return errno;
                  // Leaves "mi" of "mine" and turns 0640 into 0600, the size and mode checked
                  // below. The explicit chmod also makes that mode independent of the umask.
                  if (chmod(file.c_str(), 0600) != 0 || truncate(file.c_str(), 2) != 0)
                      return errno;
                  if (utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0)
                      return errno;
                  return result(setxattr(file.c_str(), "user.tag", "v", 1, 0));
              }),
              0);
    for (const char* name : {"shared/mine.txt", "shared/mine.d", "shared/link"}) {
        const auto held = holders_of({a, b}, name);
        ASSERT_EQ(held.size(), 1u) << name;
        struct stat st {};
        // lstat looks at the link itself; stat would follow it to mine.txt and check the wrong
        // object's owner.
        ASSERT_EQ(lstat(held.front()->at(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUser) << name;
        EXPECT_EQ(st.st_gid, kGroup) << name;
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 2);

    // The maker works inside its private folder and removes what it made.
    EXPECT_EQ(as_user([&] { return result(open((folder + "/x").c_str(), O_CREAT | O_WRONLY, 0644)); }), 0);
    EXPECT_EQ(as_user([&] {
                  // The file goes first because rmdir refuses a folder that is not empty. The
                  // chain stops at the first failure, so errno belongs to that step.
                  return unlink((folder + "/x").c_str()) == 0 && rmdir(folder.c_str()) == 0 &&
                                 unlink(at("shared/link").c_str()) == 0 && unlink(file.c_str()) == 0
                             ? 0
                             : errno;
              }),
              0);
    EXPECT_TRUE(holders_of({a, b}, "shared/mine.txt").empty());
    EXPECT_TRUE(holders_of({a, b}, "shared/mine.d").empty());
}

} // namespace
} // namespace talvek::kova::test
