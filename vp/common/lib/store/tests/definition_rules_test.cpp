// The store saves no definition its reader would refuse: one table of what
// a definition may hold, the size cap against the written bytes, a new pool
// that loads at once, and a declared encoding read the same by both parsers.
#include <gtest/gtest.h>

#include <functional>

#include "store_test_support.h"
#include "vplib/vp_pool_name.h"

namespace {

using namespace storetest;
using namespace vpstore;

// The placeholder keeps a missing name apart from an empty one in failure messages.
std::string pool_name(VP_POOL_HANDLE pool)
{
    qx_char* raw = nullptr;
    EXPECT_TRUE(qx_succeeded(vpd_GetPoolName(pool, &raw)));
    std::string name = raw ? raw : "<null>";
    qx_memory_deallocate(raw);
    return name;
}

// The getter is a parameter so that one helper serves the strategy, the secondary strategy and the
// ambiguity resolution.
std::uint32_t strategy_of(VP_POOL_HANDLE pool, qx_result (*get)(VP_POOL_HANDLE, std::uint32_t*))
{
    std::uint32_t value = 0;
    EXPECT_TRUE(qx_succeeded(get(pool, &value)));
    return value;
}

using DefinitionRules = StoreTest;

// Two pools are needed because the file type rule can be broken from both sides: by giving that
// strategy to a pool whose secondary strategy is 0, and by setting 0 on a pool that already has
// it. Each refused change must leave both the files and the records in memory as they were.
TEST_F(DefinitionRules, ChangesTheReaderWouldRefuseAreRefusedBeforeAnythingIsWritten)
{
    VP_POOL_HANDLE plain = nullptr, typed = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_CreatePool(&plain)));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolName(plain, "Plain")));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolStrategy(plain, VP_POOL_STRATEGY_HARMONIZE)));
    // A new pool starts with a secondary strategy that would allow the file type strategy, so it
    // is set to 0 here to make that case fail.
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolSecondaryStrategy(plain, 0)));
    ASSERT_TRUE(qx_succeeded(vpd_CreatePool(&typed)));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolName(typed, "Typed")));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolStrategy(typed, VP_POOL_STRATEGY_FILE_TYPE)));
    ASSERT_TRUE(qx_succeeded(vpd_SetPoolSecondaryStrategy(typed, VP_POOL_STRATEGY_FILL_UP)));
    // The paths are taken now because the handles stop resolving at vpd_Clear further down.
    const std::string plain_file = path_of(plain), typed_file = path_of(typed);
    const std::string plain_bytes = read_file(plain_file), typed_bytes = read_file(typed_file);

    // Escaped, this name alone is past the reader's 8 MiB.
    const std::string huge(kMaxDefinitionSize + (1u << 20), 'x');
    // Each row makes a single call, and since every one must be refused, no row depends on an
    // earlier one. The bytes C2 A0 are a no-break space, which counts as blank here, and C2 85 is
    // the control character U+0085 in valid UTF-8, so that name is refused for its content and not
    // for its encoding.
    const struct {
        const char* what;
        std::function<qx_result()> change;
    } cases[] = {
        {"empty name", [&] { return vpd_SetPoolName(plain, ""); }},
        {"name of blanks", [&] { return vpd_SetPoolName(plain, " \xc2\xa0 "); }},
        {"name with a line feed", [&] { return vpd_SetPoolName(plain, "Plain\nForged  Mounted"); }},
        {"name with a carriage return", [&] { return vpd_SetPoolName(plain, "a\rb"); }},
        {"name with a tab", [&] { return vpd_SetPoolName(plain, "a\tb"); }},
        {"name with DEL", [&] { return vpd_SetPoolName(plain, "a\x7f"); }},
        {"name with a C1 control", [&] { return vpd_SetPoolName(plain, "a\xc2\x85z"); }},
        {"name its mount folder cannot hold",
         [&] { return vpd_SetPoolName(plain, std::string(VP::kPoolNameMaxBytes + 1, 'n').c_str()); }},
        {"mount point past the size cap",
         [&] { return vpd_SetPoolMountPointForCurrentMachine(plain, huge.c_str()); }},
        {"file type without a secondary strategy",
         [&] { return vpd_SetPoolStrategy(plain, VP_POOL_STRATEGY_FILE_TYPE); }},
        {"secondary strategy 0 of a file type pool", [&] { return vpd_SetPoolSecondaryStrategy(typed, 0); }},
    };
    for (const auto& c : cases) {
        const qx_result r = c.change();
        // The row's text and the result in hex go into the message, since all rows share this
        // line.
        EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_INVALID_ARGUMENT))
            << c.what << std::hex << " " << r;
    }
    // Equal bytes show that no refused change reached the disk, not even partly.
    EXPECT_EQ(read_file(plain_file), plain_bytes);
    EXPECT_EQ(read_file(typed_file), typed_bytes);
    // The memory side is checked separately: a setter that changed the record before refusing
    // would leave the files intact but fail here.
    EXPECT_EQ(pool_name(plain), "Plain");
    EXPECT_EQ(strategy_of(plain, vpd_GetPoolStrategy), VP_POOL_STRATEGY_HARMONIZE);
    EXPECT_EQ(strategy_of(typed, vpd_GetPoolSecondaryStrategy), VP_POOL_STRATEGY_FILL_UP);

    // Both still load after a restart.
    vpd_Clear();
    // Reading by path goes through the reader itself, which is the final judge of what was saved.
    EXPECT_TRUE(qx_succeeded(vpd_ReadVPD(plain_file.c_str(), nullptr)));
    EXPECT_TRUE(qx_succeeded(vpd_ReadVPD(typed_file.c_str(), nullptr)));
}

