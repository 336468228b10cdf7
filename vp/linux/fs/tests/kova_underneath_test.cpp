// Members changed underneath a mounted pool: a folder removed or renamed on
// its member, or the member's whole tree emptied. Where the pool uses what is
// gone it answers ENOENT or ESTALE; the rest of the pool keeps serving, kova
// keeps running, and a remount without the member lets it go.
#include <dirent.h>
#include <fcntl.h>

#include <set>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.insert(e->d_name);
    closedir(d);
    return out;
}

// What a use of a vanished object may answer: ENOENT or ESTALE, or ENOTDIR
// where the folder the name was looked up in is the part that vanished.
::testing::AssertionResult gone(int rc)
{
    const int error = errno;
    if (rc < 0 && (error == ENOENT || error == ESTALE || error == ENOTDIR))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "answered " << rc << " errno " << std::strerror(error);
}

struct Change {
    const char* name;
    void (*apply)(Member& m);
    // Removed rather than moved: the member no longer holds the objects at
    // all (a moved folder is followed by the handles the pool holds on it).
    bool removed;
};
void PrintTo(const Change& c, std::ostream* os)
{
    *os << c.name;
}

// Two members that both hold docs/sub; a's docs/a.txt, b's docs/b.txt.
class TwoMemberPool : public KovaProcess {
  protected:
    void SetUp() override
    {
        KovaProcess::SetUp();
        a = &member(8);
        b = &member(8);
        for (Member* m : {a, b})
            std::filesystem::create_directories(m->at("docs/sub"));
        std::ofstream(a->at("docs/a.txt")) << "on a";
        std::ofstream(a->at("docs/sub/deep.txt")) << "deep on a";
        std::ofstream(b->at("docs/b.txt")) << "on b";
        std::ofstream(b->at("top.txt")) << "top on b";
        point = mount_point();
        ASSERT_EQ(send(outline({a, b}), point), 0u);
    }
    std::string at(const std::string& name) const { return point + "/" + name; }
    ::testing::AssertionResult make(const std::string& name) const
    {
        const int fd = open(at(name).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || write(fd, "new", 3) != 3 || close(fd) != 0)
            return ::testing::AssertionFailure() << name << ": " << std::strerror(errno);
        return ::testing::AssertionSuccess();
    }

    Member* a = nullptr;
    Member* b = nullptr;
    std::string point;
};

class Underneath : public TwoMemberPool, public ::testing::WithParamInterface<Change> {};

