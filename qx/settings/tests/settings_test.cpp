/*
 * Checks the settings API by comparing what its calls answer with the exact text of the .conf
 * files underneath. The fixture gives each test its own root directory and holds one domain handle
 * and one group handle, which open() fills and close() releases. Tests look at a domain from two
 * sides, through those handles and through direct file access with text() and put(). The two sides
 * may differ, because a domain handle works on its own copy in memory and the file changes only
 * when a write succeeds. A test that wants the file parsed again therefore has to call close() and
 * then open().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plain_user.h"
#include "qx/qx_guid.h"
#include "qx/qx_memory.h"
#include "qx/qx_settings.h"
#include "qx/qx_time.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

// Compares the code alone and says nothing about success or failure. The exists calls need this,
// as they answer yes or no through the code.
bool code(qx_result r, std::uint32_t c)
{
    return qx_is_code(r, c);
}
// Both halves must hold, so a result that carries the right code without being a failure does not
// pass. The getter table also passes plain numbers such as 77 here.
bool failed_with(qx_result r, std::uint32_t c)
{
    return qx_failed(r) && qx_is_code(r, c);
}

// A private TALVEK_ROOT whose settings folder exists.
class SettingsTest : public ::testing::Test {
  protected:
    // The order matters: the path comes from the new TempRoot, and folder() builds on root_. Only
    // the folder is created, not a .conf file, so a test can watch the first open create it.
    void SetUp() override
    {
        temp_.emplace();
        root_ = temp_->path();
        fs::create_directories(folder());
    }
    // Drops the temporary root and nothing else. Handles are not closed here, so each test ends
    // its own use of them with close().
    void TearDown() override { temp_.reset(); }

    std::string folder() const { return root_ + "/etc/talvek"; }
    // The domain name becomes the file name, so the default is <root>/etc/talvek/talvek.conf.
    std::string file(const std::string& domain = "talvek") const { return folder() + "/" + domain + ".conf"; }
    // Binary mode keeps line endings as they are on disk, so comparisons are byte for byte. A file
    // that cannot be opened yields an empty string, which means a match with non-empty text also
    // shows that the file exists.
    std::string text(const std::string& domain = "talvek") const
    {
        std::ifstream in(file(domain), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void put(const std::string& content, const std::string& domain = "talvek") const
    {
        // Replaces the whole file. The temporary stream is destroyed at the end of the statement,
        // which flushes and closes it before the next settings call can read the file.
        std::ofstream(file(domain), std::ios::binary) << content;
    }

    // Opens domain "talvek" and its group `name`.
    void open(const char* name = "global")
    {
        // A failed ASSERT_ returns from this function only, which is why it must return void. The
        // group is opened on domain_, so the domain has to come first.
        ASSERT_FALSE(qx_failed(qx_settings_domain_open("talvek", &domain_)));
        ASSERT_FALSE(qx_failed(qx_settings_group_open(domain_, name, &group_)));
    }
    // Closes the group before its domain and then clears both. The null checks let a test close
    // one handle itself, set the member to null and still call close() for the rest.
    void close()
    {
        if (group_)
            qx_settings_group_close(group_);
        if (domain_)
            qx_settings_domain_close(domain_);
        group_ = nullptr;
        domain_ = nullptr;
    }

    // An optional, so that the root is created in SetUp and removed in TearDown instead of living
    // exactly as long as the fixture object.
    std::optional<talvek::testing::TempRoot> temp_;
    std::string root_;
    // Null means there is nothing to close, for this handle and for group_.
    qx_settings_domain_handle domain_ = nullptr;
    qx_settings_group_handle group_ = nullptr;
};

TEST_F(SettingsTest, OpeningCreatesTheFileAndTheGroup)
{
    // Has to run before open(), which creates the file.
    EXPECT_TRUE(code(qx_settings_domain_exists("talvek"), QX_CODE_NO));
    open();
    // Opening a group that is not there writes it at once: the header line, then the blank line
    // that ends a group.
    EXPECT_EQ(text(), "[global]\n\n");
    EXPECT_TRUE(code(qx_settings_domain_exists("talvek"), QX_CODE_YES));
    EXPECT_TRUE(code(qx_settings_group_exists(domain_, "global"), QX_CODE_YES));
    EXPECT_TRUE(
        code(qx_settings_group_exists(domain_, "GLOBAL"), QX_CODE_NO)); // groups are found by exact name
    close();

    // A directory called folder.conf occupies the path of domain "folder", yet it must not count
    // as a domain.
    fs::create_directory(file("folder"));
    EXPECT_TRUE(code(qx_settings_domain_exists("folder"), QX_CODE_NO));
    ASSERT_FALSE(qx_failed(qx_settings_domain_delete("talvek")));
    EXPECT_TRUE(code(qx_settings_domain_exists("talvek"), QX_CODE_NO));

    // With the folder gone the open must fail, as it creates a missing file but not a missing
    // folder.
    fs::remove_all(folder());
    qx_settings_domain_handle d = nullptr;
    EXPECT_TRUE(failed_with(qx_settings_domain_open("talvek", &d), QX_CODE_OPEN_CONFIG_FILE));
}

TEST_F(SettingsTest, DomainNamesCannotLeaveTheSettingsFolder)
{
    // This file lies one level above the settings folder, exactly where "../escape" would lead if
    // the name were simply pasted into the path. An accepted delete would remove it, which the
    // check after the loop would notice.
    std::ofstream(root_ + "/etc/escape.conf") << "[x]\n";
    // Covers the empty name, the two dot names, a relative climb, a plain separator and an
    // absolute path. Open, exists and delete must each refuse all of them.
    for (const char* bad : {"", ".", "..", "../escape", "a/b", "/etc/passwd"}) {
        qx_settings_domain_handle d = nullptr;
        EXPECT_TRUE(failed_with(qx_settings_domain_open(bad, &d), QX_CODE_INVALID_ARGUMENT)) << bad;
        EXPECT_TRUE(failed_with(qx_settings_domain_exists(bad), QX_CODE_INVALID_ARGUMENT)) << bad;
        EXPECT_TRUE(failed_with(qx_settings_domain_delete(bad), QX_CODE_INVALID_ARGUMENT)) << bad;
    }
    EXPECT_TRUE(fs::exists(root_ + "/etc/escape.conf"));
    qx_settings_domain_handle d = nullptr;
    // The 300 characters are all harmless, so only the length is at fault, and that has a code of
    // its own instead of QX_CODE_INVALID_ARGUMENT.
    EXPECT_TRUE(
        failed_with(qx_settings_domain_open(std::string(300, 'd').c_str(), &d), QX_CODE_BUFFER_TOO_SMALL));
}

TEST_F(SettingsTest, TypedValuesRoundTripThroughTheFile)
{
    open();
    QXGUID guid;
    qx_guid_generate(&guid);
    qx_time span;
    // The file holds spans in nanoseconds: 1500 ms is written as span=1500000000 and reads back as
    // 1500 ms.
    qx_time_setMilliseconds(&span, 1500);

    ASSERT_FALSE(
        qx_failed(qx_settings_set_INT64(group_, "i64min", std::numeric_limits<std::int64_t>::min())));
    ASSERT_FALSE(
        qx_failed(qx_settings_set_UINT64(group_, "u64max", std::numeric_limits<std::uint64_t>::max())));
    // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so the minimum
    // cannot be spelled as a negated int literal.
    ASSERT_FALSE(qx_failed(qx_settings_set_INT32(group_, "i32", -2147483647 - 1)));
    ASSERT_FALSE(qx_failed(qx_settings_set_UINT32(group_, "u32", 4294967295u)));
    ASSERT_FALSE(qx_failed(qx_settings_set_INT16(group_, "i16", -32768)));
    ASSERT_FALSE(qx_failed(qx_settings_set_UINT16(group_, "u16", 65535)));
    ASSERT_FALSE(qx_failed(qx_settings_set_INT8(group_, "i8", -128)));
    ASSERT_FALSE(qx_failed(qx_settings_set_UINT8(group_, "u8", 255)));
    // Any non-zero value is stored as 1, so the 5 appears in the file as flag=1.
    ASSERT_FALSE(qx_failed(qx_settings_set_BOOL(group_, "flag", 5)));
    ASSERT_FALSE(qx_failed(qx_settings_set_guid(group_, "guid", &guid)));
    // The most significant byte is the first part of the address: C0 is 192, A8 is 168, then 0 and
    // 1, giving 192.168.0.1.
    ASSERT_FALSE(qx_failed(qx_settings_set_ip_address(group_, "ip", 0xC0A80001)));
    ASSERT_FALSE(qx_failed(qx_settings_set_ip_subnet(group_, "net", 0x0A000000, 8)));
    ASSERT_FALSE(qx_failed(qx_settings_set_relative_time(group_, "span", &span)));
    // Only the first equals sign separates name and value, so later ones survive as part of the
    // value.
    ASSERT_FALSE(qx_failed(qx_settings_set_string(group_, "text", "any text = with equals")));
    close();

    char guid_text[QX_GUID_SIMPLE_SIZE];
    qx_guid_to_string_simple(&guid, guid_text);
    // Entries appear in the order in which they were set, and the group ends with one blank line.
    // A change in number format or order would show up here even if the getters could still read
    // it.
    EXPECT_EQ(text(), std::string("[global]\n"
                                  "i64min=-9223372036854775808\n"
                                  "u64max=18446744073709551615\n"
                                  "i32=-2147483648\n"
                                  "u32=4294967295\n"
                                  "i16=-32768\n"
                                  "u16=65535\n"
                                  "i8=-128\n"
                                  "u8=255\n"
                                  "flag=1\n"
                                  "guid=") +
                          guid_text +
                          "\n"
                          "ip=192.168.0.1\n"
                          "net=10.0.0.0/8\n"
                          "span=1500000000\n"
                          "text=any text = with equals\n"
                          "\n");

    open(); // a fresh read of the file
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0, address = 0, prefix = 0;
    std::int16_t i16 = 0;
    std::uint16_t u16 = 0;
    std::int8_t i8 = 0;
    std::uint8_t u8 = 0;
    qx_bool flag = 0;
    QXGUID guid_back{};
    qx_time span_back{};
    EXPECT_FALSE(qx_failed(qx_settings_get_INT64(group_, "i64min", &i64)));
    EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(qx_failed(qx_settings_get_UINT64(group_, "u64max", &u64)));
    EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(qx_failed(qx_settings_get_INT32(group_, "i32", &i32)));
    EXPECT_EQ(i32, -2147483647 - 1);
    EXPECT_FALSE(qx_failed(qx_settings_get_UINT32(group_, "u32", &u32)));
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_FALSE(qx_failed(qx_settings_get_INT16(group_, "i16", &i16)));
    EXPECT_EQ(i16, -32768);
    EXPECT_FALSE(qx_failed(qx_settings_get_UINT16(group_, "u16", &u16)));
    EXPECT_EQ(u16, 65535);
    EXPECT_FALSE(qx_failed(qx_settings_get_INT8(group_, "i8", &i8)));
    EXPECT_EQ(i8, -128);
    EXPECT_FALSE(qx_failed(qx_settings_get_UINT8(group_, "u8", &u8)));
    EXPECT_EQ(u8, 255);
    EXPECT_FALSE(qx_failed(qx_settings_get_BOOL(group_, "flag", &flag)));
    EXPECT_EQ(flag, 1);
    EXPECT_FALSE(qx_failed(qx_settings_get_guid(group_, "guid", &guid_back)));
    EXPECT_EQ(qx_guid_equal(&guid, &guid_back), 1);
    EXPECT_FALSE(qx_failed(qx_settings_get_ip_address(group_, "ip", &address)));
    EXPECT_EQ(address, 0xC0A80001u);
    EXPECT_FALSE(qx_failed(qx_settings_get_ip_subnet(group_, "net", &address, &prefix)));
    EXPECT_EQ(address, 0x0A000000u);
    EXPECT_EQ(prefix, 8u);
    EXPECT_FALSE(qx_failed(qx_settings_get_relative_time(group_, "span", &span_back)));
    std::uint64_t ms = 0;
    EXPECT_FALSE(qx_failed(qx_time_getMilliseconds(&span_back, &ms)));
    EXPECT_EQ(ms, 1500u);
    EXPECT_EQ(span_back.kind, QX_TIME_RELATIVE);

    qx_char* alloc = nullptr;
    ASSERT_FALSE(qx_failed(qx_settings_get_string_alloc(group_, "TEXT", &alloc))); // entries ignore case
    EXPECT_STREQ(alloc, "any text = with equals");
    // The string returned by the alloc getter belongs to the caller and is released with the
    // matching deallocator.
    qx_memory_deallocate(alloc);
    close();
}

// How stored texts read through each typed getter.
TEST_F(SettingsTest, TypedGettersCheckTheStoredText)
{
    open();
    // Selects the getter that the switch below calls for a row.
    enum Kind { I64, U64, I32, U32, I16, U16, I8, U8, BOOL, GUID, IP, SUBNET };
    struct Case {
        Kind kind;
        std::string stored;
        std::uint32_t failure; // ~0u: success
        std::uint64_t value;   // the value read, as its bits
    };
    // Success needs a marker outside the codes in the table, because 0 is itself a code that
    // failures carry here.
    constexpr std::uint32_t ok = ~0u;
    // The integer rows differ by width. The 32-bit getters keep the low 32 bits of a number that
    // fits in 64, so 4294967296 (2 to the power of 32) reads as 0, while the 16-bit and 8-bit
    // getters refuse whatever lies outside their range. Malformed text fails with 0 and numbers
    // out of range with 77. For addresses the length matters too: the 16 characters of
    // 100.100.100.1000 give 33, but the shorter 1.2.3.4.5 gives 0.
    const Case cases[] = {
        {I64, "010", ok, 10}, // decimal, never octal
        {I64, "-42", ok, static_cast<std::uint64_t>(-42)},
        {I64, "9223372036854775808", 77, 0},
        {I64, "0x10", 0, 0},
        {I64, "", 0, 0},
        {I64, "12 3", 0, 0},
        {U64, "18446744073709551616", 77, 0},
        {U64, "-1", 0, 0},
        {U32, "4294967296", ok, 0}, // the low 32 bits
        {I32, "4294967295", ok, 0xFFFFFFFF},
        {I16, "32768", 77, 0},
        {I16, "-32769", 77, 0},
        {U16, "65536", 77, 0},
        {U16, "4294967297", 77, 0}, // the whole number counts, not its low bits
        {I8, "-129", 77, 0},
        {U8, "256", 77, 0},
        {U8, "abc", 0, 0},
        {BOOL, "7", ok, 1},
        {BOOL, "0", ok, 0},
        {BOOL, "256", 77, 0},
        {GUID, std::string(33, 'A'), 33, 0},
        {GUID, std::string(31, 'A'), 0, 0},
        {GUID, std::string(31, 'A') + "G", 12, 0},
        {IP, "1.2.3.4.5", 0, 0},
        {IP, "100.100.100.1000", 33, 0},
        {SUBNET, "10.0.0.0", 0, 0},
        {SUBNET, "10.0.0.0/256", 0, 0},
        {SUBNET, "10.0.0.0/x", 0, 0},
        {SUBNET, "255.255.255.255/255", ok, 255},
        {SUBNET, "255.255.255.255/2555", 33, 0},
    };
    for (const Case& c : cases) {
        // Each round overwrites the same entry. The setter must accept every text in the table,
        // even the empty one, since only the typed getters judge the content.
        ASSERT_FALSE(qx_failed(qx_settings_set_string(group_, "e", c.stored.c_str()))) << c.stored;
        qx_result r = 0;
        std::uint64_t got = 0;
        switch (c.kind) {
        case I64: {
            std::int64_t v = 0;
            r = qx_settings_get_INT64(group_, "e", &v);
            // The cast keeps the bits, so -42 matches the value that the table builds with the
            // same cast.
            got = static_cast<std::uint64_t>(v);
            break;
        }
        case U64: {
            std::uint64_t v = 0;
            r = qx_settings_get_UINT64(group_, "e", &v);
            got = v;
            break;
        }
        case I32: {
            std::int32_t v = 0;
            r = qx_settings_get_INT32(group_, "e", &v);
            // Going through the 32-bit unsigned type stops sign extension. The -1 read from
            // "4294967295" becomes 0xFFFFFFFF as in the table, not sixty-four one bits.
            got = static_cast<std::uint32_t>(v);
            break;
        }
        case U32: {
            // Starts at 7 because the U32 row expects 0; a getter that wrote nothing would
            // otherwise pass.
            std::uint32_t v = 7;
            r = qx_settings_get_UINT32(group_, "e", &v);
            got = v;
            break;
        }
        case I16: {
            std::int16_t v = 0;
            r = qx_settings_get_INT16(group_, "e", &v);
            got = static_cast<std::uint64_t>(v);
            break;
        }
        case U16: {
            std::uint16_t v = 0;
            r = qx_settings_get_UINT16(group_, "e", &v);
            got = v;
            break;
        }
        case I8: {
            std::int8_t v = 0;
            r = qx_settings_get_INT8(group_, "e", &v);
            got = static_cast<std::uint64_t>(v);
            break;
        }
        case U8: {
            std::uint8_t v = 0;
            r = qx_settings_get_UINT8(group_, "e", &v);
            got = v;
            break;
        }
        case BOOL: {
            // Starts at 9, which is neither of the expected values 0 and 1, so a match proves that
            // the getter stored a result.
            qx_bool v = 9;
            r = qx_settings_get_BOOL(group_, "e", &v);
            got = static_cast<std::uint64_t>(v);
            break;
        }
        case GUID: {
            // Nothing is copied to got, because the GUID rows all expect a failure.
            QXGUID v{};
            r = qx_settings_get_guid(group_, "e", &v);
            break;
        }
        case IP: {
            std::uint32_t v = 0;
            r = qx_settings_get_ip_address(group_, "e", &v);
            got = v;
            break;
        }
        case SUBNET: {
            std::uint32_t a = 0, p = 0;
            r = qx_settings_get_ip_subnet(group_, "e", &a, &p);
            // Only the prefix is compared. The row with /255 succeeds and the one with /256 fails,
            // so the limit is 255 and not the 32 bits of an address.
            got = p;
            break;
        }
        }
        // The value is checked for successful rows only; a failing row is judged by its code.
        if (c.failure == ok) {
            EXPECT_FALSE(qx_failed(r)) << c.stored;
            EXPECT_EQ(got, c.value) << c.stored;
        } else {
            EXPECT_TRUE(failed_with(r, c.failure)) << c.stored << " gave " << std::hex << r;
        }
    }
    std::uint8_t u8 = 0;
    // An absent entry has its own code, distinct from those for text that does not parse.
    EXPECT_TRUE(failed_with(qx_settings_get_UINT8(group_, "missing", &u8), QX_CODE_NOT_FOUND));
    // The setter applies the same upper limit of 255 as the getter, but answers with a different
    // code.
    EXPECT_TRUE(failed_with(qx_settings_set_ip_subnet(group_, "e", 0, 256), QX_CODE_INVALID_ARGUMENT));
    close();
}

TEST_F(SettingsTest, TextsThatWouldBreakTheFileAreRefused)
{
    open();
    ASSERT_FALSE(qx_failed(qx_settings_set_string(group_, "kept", "1")));
    const std::string before = text();
    struct Case {
        std::string name, value;
    };
    // Each row would not survive a reload as it was given. The first would add a group [evil] with
    // an entry of its own, " # " would begin a comment, and the name a=b would be split at its
    // equals sign. The two long rows are just over the limits, with 1024 characters for a value
    // and 128 for a name.
    const Case cases[] = {
        {"e", "x\n[evil]\ninjected=1"},
        {"e", "x\r"},
        {"e", "x # cut"},
        {"e", std::string(1024, 'v')},
        {std::string(128, 'n'), "v"},
        {"", "v"},
        {"a=b", "v"},
        {"e", "value \t"}, // would read back as "value"
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(failed_with(qx_settings_set_string(group_, c.name.c_str(), c.value.c_str()),
                                QX_CODE_INVALID_ARGUMENT))
            << c.value;
    }
    // A refused set must not have rewritten the file, not even in part.
    EXPECT_EQ(text(), before);
    // One character less than the refused length is accepted, which pins the value limit at 1023.
    ASSERT_FALSE(qx_failed(qx_settings_set_string(group_, "e", std::string(1023, 'v').c_str())));

    char small[4];
    // The size counts the terminator, so "1" needs 2. The array is larger, but the getter must go
    // by the size it is told.
    EXPECT_TRUE(failed_with(qx_settings_get_string(group_, "kept", 1, small), QX_CODE_BUFFER_TOO_SMALL));
    ASSERT_FALSE(qx_failed(qx_settings_get_string(group_, "kept", 2, small)));
    EXPECT_STREQ(small, "1");
    close();
}

TEST_F(SettingsTest, EntryDeleteReachesTheFileWithTheNextWrite)
{
    open();
    ASSERT_FALSE(qx_failed(qx_settings_set_string(group_, "a", "1")));
    ASSERT_FALSE(qx_failed(qx_settings_set_string(group_, "b", "2")));
    // The name differs in case from the stored "a" and still matches. The entry leaves the memory
    // copy only.
    ASSERT_FALSE(qx_failed(qx_settings_entry_delete(group_, "A")));
    // The second delete finds nothing although the file still shows a=1, which proves that memory
    // and file differ at this point.
    EXPECT_TRUE(failed_with(qx_settings_entry_delete(group_, "a"), QX_CODE_NOT_FOUND));
    EXPECT_EQ(text(), "[global]\na=1\nb=2\n\n");
    // Setting any entry writes out the whole copy, and that carries the earlier delete to the
    // file.
    ASSERT_FALSE(qx_failed(qx_settings_set_string(group_, "c", "3")));
    EXPECT_EQ(text(), "[global]\nb=2\nc=3\n\n");

    qx_char** names = nullptr;
    std::uint32_t count = 0;
    ASSERT_FALSE(qx_failed(qx_settings_get_entry_names(group_, &names, &count)));
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(names[0], "b");
    EXPECT_STREQ(names[1], "c");
    // The array and its strings are handed back together, with the count that came with them.
    qx_settings_names_deallocate(names, count);
    close();
}

TEST_F(SettingsTest, SectionsDifferingInCaseShareTheFirstForEntries)
{
    // Two sections whose names differ only in case, with different values for x so that the test
    // can tell which one answered.
    put("[Global]\nx=first\n\n[global]\nx=second\n\n");
    open("global"); // the exact name: the second section
    char value[QX_SETTINGS_MAX_VALUE + 1];
    ASSERT_FALSE(qx_failed(qx_settings_get_string(group_, "x", sizeof value, value)));
    // The handle was opened on the second section, yet entry access ignores the case of the group
    // name and stops at the first match.
    EXPECT_STREQ(value, "first");
    ASSERT_FALSE(qx_failed(qx_settings_set_string(group_, "x", "changed")));
    // Writing follows the same lookup as reading: the first section changes and the handle's own
    // section keeps its value.
    EXPECT_EQ(text(), "[Global]\nx=changed\n\n[global]\nx=second\n\n");

    // The entry names are those of the handle's own section.
    qx_char** names = nullptr;
    std::uint32_t count = 0;
    ASSERT_FALSE(qx_failed(qx_settings_get_entry_names(group_, &names, &count)));
    // One and not two: the entries of the two sections are not merged.
    EXPECT_EQ(count, 1u);
    qx_settings_names_deallocate(names, count);
    close();
}

TEST_F(SettingsTest, GroupsAreListedCreatedAndDeleted)
{
    // The groups are created in the order first, empty, doomed, and the listing below relies on
    // that order.
    open("first");
    qx_settings_group_handle empty = nullptr, doomed = nullptr;
    ASSERT_FALSE(qx_failed(qx_settings_group_open(domain_, "empty", &empty)));
    ASSERT_FALSE(qx_failed(qx_settings_group_open(domain_, "doomed", &doomed)));
    ASSERT_FALSE(qx_failed(qx_settings_set_string(doomed, "x", "1")));

    qx_char** names = nullptr;
    std::uint32_t count = 0;
    ASSERT_FALSE(qx_failed(qx_settings_get_group_names(domain_, &names, &count)));
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(names[2], "doomed");
    qx_settings_names_deallocate(names, count);

    // A group without entries is a success with count 0, and its result is released like any
    // other. The variables can be reused because the previous names were released just before.
    ASSERT_FALSE(qx_failed(qx_settings_get_entry_names(empty, &names, &count)));
    EXPECT_EQ(count, 0u);
    qx_settings_names_deallocate(names, count);

    // Deleting needs the exact name, as opening does, so a different case finds no group.
    EXPECT_TRUE(failed_with(qx_settings_group_delete(domain_, "DOOMED"), QX_CODE_NOT_FOUND));
    ASSERT_FALSE(qx_failed(qx_settings_group_delete(domain_, "doomed")));
    EXPECT_EQ(text(), "[first]\n\n[empty]\n\n");
    // A handle left open on the deleted group answers "Not found" and changes nothing.
    EXPECT_TRUE(failed_with(qx_settings_set_string(doomed, "x", "2"), QX_CODE_NOT_FOUND));
    EXPECT_TRUE(failed_with(qx_settings_get_entry_names(doomed, &names, &count), QX_CODE_NOT_FOUND));
    EXPECT_EQ(text(), "[first]\n\n[empty]\n\n");
    qx_settings_group_close(doomed);

    // A group handle keeps its domain alive after the opener closes it.
    qx_settings_domain_close(domain_);
    // Cleared by hand so that the final close() does not close the domain a second time.
    domain_ = nullptr;
    // This set still reaches the file through a domain whose own handle has been closed.
    ASSERT_FALSE(qx_failed(qx_settings_set_UINT32(empty, "n", 7)));
    EXPECT_EQ(text(), "[first]\n\n[empty]\nn=7\n\n");
    qx_settings_group_close(empty);
    close();
}

TEST_F(SettingsTest, FailedWritesFollowTheirRules)
{
    open();
    ASSERT_FALSE(qx_failed(qx_settings_set_string(group_, "a", "1")));
    const std::string before = text();
    // Take the folder away so that no file can be written (root ignores permissions).
    const std::string moved = root_ + "/moved";
    // The path no longer exists for the writer, while the file itself rests untouched under the
    // new name and can be compared later.
    fs::rename(folder(), moved);

    // set: the in-memory value stays changed.
    EXPECT_TRUE(qx_failed(qx_settings_set_string(group_, "a", "2")));
    char value[8];
    ASSERT_FALSE(qx_failed(qx_settings_get_string(group_, "a", sizeof value, value)));
    // Memory now holds 2 while the file in the moved folder still holds 1.
    EXPECT_STREQ(value, "2");
    // group creation and deletion: undone.
    qx_settings_group_handle g = nullptr;
    // The new group cannot be saved, so the open fails and the group must vanish from memory
    // again.
    EXPECT_TRUE(qx_failed(qx_settings_group_open(domain_, "new", &g)));
    EXPECT_TRUE(code(qx_settings_group_exists(domain_, "new"), QX_CODE_NO));
    EXPECT_TRUE(qx_failed(qx_settings_group_delete(domain_, "global")));
    EXPECT_TRUE(code(qx_settings_group_exists(domain_, "global"), QX_CODE_YES));
    // Undoing the delete has to bring the group back in a form that the already open handle can
    // use.
    ASSERT_FALSE(
        qx_failed(qx_settings_get_string(group_, "a", sizeof value, value))); // the handle still works

    // Puts the folder back, so the old file is readable at its usual path. It still has a=1, as
    // none of the failed calls touched it.
    fs::rename(moved, folder());
    EXPECT_EQ(text(), before);
    close();

    // A folder the writer may rename in but not open to sync (mode 0333 for
    // a plain user): the new file is in place, so the memory follows it while
    // the failure is still answered.
    put("[global]\n\n");
    fs::permissions(folder(), fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                                  fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
    // The plain user has to pass through the root directory to reach the folder, so everyone gets
    // read and execute on it (mode 0755).
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // The lambda reports by number: 0 when everything held, otherwise 1 to 3 for the step that did
    // not.
    const int status = talvek::testing::run_as_plain_user([] {
        qx_settings_domain_handle d = nullptr;
        qx_settings_group_handle made = nullptr;
        if (qx_failed(qx_settings_domain_open("talvek", &d)))
            return 1;
        // The reverse of the case above: the call fails, yet the group exists, because the rename
        // had already put the new file in place.
        if (!qx_failed(qx_settings_group_open(d, "new", &made)) ||
            !code(qx_settings_group_exists(d, "new"), QX_CODE_YES))
            return 2;
        // The same rule for deletion: a failure is answered, but the group is gone.
        if (!qx_failed(qx_settings_group_delete(d, "global")) ||
            !code(qx_settings_group_exists(d, "global"), QX_CODE_NO))
            return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Mode 0333 does not let the folder be listed; this gives its owner full access again.
    fs::permissions(folder(), fs::perms::owner_all);
    // Both changes are on disk despite the two failures: "new" was added and "global" removed.
    EXPECT_EQ(text(), "[new]\n\n");
}

TEST_F(SettingsTest, TwoHandlesOnOneDomainHaveTheirOwnCopies)
{
    open();
    qx_settings_domain_handle other = nullptr;
    qx_settings_group_handle other_group = nullptr;
    // Opened before the first handle writes "mine", so this copy is taken from a file without that
    // entry.
    ASSERT_FALSE(qx_failed(qx_settings_domain_open("talvek", &other)));
    ASSERT_FALSE(qx_failed(qx_settings_group_open(other, "global", &other_group)));
    ASSERT_FALSE(qx_failed(qx_settings_set_string(group_, "mine", "1")));
    char value[8];
    // The write through the other handle is in the file by now, but this copy is not refreshed
    // from it.
    EXPECT_TRUE(
        failed_with(qx_settings_get_string(other_group, "mine", sizeof value, value), QX_CODE_NOT_FOUND));
    // Writes this handle's whole copy, which never contained "mine", so that entry disappears from
    // the file.
    ASSERT_FALSE(qx_failed(qx_settings_set_string(other_group, "theirs", "2")));
    EXPECT_EQ(text(), "[global]\ntheirs=2\n\n"); // the last write wins
    qx_settings_group_close(other_group);
    qx_settings_domain_close(other);
    close();
}

} // namespace