// Creates a pool, drops it from memory and reads its file back, so the defaults checked are those
// that were written, not those left in the record.
TEST_F(DefinitionRules, ANewPoolLoadsWithTheDefaultsAndTakesEveryStrategy)
{
    VP_POOL_HANDLE pool = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_CreatePool(&pool)));
    const std::string file = path_of(pool);
    QXGUID guid{};
    // The default name contains the GUID, which has to be fetched while the first handle is still
    // good.
    ASSERT_TRUE(qx_succeeded(vpd_GetPoolGUID(pool, &guid)));
    vpd_Clear();
    // The read puts a new handle into the same variable; the old one died with vpd_Clear.
    ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(file.c_str(), &pool)));
    EXPECT_EQ(pool_name(pool), "New pool " + GuidText(guid));
    EXPECT_EQ(strategy_of(pool, vpd_GetPoolStrategy), VP_POOL_STRATEGY_HARMONIZE);
    EXPECT_NE(strategy_of(pool, vpd_GetPoolAmbiguityResolution), 0u);
    // A creation sets the strategy before the secondary one: the default
    // secondary strategy lets the file type strategy come first.
    EXPECT_TRUE(qx_succeeded(vpd_SetPoolStrategy(pool, VP_POOL_STRATEGY_FILE_TYPE)));
    EXPECT_TRUE(qx_succeeded(vpd_SetPoolSecondaryStrategy(pool, VP_POOL_STRATEGY_FILL_UP)));
}

// A blank name is refused only as a new name: a definition saved with one
// before still loads and can be renamed.
TEST_F(DefinitionRules, AStoredBlankNameStillLoads)
{
    // The file is named after the pool's GUID, and the same GUID goes into the XML below.
    const QXGUID guid = guid_of(0x41);
    const std::string file = folder_ + "/" + GuidText(guid) + ".vpd";
    // Written by hand, because vpd_SetPoolName refuses a blank name and so could not produce this
    // file.
    write_file(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VOLUME_POOL_DEFINITION VERSION=\"1\">"
                     "<VOLUME_POOL_LIST><VOLUME_POOL GUID=\"" +
                         GuidText(guid) +
                         "\"><NAME>   </NAME><STRATEGY>1</STRATEGY><SECONDARY_STRATEGY>0</SECONDARY_STRATEGY>"
                         "<AMBIGUITY_RESOLUTION>2</AMBIGUITY_RESOLUTION><MEMBERS_LIST/></VOLUME_POOL>"
                         "</VOLUME_POOL_LIST><MACHINE_SETTINGS/></VOLUME_POOL_DEFINITION>\n");
    VP_POOL_HANDLE pool = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(file.c_str(), &pool)));
    // All three blanks must come back; a reader that trimmed the text would give an empty name.
    EXPECT_EQ(pool_name(pool), "   ");
    EXPECT_TRUE(qx_succeeded(vpd_SetPoolName(pool, "Named")));
    EXPECT_EQ(pool_name(pool), "Named");
}