TEST_P(Underneath, ThePoolAnswersGoneAndKeepsServingTheRest)
{
    // Known to the kernel and open before the change.
    struct stat st {};
    ASSERT_EQ(stat(at("docs/a.txt").c_str(), &st), 0);
    ASSERT_EQ(stat(at("docs/sub/deep.txt").c_str(), &st), 0);
    const int open_before = open(at("docs/a.txt").c_str(), O_RDWR);
    ASSERT_GE(open_before, 0) << errno;
    DIR* listing = opendir(at("docs/sub").c_str());
    ASSERT_NE(listing, nullptr);

    GetParam().apply(*a);
    std::this_thread::sleep_for(kEntriesExpire);

    if (GetParam().removed) {
        EXPECT_TRUE(gone(stat(at("docs/a.txt").c_str(), &st)));
        EXPECT_TRUE(gone(stat(at("docs/sub/deep.txt").c_str(), &st)));
        EXPECT_TRUE(gone(open(at("docs/sub/deep.txt").c_str(), O_RDONLY)));
        EXPECT_TRUE(gone(truncate(at("docs/a.txt").c_str(), 0)));
        EXPECT_TRUE(gone(unlink(at("docs/a.txt").c_str())));
    } else {
        EXPECT_EQ(names_in(at("elsewhere")).count("a.txt"), 1u)
            << "the moved folder shows under its new name";
    }
    // The open file answers through its handle (the member keeps the object
    // while it is open) or says it is stale; never EIO, never a crash.
    char buffer[8] = {};
    const ssize_t n = pread(open_before, buffer, sizeof buffer, 0);
    EXPECT_TRUE(n == 4 || (n < 0 && errno == ESTALE)) << n << " errno " << std::strerror(errno);
    EXPECT_EQ(close(open_before), 0);
    while (readdir(listing) != nullptr) {
    }
    closedir(listing);

    // The other member's side is untouched.
    EXPECT_EQ(names_in(at("docs")).count("b.txt"), 1u);
    if (GetParam().removed) {
        EXPECT_EQ(names_in(at("docs")).count("a.txt"), 0u);
    }
    std::ifstream in(at("docs/b.txt"));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "on b");
    ASSERT_EQ(stat(at("top.txt").c_str(), &st), 0);
    EXPECT_TRUE(make("top-new.txt"));
    ASSERT_EQ(kill(pid_, 0), 0) << "kova ended";

    // A remount without the member drops it and lets it go.
    vpcore_pool_outline o = outline({b}, 2);
    o.force = 1;
    ASSERT_EQ(send(o, point, KOVA_MOUNT_OPERATION_REMOUNT), 0u);
    EXPECT_TRUE(eventually([&] { return a->release(); })) << "the dropped member is still held";
    EXPECT_EQ(names_in(at("docs")).count("b.txt"), 1u);
    EXPECT_EQ(total_bytes(point), 8u << 20);
    EXPECT_TRUE(make("docs/new.txt"));
    EXPECT_EQ(holders_of({b}, "docs/new.txt").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Underneath,
    ::testing::Values(
        Change{"FolderRemoved", [](Member& m) { std::filesystem::remove_all(m.at("docs")); }, true},
        Change{"FolderRenamed", [](Member& m) { std::filesystem::rename(m.at("docs"), m.at("elsewhere")); },
               false},
        Change{"WholeTreeEmptied",
               [](Member& m) {
                   for (const auto& e : std::filesystem::directory_iterator(m.path()))
                       std::filesystem::remove_all(e.path());
               },
               true}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder that loses one member's part underneath goes on serving from the
// members that still have it: creates in it succeed at once (no remount) and
// land on one member, and the folder lists old and new names.
class LostPart : public TwoMemberPool, public ::testing::WithParamInterface<const char*> {
  protected:
    Member& losing() const { return std::string(GetParam()) == "a" ? *a : *b; }
};

TEST_P(LostPart, CreatesInTheFolderGoOn)
{
    struct stat st {};
    ASSERT_EQ(stat(at("docs").c_str(), &st), 0); // the folder's node is live
    ASSERT_EQ(stat(at("docs/sub").c_str(), &st), 0);
    std::filesystem::remove_all(losing().at("docs"));

    for (const char* name : {"docs/new1.txt", "docs/new2.txt", "docs/sub/new3.txt"}) {
        EXPECT_TRUE(make(name));
        EXPECT_EQ(holders_of({a, b}, name).size(), 1u) << name;
        std::ifstream in(at(name));
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "new") << name;
    }
    EXPECT_EQ(mkdir(at("docs/made").c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_EQ(holders_of({a, b}, "docs/made").size(), 1u);
    const std::set<std::string> listed = names_in(at("docs"));
    const bool a_lost = &losing() == a;
    for (const char* name : {"new1.txt", "new2.txt", "sub", "made", a_lost ? "b.txt" : "a.txt"})
        EXPECT_EQ(listed.count(name), 1u) << name;
    EXPECT_EQ(listed.count(a_lost ? "a.txt" : "b.txt"), 0u);
    ASSERT_EQ(kill(pid_, 0), 0) << "kova ended";
}

INSTANTIATE_TEST_SUITE_P(Members, LostPart, ::testing::Values("a", "b"),
                         [](const auto& info) { return std::string("FromMember_") + info.param; });

// A folder the pool shows (on m2) made on the other members too, each copy
// with a file: the pool lists and finds every copy's file within the
// kernel's entry time-out, on either road (passthrough and the ring where the
// kernel has them; through kova over /dev/fuse).
class FolderMadeUnderneath : public KovaProcess, public ::testing::WithParamInterface<const char*> {
  protected:
    bool classic() const { return std::string(GetParam()) == "ThroughKovaOverDevFuse"; }
    bool passthrough() const override { return !classic(); }
    void SetUp() override
    {
        const char* before = std::getenv("TALVEK_FUSE_CLASSIC");
        const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
        if (classic())
            setenv("TALVEK_FUSE_CLASSIC", "1", 1);
        KovaProcess::SetUp(); // kova reads it at start
        if (kept)
            setenv("TALVEK_FUSE_CLASSIC", kept->c_str(), 1);
        else
            unsetenv("TALVEK_FUSE_CLASSIC");
        for (int i = 0; i < 3; ++i)
            members.push_back(&member(8));
        point = mount_point();
    }
    std::string at(const std::string& name) const { return point + "/" + name; }

    std::vector<Member*> members;
    std::string point;
};

TEST_P(FolderMadeUnderneath, ItsCopiesShowWithinTheEntryTimeOut)
{
    std::filesystem::create_directories(members[1]->at("shared"));
    std::ofstream(members[1]->at("shared/two.txt")) << "on m2";
    ASSERT_EQ(send(outline(members), point), 0u);
    // Known to the kernel and to kova before the change.
    ASSERT_EQ(names_in(at("shared")), (std::set<std::string>{"two.txt"}));
    struct stat st {};
    ASSERT_NE(stat(at("shared/one.txt").c_str(), &st), 0);

    for (int i : {0, 2}) {
        const std::string name = i == 0 ? "one.txt" : "three.txt";
        std::filesystem::create_directories(members[i]->at("shared"));
        std::ofstream(members[i]->at("shared/" + name)) << "made underneath";
    }
    const std::set<std::string> all{"one.txt", "three.txt", "two.txt"};
    EXPECT_TRUE(eventually([&] { return names_in(at("shared")) == all; }, kEntriesExpire))
        << "listed: " << ::testing::PrintToString(names_in(at("shared")));
    for (const char* name : {"one.txt", "three.txt"}) {
        EXPECT_TRUE(eventually([&] { return stat(at(std::string("shared/") + name).c_str(), &st) == 0; },
                               kEntriesExpire))
            << name;
        std::ifstream in(at(std::string("shared/") + name));
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "made underneath") << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, FolderMadeUnderneath, ::testing::Values("Default", "ThroughKovaOverDevFuse"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
} // namespace talvek::kova::test
