/*
 * Exercises the file of stored share credentials from its bytes up: records are stored, counted,
 * read, deleted and looked up, while the file itself is compared or damaged directly in a
 * temporary root. A record is a four-byte little-endian length followed by the share, user and
 * password, each ending in NUL, in scrambled form. The scrambling depends on a mask and on the
 * bytes GetUnique derives from the machine, so the fixture writes a fixed machine id before each
 * test. Later tests cover two processes writing at once, lookups by server or path, and the cache
 * of servers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "qx/qx_le.h"
#include "qx/qx_memory.h"
#include "qx/qx_settings.h"
#include "service_test_support.h"
#include "temp_root.h"
#include "vplib/vp_settings.h"
#include "vplib/vp_stored_credentials.h"

namespace {

using namespace talvek::service::test;

// ("smb://h/s", "u", "p") scrambled with the built-in mask and the identity
// of the machine id below.
const char kMachineId[] = "0123456789abcdef0123456789abcdef\n";
// The length field holds 14: 9 characters of share, 1 of user, 1 of password and 3 NULs. With its
// own 4 bytes the record has 18, given explicitly because the zero bytes would otherwise end the
// string.
const std::string kGoldenRecord("\x0e\x00\x00\x00\xdd\x20\x2e\x17\x2d\x2f\x12\x2b\xe1\x7e\xe7\x72\xee\x7e",
                                18);

struct Creds {
    std::string share, user, password;
    bool operator==(const Creds&) const = default;
};

class StoredCredentials : public ::testing::Test {
  protected:
    void SetUp() override { write_file(root_.join("etc/machine-id"), kMachineId); }
    std::string file() const { return root_.join("var/lib/talvek/sc.bin"); }
    // A failed ASSERT here returns from store() only; the calling test goes on.
    static void store(const Creds& c)
    {
        ASSERT_TRUE(qx_succeeded(
            vp_StoreNetworkShareCredentials(c.share.c_str(), c.user.c_str(), c.password.c_str())))
            << c.share;
    }
    // The texts are copied only on success, because a std::string must not be built from a null
    // pointer. They are released on either outcome.
    static qx_result acquire(std::uint32_t index, Creds* out)
    {
        qx_char *s = nullptr, *u = nullptr, *p = nullptr;
        const qx_result r = vp_AcquireNetworkShareCredentials(index, &s, &u, &p);
        if (qx_succeeded(r))
            *out = {s, u, p};
        vp_ReleaseNetworkShareCredentials(s, u, p);
        return r;
    }
    // Reads by index from 0 up, so the result has the order of the records in the file.
    static std::vector<Creds> all()
    {
        std::uint32_t n = 0;
        EXPECT_TRUE(qx_succeeded(vp_GetStoredNetworkShareCredentialsCount(&n)));
        std::vector<Creds> out(n);
        for (std::uint32_t i = 0; i < n; ++i)
            EXPECT_TRUE(qx_succeeded(acquire(i, &out[i])));
        return out;
    }
    static qx_result count(std::uint32_t* n) { return vp_GetStoredNetworkShareCredentialsCount(n); }

    talvek::testing::TempRoot root_{"etc/talvek/nvram", "var/lib/talvek"};
};

TEST_F(StoredCredentials, GoldenBytesModeAndOwner)
{
    std::uint8_t unique[16];
    GetUnique(unique);
    // Four zero bytes, the first 11 characters of the machine id and a closing zero make up the
    // 16.
    const std::uint8_t expected[16] = {0, 0, 0, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 0};
    EXPECT_EQ(std::memcmp(unique, expected, 16), 0);

    // An older file, world-readable and of another owner, is replaced by root's 0600.
    write_file(file(), "");
    ASSERT_EQ(chmod(file().c_str(), 0666), 0);
    // Giving the file to another user takes root, so this test has to run as root.
    ASSERT_EQ(chown(file().c_str(), 1000, 1000), 0);
    store({"smb://h/s", "u", "p"});
    EXPECT_EQ(read_file(file()), kGoldenRecord);
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);

    // The mask is a setting; another value gives other bytes that still read back.
    qx_settings_domain_handle domain = nullptr;
    qx_settings_group_handle group = nullptr;
    ASSERT_TRUE(qx_succeeded(VP::GetDomainAndGroupHandlesForSettings(&domain, &group)));
    ASSERT_TRUE(qx_succeeded(qx_settings_set_unsigned_int(group, "StoredCredentialsMask", 0x11)));
    qx_settings_group_close(group);
    qx_settings_domain_close(domain);
    // The record made with the old mask has to go, or acquire(0) below would read it instead of
    // the new one. The suffix in 0u matters: a plain 0 would fit the overload taking a share text
    // equally well.
    ASSERT_TRUE(qx_succeeded(vp_DeleteStoredNetworkShareCredentials(0u)));
    store({"smb://h/s", "u", "p"});
    EXPECT_NE(read_file(file()), kGoldenRecord);
    Creds c;
    ASSERT_TRUE(qx_succeeded(acquire(0, &c)));
    EXPECT_EQ(c, (Creds{"smb://h/s", "u", "p"}));
}

TEST_F(StoredCredentials, StoreReadDuplicatesAndIndexes)
{
    // Starts at 7 so that the 0 expected below must have been written by the call.
    std::uint32_t n = 7;
    ASSERT_TRUE(qx_succeeded(count(&n))); // no file yet
    EXPECT_EQ(n, 0u);
    // The first and last differ only in the password and still count as two records; an empty
    // password is valid too.
    const std::vector<Creds> three = {
        {"smb://a/s", "ann", "pw1"}, {"nfs://b/x", "bob", ""}, {"smb://a/s", "ann", "pw2"}};
    for (const Creds& c : three)
        store(c);
    // Only a match in share, user and password is a duplicate, and refusing it leaves the three
    // records as they were.
    EXPECT_TRUE(
        qx_is_code(vp_StoreNetworkShareCredentials("smb://a/s", "ann", "pw1"), QX_CODE_ALREADY_EXISTS));
    EXPECT_EQ(all(), three);
    Creds c;
    // With three records, index 3 is the first one past the end.
    EXPECT_TRUE(qx_is_code(acquire(3, &c), QX_CODE_INDEX_OUT_OF_RANGE));
    EXPECT_TRUE(qx_is_code(acquire(9, &c), QX_CODE_INDEX_OUT_OF_RANGE));
    EXPECT_TRUE(qx_is_code(vp_StoreNetworkShareCredentials(nullptr, "u", "p"), QX_CODE_INVALID_ARGUMENT));
    qx_char* s = nullptr;
    EXPECT_TRUE(qx_is_code(vp_AcquireNetworkShareCredentials(0, &s, nullptr, &s), QX_CODE_INVALID_ARGUMENT));
}

TEST_F(StoredCredentials, Deleting)
{
    const std::vector<Creds> three = {
        {"smb://a/s", "u1", "p1"}, {"smb://b/t", "u2", "p2"}, {"smb://a/s", "u3", "p3"}};
    EXPECT_TRUE(qx_is_code(vp_DeleteStoredNetworkShareCredentials(0u), QX_CODE_NOT_FOUND)); // no file
    write_file(file(), "");
    EXPECT_TRUE(qx_is_code(vp_DeleteStoredNetworkShareCredentials(0u), QX_CODE_NOT_FOUND)); // empty file
    for (const Creds& c : three)
        store(c);
    // Later records move down by one: the former index 1 is now index 0.
    ASSERT_TRUE(qx_succeeded(vp_DeleteStoredNetworkShareCredentials(0u)));
    EXPECT_EQ(all(), (std::vector<Creds>{three[1], three[2]}));
    // The record comes back at the end, so the file holds b/t, a/s of u3 and a/s of u1. Deleting
    // by share then removes both a/s records, not just the first.
    store(three[0]);
    ASSERT_TRUE(qx_succeeded(vp_DeleteStoredNetworkShareCredentials("smb://a/s")));
    EXPECT_EQ(all(), (std::vector<Creds>{three[1]}));
    EXPECT_TRUE(qx_is_code(vp_DeleteStoredNetworkShareCredentials("smb://a/s"), QX_CODE_NOT_FOUND));
    // An index past the end is NOT_FOUND when deleting, whereas acquiring reports
    // INDEX_OUT_OF_RANGE.
    EXPECT_TRUE(qx_is_code(vp_DeleteStoredNetworkShareCredentials(5u), QX_CODE_NOT_FOUND));
    EXPECT_EQ(all(), (std::vector<Creds>{three[1]}));
}

TEST_F(StoredCredentials, DamagedFilesAreNeverWritten)
{
    std::uint8_t unique[16];
    GetUnique(unique);
    // Builds a record with a correct length and correct scrambling around any plain text, so that
    // only the texts inside are wrong.
    auto record = [&](std::string_view plain) {
        std::string body =
            talvek::service::scramble_credentials(plain, talvek::service::kBuiltInCredentialsMask, unique);
        std::uint8_t length[4];
        qx_put_le32(length, static_cast<std::uint32_t>(body.size()));
        return std::string(reinterpret_cast<char*>(length), 4) + body;
    };
    // Damage comes in two kinds. A bad length, such as 16 with only 3 bytes after it, stops the
    // walk from record to record. A record whose length fits but whose texts are not exactly
    // three, each ended by NUL, is noticed only when it is read.
    struct Case {
        const char* name;
        std::string tail;
        bool walk_fails; // else only unscrambling the record fails
    } cases[] = {
        {"length field cut", std::string("\x05\x00", 2), true},
        {"body cut",
         std::string("\x10\x00\x00\x00"
                     "abc",
                     7),
         true},
        {"length too large", std::string("\xff\xff\xff\xff", 4) + "xyz", true},
        {"one text", record(std::string("ab\0", 3)), false},
        {"no final NUL", record(std::string("a\0b\0c", 5)), false},
        {"four texts", record(std::string("a\0b\0c\0d\0", 8)), false},
        {"too short", record(std::string("\0\0", 2)), false},
    };
    for (const Case& c : cases) {
        // The damage follows a good record, so index 0 is intact and index 1 is the damaged one.
        const std::string bytes = kGoldenRecord + c.tail;
        write_file(file(), bytes);
        std::uint32_t n = 0;
        Creds got;
        if (c.walk_fails) {
            EXPECT_TRUE(qx_is_code(count(&n), QX_CODE_CORRUPTED)) << c.name;
            EXPECT_TRUE(qx_is_code(vp_StoreNetworkShareCredentials("smb://x/y", "u", "p"), QX_CODE_CORRUPTED))
                << c.name;
            // Even the intact record 0 cannot be deleted while the walk fails behind it.
            EXPECT_TRUE(qx_is_code(vp_DeleteStoredNetworkShareCredentials(0u), QX_CODE_CORRUPTED)) << c.name;
        } else {
            // Counting goes by the lengths alone, so the unreadable record is counted as well.
            EXPECT_TRUE(qx_succeeded(count(&n)) && n == 2) << c.name;
            EXPECT_TRUE(qx_is_code(acquire(1, &got), QX_CODE_CORRUPTED)) << c.name;
            // Deleting by share keeps the record it cannot read.
            EXPECT_TRUE(qx_succeeded(vp_DeleteStoredNetworkShareCredentials("smb://h/s"))) << c.name;
            EXPECT_EQ(read_file(file()), c.tail) << c.name;
            // The good record has just been deleted, so the checks below, which expect it in
            // place, do not apply.
            continue;
        }
        EXPECT_TRUE(qx_succeeded(acquire(0, &got))) << c.name; // the records before the damage still read
        // The refused store and delete must have left every byte as it was.
        EXPECT_EQ(read_file(file()), bytes) << c.name;
    }
}

TEST_F(StoredCredentials, AnotherMachineOrTheAddressFormCannotReadThem)
{
    store({"smb://h/s", "u", "p"});
    write_file(root_.join("etc/machine-id"), "fedcba9876543210fedcba9876543210\n");
    Creds c;
    const qx_result other = acquire(0, &c);
    // A wrong identity may still yield three texts by chance, so either an error or different
    // texts will do.
    EXPECT_TRUE(qx_is_code(other, QX_CODE_CORRUPTED) || !(c == Creds{"smb://h/s", "u", "p"}));

    write_file(root_.join("etc/machine-id"), kMachineId);
    // The machine id is back in place, so this file alone brings the address form. It is empty:
    // its presence is what counts.
    write_file(root_.join("etc/talvek/nvram/VordaAltSerLogic"), "");
    std::uint8_t unique[16];
    GetUnique(unique);
    EXPECT_EQ(std::memcmp(unique + 4, unique + 10, 6), 0) << "the address twice";
    EXPECT_EQ(unique[0] | unique[1] | unique[2] | unique[3], 0);
    c = {};
    const qx_result address_form = acquire(0, &c);
    EXPECT_TRUE(qx_is_code(address_form, QX_CODE_CORRUPTED) || !(c == Creds{"smb://h/s", "u", "p"}));
}

TEST(MachineIdentity, SerialFormSkipsZeroBytesAfterTheThird)
{
    // The third byte is a zero and is kept, while the two zeros after "cd" are dropped. That gives
    // a, b, 0, c, d and e to j, which is 11 bytes.
    talvek::testing::TempRoot root({"etc"});
    write_file(root.join("etc/machine-id"), std::string("ab\0cd\0\0efghijklmnop", 20));
    std::uint8_t unique[16];
    GetUnique(unique);
    const std::uint8_t expected[16] = {0, 0, 0, 0, 'a', 'b', 0, 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0};
    EXPECT_EQ(std::memcmp(unique, expected, 16), 0);
}

// Both processes rewrite the same file: one adds 12 records, the other adds 12 and deletes the 12
// old ones. If either wrote back a stale copy, a new record would be missing or an old one would
// reappear.
TEST_F(StoredCredentials, TwoProcessesStoringAndDeletingLoseNothing)
{
    constexpr int kEach = 12;
    for (int i = 0; i < kEach; ++i)
        store({"smb://old/" + std::to_string(i), "u", "p"});
    auto worker = [&](char who) {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        // Results are gathered into the exit status, because a failed expectation in the child
        // would not reach the parent's test.
        bool ok = true;
        for (int i = 0; i < kEach; ++i) {
            const std::string share = std::string("smb://") + who + "/" + std::to_string(i);
            ok &= qx_succeeded(vp_StoreNetworkShareCredentials(share.c_str(), "user", "secret"));
            if (who == 'b')
                ok &= qx_succeeded(
                    vp_DeleteStoredNetworkShareCredentials(("smb://old/" + std::to_string(i)).c_str()));
        }
        // _exit skips destructors, so the child does not run those of the fixture, whose root the
        // parent still uses.
        _exit(ok ? 0 : 1);
    };
    const pid_t a = worker('a'), b = worker('b');
    for (pid_t pid : {a, b}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The two processes interleave freely, so the shares are compared as sets, without regard to
    // order.
    std::set<std::string> shares;
    for (const Creds& c : all())
        shares.insert(c.share);
    std::set<std::string> expected;
    for (int i = 0; i < kEach; ++i)
        for (const char* who : {"a", "b"})
            expected.insert(std::string("smb://") + who + "/" + std::to_string(i));
    EXPECT_EQ(shares, expected);
}

TEST_F(StoredCredentials, LookUpsByServerAndPath)
{
    store({"smb://filer/a", "u1", "p1"});
    store({"smb://localhost/b", "u2", "p2"});
    struct Case {
        const char* path;
        const char* user; // null: QX_CODE_NOT_FOUND
    } cases[] = {
        {"\\\\filer\\other", "u1"},
        {"smb://filer/x", "u1"},
        {"smb://127.0.0.1/z", "u2"}, // the address to which the record's name resolves
        {"smb://other/x", nullptr},  // two names without a dot: no resolution
    };
    for (const Case& c : cases) {
        qx_char *u = nullptr, *p = nullptr;
        const qx_result r = vp_GetStoredCredentialsForShare(c.path, &u, &p);
        if (c.user != nullptr) {
            ASSERT_TRUE(qx_succeeded(r)) << c.path;
            EXPECT_STREQ(u, c.user) << c.path;
        } else {
            EXPECT_TRUE(qx_is_code(r, QX_CODE_NOT_FOUND) && qx_failed(r)) << c.path;
        }
        vp_ReleaseNetworkShareCredentials(nullptr, u, p);
    }
    qx_char* share = nullptr;
    EXPECT_TRUE(qx_is_code(vp_FindStoredCredentialsForServer(&share, "filer"), QX_CODE_YES));
    EXPECT_STREQ(share, "smb://filer/a");
    qx_memory_deallocate(share);
    // The share pointer may be null when only the yes or no is wanted.
    EXPECT_TRUE(qx_is_code(vp_FindStoredCredentialsForServer(nullptr, "nobody"), QX_CODE_NO));

    qx_char *u = nullptr, *p = nullptr;
    const qx_result found = vp_FindStoredCredentialsForUNCPath("smb://filer/a/deeper", &u, &p);
    EXPECT_TRUE(qx_succeeded(found) && qx_is_code(found, QX_CODE_FOUND));
    EXPECT_STREQ(p, "p1");
    vp_ReleaseNetworkShareCredentials(nullptr, u, p);
    const qx_result missing = vp_FindStoredCredentialsForUNCPath("smb://filer/b", &u, &p);
    EXPECT_TRUE(qx_succeeded(missing) && qx_is_code(missing, QX_CODE_NOT_FOUND));
}

TEST_F(StoredCredentials, CacheFollowsNewServers)
{
    // The starting "x" shows that a miss empties the text. That miss is remembered: nas stays
    // empty even after its record is stored, until vp_ApplyCredentialsChange is called. The box
    // server is first asked about after its record exists, so it is found at once.
    std::string stored = "x";
    ASSERT_TRUE(qx_succeeded(CredentialsCacheGetServerForUNCPath("smb://nas/m1", &stored)));
    EXPECT_EQ(stored, "");
    store({"smb://box/s", "u", "p"});
    ASSERT_TRUE(qx_succeeded(CredentialsCacheGetServerForUNCPath("smb://box/m2", &stored)));
    EXPECT_EQ(stored, "smb://box/s");

    store({"smb://nas/share", "u", "p"});
    ASSERT_TRUE(qx_succeeded(CredentialsCacheGetServerForUNCPath("smb://nas/m1", &stored)));
    EXPECT_EQ(stored, "") << "cached until a change is applied";
    ASSERT_TRUE(qx_succeeded(vp_ApplyCredentialsChange("smb://nas/share", "", "", "u", "p")));
    ASSERT_TRUE(qx_succeeded(CredentialsCacheGetServerForUNCPath("smb://nas/m1", &stored)));
    EXPECT_EQ(stored, "smb://nas/share");
    ASSERT_TRUE(qx_succeeded(CredentialsCacheGetServerForUNCPath("smb://box/m2", &stored)));
    EXPECT_EQ(stored, "smb://box/s");
}

} // namespace