// A name longer than its mount folder can hold (an older version saved
// them) still loads, but a definition with one is not imported: the import
// asks vpd_TestVPDForConflicts first. 255 bytes are a name.
TEST_F(DefinitionRules, ANameItsMountFolderCannotHoldLoadsButIsNotImported)
{
    // Builds both files from one template, so they differ only in GUID and name.
    const auto definition = [](const QXGUID& guid, const std::string& name) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VOLUME_POOL_DEFINITION VERSION=\"1\">"
               "<VOLUME_POOL_LIST><VOLUME_POOL GUID=\"" +
               GuidText(guid) + "\"><NAME>" + name +
               "</NAME><STRATEGY>1</STRATEGY><SECONDARY_STRATEGY>0</SECONDARY_STRATEGY>"
               "<AMBIGUITY_RESOLUTION>2</AMBIGUITY_RESOLUTION><MEMBERS_LIST/></VOLUME_POOL>"
               "</VOLUME_POOL_LIST><MACHINE_SETTINGS/></VOLUME_POOL_DEFINITION>\n";
    };
    const QXGUID longer = guid_of(0x42), longest = guid_of(0x43);
    const std::string longer_file = folder_ + "/" + GuidText(longer) + ".vpd",
                      longest_file = folder_ + "/" + GuidText(longest) + ".vpd";
    // One byte over the limit here and exactly at the limit in the next file, 256 and 255 bytes,
    // so an error of one in the check shows up on one side or the other.
    write_file(longer_file, definition(longer, std::string(VP::kPoolNameMaxBytes + 1, 'n')));
    write_file(longest_file, definition(longest, std::string(VP::kPoolNameMaxBytes, 'm')));
    VP_POOL_HANDLE same_name = nullptr, same_guid = nullptr;
    // Runs while neither definition is loaded, so the refusal comes from the name and not from a
    // clash with a loaded pool.
    EXPECT_TRUE(qx_is_code(vpd_TestVPDForConflicts(longer_file.c_str(), &same_name, &same_guid, nullptr),
                           QX_CODE_INVALID_DEFINITION));
    EXPECT_TRUE(qx_succeeded(vpd_TestVPDForConflicts(longest_file.c_str(), &same_name, &same_guid, nullptr)));
    VP_POOL_HANDLE pool = nullptr;
    // The very file refused above loads when it is read directly.
    ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(longer_file.c_str(), &pool)));
    EXPECT_EQ(pool_name(pool), std::string(VP::kPoolNameMaxBytes + 1, 'n'));
    // A pool with a name that is too long is not stuck: a new name of exactly 255 bytes is
    // accepted.
    EXPECT_TRUE(qx_succeeded(vpd_SetPoolName(pool, std::string(VP::kPoolNameMaxBytes, 'o').c_str())));
}

// The same GUID and path serve every round; only the declared encoding and the name's bytes
// change.
TEST_F(DefinitionRules, BothParsersIgnoreTheDeclaredEncoding)
{
    const QXGUID guid = guid_of(0x40);
    const std::string file = folder_ + "/" + GuidText(guid) + ".vpd";
    auto definition = [&](const std::string& declaration, const std::string& name) {
        return "<?xml version=\"1.0\" encoding=\"" + declaration +
               "\"?>\n<VOLUME_POOL_DEFINITION VERSION=\"1\"><VOLUME_POOL_LIST><VOLUME_POOL GUID=\"" +
               GuidText(guid) + "\"><NAME>" + name +
               "</NAME><STRATEGY>1</STRATEGY><SECONDARY_STRATEGY>0</SECONDARY_STRATEGY>"
               "<AMBIGUITY_RESOLUTION>2</AMBIGUITY_RESOLUTION><MEMBERS_LIST/></VOLUME_POOL>"
               "</VOLUME_POOL_LIST><MACHINE_SETTINGS/></VOLUME_POOL_DEFINITION>\n";
    };
    // Loaded and changeable, the name read as the UTF-8 it is.
    for (const char* declaration : {"x-unknown", "ISO-8859-1", "UTF-16"}) {
        SCOPED_TRACE(declaration);
        // C3 A9 is one character in UTF-8 but two in ISO-8859-1. A parser that obeyed that
        // declaration would return a different, longer name.
        write_file(file, definition(declaration, "Caf\xc3\xa9"));
        VP_POOL_HANDLE pool = nullptr;
        ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(file.c_str(), &pool)));
        // Changing a setting makes the store save the file, so the second read below shows whether
        // the name came through the rewrite with the same bytes.
        EXPECT_TRUE(qx_succeeded(vpd_SetPoolStrategy(pool, VP_POOL_STRATEGY_FILL_UP)));
        // Forgets the record so that the next read has to take everything from the file.
        vpd_Clear();
        ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(file.c_str(), &pool)));
        EXPECT_EQ(pool_name(pool), "Caf\xc3\xa9");
        EXPECT_EQ(strategy_of(pool, vpd_GetPoolStrategy), VP_POOL_STRATEGY_FILL_UP);
        // The next round loads the same GUID again, so the store must be empty first.
        vpd_Clear();
    }
    // Bytes that are not UTF-8 are refused by both, whatever is declared.
    write_file(file, definition("ISO-8859-1", "Caf\xe9"));
    // E9 alone is a valid letter in ISO-8859-1, but in UTF-8 it opens a three-byte sequence, and
    // the "<" after it cannot continue one.
    EXPECT_TRUE(qx_is_code(vpd_ReadVPD(file.c_str(), nullptr), QX_CODE_INVALID_DEFINITION));
    xmlDocPtr doc = nullptr;
    EXPECT_TRUE(qx_is_code(ParseVPDFile(file, &doc), QX_CODE_INVALID_DEFINITION));
    // A refused file leaves no document behind, so there is nothing to free.
    EXPECT_EQ(doc, nullptr);
}

} // namespace
